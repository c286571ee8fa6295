#pragma once

#include <functional>

namespace testsupport
{

/* Polls pred until it holds (true) or timeout_ms has passed (false). */
bool wait_until(const std::function<bool()> &pred, int timeout_ms = 5000);

} // namespace testsupport
