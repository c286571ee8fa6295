/*
 * Keeps a table of named failure points under one mutex. Arming a name sets how many of its next
 * calls pass and how many then fail; each check of the name counts the call and uses up those
 * numbers.
 */
#include "nk/inject.h"

#include <map>
#include <mutex>
#include <string>

namespace nk
{
namespace
{

struct Point {
    unsigned skip = 0;
    unsigned fail = 0;
    unsigned calls = 0;
};

std::mutex mu;
std::map<std::string, Point, std::less<>> points;

} // namespace

void inject_fail(const char *point, unsigned count, unsigned skip)
{
    std::lock_guard g(mu);
    Point &p = points[point];
    // The call count stays, so arming a point again does not restart it.
    p.skip = skip;
    p.fail = count;
}

bool inject_should_fail(const char *point)
{
    std::lock_guard g(mu);
    auto it = points.find(point);
    if (it == points.end()) {
        points[point].calls = 1;
        return false;
    }
    Point &p = it->second;
    p.calls++;
    // Skips go first: with skip 2 and fail 1, two calls pass, the third fails and the fourth
    // passes.
    if (p.skip) {
        p.skip--;
        return false;
    }
    if (p.fail) {
        p.fail--;
        return true;
    }
    return false;
}

unsigned inject_calls(const char *point)
{
    std::lock_guard g(mu);
    auto it = points.find(point);
    return it == points.end() ? 0 : it->second.calls;
}

void inject_clear()
{
    std::lock_guard g(mu);
    points.clear();
}

} // namespace nk
