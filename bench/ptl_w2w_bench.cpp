// On-node PUT between two processes of one node (simulated tasks on the
// user-kernel bridge, the module loaded on a node-kernel stand-in): the
// bandwidth from 1 KiB to 4 MiB against a memcpy of the same bytes timed in
// the same run, and the latency of an 8-byte PUT against an 8-byte memcpy
// plus a futex wake between two threads. The on-node path copies once,
// page run by page run through the direct mapping, so "of_memcpy" (memcpy
// time over PUT time) is meant to reach 0.8 at 1 MiB.
//
// Where the in-process PUT over the test layer (ptl_put_bench) loses: its
// layer copies each payload out into a freshly zero-filled packet at send
// and in again at receive, three passes over the bytes where this path
// makes one.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "fake_layer.h"
#include "ukbridge_abi.h"

#include <linux/bootmem.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/syscalls.h>

#include "nk/context.h"
#include "nk/modules.h"
#include "nk/node.h"
#include "nk/task.h"

#include "lib_data.h"

namespace
{

constexpr unsigned long kPage = 4096;

// A simulated process with the device open, calling it as the user-level
// library would: records built in its own memory, one ioctl per call.
class Proc
{
  public:
    explicit Proc(const char *comm) : t_(nk::task_spawn(comm)) {}
    ~Proc() { nk::task_exit(t_); }

    long open(const char *path)
    {
        unsigned long p = alloc(std::strlen(path) + 1);
        put(p, path, std::strlen(path) + 1);
        nk::AsTask as(t_);
        return sys_open(reinterpret_cast<const char *>(p), O_RDWR, 0);
    }
    long ioctl(int fd, unsigned cmd, unsigned long arg)
    {
        nk::AsTask as(t_);
        return sys_ioctl(static_cast<unsigned>(fd), cmd, arg);
    }
    unsigned long alloc(size_t len)
    {
        len = (len + 63) & ~63UL;
        if (next_ + len > end_) {
            next_ = map(65536);
            end_ = next_ + 65536;
        }
        unsigned long a = next_;
        next_ += len;
        return a;
    }
    bool put(unsigned long addr, const void *buf, size_t len)
    {
        return nk::task_poke(t_, addr, buf, len) == len;
    }
    bool get(unsigned long addr, void *buf, size_t len)
    {
        return nk::task_peek(t_, addr, buf, len) == len;
    }
    unsigned long map(size_t len)
    {
        unsigned long a = static_cast<unsigned long>(nk::task_mmap(t_, 0, len, 3));
        std::vector<char> ones(kPage, 1);
        for (size_t off = 0; off < len; off += kPage)
            put(a + off, ones.data(), kPage);
        return a;
    }

  private:
    task_struct *t_;
    unsigned long next_ = 0, end_ = 0;
};

struct Node {
    nk::NodeScope scope;
    Node()
    {
        nk::module_load("wyrmnet", "");
        nal_table[NAL_NTNAL] = fake::init;
        nautrel_revision = 0;
    }
    ~Node()
    {
        nal_table[NAL_NTNAL] = nullptr;
        nk::module_unload("wyrmnet");
    }
};

// One node for the whole run, left up at exit.
Node &node()
{
    static Node *n = new Node;
    return *n;
}

// One process with one interface on the bridge.
struct Session {
    struct Calls {
        Proc &p;
        int fd = -1;
        unsigned long hdr, args, ret;

        explicit Calls(Proc &proc) : p(proc)
        {
            hdr = p.alloc(sizeof(ukbridge_fwd_header));
            args = p.alloc(UKBRIDGE_MAX_ARGS);
            ret = p.alloc(UKBRIDGE_MAX_REPLY);
        }
        template <class A, class R> long call(int api, const A &a, R *r)
        {
            p.put(args, &a, sizeof(a));
            ukbridge_fwd_header h{args, sizeof(A), ret, sizeof(R), api, 0};
            p.put(hdr, &h, sizeof(h));
            long rc = p.ioctl(fd, UKBRIDGE_FORWARD, hdr);
            p.get(ret, r, sizeof(R));
            return rc;
        }
    };
    Proc p;
    Calls c;
    u16 pid = 0;

    explicit Session(const char *comm) : p(comm), c(p)
    {
        c.fd = int(p.open("/dev/ukbridge"));
        ptl_ni_init_args ia{};
        ia.pid = 0xffff;
        std::memset(&ia.limits, 0xff, sizeof(ia.limits));
        ia.nal = NAL_NTNAL;
        ia.version = UKBRIDGE_VERSION;
        p.put(c.args, &ia, sizeof(ia));
        ukbridge_fwd_header h{c.args, sizeof(ia), c.ret, UKBRIDGE_INIT_REPLY, 0, 0};
        p.put(c.hdr, &h, sizeof(h));
        p.ioctl(c.fd, UKBRIDGE_REGISTER, c.hdr);
        ptl_getid_reply id{};
        ptl_ni_args a{0};
        c.call(PTL_API_GETID, a, &id);
        pid = id.pid;
    }
};

// The largest on-node PUT at chip revision 0; longer transfers go as
// several region PUTs of at most this.
constexpr size_t kChunk = 512 * 1024;

// Two processes, a's MD bound over len bytes, b's entry on portal 1
// (offsets managed by the initiator, so every transfer lands at 0).
struct Pair {
    Session a{"a"}, b{"b"};
    ptl_move_args put{};
    unsigned long src = 0, dst = 0;
    size_t len;

