// PUT between two interfaces on two nids over the wire layer: the rate of
// small messages and the bandwidth of 1 MiB ones. The baseline is a plain
// memcpy of the same bytes timed in the same run; "x_memcpy" is the time of
// one PUT (send, delivery, both completions, events) over one memcpy, the
// library's overhead including the fake layer's two copies.
#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "wire_layer.h"

namespace
{

// The rings belong to this struct and the event queues get raw pointers into them, so they must
// not be resized once the constructor has run. The destructor body closes both interfaces before
// the vectors are freed.
struct Pair {
    nal_cb *a = nullptr, *b = nullptr;
    std::vector<ptl_event> ring_a, ring_b;
    u32 qa = PTL_HANDLE_NONE, qb = PTL_HANDLE_NONE;

    Pair()
    {
        portals_msgs = 64;
        start_hint = 16;
        nal_table[NAL_NTNAL] = fake::init;
        ni_limits lim = fake::small_limits(32, 4, 8), granted;
        nal_ni_open(&fake::bridge, nullptr, NAL_NTNAL, 40, &lim, &granted, 0x03020100, &a);
        nal_ni_open(&fake::bridge, nullptr, NAL_NTNAL, 41, &lim, &granted, 0x03020100, &b);
        wire::install(a, 7);
        wire::install(b, 8);
        ring_a.resize(1025);
        ring_b.resize(1025);
        do_PtlEQAlloc_internal(a, ring_a.data(), 1024, nullptr, &qa, nullptr);
        do_PtlEQAlloc_internal(b, ring_b.data(), 1024, nullptr, &qb, nullptr);
    }

    ~Pair()
    {
        // Both interfaces go before their table slot is cleared, the reverse of the constructor,
        // which fills the slot and then opens them.
        nal_ni_close(a, fake::b_free);
        nal_ni_close(b, fake::b_free);
        nal_table[NAL_NTNAL] = nullptr;
    }
};

// Mean time of one copy of src. dst must hold at least src.size() bytes. Short copies are repeated
// more so that the clock reads are spread thin: 200000 rounds for 8 bytes, 200 for 1 MiB.
double memcpy_ns(std::vector<char> &dst, const std::vector<char> &src)
{
    const int reps = src.size() > 4096 ? 200 : 200000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; i++) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / reps;
}

void BM_Put(benchmark::State &state)
{
    const size_t len = size_t(state.range(0));
    Pair p;
    std::vector<char> src(len, 'x'), dst(len);

    ptl_md_args bm{};
    bm.md = wire::desc(src.data(), len, -1, 0, p.qa);
    ptl_md_reply br{};
    do_PtlMDBind(p.a, nullptr, &bm, &br);
    ptl_me_args me{};
    me.portal = 1;
    me.position = 1;
    me.match_id = {PTL_NID_ANY, PTL_PID_ANY, 0};
    ptl_me_reply mr{};
    do_PtlMEAttach(p.b, nullptr, &me, &mr);
    ptl_md_args am{};
    // The descriptor hangs on the match entry just made, so the attach needs the handle from that
    // reply.
    am.handle = mr.handle;
    am.md = wire::desc(dst.data(), len, -1, 3, p.qb);
    ptl_md_reply ar{};
    do_PtlMDAttach(p.b, nullptr, &am, &ar);
    if (br.rc || mr.rc || ar.rc) {
        state.SkipWithError("set-up failed");
        return;
    }

    // Filled once and reused for every PUT. The portal must stay equal to the one the match entry
    // was attached at, here 1.
    ptl_move_args m{};
    m.md = br.handle;
    m.ack = 1;
    m.target = {p.b->nid, p.b->pid, 0};
    m.portal = 1;
    for (auto _ : state) {
        ptl_rc_reply r{};
        do_PtlPut(p.a, nullptr, &m, &r);
        wire::pump();
        benchmark::DoNotOptimize(dst.data());
    }
    // dst starts as zeros and src is all 'x', so equality shows that data was delivered.
    if (std::memcmp(src.data(), dst.data(), len))
        state.SkipWithError("data did not arrive");

    // The ratio needs a PUT time as a number inside this function, so a second loop is timed by
    // hand. It runs after the state loop has ended and leaves the reported rate alone.
    double put_ns = 0;
    {
        auto t0 = std::chrono::steady_clock::now();
        const int reps = len > 4096 ? 50 : 20000;
        for (int i = 0; i < reps; i++) {
            ptl_rc_reply r{};
            do_PtlPut(p.a, nullptr, &m, &r);
            wire::pump();
        }
        auto t1 = std::chrono::steady_clock::now();
        put_ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / reps;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
    state.counters["put_ns"] = put_ns;
    state.counters["memcpy_ns"] = memcpy_ns(dst, src);
    // A PUT of 600 ns beside a memcpy of 4 ns gives 150.
    state.counters["x_memcpy"] = put_ns / state.counters["memcpy_ns"];
}

void BM_Memcpy(benchmark::State &state)
{
    const size_t len = size_t(state.range(0));
    std::vector<char> src(len, 'x'), dst(len);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), len);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

// Both benchmarks take the same sizes so their rates compare line by line. 8 and 1048576 fall on
// either side of the 4096 limit that picks the repeat counts.
BENCHMARK(BM_Put)->Arg(8)->Arg(1 << 20);
BENCHMARK(BM_Memcpy)->Arg(8)->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();
