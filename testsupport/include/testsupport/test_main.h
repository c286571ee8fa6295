#pragma once

namespace testsupport
{

/*
 * The exit code of a test program all of whose cases skipped; wyrm_test gives
 * it to CTest as the test's skip code.
 */
constexpr int kSkipExit = 77;

} // namespace testsupport
