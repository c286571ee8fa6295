// The fabric's rules and counters, and its UCX carrier.
#include "fabric.h"

#include "hostidle/hostidle.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ucp/api/ucp.h>

namespace fabric
{

WireHeader encode_header(const nautrel::WireMsg &m, bool dropped)
{
    WireHeader h{};
    h.magic = kWireMagic;
    h.source = m.source;
    h.destination = m.destination;
    h.kind = static_cast<uint8_t>(m.kind);
    h.dropped = dropped ? 1 : 0;
    h.payload_len = static_cast<uint32_t>(m.payload.size());
    std::memcpy(h.image, m.image.data(), sizeof(h.image));
    return h;
}

bool decode_header(const WireHeader &h, nautrel::WireMsg &m, bool &dropped)
{
    if (h.magic != kWireMagic || h.kind > static_cast<uint8_t>(nautrel::WireKind::Ip) ||
        h.dropped > 1)
        return false;
    m.source = h.source;
    m.destination = h.destination;
    m.kind = static_cast<nautrel::WireKind>(h.kind);
    dropped = h.dropped;
    std::memcpy(m.image.data(), h.image, sizeof(h.image));
    return true;
}

// ---- rules ----

Fabric::Fabric(Carrier carrier, Sink sink) : carrier_(std::move(carrier)), sink_(std::move(sink))
{
    delayer_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "fabric-delay");
        delay_loop();
    });
}

Fabric::~Fabric()
{
    {
        std::lock_guard g(mu_);
        stopping_ = true;
        cv_.notify_all();
    }
    delayer_.join();
}

void Fabric::carry(nautrel::WireMsg &&msg, bool dropped)
{
    uint32_t to = msg.destination;
    size_t bytes = msg.payload.size();
    bool ok = carrier_(std::move(msg), dropped);
    std::lock_guard g(mu_);
    Counts &c = per_[to];
    for (Counts *k : {&total_, &c}) {
        if (ok) {
            k->sent++;
            k->bytes += bytes;
            k->dropped += dropped;
        } else {
            k->unreachable++;
        }
    }
    lines_[to].carrying = false;
    cv_.notify_all();
}

void Fabric::send(nautrel::WireMsg &&msg)
{
    uint32_t to = msg.destination;
    bool dropped = false;
    {
        std::lock_guard g(mu_);
        if (cut_.count(to)) {
            total_.partitioned++;
            per_[to].partitioned++;
            return;
        }
        auto d = drops_.find(to);
        if (d != drops_.end() && d->second) {
            d->second--;
            dropped = true;
        }
        uint8_t type = msg.image[kImageType];
        auto t = type_drops_.find({to, type});
        if (!dropped && msg.kind != nautrel::WireKind::Ip && t != type_drops_.end() && t->second) {
            t->second--;
            dropped = true;
        }
        auto l = delays_.find(to);
        auto wait = l == delays_.end() ? std::chrono::microseconds(0) : l->second;
        if (chaos_on_) {
            if (chaos_.max_delay.count())
                wait +=
                    std::chrono::microseconds(random() % (uint64_t(chaos_.max_delay.count()) + 1));
            bool unlucky = double(random() >> 11) * 0x1p-53 < chaos_.drop;
            if (!dropped && msg.kind != nautrel::WireKind::Ip && type < 32 &&
                (chaos_.drop_types >> type & 1) && unlucky)
                dropped = true;
        }
        // Once anything to this destination waits, later messages wait
        // behind it: the fabric keeps the order in which a node sends to
        // each destination.
        Line &line = lines_[to];
        if (wait.count() || !line.held.empty() || line.carrying) {
            auto due = std::chrono::steady_clock::now() + wait;
            if (!line.held.empty() && line.held.back().due > due)
                due = line.held.back().due;
            line.held.push_back({due, std::move(msg), dropped});
            total_.delayed++;
            per_[to].delayed++;
            cv_.notify_all();
            return;
        }
        line.carrying = true;
    }
    carry(std::move(msg), dropped);
}

