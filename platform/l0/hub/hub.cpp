/*
 * Routes events between the nodes of a machine and a controller side, and watches each node's
 * heartbeat. A node's event enters through up(), which records it and then either changes that
 * node's forwardings, answers it (mesh, time) or passes it to route() for the other subscribed
 * nodes. Controller events are built by make_event() and go out by inject() to one node whatever
 * its forwardings, or by publish() to the subscribers. The per-node records and the hub's settings
 * share one mutex, and events are delivered after it is released. sample() has to be called
 * repeatedly, since heartbeat(), rate() and stalled() judge only the samples it stored.
 */
#include "l0hub/hub.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace l0hub
{

namespace
{

unsigned nid_of(const vk_node_t &n)
{
    return n.vk_node_s._node_id;
}

unsigned type_of(const vk_node_t &n)
{
    return n.vk_node_s._node_type;
}

// Type and instance each have their own wildcard. The node part is a wildcard only when its id is
// 0 and its type is rt_all together; otherwise both must equal the event's. The position fields of
// the node word play no part here.
bool matches(const vk_service_id_t &f, const vk_service_id_t &id)
{
    if (f.svid_inst != VK_SVID_INST_ANY && f.svid_inst != id.svid_inst)
        return false;
    if (f.svid_type != VK_SVID_TYPE_ANY && f.svid_type != id.svid_type)
        return false;
    if (nid_of(f.svid_node) == 0 && type_of(f.svid_node) == rt_all)
        return true;
    return nid_of(f.svid_node) == nid_of(id.svid_node) &&
           type_of(f.svid_node) == type_of(id.svid_node);
}

// Compares whole structures byte for byte, so unlike matches() it treats a wildcard as an ordinary
// value and also sees the node's position fields. An unsubscribe must therefore repeat the filter
// exactly as it was subscribed.
bool same_filter(const vk_service_id_t &a, const vk_service_id_t &b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// The ids of an event's service-id header; empty when it has none that fits.
std::vector<vk_service_id_t> header_ids(const vk_event_t &ev)
{
    int32_t n;
    if (ev.ev_len < 4 || ev.ev_len > VK_EV_DATA)
        return {};
    std::memcpy(&n, ev.ev_data, 4);
    // The count comes from the sender, so its range is checked before it sizes the vector or the
    // copy below.
    if (n < 1 || n > VK_SVC_GEN_MAX || VK_SVC_GEN_LEN(n) > ev.ev_len)
        return {};
    std::vector<vk_service_id_t> ids(n);
    std::memcpy(ids.data(), ev.ev_data + 4, 16 * n);
    return ids;
}

Event to_raw(const vk_event_t &ev)
{
    Event e;
    std::memcpy(e.data(), &ev, e.size());
    return e;
}

// A controller-side event: the service-id header over `ids`, and for the
// list events (node failed, shutdown) the same {count, ids} as payload.
bool make_event(int code, const std::vector<vk_service_id_t> &ids, const std::string &payload,
                Event &out)
{
    vk_event_t ev{};
    ev.ev_id = code;
    int32_t n = static_cast<int32_t>(ids.size());
    // An event needs at least one id, because the first also becomes ev_gen. On failure out is
    // left untouched.
    if (n < 1 || n > VK_SVC_GEN_MAX)
        return false;
    ev.ev_gen = ids[0];
    std::memcpy(ev.ev_data, &n, 4);
    std::memcpy(ev.ev_data + 4, ids.data(), 16 * n);
    size_t at = VK_SVC_GEN_LEN(n);
    std::string body = payload;
    // For these two codes the caller's payload is replaced, not extended.
    if (code == ec_node_failed || code == ec_ryk_shutdown) {
        body.assign(reinterpret_cast<const char *>(&n), 4);
        body.append(reinterpret_cast<const char *>(ids.data()), 16 * n);
    }
    // Cuts a payload that exceeds the room left after the header; a shorter one keeps its size.
    body.resize(std::min(body.size(), VK_EV_DATA - at));
    std::memcpy(ev.ev_data + at, body.data(), body.size());
    ev.ev_len = static_cast<int32_t>(at + body.size());
    out = to_raw(ev);
    return true;
}

// No node: what the controller side sends comes from none of them.
constexpr unsigned kNoNode = ~0u;

} // namespace

// Derives the position from the id, fastest-changing part first: 4 nodes to a slot, 8 slots to a
// cage, 3 cages to an x step of 96 nodes. Node 1234 gets modcomp 2, slot 4, cage 2 and x 12.
vk_node_t node_word(unsigned nid)
{
    vk_node_t word{};
    word.vk_node_s._node_type = rt_node;
    word.vk_node_s._node_id = nid;
    word.vk_node_s._node_modcomp = nid % 4;
    word.vk_node_s._node_slot = nid / 4 % 8;
    word.vk_node_s._node_cage = nid / 32 % 3;
    word.vk_node_s._node_x = nid / 96 % 64;
    return word;
}

// The y value runs over the 24 slots of an x step, cages included: node 1234 gives {12, 20, 2},
// where 20 is cage 2 * 8 + slot 4. Here x is not wrapped at 64 as it is in node_word().
std::array<uint16_t, 3> mesh_coord(unsigned nid)
{
    return {uint16_t(nid / 96), uint16_t(nid / 4 % 24), uint16_t(nid % 4)};
}

MeshData machine_mesh(const std::vector<unsigned> &nids)
{
    MeshData m;
    for (unsigned nid : nids) {
        if (nid >= RYK_MAX_SYSNODES)
            continue;
        // The table is indexed by node id, so it grows to the highest id seen, and ids missing
        // from the list keep zero coordinates.
        if (m.coords.size() <= nid)
            m.coords.resize(nid + 1);
        m.coords[nid] = mesh_coord(nid);
        m.sysnodes.push_back(node_word(nid));
    }
    // The order of nids matters: the first is the primary and the second the backup, and a single
    // node fills both places.
    if (!m.sysnodes.empty()) {
        const vk_node_t &primary = m.sysnodes.front();
        const vk_node_t &backup = m.sysnodes.size() > 1 ? m.sysnodes[1] : primary;
        std::memcpy(m.boot.data() + 4, &primary, 8);
        std::memcpy(m.boot.data() + 12, &backup, 8);
        std::memcpy(m.boot.data() + 32, &primary, 8);
        std::memcpy(m.boot.data() + 40, &primary, 8);
    }
    return m;
}

// Any failure leaves base_ null, which makes later reads and writes return false. An empty file is
// not mapped, as mmap refuses a zero length. The mapping outlives the descriptor, so that can be
// closed at once.
MemoryFile::MemoryFile(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        void *p = mmap(nullptr, st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) {
            base_ = static_cast<unsigned char *>(p);
            size_ = st.st_size;
        }
    }
    ::close(fd);
}

MemoryFile::~MemoryFile()
{
    if (base_)
        munmap(base_, size_);
}

bool MemoryFile::read(uint64_t phys, void *buf, size_t len)
{
    // Subtracting instead of adding phys and len keeps a huge value from wrapping past the check.
    // With a size of 4096 and phys 4000, a len of 96 passes and 97 is refused.
    if (!base_ || phys > size_ || len > size_ - phys)
        return false;
    if (len) // an empty range may come with no buffer at all
        std::memcpy(buf, base_ + phys, len);
    return true;
}

bool MemoryFile::write(uint64_t phys, const void *buf, size_t len)
{
    if (!base_ || phys > size_ || len > size_ - phys)
        return false;
    if (len) // an empty range may come with no buffer at all
        std::memcpy(base_ + phys, buf, len);
    return true;
}

// Bounds a history by dropping the oldest entry: with keep_ at 3, a fourth item pushes out the
// first.
template <class T> void Hub::keep(std::deque<T> &ring, T item)
{
    if (ring.size() >= keep_)
        ring.pop_front();
    ring.push_back(std::move(item));
}

// A fresh connection loses the node's forwardings while a resumed one keeps them. Received events
// and beats stay in both cases.
void Hub::connect(unsigned nid, std::shared_ptr<NodeLink> link, bool resume)
{
    std::lock_guard g(mu_);
    Node &n = nodes_[nid];
    n.link = std::move(link);
    if (!resume)
        n.fwds.clear();
}

// Drops the link but keeps the node's record, so its history can still be queried and its
// forwardings survive for a resume.
void Hub::disconnect(unsigned nid)
{
    std::lock_guard g(mu_);
    auto it = nodes_.find(nid);
    if (it != nodes_.end())
        it->second.link.reset();
}

// The hub does not advance this time itself; time replies carry these values until the next call.
void Hub::set_time(int64_t sec, int64_t usec)
{
    std::lock_guard g(mu_);
    sec_ = sec;
    usec_ = usec;
}

void Hub::set_mesh(MeshData mesh)
{
    std::lock_guard g(mu_);
    mesh_ = std::move(mesh);
}

void Hub::answer_mesh(bool on)
{
    std::lock_guard g(mu_);
    answer_mesh_ = on;
}

// The caller holds mu_. While answering is switched off the request stays without an answer,
// though up() has already recorded it.
void Hub::fill_mesh(Node &n, uint64_t phys)
{
    if (!answer_mesh_ || !n.link)
        return;
    for (size_t nid = 0; nid < mesh_.coords.size() && nid < RYK_MAX_SYSNODES; nid++)
        n.link->write(phys + nid * 6, mesh_.coords[nid].data(), 6);
    n.link->write(phys + RYK_MESH_TOPO, &mesh_.topology, 2);
    int32_t count = static_cast<int32_t>(std::min<size_t>(mesh_.sysnodes.size(), RYK_MAX_SYSNODES));
    n.link->write(phys + RYK_MESH_NSYS, &count, 4);
    n.link->write(phys + RYK_MESH_SYSNODES, mesh_.sysnodes.data(), 8 * count);
    n.link->write(phys + RYK_MESH_BOOTCFG, mesh_.boot.data(), mesh_.boot.size());
    // The node reads the buffer once the marker is there: it goes last.
    uint16_t marker = RYK_MESH_MARKER_DONE;
    n.link->write(phys + RYK_MESH_MARKER, &marker, 2);
}

// The caller holds mu_. Deliveries are only queued in out, each with its own reference to the
// link, so a disconnect before the delivery does not destroy the link.
void Hub::route(unsigned src, const vk_event_t &ev, Batches &out)
{
    auto ids = header_ids(ev);
    if (ids.empty())
        return;
    for (auto &[nid, node] : nodes_) {
        if (nid == src || !node.link)
            continue;
        // One flag per node means overlapping or repeated forwardings still yield a single copy of
        // the event.
        bool want = false;
        for (auto &f : node.fwds) {
            if (f.code != VK_EC_ANY && f.code != ev.ev_id)
                continue;
            for (auto &id : ids)
                want = want || matches(f.filter, id);
        }
        if (want)
            out.emplace_back(node.link, to_raw(ev));
    }
}

int Hub::up(unsigned nid, const Event &raw)
{
    vk_event_t ev;
    std::memcpy(&ev, raw.data(), sizeof(ev));
    Batches out;
    {
        std::lock_guard g(mu_);
        auto it = nodes_.find(nid);
        if (it == nodes_.end() || !it->second.link)
            return -1; // no connection: the link is down
        Node &n = it->second;
        // Recorded before it is handled, so subscriptions and requests show up in received() too.
        // The arrival number is shared by all nodes and gives their events one order.
        keep(n.received, {arrivals_++, raw});
        switch (ev.ev_id) {
        case ec_l0_subscribe:
        case ec_l0_unsubscribe: {
            int32_t d[3];
            if (ev.ev_len < 12)
                break;
            std::memcpy(d, ev.ev_data, 12);
            if (ev.ev_id == ec_l0_subscribe) {
                // A refused subscription is only counted; the sender still gets 0 from up().
                if (n.fwds.size() < kMaxForwardings)
                    n.fwds.push_back(Fwd{d[2], ev.ev_gen});
                else
                    fwds_refused_++;
                break;
            }
            // Removes the first match only, so a filter subscribed twice needs two unsubscribes.
            for (auto f = n.fwds.begin(); f != n.fwds.end(); ++f)
                if (f->code == d[2] && same_filter(f->filter, ev.ev_gen)) {
                    n.fwds.erase(f);
                    break;
                }
            break;
        }
        case ec_l0_mesh_request: {
            uint64_t phys;
            std::memcpy(&phys, ev.ev_data, 8);
            fill_mesh(n, phys);
            break;
        }
        case ec_l0_time: {
            vk_event_t r{};
            r.ev_id = ec_l0_time;
            r.ev_gen.svid_node.vk_node_s._node_type = rt_l0;
            r.ev_gen.svid_node.vk_node_s._node_id = nid;
            r.ev_src = r.ev_gen;
            r._ev_stp.tv_sec = sec_;
            r._ev_stp.tv_usec = usec_;
            // The reply's data is a header of one id and then a zero word: 4 + 16 + 4 = 24 bytes.
            int32_t one = 1, zero = 0;
            std::memcpy(r.ev_data, &one, 4);
            std::memcpy(r.ev_data + 4, &r.ev_gen, 16);
            std::memcpy(r.ev_data + 20, &zero, 4);
            r.ev_len = 24;
            out.emplace_back(n.link, to_raw(r));
            break;
        }
        default:
            route(nid, ev, out);
            break;
        }
    }
    // Runs without mu_, so a slow link does not hold up other users of the hub.
    for (auto &[link, e] : out)
        link->down({e});
    return 0;
}

void Hub::inject(unsigned nid, int code, const std::vector<vk_service_id_t> &ids,
                 const std::string &payload)
{
    Event ev;
    if (make_event(code, ids, payload, ev))
        inject_raw(nid, ev);
}

void Hub::inject_raw(unsigned nid, const Event &ev)
{
    std::shared_ptr<NodeLink> link;
    {
        std::lock_guard g(mu_);
        auto it = nodes_.find(nid);
        if (it != nodes_.end())
            link = it->second.link;
    }
    if (link)
        link->down({ev});
}

// Returns how many nodes the event was handed to, 0 when no connected node subscribed, or -1 when
// it could not be built.
int Hub::publish(int code, const std::vector<vk_service_id_t> &ids, const std::string &payload)
{
    Event raw;
    if (!make_event(code, ids, payload, raw))
        return -1;
    vk_event_t ev;
    std::memcpy(&ev, raw.data(), sizeof(ev));
    Batches out;
    {
        std::lock_guard g(mu_);
        route(kNoNode, ev, out);
    }
    for (auto &[link, e] : out)
        link->down({e});
    return static_cast<int>(out.size());
}

std::vector<std::pair<unsigned, Event>> Hub::received() const
{
    std::vector<std::pair<uint64_t, std::pair<unsigned, Event>>> all;
    {
        std::lock_guard g(mu_);
        for (auto &[nid, node] : nodes_)
            for (auto &[seq, ev] : node.received)
                all.push_back({seq, {nid, ev}});
    }
    // The events were gathered node by node, so sorting by arrival number restores the order in
    // which they came in.
    std::sort(all.begin(), all.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<std::pair<unsigned, Event>> r;
    r.reserve(all.size());
    for (auto &a : all)
        r.push_back(std::move(a.second));
    return r;
}

Hub::Kept Hub::kept(unsigned nid) const
{
    std::lock_guard g(mu_);
    auto it = nodes_.find(nid);
    if (it == nodes_.end())
        return {};
    return {it->second.beats.size(), it->second.received.size(), it->second.fwds.size()};
}

unsigned long Hub::forwardings_refused() const
{
    std::lock_guard g(mu_);
    return fwds_refused_;
}

int Hub::forwardings(unsigned nid, int code, const vk_service_id_t &filter) const
{
    std::lock_guard g(mu_);
    auto it = nodes_.find(nid);
    if (it == nodes_.end())
        return 0;
    int n = 0;
    for (auto &f : it->second.fwds)
        n += f.code == code && same_filter(f.filter, filter);
    return n;
}

void Hub::sample(uint64_t now_ms)
{
    std::lock_guard g(mu_);
    for (auto &[nid, node] : nodes_) {
        uint32_t w = 0;
        // A node without a link, or whose read fails, gets no sample rather than a zero one, so
        // its last beat stands.
        if (node.link && node.link->read(kHeartbeatPhys, &w, 4))
            keep(node.beats, {now_ms, w});
    }
}

uint32_t Hub::heartbeat(unsigned nid) const
{
    std::lock_guard g(mu_);
    auto it = nodes_.find(nid);
    if (it == nodes_.end() || it->second.beats.empty())
        return 0;
    return it->second.beats.back().second;
}

double Hub::rate(unsigned nid) const
{
    std::lock_guard g(mu_);
    auto it = nodes_.find(nid);
    if (it == nodes_.end() || it->second.beats.size() < 2)
        return 0;
    auto &b = it->second.beats;
    uint64_t ms = b.back().first - b.front().first;
    // Beats per second between the oldest and newest samples: 5 at 1000 ms and 25 at 3000 ms give
    // 20 * 1000 / 2000 = 10. Samples with the same time give 0 instead of a division by zero.
    return ms ? (b.back().second - b.front().second) * 1000.0 / ms : 0;
}

// A node that is unknown or has no samples counts as stalled. The window reaches back from the
// newest sample, not from the current time, and the stored samples must span it before a stall is
// reported.
bool Hub::stalled(unsigned nid, uint64_t window_ms) const
{
    std::lock_guard g(mu_);
    auto it = nodes_.find(nid);
    if (it == nodes_.end() || it->second.beats.empty())
        return true;
    auto &b = it->second.beats;
    uint64_t last = b.back().first;
    if (last - b.front().first < window_ms)
        return false; // not watched long enough to say
    // With a window of 3000 and beats 7, 8, 9, 9, 9 taken at 0 to 4000 ms, the 8 at 1000 ms is
    // still inside, so the node is not stalled. Another 9 at 5000 ms moves it out and the answer
    // becomes true.
    for (auto i = b.rbegin(); i != b.rend() && last - i->first <= window_ms; ++i)
        if (i->second != b.back().second)
            return false;
    return true;
}

} // namespace l0hub
