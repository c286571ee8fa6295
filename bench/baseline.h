// The baselines the benchmarks measure beside themselves in the same run.
#pragma once

#include <cstddef>
#include <string>

namespace baseline
{

// UCX's own ucx_perftest over shared memory (a server and a client on this
// host, on port): the "Final:" overall latency in microseconds for tag_lat,
// bandwidth in MB/s for tag_bw; 0 when it did not run.
double perftest(const std::string &test, size_t size, int iters, int port);

// memcpy of size bytes between two buffers, in GB/s.
double memcpy_gbs(size_t size);

} // namespace baseline