void Fabric::delay_loop()
{
    std::unique_lock lk(mu_);
    while (!stopping_) {
        auto now = std::chrono::steady_clock::now();
        if (report_due_ && now >= next_report_) {
            std::vector<std::string> lines;
            report_locked(lines);
            Report r = report_;
            lk.unlock();
            for (const std::string &l : lines)
                if (r)
                    r(l);
                else
                    std::fprintf(stderr, "%s\n", l.c_str());
            lk.lock();
            continue;
        }
        // The destination whose first message is due soonest, among those
        // not being carried to right now.
        Line *next = nullptr;
        for (auto &[to, line] : lines_)
            if (!line.carrying && !line.held.empty() &&
                (!next || line.held.front().due < next->held.front().due))
                next = &line;
        auto until = next ? next->held.front().due : std::chrono::steady_clock::time_point::max();
        if (report_due_ && next_report_ < until)
            until = next_report_;
        if (until > now) {
            if (until == std::chrono::steady_clock::time_point::max())
                cv_.wait(lk);
            else
                cv_.wait_until(lk, until);
            continue;
        }
        Held h = std::move(next->held.front());
        next->held.pop_front();
        next->carrying = true;
        lk.unlock();
        carry(std::move(h.msg), h.dropped);
        lk.lock();
    }
}

void Fabric::arrive(nautrel::WireMsg &&msg, bool dropped)
{
    {
        std::lock_guard g(mu_);
        total_.received++;
        per_[msg.source].received++;
    }
    sink_(std::move(msg), dropped);
}

void Fabric::mishap(uint32_t peer, Mishap what)
{
    std::lock_guard g(mu_);
    for (Counts *k : {&total_, &per_[peer], &unreported_[peer]}) {
        switch (what) {
        case Mishap::Parked:
            k->parked++;
            break;
        case Mishap::NoEndpoint:
            k->no_endpoint++;
            break;
        case Mishap::SendFailed:
            k->send_failed++;
            break;
        case Mishap::ReceiveFailed:
            k->receive_failed++;
            break;
        }
    }
    if (what != Mishap::Parked && !report_due_) {
        report_due_ = true;
        cv_.notify_all();
    }
}

void Fabric::report_locked(std::vector<std::string> &lines)
{
    for (auto &[peer, c] : unreported_) {
        if (!c.lost())
            continue;
        const Counts &all = per_[peer];
        char line[256];
        std::snprintf(line, sizeof line,
                      "fabric: lost with nid %u: %llu no endpoint, %llu send failed, %llu receive "
                      "failed (%llu in all)",
                      peer, (unsigned long long)c.no_endpoint, (unsigned long long)c.send_failed,
                      (unsigned long long)c.receive_failed, (unsigned long long)all.lost());
        lines.push_back(line);
    }
    unreported_.clear();
    report_due_ = false;
    next_report_ = std::chrono::steady_clock::now() + kReportEvery;
}

void Fabric::on_report(Report report)
{
    std::lock_guard g(mu_);
    report_ = std::move(report);
}

void Fabric::chaos(const Chaos &c)
{
    std::lock_guard g(mu_);
    chaos_on_ = true;
    chaos_ = c;
    rng_ = c.seed;
}

