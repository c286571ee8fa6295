// The controller hub: the blade controllers' side of every node's controller
// channel, as one process for the machine with one connection per node. It
// keeps the forwardings nodes asked for and routes events between nodes,
// answers the controller's own requests (time, mesh data), injects events
// from the controller side, records what it received and watches each
// node's heartbeat word. What it keeps of each node (heartbeat samples,
// received events) is a ring of a fixed size, however long the machine runs.
//
// The hub does not care how a node is reached: a NodeLink carries batches
// down and reads and writes the node's memory by physical address. The hub
// holds a link while the node is connected and while a batch to it is on its
// way, so a link that goes is never written to after it went.
#ifndef L0HUB_HUB_H
#define L0HUB_HUB_H

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ryk/ryk_ioctl.h"

namespace l0hub
{

using Event = std::array<unsigned char, sizeof(vk_event_t)>;

struct NodeLink {
    virtual ~NodeLink() = default;
    // A batch going down to the node, in order. Must not call back into the hub.
    virtual void down(const std::vector<Event> &batch) = 0;
    virtual bool read(uint64_t phys, void *buf, size_t len) = 0;
    virtual bool write(uint64_t phys, const void *buf, size_t len) = 0;
};

// Node memory as another process sees it: the node's memory file mapped
// shared, offset = physical address.
class MemoryFile
{
  public:
    explicit MemoryFile(const std::string &path);
    ~MemoryFile();
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;
    bool ok() const { return base_ != nullptr; }
    bool read(uint64_t phys, void *buf, size_t len);
    bool write(uint64_t phys, const void *buf, size_t len);

  private:
    unsigned char *base_ = nullptr;
    size_t size_ = 0;
};

struct MeshData {
    std::vector<std::array<uint16_t, 3>> coords; // by nid
    uint16_t topology = 0;
    std::vector<vk_node_t> sysnodes;
    std::array<unsigned char, RYK_BOOT_CFG_LEN> boot{};
};

// Where a node sits in the machine: four nodes a blade, eight blades a cage,
// three cages a cabinet. Its node word as the controller gives it, and its
// mesh coordinates (x the cabinet, y the blade within the cabinet, z the node
// within the blade).
vk_node_t node_word(unsigned nid);
std::array<uint16_t, 3> mesh_coord(unsigned nid);
// The mesh of a machine of these nodes (nids below RYK_MAX_SYSNODES): their
// coordinates and node words, the first as primary boot node and sdb nodes,
// the second (if any) as backup boot node.
MeshData machine_mesh(const std::vector<unsigned> &nids);

// The heartbeat word of the node mailbox.
constexpr uint64_t kHeartbeatPhys = 0xFFFFFFE4;

// Heartbeat samples and received events kept per node, unless told otherwise.
constexpr size_t kDefaultKeep = 1024;
// Forwardings one node may hold; a subscription beyond them is not kept.
constexpr size_t kMaxForwardings = 65536;

class Hub
{
  public:
    explicit Hub(size_t keep = kDefaultKeep) : keep_(keep ? keep : 1) {}

    // A node's link comes up. A fresh link (the node's channel newly loaded)
    // starts with no forwardings; a resumed one (the same channel back after
    // its link dropped) keeps those it had.
    void connect(unsigned nid, std::shared_ptr<NodeLink> link, bool resume = false);
    // Its link went: nothing goes down to it until it connects again.
    void disconnect(unsigned nid);

    // An event a node sends up; answers as the channel's send does (0 taken).
    int up(unsigned nid, const Event &ev);

    void set_time(int64_t sec, int64_t usec);
    void set_mesh(MeshData mesh);
    // Whether mesh requests are answered (the buffer filled, marker last).
    void answer_mesh(bool on);

    // Events from the controller side: the service-id header over `ids`, and
    // for the list events (node failed, shutdown) the same {count, ids} as
    // payload; otherwise `payload` as given.
    void inject(unsigned nid, int code, const std::vector<vk_service_id_t> &ids,
                const std::string &payload = "");
    // Any 324 bytes, well formed or not.
    void inject_raw(unsigned nid, const Event &ev);
    // An event from the controller side made as inject() makes it, routed
    // like any other: to every node that forwarded it. The number of nodes
    // it went to, or -1 when there is no such event (no ids, too many).
    int publish(int code, const std::vector<vk_service_id_t> &ids, const std::string &payload = "");

    // What is kept of the received events, in arrival order, with the
    // sending node: the last `keep` of each node.
    std::vector<std::pair<unsigned, Event>> received() const;
    struct Kept {
        size_t samples = 0, events = 0, forwardings = 0;
    };
    Kept kept(unsigned nid) const;
    // Subscriptions not kept because a node held kMaxForwardings already.
    unsigned long forwardings_refused() const;
    // Forwardings of (code, filter) a node holds now (a multiset).
    int forwardings(unsigned nid, int code, const vk_service_id_t &filter) const;

    // Heartbeat watch: take a sample of each connected node's word at hub
    // time now_ms.
    void sample(uint64_t now_ms);
    uint32_t heartbeat(unsigned nid) const;
    // Beats per second between the oldest and the newest sample kept.
    double rate(unsigned nid) const;
    // No change over the samples of the last window_ms (false while the
    // samples kept span less than the window).
    bool stalled(unsigned nid, uint64_t window_ms) const;

  private:
    struct Fwd {
        int code;
        vk_service_id_t filter;
    };
    struct Node {
        std::shared_ptr<NodeLink> link;
        std::vector<Fwd> fwds;
        std::deque<std::pair<uint64_t, uint32_t>> beats; // (hub ms, word)
        std::deque<std::pair<uint64_t, Event>> received; // (arrival number, event)
    };
    using Batches = std::vector<std::pair<std::shared_ptr<NodeLink>, Event>>;
    void route(unsigned src, const vk_event_t &ev, Batches &out);
    void fill_mesh(Node &n, uint64_t phys);
    template <class T> void keep(std::deque<T> &ring, T item);

    const size_t keep_;
    mutable std::mutex mu_;
    std::map<unsigned, Node> nodes_;
    uint64_t arrivals_ = 0;
    unsigned long fwds_refused_ = 0;
    int64_t sec_ = 0, usec_ = 0;
    MeshData mesh_;
    bool answer_mesh_ = true;
};

} // namespace l0hub

#endif
