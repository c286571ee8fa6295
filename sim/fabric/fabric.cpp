// The fabric's rules and counters, and its UCX carrier.
#include "fabric.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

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
    delayer_ = std::thread([this] { delay_loop(); });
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
        auto t = type_drops_.find({to, msg.image[kImageType]});
        if (!dropped && msg.kind != nautrel::WireKind::Ip && t != type_drops_.end() && t->second) {
            t->second--;
            dropped = true;
        }
        auto l = delays_.find(to);
        auto wait = l == delays_.end() ? std::chrono::microseconds(0) : l->second;
        // Once anything waits, later messages wait behind it: the fabric
        // keeps the order in which a node sends.
        if (wait.count() || !held_.empty()) {
            auto due = std::chrono::steady_clock::now() + wait;
            if (!held_.empty() && held_.back().due > due)
                due = held_.back().due;
            held_.push_back({due, std::move(msg), dropped});
            total_.delayed++;
            per_[to].delayed++;
            cv_.notify_all();
            return;
        }
    }
    carry(std::move(msg), dropped);
}

void Fabric::delay_loop()
{
    std::unique_lock lk(mu_);
    while (!stopping_) {
        if (held_.empty()) {
            cv_.wait(lk);
            continue;
        }
        if (cv_.wait_until(lk, held_.front().due) != std::cv_status::timeout &&
            std::chrono::steady_clock::now() < held_.front().due)
            continue;
        Held h = std::move(held_.front());
        held_.pop_front();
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
    }
    sink_(std::move(msg), dropped);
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

struct Outgoing {
    UcxCarrier::Impl *link;
    WireHeader hdr;
    std::vector<uint8_t> payload;
};

// An arrival waits in its sender's line until it and all before it are in.
struct Incoming {
    UcxCarrier::Impl *link;
    nautrel::WireMsg msg;
    bool dropped;
    bool in = false;   // payload complete (or lost)
    bool lost = false; // its rendezvous failed: nothing to hand on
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
    bool stopping = false;
    std::thread progress;

    std::string addr_path(uint32_t n) const { return dir + "/" + std::to_string(n) + ".ucx"; }

    static void fail(const char *what, ucs_status_t s)
    {
        throw std::runtime_error(std::string("fabric: ") + what + ": " + ucs_status_string(s));
    }

    void deliver(nautrel::WireMsg &&m, bool dropped)
    {
        Fabric::Sink s;
        {
            std::lock_guard g(mu);
            s = sink;
        }
        if (s)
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
            if (!in->lost)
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
        in->link->complete(in, status == UCS_OK);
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
        in->msg.payload.resize(length);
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
        ucp_request_param_t rp{};
        rp.op_attr_mask = UCP_OP_ATTR_FIELD_CALLBACK | UCP_OP_ATTR_FIELD_USER_DATA;
        rp.cb.recv_am = received;
        rp.user_data = raw;
        ucs_status_ptr_t r =
            ucp_am_recv_data_nbx(self->worker, data, raw->msg.payload.data(), length, &rp);
        if (UCS_PTR_IS_ERR(r))
            self->complete(raw, false);
        else if (r == nullptr)
            self->complete(raw, true);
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

    static void sent(void *request, ucs_status_t, void *user)
    {
        auto *out = static_cast<Outgoing *>(user);
        out->link->done(out);
        ucp_request_free(request);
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
        for (;;) {
            // Poll a while before sleeping: a transfer in flight needs
            // several rounds of progress on both sides, and the answer to
            // a message usually comes within that while; a wake from the
            // worker's wait costs tens of microseconds and more.
            auto last = std::chrono::steady_clock::now();
            for (unsigned k = 0;; k++) {
                bool sent = send_handed();
                unsigned n = ucp_worker_progress(worker);
                if (n || sent)
                    k = 0;
                if (k % 64 != 63)
                    continue;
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

    // The published address of a peer, waiting up to wait_ms for it at
    // first contact; false when there is none.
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
        std::string bytes;
        for (int waited = 0;; waited += 10) {
            std::ifstream f(addr_path(to), std::ios::binary);
            if (f) {
                std::stringstream ss;
                ss << f.rdbuf();
                bytes = ss.str();
                if (!bytes.empty())
                    break;
            }
            if (waited >= wait_ms)
                return false;
            usleep(10 * 1000);
        }
        if (!published)
            stat(addr_path(to).c_str(), &st);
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

    bool carry(nautrel::WireMsg &&m, bool dropped)
    {
        Send s;
        s.to = m.destination;
        if (!address(s.to, s.addr))
            return false;
        s.out = std::make_unique<Outgoing>();
        s.out->link = this;
        s.out->hdr = encode_header(m, dropped);
        s.out->payload = std::move(m.payload);
        {
            // A peer that never takes what it was sent holds the wire up
            // for a while only.
            std::unique_lock g(out_mu);
            room.wait_for(g, kRoomWait, [&] { return in_flight < kRoom; });
            in_flight += s.out->payload.size();
            outbox.push_back(std::move(s));
            handed.store(true, std::memory_order_release);
        }
        if (asleep.load(std::memory_order_seq_cst))
            ucp_worker_signal(worker);
        return true;
    }

    // Progress thread. A peer that has an address but takes no endpoint
    // loses the message, as a wire that breaks would.
    void send_one(Send &s)
    {
        ucp_ep_h ep = endpoint(s.to, s.addr);
        if (!ep) {
            done(s.out.release());
            return;
        }
        ucp_request_param_t sp{};
        sp.op_attr_mask = UCP_OP_ATTR_FIELD_CALLBACK | UCP_OP_ATTR_FIELD_USER_DATA;
        sp.cb.send = sent;
        Outgoing *raw = s.out.release();
        sp.user_data = raw;
        ucs_status_ptr_t r = ucp_am_send_nbx(ep, kAmId, &raw->hdr, sizeof(raw->hdr),
                                             raw->payload.data(), raw->payload.size(), &sp);
        if (r == nullptr || UCS_PTR_IS_ERR(r))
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
    i.progress = std::thread([&i] { i.progress_loop(); });
}

UcxCarrier::~UcxCarrier()
{
    Impl &i = *impl_;
    unlink(i.addr_path(i.nid).c_str());
    {
        std::lock_guard g(i.mu);
        i.stopping = true;
        i.sink = nullptr;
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
    std::lock_guard g(impl_->mu);
    impl_->sink = std::move(sink);
}

bool UcxCarrier::carry(nautrel::WireMsg &&msg, bool dropped)
{
    return impl_->carry(std::move(msg), dropped);
}

// ---- the node's chip on the fabric ----

ChipLink::ChipLink(uint32_t nid, const std::string &dir)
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
    ucx_->set_sink(nullptr);
    fabric_.reset();
    ucx_.reset();
}

} // namespace fabric