uint64_t Fabric::random()
{
    uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::string Fabric::stats() const
{
    std::lock_guard g(mu_);
    std::string out = "peer sent received dropped partitioned unreachable delayed parked "
                      "no_endpoint send_failed receive_failed\n";
    for (const auto &[peer, c] : per_) {
        char line[256];
        std::snprintf(line, sizeof line, "%u %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu\n",
                      peer, (unsigned long long)c.sent, (unsigned long long)c.received,
                      (unsigned long long)c.dropped, (unsigned long long)c.partitioned,
                      (unsigned long long)c.unreachable, (unsigned long long)c.delayed,
                      (unsigned long long)c.parked, (unsigned long long)c.no_endpoint,
                      (unsigned long long)c.send_failed, (unsigned long long)c.receive_failed);
        out += line;
    }
    return out;
}

void Fabric::drop_next(uint32_t destination, unsigned n)
{
    std::lock_guard g(mu_);
    drops_[destination] = n;
}

void Fabric::drop_next_of(uint32_t destination, uint8_t type, unsigned n)
{
    std::lock_guard g(mu_);
    type_drops_[{destination, type}] = n;
}

void Fabric::delay(uint32_t destination, std::chrono::microseconds d)
{
    std::lock_guard g(mu_);
    delays_[destination] = d;
}

void Fabric::partition(uint32_t destination, bool cut)
{
    std::lock_guard g(mu_);
    if (cut)
        cut_.insert(destination);
    else
        cut_.erase(destination);
}

Counts Fabric::counts() const
{
    std::lock_guard g(mu_);
    return total_;
}

Counts Fabric::counts_to(uint32_t destination) const
{
    std::lock_guard g(mu_);
    auto it = per_.find(destination);
    return it == per_.end() ? Counts() : it->second;
}

// ---- UCX ----

namespace
{

constexpr unsigned kAmId = 1;

// Set on a carrier's progress thread.
thread_local bool on_progress = false;

struct Outgoing {
    UcxCarrier::Impl *link;
    uint32_t to;
    WireHeader hdr;
    nautrel::Payload payload;
    bool notice = false; // the header alone, telling of a failed send
};

// An arrival waits in its sender's line until it and all before it are in.
struct Incoming {
    UcxCarrier::Impl *link;
    nautrel::WireMsg msg;
    bool dropped;
    bool in = false;   // payload complete (or lost)
    bool lost = false; // its rendezvous failed: handed on as dropped
    bool fail = false; // taken as failed on purpose
};

} // namespace

struct UcxCarrier::Impl {
    uint32_t nid;
    std::string dir;
    int wait_ms;
    ucp_context_h ctx = nullptr;
    ucp_worker_h worker = nullptr;
    std::mutex mu; // sink, stopping
    // A peer's published address and the file it was read from: a peer
    // that restarts publishes a new file, and the next send reconnects.
    struct Address {
        std::shared_ptr<const std::string> bytes;
        ino_t ino = 0;
        timespec mtime{};
        bool same(const Address &o) const
        {
            return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
                   mtime.tv_nsec == o.mtime.tv_nsec;
        }
    };
    std::mutex addr_mu; // addrs
    std::map<uint32_t, Address> addrs;
    // Only the progress thread uses the worker (but for its signal): a
    // sender hands its message over here. Sends and progress sharing the
    // worker under one mutex kept senders out for tens of milliseconds.
    struct Send {
        uint32_t to;
        Address addr;
        std::unique_ptr<Outgoing> out;
    };
    std::mutex out_mu; // outbox, in_flight
    std::deque<Send> outbox;
    // Payload bytes handed over and not yet sent. A sender waits while the
    // wire holds this much, as a chip waits on a busy link: without it a
    // fast sender queued hundreds of megabytes, each buffer fresh memory.
    static constexpr size_t kRoom = 8 << 20;
    static constexpr auto kRoomWait = std::chrono::milliseconds(200);
    size_t in_flight = 0;
    std::condition_variable room;
    static constexpr auto kPoll = std::chrono::microseconds(500);
    std::atomic<bool> handed{false}; // the outbox has something
    std::atomic<bool> asleep{false}; // the progress thread waits on the worker
    struct Peer {
        ucp_ep_h ep;
        Address addr;
    };
    std::map<uint32_t, Peer> eps; // the progress thread's
    // Arrivals per sender, in the order they were announced. A payload that
    // comes by rendezvous completes after smaller messages sent behind it
    // have already arrived; the chip delivers in sending order, so a
    // message is handed on only once every earlier one from its sender is.
    std::mutex line_mu;
    std::map<uint32_t, std::deque<std::unique_ptr<Incoming>>> lines;
    Fabric::Sink sink;
    bool had_sink = false;
    std::deque<std::pair<nautrel::WireMsg, bool>> early; // before the first sink
    std::function<void(uint32_t, Mishap)> mishap_fn;
    bool stopping = false;
    std::thread progress;
    // Messages for peers without a published address, in sending order,
    // and the parker that looks for the addresses while any wait.
    struct Parked {
        std::chrono::steady_clock::time_point since;
        std::deque<std::pair<nautrel::WireMsg, bool>> msgs;
    };
    std::mutex park_mu; // parked, park_stop
    std::condition_variable park_cv;
    std::map<uint32_t, Parked> parked;
    bool park_stop = false;
    std::thread parker;
    static constexpr auto kParkPoll = std::chrono::milliseconds(10);
    std::atomic<unsigned> fail_sends{0}, fail_receives{0};

    std::string addr_path(uint32_t n) const { return dir + "/" + std::to_string(n) + ".ucx"; }

    static void fail(const char *what, ucs_status_t s)
    {
        throw std::runtime_error(std::string("fabric: ") + what + ": " + ucs_status_string(s));
    }

    void tell(uint32_t peer, Mishap what)
    {
        std::function<void(uint32_t, Mishap)> f;
        {
            std::lock_guard g(mu);
            f = mishap_fn;
        }
        if (f)
            f(peer, what);
    }

    // line_mu held. What comes before the first sink is set waits for it:
    // a peer may send as soon as the address is published.
    void deliver(nautrel::WireMsg &&m, bool dropped)
    {
        Fabric::Sink s;
        {
            std::lock_guard g(mu);
            if (!sink) {
                if (!stopping && !had_sink)
                    early.emplace_back(std::move(m), dropped);
                return;
            }
            s = sink;
        }
        s(std::move(m), dropped);
    }

    // Hands on, in order, every arrival from `source` whose turn has come.
    void release(uint32_t source)
    {
        std::lock_guard g(line_mu);
        auto &line = lines[source];
        while (!line.empty() && line.front()->in) {
            std::unique_ptr<Incoming> in = std::move(line.front());
            line.pop_front();
            if (in->lost) {
                // The header came: the chip drops the message as a CAM
                // overflow and the sender is asked for it again.
                tell(source, Mishap::ReceiveFailed);
                in->msg.payload.clear();
                in->dropped = true;
            }
            deliver(std::move(in->msg), in->dropped);
        }
    }

    void complete(Incoming *in, bool ok)
    {
        uint32_t source = in->msg.source;
        {
            std::lock_guard g(line_mu);
            in->in = true;
            in->lost = !ok;
        }
        release(source);
    }

    static void received(void *request, ucs_status_t status, size_t, void *user)
    {
        auto *in = static_cast<Incoming *>(user);
        in->link->complete(in, status == UCS_OK && !in->fail);
        if (request)
            ucp_request_free(request);
    }

    static ucs_status_t on_message(void *arg, const void *header, size_t header_length, void *data,
                                   size_t length, const ucp_am_recv_param_t *param)
    {
        auto *self = static_cast<Impl *>(arg);
        WireHeader h;
        auto in = std::make_unique<Incoming>();
        in->link = self;
        if (header_length != sizeof(h))
            return UCS_OK; // not ours: dropped
        std::memcpy(&h, header, sizeof(h));
        if (!decode_header(h, in->msg, in->dropped) || h.payload_len != length)
            return UCS_OK;
        in->msg.payload.resize(length); // not zeroed: the receive fills it
        Incoming *raw = in.get();
        {
            std::lock_guard g(self->line_mu);
            self->lines[raw->msg.source].push_back(std::move(in));
        }
        if (!(param->recv_attr & UCP_AM_RECV_ATTR_FLAG_RNDV)) {
            if (length)
                std::memcpy(raw->msg.payload.data(), data, length);
            self->complete(raw, true);
            return UCS_OK;
        }
        // A large payload comes by rendezvous, into its place directly.
        unsigned f = self->fail_receives.load();
        while (f && !self->fail_receives.compare_exchange_weak(f, f - 1))
            ;
        raw->fail = f != 0;
        ucp_request_param_t rp{};
        rp.op_attr_mask = UCP_OP_ATTR_FIELD_CALLBACK | UCP_OP_ATTR_FIELD_USER_DATA;
        rp.cb.recv_am = received;
        rp.user_data = raw;
        ucs_status_ptr_t r =
            ucp_am_recv_data_nbx(self->worker, data, raw->msg.payload.data(), length, &rp);
        if (UCS_PTR_IS_ERR(r))
            self->complete(raw, false);
        else if (r == nullptr)
            self->complete(raw, !raw->fail);
        return UCS_OK;
    }

    // The payload has left (or never will): its bytes no longer count
    // against the wire's room.
    void done(Outgoing *out)
    {
        size_t n = out->payload.size();
        delete out;
        std::lock_guard g(out_mu);
        in_flight -= n;
        room.notify_all();
    }

    static void sent(void *request, ucs_status_t status, void *user)
    {
        auto *out = static_cast<Outgoing *>(user);
        if (status != UCS_OK)
            out->link->failed(out);
        else
            out->link->done(out);
        ucp_request_free(request);
    }

    // A send that failed: counted, and told to the peer as a drop by its
    // header alone, which the peer's chip takes as a CAM overflow (so the
    // reliability layer there asks for the message again). A notice that
    // fails too is not sent again.
    void failed(Outgoing *out)
    {
        if (!out->notice) {
            tell(out->to, Mishap::SendFailed);
            auto n = std::make_unique<Outgoing>();
            n->link = this;
            n->to = out->to;
            n->hdr = out->hdr;
            n->hdr.dropped = 1;
            n->hdr.payload_len = 0;
            n->notice = true;
            std::lock_guard g(out_mu);
            auto it = eps.find(out->to);
            if (it != eps.end()) {
                outbox.push_back(Send{out->to, it->second.addr, std::move(n)});
                handed.store(true, std::memory_order_release);
            }
        }
        done(out);
    }

    // Sends what senders handed over, in the order they did; progress
    // thread.
    bool send_handed()
    {
        if (!handed.load(std::memory_order_acquire))
            return false;
        std::deque<Send> now;
        {
            handed.store(false, std::memory_order_relaxed);
            std::lock_guard g(out_mu);
            now.swap(outbox);
        }
        for (Send &s : now)
            send_one(s);
        return !now.empty();
    }

    void progress_loop()
    {
        on_progress = true;
        for (;;) {
            // Poll a while before sleeping: a transfer in flight needs
            // several rounds of progress on both sides, and the answer to
            // a message usually comes within that while; a wake from the
            // worker's wait costs tens of microseconds and more. Only
            // while the host has an idle core: on a crowded host the
            // while is spent by the threads that would answer.
            auto last = std::chrono::steady_clock::now();
            for (unsigned k = 0;; k++) {
                bool sent = send_handed();
                unsigned n = ucp_worker_progress(worker);
                if (n || sent)
                    k = 0;
                if (k % 64 != 63)
                    continue;
                if (!hostidle::idle_cores())
                    break;
                auto now = std::chrono::steady_clock::now();
                if (k == 63)
                    last = now;
                else if (now - last > kPoll)
                    break;
                std::this_thread::yield(); // a busy host's other threads first
            }
            {
                std::lock_guard g(mu);
                if (stopping)
                    return;
            }
            // A sender signals the worker only while this thread sleeps:
            // the signal takes the worker's lock, which the polling above
            // holds nearly all the time.
            asleep.store(true, std::memory_order_seq_cst);
            if (ucp_worker_arm(worker) != UCS_ERR_BUSY) {
                bool work;
                {
                    // A sender that handed over before `asleep` was set
                    // did not signal; its message is seen here.
                    std::lock_guard g(out_mu);
                    work = !outbox.empty();
                }
                if (!work)
                    ucp_worker_wait(worker);
            }
            asleep.store(false, std::memory_order_seq_cst);
        }
    }

    // The published address of a peer as it stands now; false when it has
    // published none (yet).
    bool address(uint32_t to, Address &out)
    {
        struct stat st {
        };
        bool published = stat(addr_path(to).c_str(), &st) == 0;
        std::lock_guard g(addr_mu);
        auto it = addrs.find(to);
        if (it != addrs.end()) {
            Address now{nullptr, st.st_ino, st.st_mtim};
            if (!published || it->second.same(now)) {
                out = it->second;
                return true;
            }
            addrs.erase(it);
        }
        if (!published)
            return false;
        std::ifstream f(addr_path(to), std::ios::binary);
        if (!f)
            return false;
        std::stringstream ss;
        ss << f.rdbuf();
        std::string bytes = ss.str();
        if (bytes.empty())
            return false;
        out = Address{std::make_shared<const std::string>(std::move(bytes)), st.st_ino, st.st_mtim};
        addrs[to] = out;
        return true;
    }

    // The endpoint to a peer at this address, made at first contact and
    // again when the peer has published a new one; progress thread.
    ucp_ep_h endpoint(uint32_t to, const Address &addr)
    {
        auto it = eps.find(to);
        if (it != eps.end()) {
            if (it->second.addr.same(addr))
                return it->second.ep;
            close_endpoint(it->second.ep);
            eps.erase(it);
        }
        ucp_ep_params_t p{};
        p.field_mask = UCP_EP_PARAM_FIELD_REMOTE_ADDRESS | UCP_EP_PARAM_FIELD_ERR_HANDLING_MODE;
        p.address = reinterpret_cast<const ucp_address_t *>(addr.bytes->data());
        p.err_mode = UCP_ERR_HANDLING_MODE_NONE;
        ucp_ep_h ep = nullptr;
        if (ucp_ep_create(worker, &p, &ep) != UCS_OK)
            return nullptr;
        eps[to] = Peer{ep, addr};
        return ep;
    }

    void close_endpoint(ucp_ep_h ep)
    {
        ucp_request_param_t cp{};
        cp.op_attr_mask = UCP_OP_ATTR_FIELD_FLAGS;
        cp.flags = UCP_EP_CLOSE_FLAG_FORCE;
        ucs_status_ptr_t r = ucp_ep_close_nbx(ep, &cp);
        if (UCS_PTR_IS_PTR(r)) {
            while (ucp_request_check_status(r) == UCS_INPROGRESS)
                ucp_worker_progress(worker);
            ucp_request_free(r);
        }
    }

    // Hands a message to the progress thread.
    void hand(uint32_t to, const Address &addr, nautrel::WireMsg &&m, bool dropped)
    {
        Send s;
        s.to = to;
        s.addr = addr;
        s.out = std::make_unique<Outgoing>();
        s.out->link = this;
        s.out->to = to;
        s.out->hdr = encode_header(m, dropped);
        s.out->payload = std::move(m.payload);
        {
            // A peer that never takes what it was sent holds the wire up
            // for a while only.
            // The progress thread never waits: it is what makes the room,
            // and it sends when an arrival's interrupt handler, run on it,
            // has the chip send.
            std::unique_lock g(out_mu);
            if (!on_progress)
                room.wait_for(g, kRoomWait, [&] { return in_flight < kRoom; });
            in_flight += s.out->payload.size();
            outbox.push_back(std::move(s));
            handed.store(true, std::memory_order_release);
        }
        if (asleep.load(std::memory_order_seq_cst))
            ucp_worker_signal(worker);
    }

    bool carry(nautrel::WireMsg &&m, bool dropped)
    {
        uint32_t to = m.destination;
        Address addr;
        {
            // Behind what already waits for this peer.
            std::lock_guard g(park_mu);
            auto it = parked.find(to);
            if (it == parked.end() && !address(to, addr)) {
                it = parked.emplace(to, Parked{std::chrono::steady_clock::now(), {}}).first;
                park_cv.notify_all();
            }
            if (it != parked.end()) {
                it->second.msgs.emplace_back(std::move(m), dropped);
                tell(to, Mishap::Parked);
                return true;
            }
        }
        hand(to, addr, std::move(m), dropped);
        return true;
    }

    // Sends what waited for its peer's address once it is published, or
    // loses it after wait_ms; runs only while anything waits.
    void park_loop()
    {
        std::unique_lock g(park_mu);
        while (!park_stop) {
            if (parked.empty()) {
                park_cv.wait(g);
                continue;
            }
            auto now = std::chrono::steady_clock::now();
            for (auto it = parked.begin(); it != parked.end();) {
                Address addr;
                if (address(it->first, addr)) {
                    // Under the lock: what the sender parks meanwhile
                    // goes after these.
                    for (auto &[m, dropped] : it->second.msgs)
                        hand(it->first, addr, std::move(m), dropped);
                    it = parked.erase(it);
                } else if (now - it->second.since > std::chrono::milliseconds(wait_ms)) {
                    for (size_t k = 0; k < it->second.msgs.size(); k++)
                        tell(it->first, Mishap::NoEndpoint);
                    it = parked.erase(it);
                } else {
                    ++it;
                }
            }
            park_cv.wait_for(g, kParkPoll);
        }
    }

    // Progress thread. A peer that has an address but takes no endpoint
    // loses the message, as a wire that breaks would.
    void send_one(Send &s)
    {
        ucp_ep_h ep = endpoint(s.to, s.addr);
        if (!ep) {
            tell(s.to, Mishap::NoEndpoint);
            done(s.out.release());
            return;
        }
        ucp_request_param_t sp{};
        sp.op_attr_mask = UCP_OP_ATTR_FIELD_CALLBACK | UCP_OP_ATTR_FIELD_USER_DATA;
        sp.cb.send = sent;
        Outgoing *raw = s.out.release();
        sp.user_data = raw;
        unsigned f = raw->notice ? 0 : fail_sends.load();
        while (f && !fail_sends.compare_exchange_weak(f, f - 1))
            ;
        if (f) {
            failed(raw);
            return;
        }
        ucs_status_ptr_t r = ucp_am_send_nbx(ep, kAmId, &raw->hdr, sizeof(raw->hdr),
                                             raw->payload.data(), raw->payload.size(), &sp);
        if (UCS_PTR_IS_ERR(r))
            failed(raw);
        else if (r == nullptr)
            done(raw);
    }
};

UcxCarrier::UcxCarrier(uint32_t nid, std::string dir, int wait_ms) : impl_(std::make_unique<Impl>())
{
    Impl &i = *impl_;
    i.nid = nid;
    i.dir = std::move(dir);
    i.wait_ms = wait_ms;

    ucp_config_t *cfg = nullptr;
    ucs_status_t s = ucp_config_read(nullptr, nullptr, &cfg);
    if (s != UCS_OK)
        Impl::fail("config", s);
    // Every node talks to every other, so what a worker and each of its
    // endpoints cost is paid N and N^2 times over on one host. UCX's
    // defaults open every transport it finds (both shared-memory ones, each
    // with a 4 MB segment of receive buffers that every peer maps, and TCP
    // on every interface): one shared-memory transport carries the messages
    // between node processes and CMA copies large payloads. SysV rather
    // than POSIX: at 256 nodes its peers' mappings cost half the page
    // tables. POSIX where this host gives no SysV segment (an IPC
    // namespace without them, the segment limit reached). UCX_TLS in the
    // environment is kept as given.
    if (!getenv("UCX_TLS")) {
        int probe = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
        if (probe >= 0)
            shmctl(probe, IPC_RMID, nullptr);
        s = ucp_config_modify(cfg, "TLS", probe >= 0 ? "sysv,cma" : "posix,cma");
        if (s != UCS_OK)
            Impl::fail("transports", s);
    }
    ucp_params_t p{};
    p.field_mask = UCP_PARAM_FIELD_FEATURES;
    p.features = UCP_FEATURE_AM | UCP_FEATURE_WAKEUP;
    s = ucp_init(&p, cfg, &i.ctx);
    ucp_config_release(cfg);
    if (s != UCS_OK)
        Impl::fail("init", s);
    ucp_worker_params_t wp{};
    wp.field_mask = UCP_WORKER_PARAM_FIELD_THREAD_MODE;
    wp.thread_mode = UCS_THREAD_MODE_MULTI;
    s = ucp_worker_create(i.ctx, &wp, &i.worker);
    if (s != UCS_OK)
        Impl::fail("worker", s);
    ucp_am_handler_param_t hp{};
    hp.field_mask = UCP_AM_HANDLER_PARAM_FIELD_ID | UCP_AM_HANDLER_PARAM_FIELD_CB |
                    UCP_AM_HANDLER_PARAM_FIELD_ARG;
    hp.id = kAmId;
    hp.cb = Impl::on_message;
    hp.arg = &i;
    s = ucp_worker_set_am_recv_handler(i.worker, &hp);
    if (s != UCS_OK)
        Impl::fail("handler", s);

    // Published whole: a peer reads a complete address or none.
    ucp_address_t *addr = nullptr;
    size_t len = 0;
    s = ucp_worker_get_address(i.worker, &addr, &len);
    if (s != UCS_OK)
        Impl::fail("address", s);
    std::string path = i.addr_path(nid), tmp = path + ".new";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(addr), std::streamsize(len));
    }
    ucp_worker_release_address(i.worker, addr);
    if (rename(tmp.c_str(), path.c_str()))
        throw std::runtime_error("fabric: cannot publish " + path + ": " + strerror(errno));
    // Named, so that a look at the host's threads tells them apart.
    i.progress = std::thread([&i] {
        pthread_setname_np(pthread_self(), "fabric-progress");
        i.progress_loop();
    });
    i.parker = std::thread([&i] {
        pthread_setname_np(pthread_self(), "fabric-park");
        i.park_loop();
    });
}

