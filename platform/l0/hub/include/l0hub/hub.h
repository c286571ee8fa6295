// The controller hub: the blade controllers' side of every node's controller
// channel, as one process for the machine with one connection per node. It
// keeps the forwardings nodes asked for and routes events between nodes,
// answers the controller's own requests (time, mesh data), injects events
// from the controller side, records everything it received and watches each
// node's heartbeat word.
//
// The hub does not care how a node is reached: a NodeLink carries batches
// down and reads and writes the node's memory by physical address.
#ifndef L0HUB_HUB_H
#define L0HUB_HUB_H

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ryk/ryk_ioctl.h"

namespace l0hub {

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
class MemoryFile {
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
    std::vector<std::array<uint16_t, 3>> coords;  // by nid
    uint16_t topology = 0;
    std::vector<vk_node_t> sysnodes;
    std::array<unsigned char, RYK_BOOT_CFG_LEN> boot{};
};

// The heartbeat word of the node mailbox.
constexpr uint64_t kHeartbeatPhys = 0xFFFFFFE4;

class Hub {
public:
    void connect(unsigned nid, NodeLink *link);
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

    // Everything received, in arrival order, with the sending node.
    std::vector<std::pair<unsigned, Event>> received() const;
    // Forwardings of (code, filter) a node holds now (a multiset).
    int forwardings(unsigned nid, int code, const vk_service_id_t &filter) const;

    // Heartbeat watch: take a sample of each node's word at hub time now_ms.
    void sample(uint64_t now_ms);
    uint32_t heartbeat(unsigned nid) const;
    // Beats per second between the first and the last sample.
    double rate(unsigned nid) const;
    // No change over the samples of the last window_ms.
    bool stalled(unsigned nid, uint64_t window_ms) const;

private:
    struct Fwd {
        int code;
        vk_service_id_t filter;
    };
    struct Node {
        NodeLink *link = nullptr;
        std::vector<Fwd> fwds;
        std::vector<std::pair<uint64_t, uint32_t>> beats;
    };
    void route(unsigned src, const vk_event_t &ev, std::vector<std::pair<NodeLink *, Event>> &out);
    void fill_mesh(Node &n, uint64_t phys);

    mutable std::mutex mu_;
    std::map<unsigned, Node> nodes_;
    std::vector<std::pair<unsigned, Event>> received_;
    int64_t sec_ = 0, usec_ = 0;
    MeshData mesh_;
    bool answer_mesh_ = true;
};

} // namespace l0hub

#endif
