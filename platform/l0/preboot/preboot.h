/*
 * The node's pre-boot side: the node's physical memory as the controller reaches
 * it, and what the node's processors do before the kernel runs. Reset holds the
 * processors; released, they run the phase-1 dispatch applet, which stays
 * resident and runs each later applet on the core the mailbox names, and at the
 * boot hand-off tells the node host to start the kernel.
 *
 * Applets other than this system's own are scripts keyed by file name.
 */
#ifndef L0SIM_PREBOOT_H
#define L0SIM_PREBOOT_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace l0sim
{

/*
 * A node's physical memory: one sparse file whose offset is the physical
 * address, at least 4 GiB long, mapped shared.
 */
class node_memory
{
  public:
    static constexpr uint64_t span = 1ull << 32;
    explicit node_memory(const std::string &path);
    ~node_memory();
    node_memory(const node_memory &) = delete;
    node_memory &operator=(const node_memory &) = delete;

    uint8_t *at(uint32_t addr) { return base_ + addr; }
    uint32_t load32(uint32_t addr);
    void store32(uint32_t addr, uint32_t v);
    const std::string &path() const { return path_; }

  private:
    std::string path_;
    uint8_t *base_ = nullptr;
};

/* One thing an applet script does; each takes one step of the node. */
struct action {
    enum kind_t { PRINT, REQUEST, SET_DATA, WAIT, RETURN, HANG, CALL } kind;
    uint32_t value = 0;
    std::string text;
    /*
     * CALL: native applet body, given node memory and the data word's address. It is
     * called once per step of the node until it gives the applet's return code; a
     * body that runs alongside the controller gives nothing until it is done.
     */
    std::function<std::optional<uint32_t>(node_memory &, uint32_t)> fn;
};

action act_print(const std::string &text);
action act_request(uint32_t low16, uint32_t data);
action act_data(uint32_t v);
action act_wait(uint32_t steps);
action act_return(uint32_t code);
action act_hang();
action act_call(std::function<std::optional<uint32_t>(node_memory &, uint32_t)> fn);

struct applet_ctx {
    std::string name;
    int core;
    uint32_t data;
    int run; /* 0 for the first run of this applet on this node */
};
using applet_script = std::function<std::vector<action>(const applet_ctx &)>;

/* What the dispatch applet reports after a release from reset. */
struct dispatch_report {
    uint32_t status = 0xFEEDFEED;
    uint32_t bist = 0;
    uint32_t signature = 0x00040F33;
    bool hang = false;
};

/* The failure status the resident code posts for an applet's nonzero return. */
constexpr uint32_t applet_failure(uint32_t code)
{
    return 0xDEAD0000u | (code & 0xFFFF);
}

class preboot
{
  public:
    explicit preboot(node_memory &mem) : mem_(mem) {}

    void set_script(const std::string &name, applet_script s) { scripts_[name] = std::move(s); }
    /* attempt counts the dispatch applet's runs on this node, from 0. */
    void set_dispatch(std::function<dispatch_report(int attempt)> d) { dispatch_ = std::move(d); }
    /* Called by the boot hand-off with the kernel entry and the core mask. */
    void set_boot(std::function<void(uint32_t entry, uint32_t mask)> b) { boot_ = std::move(b); }

    /* The controller loaded an image whose entry is entry. */
    void loaded(uint32_t entry, const std::string &name) { images_[entry] = name; }
    void hold(bool in_reset);
    /* One step of the node's processors. */
    void step();

    struct ran {
        std::string name;
        int core;
        uint32_t data;
    };
    const std::vector<ran> &history() const { return history_; }
    int releases() const { return releases_; }
    bool booted() const { return state_ == BOOTED; }

  private:
    enum state_t { RESET, ROM, RESIDENT, RUNNING, HUNG, BOOTED };
    void finish(uint32_t code);

    node_memory &mem_;
    std::map<std::string, applet_script> scripts_;
    std::map<std::string, int> runs_;
    std::map<uint32_t, std::string> images_;
    std::function<dispatch_report(int)> dispatch_;
    std::function<void(uint32_t, uint32_t)> boot_;
    std::vector<ran> history_;
    state_t state_ = RESET;
    int releases_ = 0;
    int dispatches_ = 0;
    std::vector<action> prog_;
    size_t pc_ = 0;
    bool posted_ = false;
    uint32_t waited_ = 0;
};

} // namespace l0sim

#endif