UcxCarrier::~UcxCarrier()
{
    Impl &i = *impl_;
    unlink(i.addr_path(i.nid).c_str());
    {
        std::lock_guard g(i.park_mu);
        i.park_stop = true;
        i.park_cv.notify_all();
    }
    i.parker.join();
    {
        std::lock_guard g(i.mu);
        i.stopping = true;
        i.sink = nullptr;
        i.mishap_fn = nullptr;
    }
    ucp_worker_signal(i.worker);
    i.progress.join();
    // What was handed over and never sent goes with the carrier.
    i.outbox.clear();
    for (auto &[nid, peer] : i.eps)
        i.close_endpoint(peer.ep);
    ucp_worker_destroy(i.worker);
    ucp_cleanup(i.ctx);
}

void UcxCarrier::set_sink(Fabric::Sink sink)
{
    Impl &i = *impl_;
    // In order with what the progress thread hands on (under line_mu).
    std::lock_guard l(i.line_mu);
    std::deque<std::pair<nautrel::WireMsg, bool>> early;
    {
        std::lock_guard g(i.mu);
        i.sink = sink;
        if (sink) {
            i.had_sink = true;
            early.swap(i.early);
        }
    }
    for (auto &[m, dropped] : early)
        sink(std::move(m), dropped);
}

