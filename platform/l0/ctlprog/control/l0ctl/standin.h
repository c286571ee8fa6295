/*
 * The blade controller's control program, as a stand-in: it provides the
 * controller-library calls (l0ctl.h) to whatever it loads, serves the I2C devices
 * "/dev/l0i2c%d" and the system device "/dev/l0sys" as sockets under the
 * controller's root (SIMNODE_ROOT), keeps the controller's clock, and lets tests
 * inject faults and read what crossed each interface.
 */
#ifndef L0CTL_STANDIN_H
#define L0CTL_STANDIN_H

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "preboot.h"

namespace l0sim
{

using spd_image = std::array<uint8_t, 128>;

/* An SPD image with a valid checksum; byte 9 gives the DDR2 speed. */
spd_image make_spd(uint8_t speed_byte9, uint8_t seed = 0);

/* Writes an applet image (ELF32, code at base, the 0x12345678 pad at base + 0xEFFC). */
void make_applet_image(const std::string &path, uint32_t base = 0xFFFF0000);

struct i2c_bus {
    /* (device, slot) -> image: device 0x60 slots 0-7 on a node bus, 0x60-0x63 slots 0-1 on the
     * riser bus. */
    std::map<std::pair<int, int>, spd_image> pages;
    std::map<int, spd_image> slaves; /* DDR1 modules by slave address 0x50 + d */
    int fail_reads = 0;              /* the next n reads fail with EIO */
    int corrupt_reads = 0;           /* the next n reads come back with a bad checksum */
    int fail_writes = 0;
    int fail_take = 0;
    /* observable */
    int opens = 0, closes = 0, takes = 0, releases = 0;
    bool held = false;
    std::vector<uint8_t> ldtstop; /* values written to register 8 of device 0x60 */
    /* selection */
    int dev = -1, slot = 0, half = 0, slave = -1;
};

struct ctl_node {
    std::unique_ptr<node_memory> mem;
    std::unique_ptr<preboot> pre;
    bool powered = false;
    bool in_reset = true;
    int fail_power = 0; /* the next n power ioctls fail with EIO */
    int fail_reset = 0;
    int fail_mem_read = 0; /* the next n reads fail with EIO */
    int fail_mem_write = 0;
    int fail_rawio = 0;
    uint32_t rsp_error = 0;        /* error field of raw answers */
    std::vector<int> access_flags; /* the flag of every memory access */
    std::vector<uint64_t> raw;     /* raw command words in order */
    int fail_dram_cfg = 0;
};

class control_program
{
  public:
    static control_program &get();

    /* Starts over: nodes, devices, clock, faults. root is the controller's root. */
    void reset(const std::string &root, const std::string &applet_dir);
    void stop();
    void attach_node(int node, const std::string &memory_path);
    ctl_node &node(int n) { return nodes_.at(n); }
    /* A bus, made on first use. The map is the server thread's too (a closing
     * connection counts on its bus), so finding or adding one takes the lock. */
    i2c_bus &bus(int n)
    {
        std::lock_guard g(lock);
        return buses_[n];
    }

    /* The controller's clock, in microseconds; every timestamp() read moves it on by tick_us. */
    uint64_t now_us = 0;
    uint64_t tick_us = 1000;

    /* Lines of what happened, in order (node control, LDTSTOP); also kept in
     * <root>/var/tmp/l0journal. */
    std::vector<std::string> journal;
    void note(const std::string &line);

    uint32_t proc_revision = 0; /* the last set_proc_revision */
    std::string applet_dir;
    std::string root;
    std::recursive_mutex lock;

    /* Returns once the devices have seen every close made before the call. */
    void settle();

    /* The system descriptor the control program hands the library. */
    int sysfd() const { return sysfd_; }

  private:
    void serve();
    int64_t handle(int kind, struct conn &c, uint32_t op, uint64_t a0, uint64_t a1, int pid);
    std::map<int, ctl_node> nodes_;
    std::map<int, i2c_bus> buses_;
    std::vector<int> listeners_;
    std::thread server_;
    int wake_[2] = {-1, -1};
    int sysfd_ = -1;
};

/* The boot hand-off record next to a node's memory file ("entry=0x%08X cores=0x%02X"). */
std::string boot_record_path(const std::string &memory_path);

} // namespace l0sim

#endif