    explicit Pair(size_t n) : len(n)
    {
        src = a.p.map(len);
        dst = b.p.map(len);
        ptl_md_args bm{};
        bm.md = ptl_md_desc{src, len, -1, 0, 3, PTL_HANDLE_NONE, 0};
        ptl_md_reply br{};
        a.c.call(PTL_API_MDBIND, bm, &br);
        ptl_me_args me{};
        me.portal = 1;
        me.position = 1;
        me.match_id = {PTL_NID_ANY, PTL_PID_ANY, 0};
        ptl_me_reply mr{};
        b.c.call(PTL_API_MEATTACH, me, &mr);
        ptl_md_args am{};
        am.handle = mr.handle;
        am.md = ptl_md_desc{dst, len, -1, 0, 3 | PTL_MD_MANAGE_REMOTE, PTL_HANDLE_NONE, 0};
        ptl_md_reply ar{};
        b.c.call(PTL_API_MDATTACH, am, &ar);
        put.md = br.handle;
        put.ack = 1;
        put.target = {7, b.pid, 0};
        put.portal = 1;
    }
    int once()
    {
        for (size_t off = 0; off < len; off += kChunk) {
            ptl_rc_reply r{};
            put.offset = off;
            put.remote_offset = off;
            put.length = len - off < kChunk ? len - off : kChunk;
            a.c.call(PTL_API_PUTREGION, put, &r);
            if (r.rc)
                return int(r.rc);
        }
        return PTL_OK;
    }
    bool arrived()
    {
        std::vector<char> x(len), y(len);
        a.p.get(src, x.data(), len);
        b.p.get(dst, y.data(), len);
        return x == y;
    }
};

double memcpy_ns(size_t len)
{
    std::vector<char> src(len, 'x'), dst(len);
    const int reps = len >= (1 << 20) ? 50 : 2000;
    std::memcpy(dst.data(), src.data(), len);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; i++) {
        std::memcpy(dst.data(), src.data(), len);
        benchmark::ClobberMemory();
    }
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / reps;
}

void BM_W2wPut(benchmark::State &state)
{
    const size_t len = size_t(state.range(0));
    node();
    Pair p(len);
    size_t before = fake::layer.sends.size();
    std::vector<char> pattern(len);
    for (size_t i = 0; i < len; i++)
        pattern[i] = char(i * 13 + 5);
    p.a.p.put(p.src, pattern.data(), len);
    if (p.once() != PTL_OK || fake::layer.sends.size() != before || !p.arrived()) {
        state.SkipWithError("the PUT did not take the on-node path");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(p.once());

    const int reps = len >= (1 << 20) ? 20 : 500;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; i++)
        p.once();
    auto t1 = std::chrono::steady_clock::now();
    double put_ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / reps;
    double mem_ns = memcpy_ns(len);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
    state.counters["put_ns"] = put_ns;
    state.counters["memcpy_ns"] = mem_ns;
    state.counters["of_memcpy"] = mem_ns / put_ns;
}

long futex(std::atomic<int> *w, int op, int v)
{
    return syscall(SYS_futex, reinterpret_cast<int *>(w), op, v, nullptr, nullptr, 0);
}

// One way of an 8-byte handoff between two threads: a copy, a flag and a
// futex wake, timed as half a round trip.
double handoff_ns()
{
    std::atomic<int> turn{0};
    char a[8] = "payload", b[8];
    const int reps = 20000;
    std::thread peer([&] {
        for (int i = 0; i < reps; i++) {
            while (turn.load() != 1)
                futex(&turn, FUTEX_WAIT_PRIVATE, 0);
            std::memcpy(b, a, 8);
            turn.store(0);
            futex(&turn, FUTEX_WAKE_PRIVATE, 1);
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; i++) {
        std::memcpy(b, a, 8);
        turn.store(1);
        futex(&turn, FUTEX_WAKE_PRIVATE, 1);
        while (turn.load() != 0)
            futex(&turn, FUTEX_WAIT_PRIVATE, 1);
    }
    auto t1 = std::chrono::steady_clock::now();
    peer.join();
    benchmark::DoNotOptimize(b);
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / reps / 2;
}

void BM_W2wPutLatency(benchmark::State &state)
{
    node();
    Pair p(8);
    for (auto _ : state)
        benchmark::DoNotOptimize(p.once());
    const int reps = 20000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; i++)
        p.once();
    auto t1 = std::chrono::steady_clock::now();
    double put_ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / reps;
    double base = handoff_ns();
    state.counters["put_ns"] = put_ns;
    state.counters["handoff_ns"] = base;
    state.counters["x_handoff"] = put_ns / base;
}

BENCHMARK(BM_W2wPut)->RangeMultiplier(4)->Range(1 << 10, 4 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_W2wPutLatency)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
