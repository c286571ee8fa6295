#pragma once

#include <functional>

namespace testsupport {

/*
 * How many times slower than a plain build this one runs: deadlines for
 * things that merely take time (a machine starting, a daemon answering)
 * are multiplied by it under the sanitizers.
 */
constexpr int slow_build_factor()
{
#if defined(__SANITIZE_THREAD__)
    return 5;
#elif defined(__SANITIZE_ADDRESS__)
    return 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return 5;
#elif __has_feature(address_sanitizer)
    return 3;
#else
    return 1;
#endif
#else
    return 1;
#endif
}

/* Polls pred until it holds (true) or timeout_ms has passed (false). */
bool wait_until(const std::function<bool()> &pred, int timeout_ms = 5000);

} // namespace testsupport
