/*
 * Turns an affinity request into a single driver record, parsing a textual CPU list on the way.
 * job_set_affinity rejects unusable requests, maps the keywords to modes, and otherwise runs
 * job_parse_cpu_list twice: once to count the entries and once to fill an array of that size. Both
 * passes must see the same text and CPU count, or the sizes would disagree. Texts for the caller
 * go through job_set_message, which owns and replaces request->message.
 */
#include "job_internal.h"

#include "job/jobctl.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

/* The driver takes the list's size in an i32 of bytes. */
constexpr int list_max = INT32_MAX / (int)sizeof(int32_t);

// State of one parsing pass. count covers every accepted entry, including those that did not fit
// in cpus, which is what lets a pass without an array measure the list. msg collects the
// out-of-range warning.
struct cpu_parse {
    char msg[128];
    int ncpus;
    int32_t *cpus;
    int cap;
    int count;
};

void store(cpu_parse *st, int32_t v)
{
    // The count stops at list_max instead of overflowing; job_set_affinity treats a count that
    // reached it as too large to allocate.
    if (st->count == list_max)
        return;
    if (st->cpus && st->count < st->cap)
        st->cpus[st->count] = v;
    st->count++;
}

/* Names an out-of-range value in the warning; false once the warning is full. */
bool note(cpu_parse *st, long v)
{
    size_t len = strlen(st->msg);
    if (len + 1 >= sizeof st->msg)
        return false;
    // The first value gets the introduction, later ones a comma. A value that does not fit is cut
    // short, which leaves len at 127 and makes the next call return false.
    snprintf(st->msg + len, sizeof st->msg - len,
             len ? ",%ld" : "ignoring out of range cpu value(s): %ld", v);
    return true;
}

/*
 * Takes a, a+1 ... b (or downwards). Once the warning is full there is nothing
 * more to say about out-of-range values, so a huge range skips straight to the
 * CPUs that can be taken instead of walking every value.
 */
void take_range(cpu_parse *st, long a, long b)
{
    // Equal ends count as upwards and take one value. The end is tested before v moves on, so a
    // range ending at the largest long does not step past it.
    long step = b >= a ? 1 : -1;
    for (long v = a;; v += step) {
        if (v >= 0 && v < st->ncpus) {
            store(st, (int32_t)v);
        } else if (!note(st, v)) {
            // The warning is full, so jump to the first usable CPU in the direction of travel, or
            // stop if the range has already passed them. With 4 CPUs, 9999999999999-2 jumps to 3
            // and then takes 3 and 2.
            long next;
            if (step > 0) {
                if (v >= st->ncpus)
                    return;
                next = 0;
            } else {
                if (v < 0)
                    return;
                next = st->ncpus - 1;
            }
            // The range ends before it reaches a usable CPU, as -9 to -3 does.
            if (step > 0 ? next > b : next < b)
                return;
            // continue still runs the loop's v += step, so v is placed one step short of next.
            v = next - step;
            continue;
        }
        if (v == b)
            return;
    }
}

} // namespace

void job_set_message(affinity_info *request, const char *fmt, ...)
{
    // The text is built before the old message is freed, so an argument may point into that
    // message. The old pointer must be NULL or heap memory. If strdup fails, the message becomes
    // NULL.
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    free(request->message);
    request->message = strdup(buf);
}

int job_parse_cpu_list(affinity_info *request, int ncpus, const char *text, int32_t *cpus, int cap)
{
    cpu_parse st{};
    st.ncpus = ncpus;
    st.cpus = cpus;
    st.cap = cap;

    const char *p = text;
    for (;;) {
        if (*p == 'x') {
            // Only a comma or the end may follow x. The pointer has already moved on, so "xy" is
            // reported as 'y'.
            p++;
            if (*p != ',' && *p != '\0') {
                job_set_message(request, "invalid cpu description '%s'", p);
                // Set after the message, because the allocation there may change errno.
                errno = EINVAL;
                return -1;
            }
            store(&st, -1);
        } else {
            char *end;
            // Base 0 accepts 0x2 as 2 and 03 as octal 3. strtol also takes a sign, so "-1" is a
            // single negative value and "1--1" runs from 1 down to -1.
            long a = strtol(p, &end, 0);
            if (end == p) {
                job_set_message(request, "invalid cpu description '%s'", p);
                errno = EINVAL;
                return -1;
            }
            p = end;
            long b = a;
            if (*p == '-') {
                p++;
                b = strtol(p, &end, 0);
                if (end == p) {
                    job_set_message(request, "missing cpu argument '%s'", p);
                    errno = EINVAL;
                    return -1;
                }
                p = end;
            }
            take_range(&st, a, b);
        }
        // Anything but a comma ends the list without an error, so "1 junk" gives CPU 1.
        if (*p != ',')
            break;
        p++;
    }

    if (st.count == 0) {
        job_set_message(request, "all cpu values out of range");
        errno = ERANGE;
        return -1;
    }
    if (st.msg[0])
        job_set_message(request, "%s", st.msg);
    return st.count;
}

