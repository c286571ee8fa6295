#include "testsupport/wait.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace testsupport
{

bool wait_until(const std::function<bool()> &pred, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    /* Quick to see a change that comes at once, cheap on a predicate that
       runs a program or walks /proc while it waits long. */
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

} // namespace testsupport
