// Whether a thread that waits for its next event may poll for it or must
// sleep at once. Polling buys latency only while the host has a core no
// other runnable thread wants; on a crowded host (hundreds of simulated
// nodes on a few cores) every polling thread takes a core from a thread
// that would make the progress it waits for.
#pragma once

namespace hostidle
{

// The decision itself: poll only while runnable threads (the caller among
// them) leave at least one core idle.
constexpr bool may_poll(unsigned runnable, unsigned cores)
{
    return runnable < cores;
}

// The runnable count in the text of /proc/loadavg (its fourth field,
// "runnable/total"); false when the text is not such a line.
bool parse_loadavg(const char *text, unsigned *runnable);

// may_poll() for this host now. The runnable count is read at most once
// every 10 ms for the whole process, so asking costs a clock read; a host
// without a readable count counts as idle (polling is what it did before).
bool idle_cores();

} // namespace hostidle
