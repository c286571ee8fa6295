/*
 * Failure injection for the node kernel stand-in. Each place that can fail in
 * the real kernel (an allocator, a registration) asks inject_should_fail with
 * its point name; a test arms a point to fail a number of calls after skipping
 * some.
 */
#ifndef NK_INJECT_H
#define NK_INJECT_H

namespace nk
{

/* Fails `count` calls of `point` after letting `skip` calls through. */
void inject_fail(const char *point, unsigned count = 1, unsigned skip = 0);
/* Asked by the stand-in at each point; true when this call must fail. */
bool inject_should_fail(const char *point);
/* How many calls of `point` were seen since the last clear. */
unsigned inject_calls(const char *point);
/* Disarms every point and forgets the counts. */
void inject_clear();

/* Arms a point for the life of a scope. */
struct InjectScope {
    InjectScope(const char *point, unsigned count = 1, unsigned skip = 0)
    {
        inject_fail(point, count, skip);
    }
    ~InjectScope() { inject_clear(); }
    InjectScope(const InjectScope &) = delete;
    InjectScope &operator=(const InjectScope &) = delete;
};

} // namespace nk

#endif