namespace
{

/* The number of CPUs pid may use, or -1 with the request's message set. */
int cpus_available(affinity_info *request, pid_t pid)
{
    job_cpus_available_rec rec{};
    rec.pid = pid;
    // An answer of zero or less is refused like a failed call, and both end with EINVAL whatever
    // the driver's errno was.
    if (job_ioctl(JOB_CPUS_AVAILABLE, &rec) || rec.r <= 0) {
        job_set_message(request, "failed to determine the cpus available for pid %d", pid);
        errno = EINVAL;
        return -1;
    }
    return rec.r;
}

} // namespace

int job_set_affinity(jid_t jid, pid_t pid, affinity_info *request)
{
    // Must come before the first job_set_message, which would otherwise free whatever pointer the
    // caller left here.
    request->message = nullptr;

    // Checked before the list, so a placement file is refused even when cpu_list is valid. The
    // file is opened only to choose between the two messages.
    if (request->placement_file) {
        FILE *f = fopen(request->placement_file, "r");
        if (f) {
            fclose(f);
            job_set_message(request, "placement file currently unsupported");
            errno = EPERM;
        } else {
            job_set_message(request, "failed to open placement file %s", request->placement_file);
            errno = ENOENT;
        }
        return -1;
    }
    if (!request->cpu_list) {
        job_set_message(request, "must specify cpu list/keyword or placement file");
        errno = ENOENT;
        return -1;
    }

    job_set_affinity_rec rec{};
    rec.jid = jid;
    rec.pid = pid;
    rec.strict_mem = request->strict_mem;
    rec.pesPerSeg = request->pesPerSeg;
    rec.depth = request->depth;

    const char *text = request->cpu_list;
    int32_t *cpus = nullptr;
    // Keywords must match in full; "cpus" falls through to the parser and is refused there. They
    // skip the CPU query and leave cpus and cpus_bytes zero.
    if (strcmp(text, "none") == 0) {
        rec.mode = JOB_AFFINITY_NONE;
    } else if (strcmp(text, "cpu") == 0) {
        rec.mode = JOB_AFFINITY_CPU;
    } else if (strcmp(text, "numa_node") == 0) {
        rec.mode = JOB_AFFINITY_NUMA_NODE;
    } else {
        int ncpus = cpus_available(request, pid);
        if (ncpus < 0)
            return -1;
        int count = job_parse_cpu_list(request, ncpus, text, nullptr, 0);
        if (count < 1)
            return count;
        cpus = count < list_max ? static_cast<int32_t *>(malloc((size_t)count * sizeof *cpus))
                                : nullptr;
        if (!cpus) {
            job_set_message(request, "malloc failed");
            errno = ENOMEM;
            return -1;
        }
        int filled = job_parse_cpu_list(request, ncpus, text, cpus, count);
        if (filled < 1) {
            free(cpus);
            return filled;
        }
        rec.mode = JOB_AFFINITY_LIST;
        rec.cpus = cpus;
        // The size is in bytes: "3-1,x" gives the entries 3, 2, 1 and -1, so 16.
        rec.cpus_bytes = count * (int)sizeof *cpus;
    }

    int r = job_ioctl(JOB_SET_AFFINITY, &rec);
    if (r)
        job_set_message(request, "jobctl failed");
    // The driver is given the array's address, so it must live until the ioctl returns. For
    // keywords the pointer is NULL, which free ignores.
    free(cpus);
    return r;
}