bool UcxCarrier::carry(nautrel::WireMsg &&msg, bool dropped)
{
    return impl_->carry(std::move(msg), dropped);
}

void UcxCarrier::set_mishap(std::function<void(uint32_t, Mishap)> fn)
{
    std::lock_guard g(impl_->mu);
    impl_->mishap_fn = std::move(fn);
}

void UcxCarrier::fail_next_sends(unsigned n)
{
    impl_->fail_sends = n;
}

void UcxCarrier::fail_next_receives(unsigned n)
{
    impl_->fail_receives = n;
}

// ---- the node's chip on the fabric ----

ChipLink::ChipLink(uint32_t nid, const std::string &dir, const std::string &stats)
    : nid_(nid), stats_(stats)
{
    ucx_ = std::make_unique<UcxCarrier>(nid, dir);
    UcxCarrier *u = ucx_.get();
    fabric_ = std::make_unique<Fabric>(
        [u](nautrel::WireMsg &&m, bool dropped) { return u->carry(std::move(m), dropped); },
        [](nautrel::WireMsg &&m, bool dropped) {
            if (dropped)
                nautrel::chip().deliver_dropped(std::move(m));
            else
                nautrel::chip().deliver(std::move(m));
        });
    gate_ = std::make_shared<Gate>();
    gate_->fabric = fabric_.get();
    // Runs fn on the fabric unless the link is going; the link waits for it.
    auto through = [g = gate_](auto &&fn) {
        Fabric *f;
        {
            std::lock_guard lk(g->mu);
            f = g->fabric;
            if (!f)
                return;
            g->in_flight++;
        }
        fn(*f);
        std::lock_guard lk(g->mu);
        if (--g->in_flight == 0)
            g->idle.notify_all();
    };
    ucx_->set_sink([through](nautrel::WireMsg &&m, bool dropped) {
        through([&](Fabric &f) { f.arrive(std::move(m), dropped); });
    });
    ucx_->set_mishap([through](uint32_t peer, Mishap what) {
        through([&](Fabric &f) { f.mishap(peer, what); });
    });
    // Runs on the fabric's own thread, which the fabric's end waits for.
    Fabric *f = fabric_.get();
    fabric_->on_report([this, f](const std::string &line) {
        std::fprintf(stderr, "nid %u: %s\n", nid_, line.c_str());
        write_stats(*f);
    });
    write_stats(*f);
    nautrel::chip().set_wire(
        [through](nautrel::WireMsg &&m) { through([&](Fabric &f) { f.send(std::move(m)); }); });
}

ChipLink::~ChipLink()
{
    nautrel::chip().set_wire(nullptr);
    {
        std::unique_lock lk(gate_->mu);
        gate_->fabric = nullptr;
        gate_->idle.wait(lk, [&] { return gate_->in_flight == 0; });
    }
    write_stats(*fabric_);
    ucx_->set_sink(nullptr);
    ucx_->set_mishap(nullptr);
    fabric_.reset();
    ucx_.reset();
}

void ChipLink::write_stats(const Fabric &f)
{
    if (stats_.empty())
        return;
    // Whoever reads the file reads it whole.
    std::string tmp = stats_ + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << f.stats();
    }
    rename(tmp.c_str(), stats_.c_str());
}

} // namespace fabric
