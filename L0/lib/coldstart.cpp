/* Cold start of a node, SPD reading, the hardware inventory and the duty-cycle fix-up. */
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "sysroot/sysroot.h"
#include "torvik_int.h"

// Brings one node from its first applet to waiting for boot, and fills the library-wide inventory
// on the way. l0sys_opteron_coldstart() builds a cold object, lets identify() find the processor
// class, then repeats pass() with a stop and start in between for as long as the result is
// L0_NEED_RESET. The SPD loaders copy module data into node memory before the memory applet runs.
// Results land in hwinv and memspd, which the fetch functions read later. Everything shares these
// globals and one reset counter, so cold starts must run one after another.
hwinv_t hwinv;
// Slowest DDR2 speed class seen so far. It starts as UNDEF and load_spds2() updates it without
// clearing it per node, so modules on nodes loaded earlier also count in the applet choice of
// memory_init().
int memspd;

namespace
{

// Zeroed before identify() and again before the pass() loop, so each of the two has its own
// budget.
int resets; /* resets of the current cold start */

enum cpu_class { CPU_DDR1, CPU_DDR2, CPU_DUAL, CPU_UNKNOWN };

// Sorts by bits 16 to 23 of the signature alone. 0x00020F12 gives 0x20000 and is DDR1, 0x00040F13
// gives 0x40000 and is DDR2, 0x00100F42 gives 0x100000 and is dual. Other values from 0x50000 up
// are unknown, which identify() lets through and memory_init() rejects.
cpu_class classify(uint32_t signature)
{
    uint32_t m = signature & 0xFF0000;
    if (m < 0x40000)
        return CPU_DDR1;
    if (m == 0x40000)
        return CPU_DDR2;
    if (m == 0x100000)
        return CPU_DUAL;
    return CPU_UNKNOWN;
}

/* An open I2C bus, released and closed on every way out. */
struct i2c_bus {
    int fd = -1;
    // True only between a successful take and the destructor. It keeps the destructor from
    // releasing a bus that was opened but never taken, while the descriptor is closed in both
    // cases.
    bool held = false;
    ~i2c_bus()
    {
        if (held)
            sr_ioctl(fd, L0I2C_RELEASE, nullptr);
        if (fd >= 0)
            sr_close(fd);
    }
    bool open(int bus, int mode, int take_arg, const char *open_fmt, const char *take_fmt)
    {
        char dev[32];
        snprintf(dev, sizeof dev, "/dev/l0i2c%d", bus);
        fd = sr_open(dev, mode);
        if (fd < 0) {
            LOG(open_fmt, dev, errno);
            return false;
        }
        // The driver argument is a plain number carried in the pointer parameter, not an address.
        if (sr_ioctl(fd, L0I2C_TAKE, (void *)(uintptr_t)take_arg) < 0) {
            LOG(take_fmt, dev, errno);
            return false;
        }
        held = true;
        return true;
    }
};

// Adds the bytes before SPD_CKSUM modulo 256, so 200 + 100 gives 44. The loaders compare the
// result with the byte stored at SPD_CKSUM.
uint8_t spd_sum(const uint8_t *spd)
{
    uint8_t sum = 0;
    for (int i = 0; i < SPD_CKSUM; i++)
        sum += spd[i];
    return sum;
}

void dump_spd(const char *tag, const uint8_t *spd)
{
    LOG("  %s", tag);
    for (int off = 0; off < 128; off += 16) {
        const uint8_t *b = spd + off;
        LOG("  %s.%03d %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x "
            "%02x",
            tag, off, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
            b[12], b[13], b[14], b[15]);
    }
}

// The source is one static block of 1024 zero bytes, so len must not exceed 1024. The largest
// request here is exactly that: eight images of 128 bytes.
int zero_node(int node, uint32_t addr, uint32_t len)
{
    static const uint8_t zeros[1024] = {};
    return dal_mem_write(node, addr, torvik_mem_flag(node), zeros, len);
}

/*
 * Reads one 128-byte image in two 64-byte halves through device dev (select
 * {0x20, half << 4 | slot}, then {0x20}, then read). False after an I/O failure,
 * logged with the given texts.
 */
bool read_paged(int fd, int node, int dev, int slot, int tag, uint8_t *spd, const char *fn,
                const char *w1, const char *w2, const char *rd)
{
    memset(spd, 0xFF, 128);
    for (int h = 0; h < 2; h++) {
        // The high digit picks the half and the low digit the slot: half 1 of slot 5 is selected
        // with 0x15.
        const uint8_t sel[2] = {0x20, uint8_t(h * 16 + slot)};
        const uint8_t ptr[1] = {0x20};
        if (l0i2c_write(fd, node, dev, sel, 2) != 0) {
            LOG(w1, fn, node, errno);
            return false;
        }
        // This second write has no data byte. It only sets the register pointer again, so that the
        // following read starts at 0x20.
        if (l0i2c_write(fd, node, dev, ptr, 1) != 0) {
            LOG(w2, fn, node, errno);
            return false;
        }
        ssize_t n = sr_read(fd, spd + 64 * h, 64);
        // A short read does not set errno, so it is reported as EIO. The image is useful only when
        // both halves came in full.
        if (n != 64) {
            LOG(rd, tag, n < 0 ? errno : EIO);
            return false;
        }
    }
    return true;
}

/* DDR2 SPDs of the node's eight slots: 1 when slots 4-7 hold a module, 0, or -1. */
int load_spds2(int node, int test)
{
    const int flag = torvik_mem_flag(node);
    int err = 0, hd = 0;
    LOG("node %d load_spds2 for DDR2", node);
    // Clears both places the images are copied to: four short images of 48 bytes make 192, eight
    // full ones of 128 make 1024. This happens in test mode too, and slots without a module stay
    // zero.
    if (zero_node(node, DRAMAPI_ADDR, 192) < 0 || zero_node(node, 0xFFFE0000, 1024) < 0) {
        LOG("%d dal_mem_write, err=%d", node, errno);
        err = errno;
    }
    {
        i2c_bus bus;
        if (!err && !bus.open(node, O_RDWR, node, "%s open, err=%d", "%s ioctl, err=%d"))
            err = errno ? errno : EIO;
        if (!err) {
            // The old inventory of this node goes before the first slot is read, in test mode as
            // well, so a load that fails halfway leaves no modules from an earlier start.
            hwinv.ddr2_dimm_mask[node] = 0;
            memset(&hwinv.dapi[node], 0, sizeof hwinv.dapi[node]);
            memset(hwinv.ddr2_spds[node], 0, sizeof hwinv.ddr2_spds[node]);
        }
        for (int d = 0; d < 8 && !err; d++) {
            uint8_t spd[128];
            bool good = false, empty = false;
            // Up to five attempts per slot. I/O errors and bad checksums both use one up, and a
            // slot that never gives a good image ends the whole load with EPROTO.
            for (int t = 1; t <= 5 && !good; t++) {
                if (t > 1)
                    LOG("%s: node %d SPD retry %d", __func__, node, t);
                if (!read_paged(bus.fd, node, 0x60, d, d, spd, __func__,
                                "%s: node %d i2c write1 errno %d",
                                "%s: node %d i2c write2 errno %d", "%d read, err=%d"))
                    continue;
                // Two leading 0xFF bytes mean an empty slot. The test must come before the
                // checksum, which a blank image would fail, turning an empty slot into a fatal
                // error after five tries.
                if (spd[0] == 0xFF && spd[1] == 0xFF) {
                    empty = good = true;
                    break;
                }
                if (spd_sum(spd) != spd[SPD_CKSUM]) {
                    LOG("SPD_CKSUM ddr2: bad checksum calc-cs %02X spd-cs %02X", spd_sum(spd),
                        spd[SPD_CKSUM]);
                    continue;
                }
                good = true;
            }
            if (!good) {
                LOG("%s: node %d SPD retries exhausted", __func__, node);
                err = EPROTO;
                break;
            }
            if (empty) {
                if (!test)
                    LOG("  ddr2spd%d n/a", d);
                continue;
            }
            // A module in the upper four slots is what makes the caller treat the node as HD. Test
            // mode needs only this answer and skips the inventory and the copies to the node.
            if (d >= 4)
                hd = 1;
            if (test)
                continue;
            hwinv.ddr2_dimm_mask[node] |= 1u << d;
            memcpy(hwinv.ddr2_spds[node][d], spd, 128);
            // A larger byte 9 means a slower module, and the class only moves towards slow.
            // Modules with 0x25, 0x30 and 0x3D take memspd from UNDEF to FAST, M667 and SLOW, and
            // a further 0x25 leaves it at SLOW.
            if (spd[9] > 0x30)
                memspd = SLOW;
            else if (spd[9] == 0x30) {
                if (memspd != SLOW)
                    memspd = M667;
            } else if (memspd == UNDEF)
                memspd = FAST;
            char tag[16];
            snprintf(tag, sizeof tag, "ddr2spd%d", d);
            dump_spd(tag, spd);
            // Slots 0 to 3 are written twice: the first 48 bytes at DRAMAPI_ADDR, then the full
            // image in the 0xFFFE0000 area by the else branch, which also runs when this write
            // succeeds. Slot 3 goes to 0xFFFFFF90 and 0xFFFE0180. The short images lie where the
            // memory result record is read later, so that record means nothing until the applets
            // have run.
            if (d < 4 && dal_mem_write(node, DRAMAPI_ADDR + 48 * d, flag, spd, 48) < 0) {
                LOG("%d dal_mem_write, err=%d", d, errno);
                err = errno ? errno : EIO;
            } else if (dal_mem_write(node, 0xFFFE0000 + 128 * d, flag, spd, 128) < 0) {
                LOG("%d dal_mem_write2, err=%d", d, errno);
                err = errno ? errno : EIO;
            }
        }
    }
    if (err) {
        LOG("load_spds2 failed ret=%d", err);
        return -1;
    }
    return hd;
}

/* Riser-card SPD images sit after the four DIMM images. */
constexpr uint32_t DRC_SPD_ADDR = 0xFFFE0200;

/* DDR1 SPDs of the node's four DIMMs and, on nodes 0 and 3, the riser card: 1 when a riser card
 * answered. */
int load_spds1(int node, int test)
{
    const int flag = torvik_mem_flag(node);
    int err = 0, drc = 0;
    LOG("node %d load_spds1 for DDR1", node);
    if (zero_node(node, 0xFFFE0000, 1024) < 0) {
        LOG("%d dal_mem_write, err=%d", node, errno);
        err = errno ? errno : EIO;
    }
    // This block ends the life of the node's bus object, so that bus is released and closed before
    // the riser bus is opened below.
    if (!err) {
        i2c_bus bus;
        if (!bus.open(node, O_RDONLY, node, "%s open, err=%d", "%s ioctl, err=%d"))
            err = errno ? errno : EIO;
        // Test mode skips the DIMMs altogether, since the return value depends on the riser card
        // alone.
        for (int d = 0; d < 4 && !err && !test; d++) {
            uint8_t spd[128];
            bool good = false, absent = false;
            for (int t = 1; t <= 4 && !good && !err; t++) {
                if (sr_ioctl(bus.fd, L0I2C_SLAVE, (void *)(uintptr_t)(0x50 + d)) < 0) {
                    // ENODEV is the normal answer for an empty socket and ends the attempts
                    // without an error. Other ioctl failures use up one of the four attempts.
                    if (errno == ENODEV) {
                        LOG("  ddr1spd%d n/a", d);
                        absent = true;
                        break;
                    }
                    LOG("%d ioctl2, err=%d", d, errno);
                    continue;
                }
                ssize_t n = sr_read(bus.fd, spd, 128);
                if (n != 128) {
                    LOG("%d read, err=%d", d, n < 0 ? errno : EIO);
                    continue;
                }
                if (spd_sum(spd) != spd[SPD_CKSUM]) {
                    LOG("SPD_CKSUM ddr1: calc-cs %02X spd-cs %02X retry %d", spd_sum(spd),
                        spd[SPD_CKSUM], t);
                    continue;
                }
                good = true;
            }
            if (absent)
                continue;
            if (!good) {
                LOG("SPD_CKSUM ddr1: giving up on bad checksum");
                err = EPROTO;
                break;
            }
            char tag[16];
            snprintf(tag, sizeof tag, "ddr1spd%d", d);
            dump_spd(tag, spd);
            if (dal_mem_write(node, 0xFFFE0000 + 128 * d, flag, spd, 128) < 0) {
                LOG("%d dal_mem_write, err=%d", d, errno);
                err = errno ? errno : EIO;
            }
        }
    }
    if (!err && (node == 0 || node == 3)) {
        i2c_bus bus;
        // The riser cards are reached through bus 4 whatever the node, and the device address
        // tells the two nodes apart.
        if (!bus.open(4, O_RDWR, 4, "%s openDRC, err=%d", "%s ioctlDRC, err=%d"))
            err = errno ? errno : EIO;
        for (int d = 0; d < 4 && !err; d++) {
            // Two devices per node with two slots each. On node 3, image 3 is slot 1 of device
            // 0x63 and is stored at 0xFFFE0380, the last 128 bytes of the area cleared at the
            // start.
            const int dev = (node == 0 ? 0x60 : 0x62) + d / 2;
            uint8_t spd[128];
            bool good = false, absent = false;
            for (int t = 1; t <= 4 && !good; t++) {
                if (!read_paged(bus.fd, node, dev, d % 2, d, spd, __func__,
                                "%s: node %d i2c writeDRC1 errno %d",
                                "%s: node %d i2c writeDRC2 errno %d", "%d readDRC, err=%d"))
                    continue;
                if (spd[0] == 0xFF && spd[1] == 0xFF) {
                    absent = true;
                    break;
                }
                if (spd_sum(spd) != spd[SPD_CKSUM]) {
                    LOG("SPD_CKSUM drc: calc-cs %02X spd-cs %02X retry %d", spd_sum(spd),
                        spd[SPD_CKSUM], t);
                    continue;
                }
                good = true;
            }
            if (absent)
                continue;
            if (!good) {
                LOG("SPD_CKSUM drc: giving up on bad checksum");
                err = EPROTO;
                break;
            }
            // Set before the test-mode exit, so that a probe reports the card without writing its
            // images to the node. One good image is enough.
            drc = 1;
            if (test)
                continue;
            char tag[16];
            snprintf(tag, sizeof tag, "drc%dspd%d", d / 2, d % 2);
            dump_spd(tag, spd);
            if (dal_mem_write(node, DRC_SPD_ADDR + 128 * d, flag, spd, 128) < 0) {
                LOG("%d dal_mem_write, err=%d", d, errno);
                err = errno ? errno : EIO;
            }
        }
    }
    if (err) {
        LOG("load_spds1 failed ret=%d", err);
        return -1;
    }
    return drc;
}

// Lets the applet choices fall back to another file when a preferred one is not installed.
bool exists(const char *applet)
{
    return l0_find_file(applet) != nullptr;
}

// State of one cold start, set up by position in l0sys_opteron_coldstart(), so the order of the
// fields matters there. flag is a private copy that may gain a bit after identify(), and it is
// handed to every phase 2 and phase 3 applet as its data word.
struct cold {
    const l0_sysid_t *sysid;
    int sysfd;
    int node;
    uint32_t flag;
    cpu_class cls;
    uint32_t signature;
    int hd;
    int drc;
    // Answer of the latest applet. The next call reuses the same array, so a value needed later
    // must be taken out at once, as identify() does with mbox[2] and mbox[3].
    uint32_t mbox[4];

    bool any2() const { return cls == CPU_DDR2 || cls == CPU_DUAL; }
    int ph2(const char *applet, uint32_t timeout, int core)
    {
        return l0sys_opteron_run_phase2(sysid, node, applet, timeout, flag, mbox, core);
    }
    int ph3(const char *applet, uint32_t timeout)
    {
        return l0sys_opteron_run_phase3(sysid, node, applet, timeout, flag, mbox, 0);
    }
    // Reads the record that the applets leave in node memory. Callers treat a failure as missing
    // information and carry on, so the inventory keeps its previous values.
    bool read_result(dramAPI_t *d)
    {
        if (dal_mem_read(node, DRAMAPI_ADDR, torvik_mem_flag(node), d, sizeof *d) < 0) {
            LOG("  Can't read ramquell shared RAM area at 0x%08x", DRAMAPI_ADDR);
            return false;
        }
        return true;
    }
    int identify();
    int pass(bool first);
    int memory_init();
};

/* Phase 1 until the processor passes its self test. */
int cold::identify()
{
    // Each round runs the dispatch applet again and works out the class, revision and module
    // layout anew, because the node was restarted in between. A self-test word of zero is the only
    // successful way out.
    for (;;) {
        int rc = l0sys_opteron_run_phase1(sysid, sysfd, node, APPLET_DISPATCH, 10000, mbox);
        if (rc) {
            LOG("node %d dispatch failed", node);
            return rc;
        }
        uint32_t bist = mbox[2];
        signature = mbox[3];
        set_proc_revision(signature);
        // The class must be set before any2() and the SPD probes below are used, as both depend on
        // it.
        cls = classify(signature);
        hwinv.coreTypes[node] = any2() ? 1 : 0;
        hwinv.mem_ddr_types[node] = cls == CPU_DDR1 ? 1 : any2() ? 2 : 0;
        uint32_t rev = 0xFF;
        hd = drc = 0;
        if (cls == CPU_DUAL) {
            // Model and stepping are the two lowest hex digits. Signature 0x00100F42 has model 4
            // and stepping 2, which gives revision 0xC2. The value is only logged.
            uint32_t model = (signature >> 4) & 0xF, stepping = signature & 0xF;
            rev = model == 0   ? 0xA0 + stepping
                  : model == 2 ? 0xB0 + stepping
                  : model == 4 ? 0xC0 + stepping
                               : 0xFF;
            // A probe in test mode. Comparing with 1 makes a failed load, which returns -1, count
            // as no HD instead of as true.
            hd = load_spds2(node, 1) == 1;
        } else {
            drc = load_spds1(node, 1) == 1;
        }
        LOG("node %d cpuid %08X, rev %02X, bist %08X%s%s%s", node, signature, rev, bist,
            any2() ? ", ANY2" : "",
            cls == CPU_DDR1   ? ", DDR1"
            : cls == CPU_DDR2 ? ", DDR2"
            : cls == CPU_DUAL ? ", DDR2-dual"
                              : "",
            hd    ? ", HD"
            : drc ? ", DRC"
                  : "");
        if (bist == 0)
            return 0;
        LOG("node %d: failed bist test (%08X) !!!!!!!!!!\n", node, bist);
        // Allows four restarts: the fifth failed self test gives up.
        if (++resets >= 5) {
            LOG("node %d too many resets -- giving up", node);
            return L0_ERR_BIST;
        }
        LOG("node %d reset -- try, try, try again", node);
        if ((rc = l0sys_opteron_stop(sysfd, node)) || (rc = l0sys_opteron_start(sysfd, node)))
            return rc;
    }
}

int cold::memory_init()
{
    const char *applet;
    uint32_t timeout = 60000;
    switch (cls) {
    case CPU_DDR1:
        // The real load, whose answer replaces the one from the probe. Without a riser card, or
        // without the SPD applet on disk, the CFG applet is used.
        drc = load_spds1(node, 0) == 1;
        applet = drc && exists(APPLET_MEM_DDR1_SPD) ? APPLET_MEM_DDR1_SPD : APPLET_MEM_DDR1_CFG;
        timeout = 5000;
        break;
    case CPU_DDR2:
        load_spds2(node, 0);
        LOG("node %d setup and train memory", node);
        applet = APPLET_MEM_DDR2;
        break;
    case CPU_DUAL:
        load_spds2(node, 0);
        LOG("node %d setup and train memory", node);
        // The HD layout wins over speed. After that an exact speed match is tried, and SLOW, UNDEF
        // or a missing speed applet lead to the general one. If that is absent too, the HD applet
        // is named without a check.
        if (hd && exists(APPLET_MEM_DUAL_HD))
            applet = APPLET_MEM_DUAL_HD;
        else if (memspd == M667 && exists(APPLET_MEM_DUAL667))
            applet = APPLET_MEM_DUAL667;
        else if (memspd == FAST && exists(APPLET_MEM_DUAL800))
            applet = APPLET_MEM_DUAL800;
        else if (exists(APPLET_MEM_DUAL))
            applet = APPLET_MEM_DUAL;
        else
            applet = APPLET_MEM_DUAL_HD;
        break;
    default:
        LOG("unknown memory type on node %d, cpuid %X", node, signature);
        return L0_ERR_FAILED;
    }
    int rc = ph2(applet, timeout, 0);
    if (rc)
        return rc;
    // The applet can come back without an error code and still not have finished, so the status
    // word must also say done.
    if (mbox[0] != SYNCAPI_DONE) {
        LOG("node %d memory init failed", node);
        return L0_ERR_MEMINIT;
    }
    return 0;
}

/* From the HyperTransport set-up to wait-for-boot; 0x30067 asks for a reset and another pass. */
int cold::pass(bool first)
{
    // Picks the HD variant only if the node is HD and the file exists, then the normal applet,
    // then the fallback. With none installed the normal name is used, so the log and the error
    // refer to that one.
    const char *ht = hd && exists(APPLET_HT_HD)   ? APPLET_HT_HD
                     : exists(APPLET_HT)          ? APPLET_HT
                     : exists(APPLET_HT_FALLBACK) ? APPLET_HT_FALLBACK
                                                  : APPLET_HT;
    int rc = ph2(ht, 2000, 0);
    /* The links only come up at full width after a reset. */
    if (first)
        return L0_NEED_RESET;
    // Only later passes judge the HT result. On the first, the node is reset whatever the applet
    // returned.
    if (rc)
        return rc;
    if (flag & L0_CS_STOP_HT) {
        LOG("node %d coldstart complete up to HT setup", node);
        return 0;
    }

    // Stays 1 unless the multicore applet reports otherwise, so the per-core loops below cover at
    // least core 0.
    int cores = 1;
    auto multicore = [&]() {
        int r = ph2(APPLET_MULTICORE, 5000, 0);
        if (r == 0) {
            cores = int(mbox[3]);
            LOG("node %d is running %d-core", node, cores);
        }
        return r;
    };
    // The moment depends on the class: dual processors start their other cores after memory init,
    // all others before it. The applet must have run in either case before the per-core loop,
    // which needs the count.
    if (cls != CPU_DUAL && (rc = multicore()))
        return rc;
    if (any2() && (rc = ph2(APPLET_FIDVID, 30000, 0)))
        return rc;
    if (flag & L0_CS_NO_MICROCODE)
        LOG("node %d microcode applet not run", node);
    else if ((rc = ph2(APPLET_MICROCODE, 5000, 0)))
        return rc;

    if ((rc = memory_init()))
        return rc;

    if (cls == CPU_DUAL && (rc = multicore()))
        return rc;
    // Core 0 had its FIDVID and microcode applets before memory init, so the loop repeats them for
    // the other cores only. FIDVID is repeated on dual processors alone, while RAMQUELL runs on
    // each core.
    for (int c = 0; c < cores; c++) {
        if (cls == CPU_DUAL && c > 0 && (rc = ph2(APPLET_FIDVID, 30000, c)))
            return rc;
        if (c > 0 && !(flag & L0_CS_NO_MICROCODE) && (rc = ph2(APPLET_MICROCODE, 5000, c)))
            return rc;
        rc = ph2(APPLET_RAMQUELL, 120000, c);
        // A reset request is passed up without the failure message, since the caller answers it
        // with a restart and another pass.
        if (rc == L0_NEED_RESET)
            return rc;
        if (rc) {
            LOG("node %d ramquell failed", node);
            return rc;
        }
        dramAPI_t d;
        // Taken once, after core 0, and kept for l0sys_opteron_fetch_ddr2_info().
        if (c == 0 && read_result(&d)) {
            LOG("  lm/base %08X %08X", d.dramlimit, d.drambase);
            LOG("  timing  %08X-%08X", d.timehi, d.timelo);
            LOG("  config  %08X-%08X", d.confhi, d.conflo);
            LOG("  topmem  %08X-%08X", d.topmemhi, d.topmemlo);
            LOG("  topmem2 %08X-%08X", d.topmem2hi, d.topmem2lo);
            hwinv.dapi[node] = d;
        }
        if (any2()) {
            if (flag & L0_CS_NO_CACHE)
                LOG("node %d cacheset applet not run", node);
            else if ((rc = ph2(APPLET_CACHESET, 25000, c)))
                return rc;
        }
    }

    if (flag & L0_CS_STOP_RAM) {
        LOG("node %d coldstart RAM init complete", node);
        return 0;
    }
    if (sysid->board_type != 0)
        LOG("node %d PCI applet skipped on a non-I/O board", node);
    else if (flag & L0_CS_NO_PCI)
        LOG("node %d PCI applet not run", node);
    else if ((rc = ph3(APPLET_PCI, 10000)))
        return rc;
    if (flag & L0_CS_NO_MPTABLE)
        LOG("node %d MP table applet not run", node);
    else if ((rc = ph3(APPLET_MPTABLE, 5000)))
        return rc;
    // DDR1 processors get their cache applet here, after the MP table, while the others had
    // CACHESET inside the per-core loop.
    if (!any2()) {
        if (flag & L0_CS_NO_CACHE)
            LOG("node %d cache applet not run", node);
        else
            for (int c = 0; c < cores; c++)
                if ((rc = ph2(APPLET_CACHE, 25000, c)))
                    return rc;
    }
    if (flag & L0_CS_NO_CMDLINE)
        LOG("node %d command line applet not run", node);
    else if ((rc = ph3(APPLET_CMDLINE, 5000)))
        return rc;
    if ((rc = ph3(APPLET_WAITBOOT, 10000)))
        return rc;

    dramAPI_t d;
    // The record is read again because speed and core count are taken as they stand after the last
    // applet. The count matters beyond display: l0sys_opteron_fetch_cpuinfo() takes a nonzero one
    // as the sign that the node is present.
    if (read_result(&d)) {
        hwinv.coreSpeeds[node] = uint16_t(d.cpuspeed);
        hwinv.coreCounts[node] = uint8_t(d.numcpus);
    }
    // Same start as the clearing in l0sys_opteron_coldstart() but 0x400 bytes shorter, so the
    // bytes from 0xFFFB7C00 to 0xFFFB7FFF keep what the applets put there.
    if (ssi_zerofill(node, 0xFFFA0000, 0x17C00) < 0) {
        LOG("node %d ssi_zerofill failed - %d", node, errno);
        return L0_ERR_MEMWRITE;
    }
    return 0;
}

// Bits count from the lowest bit of byte 0. Bit 768 is therefore bit 0 of byte 96.
bool get_bit(const uint8_t *chain, unsigned bit)
{
    return chain[bit / 8] >> (bit % 8) & 1;
}

// Writes value lowest bit first and may cross a byte border: four bits at 54 fill bits 6 and 7 of
// byte 6, then bits 0 and 1 of byte 7. Neighbouring bits are kept.
void put_bits(uint8_t *chain, unsigned bit, unsigned width, unsigned value)
{
    for (unsigned i = 0; i < width; i++, bit++) {
        chain[bit / 8] &= uint8_t(~(1u << (bit % 8)));
        chain[bit / 8] |= uint8_t(((value >> i) & 1) << (bit % 8));
    }
}

// 1496 bits are exactly 187 bytes, so no partial byte is left at the end of the chain.
constexpr unsigned CHAIN_BITS = 1496;
constexpr unsigned CHAIN_BYTES = CHAIN_BITS / 8;

} // namespace

extern "C" {

int l0sys_opteron_coldstart(const l0_sysid_t *sysid, int sysfd, int node, uint32_t flag)
{
    LOG("Opteron_Coldstart node=%d flag=%08X", node, flag);
    // Test mode reports success before the arguments are looked at and without touching the node.
    if (torvik_test)
        return 0;
    /* The inventory has four nodes. */
    if (!sysid || node < 0 || node > 3) {
        LOG("%s: bad argument, node %d", __func__, node);
        errno = EINVAL;
        return L0_ERR_ARG;
    }
    if (ssi_zerofill(node, 0xFFFA0000, 0x18000) < 0) {
        LOG("node %d ssi_zerofill failed - %d", node, errno);
        return L0_ERR_MEMWRITE;
    }
    resets = 0;
    cold cs{sysid, sysfd, node, flag, CPU_UNKNOWN, 0, 0, 0, {}};
    int rc = cs.identify();
    if (rc)
        return rc;
    // Needs the class and the HD answer from identify(). It comes before the phase 1 exit, so the
    // fix-up also applies when the caller wants to stop there.
    if (cs.cls == CPU_DUAL)
        fam10_dutycycle_fixup(sysfd, cs.hd, node, 0);
    if (flag & L0_CS_STOP_PHASE1) {
        LOG("node %d coldstart phase1 complete\n", node);
        return 0;
    }

    // On an I/O board, type 1 revision 2 is limited to core 0 unless the caller asked to keep the
    // cores. The bit goes into cs.flag, not the parameter, because ph2() and ph3() pass that copy
    // on to the applets.
    if (!(cs.flag & L0_CS_CORE0_ONLY)) {
        int type = sysid->sic_type[node], rev = sysid->sic_rev[node];
        if (type == 1 && rev == 2 && sysid->board_type == 0) {
            if (cs.flag & L0_CS_KEEP_CORES) {
                LOG("node %d is Nautrel-1.2 I/O", node);
            } else {
                LOG("node %d forcing Nautrel-1.2 I/O node to Core-Zero only", node);
                cs.flag |= L0_CS_CORE0_ONLY;
            }
        } else {
            LOG("node %d is Nautrel-%d.%d %sI/O", node, type, rev, sysid->board_type ? "non-" : "");
        }
    }

    resets = 0;
    // The first pass always ends in a reset and so uses one of the ten allowed. The eleventh
    // request gives up, which makes eleven passes at most. Restarts go straight back to pass(),
    // not to identify().
    for (bool first = true;; first = false) {
        rc = cs.pass(first);
        if (rc != L0_NEED_RESET)
            return rc;
        if (++resets >= 11) {
            LOG("node %d too many resets -- giving up", node);
            return L0_ERR_FAILED;
        }
        LOG("node %d reset", node);
        if ((rc = l0sys_opteron_stop(sysfd, node)) || (rc = l0sys_opteron_start(sysfd, node)))
            return rc;
    }
}

void l0sys_opteron_fetch_ddrtypes(uint8_t types[4])
{
    memcpy(types, hwinv.mem_ddr_types, 4);
}

// Builds a bit mask of nodes with a known core count and packs a class number into each type from
// bit 3 up. A DDR2 or dual processor with 4 cores is class 3, stored as 24; a DDR1 one with 2
// cores is class 1, stored as 8. Nodes outside the mask still get entries, so callers must check
// the mask first.
void l0sys_opteron_fetch_cpuinfo(uint32_t *mask, uint8_t types[4], uint8_t speeds[4])
{
    *mask = 0;
    for (int i = 0; i < 4; i++) {
        int n = hwinv.coreCounts[i], cls;
        if (n)
            *mask |= 1u << i;
        if (hwinv.coreTypes[i])
            cls = n == 8 ? 4 : n == 4 ? 3 : 2;
        else
            cls = n == 2 ? 1 : 0;
        types[i] = uint8_t(cls << 3);
        // Only the low byte fits the caller's array: a stored 300 would come out as 44.
        speeds[i] = uint8_t(hwinv.coreSpeeds[i] & 0xFF);
    }
}

// Copies what the last load of this node left behind. mask is required, dapi and spds may be null,
// and spds must have room for eight images of 128 bytes. Slots whose mask bit is clear read as
// zeros.
int l0sys_opteron_fetch_ddr2_info(int node, uint32_t *mask, dramAPI_t *dapi, uint8_t spds[1024])
{
    if (node < 0 || node > 3) {
        LOG("%s: INTERNAL ERROR -- Invalid node number: %d", __func__, node);
        return -1;
    }
    if (!mask) {
        LOG("%s: INTERNAL ERROR -- NULL mask.", __func__);
        return -1;
    }
    *mask = hwinv.ddr2_dimm_mask[node];
    if (dapi)
        *dapi = hwinv.dapi[node];
    if (spds)
        memcpy(spds, hwinv.ddr2_spds[node], 1024);
    return 0;
}

void fam10_dutycycle_fixup(int sysfd, int hd, int node, int device)
{
    LOG("FAM10 DUTY-CYCLE FIXUP");
    // HD nodes take two positions each, so node 3 with device 1 is 7; otherwise the position is
    // node plus device.
    const int jnode = hd ? node * 2 + device : node + device;
    // Runs once. The loop exists so that break can leave from any step and still reach the closing
    // log line.
    do {
        if (l0_find_file(MARKER_SKIP_FIXUP)) {
            LOG("FAM10 DUTY-CYCLE FIXUP skip_fixup detected");
            break;
        }
        if (hd) {
            LOG("FAM10 DUTY-CYCLE FIXUP HD detected, skip it for now");
            break;
        }
        std::string tool;
        if (const char *t = l0_find_file(TOOL_HDT))
            tool = t;
        else if (g_file_test("/opt/bin/hdt", G_FILE_TEST_IS_EXECUTABLE))
            tool = "/opt/bin/hdt";
        else {
            LOG("FAM10 DUTY-CYCLE FIXUP no HDT program found, skip fixup");
            break;
        }
        uint8_t chain[CHAIN_BYTES];
        /* A short read would leave part of the chain unknown, and it is written back whole. */
        if (run(chain, CHAIN_BYTES, "%s -n%d -j0x1B/%u", tool.c_str(), jnode, CHAIN_BITS) !=
            int(CHAIN_BYTES)) {
            LOG("FAM10 DUTY-CYCLE FIXUP chain 0x1B unreadable, skip fixup");
            break;
        }
        // Chain 0x1B tells whether the part has the bit fused, in which case nothing needs doing.
        // The buffer is then reused for 0x1D, the chain that is changed and written back.
        if (get_bit(chain, 768)) {
            LOG("screened part: fused STPC bit is already set");
            break;
        }
        LOG("unscreened part: fused STPC bit is not set");
        if (run(chain, CHAIN_BYTES, "%s -n%d -j0x1D/%u", tool.c_str(), jnode, CHAIN_BITS) !=
            int(CHAIN_BYTES)) {
            LOG("FAM10 DUTY-CYCLE FIXUP chain 0x1D unreadable, skip fixup");
            break;
        }
        if (get_bit(chain, 768)) {
            LOG("soft STPC bit is already set");
            break;
        }
        LOG(" STPC bits and duty-cycle need setting");
        // These two bytes hold 9 in the four bits from 54 on and zeros around them. Only that
        // exact pattern is changed; writing 1 turns the bytes into 0x40 and 0x00. The same field
        // is then set at 310, 566 and 822.
        if (chain[6] == 0x40 && chain[7] == 0x02) {
            LOG("set duty-cycle");
            for (unsigned i = 0; i < 4; i++)
                put_bits(chain, 54 + 256 * i, 4, hd ? 3 : 1);
        }
        LOG("set STPC bits");
        // Sets bits 768, 896, 1024 and 1152, although only the first was tested above.
        for (unsigned i = 0; i < 4; i++)
            put_bits(chain, 768 + 128 * i, 1, 1);

        std::string bytes;
        char b[8];
        // Each byte takes five characters with its comma, so the whole list is 934 characters and
        // fits the command buffer of run().
        for (unsigned i = 0; i < CHAIN_BYTES; i++) {
            snprintf(b, sizeof b, "0x%02X%s", chain[i], i + 1 < CHAIN_BYTES ? "," : "");
            bytes += b;
        }
        run(nullptr, 0, "%s -n%d -j0x1D:%s/%u", tool.c_str(), jnode, bytes.c_str(), CHAIN_BITS);
        LOG("fixed bits:");
        for (unsigned i = 0; i < CHAIN_BYTES; i += 8) {
            std::string line;
            for (unsigned k = i; k < i + 8 && k < CHAIN_BYTES; k++) {
                snprintf(b, sizeof b, k == i ? "%02X" : " %02X", chain[k]);
                line += b;
            }
            LOG("%s", line.c_str());
        }
        LOG("reset on");
        // The two -H commands must run between stop and start, while the node is held down.
        l0sys_opteron_stop(sysfd, node);
        run(nullptr, 0, "%s -n%d -H -j0x1E:8/6", tool.c_str(), jnode);
        run(nullptr, 0, "%s -n%d -H -j0x1C:1/1", tool.c_str(), jnode);
        LOG("reset off");
        l0sys_opteron_start(sysfd, node);
    } while (0);
    LOG("FAM10 DUTY-CYCLE FIXUP DONE");
}

// Runs a shell command with its output sent to a file, logs that output and collects the hex bytes
// in it. Returns how many bytes were stored, at most cap, and 0 if the command was not run. The
// exit status is not reported, so callers that need data compare the count. The output file has
// one fixed name, so calls must not overlap.
int run(uint8_t *buf, int cap, const char *fmt, ...)
{
    char cmd[4096];
    char out[1024];
    if (sr_map_path("/var/tmp/_run", out, sizeof out) < 0)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(cmd, sizeof cmd, fmt, ap);
    va_end(ap);
    /* A cut command line would run something else than was asked. */
    if (n < 0 || size_t(n) + strlen(out) + 16 >= sizeof cmd) {
        LOG("%s: command too long", __func__);
        return 0;
    }
    // Splits a long command into log lines of at most 59 characters.
    for (int i = 0; i < n; i += 59)
        LOG("%.59s", cmd + i);
    snprintf(cmd + n, sizeof cmd - n, " >%s 2>&1", out);
    if (system(cmd) == -1)
        LOG("%s: system errno %d", __func__, errno);

    char text[4097];
    size_t len = 0;
    if (FILE *f = fopen(out, "r")) {
        // Only the first 4096 characters are used; the array has one more for the final zero. A
        // full chain of 187 values needs 935.
        len = fread(text, 1, 4096, f);
        fclose(f);
    }
    text[len] = 0;
    int got = 0;
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    // Looks for a blank, 0x and two lowercase hex digits, so " 0x1f 0xa0" gives 0x1F and 0xA0. A
    // value at the very start of a line is not counted. The five-character check keeps the digits
    // inside the text, and with a cap of 0 the buffer is never touched, which is why null is
    // allowed then.
    for (size_t i = 0; i + 5 <= len && got < cap; i++) {
        if (memcmp(text + i, " 0x", 3) == 0 && hex(text[i + 3]) && hex(text[i + 4])) {
            buf[got++] = uint8_t(strtoul(std::string(text + i + 3, 2).c_str(), nullptr, 16));
            i += 4;
        }
    }
    // Must follow the parsing, because strtok overwrites the line ends in text with zeros.
    for (char *line = strtok(text, "\n"); line; line = strtok(nullptr, "\n"))
        LOG("%s", line);
    unlink(out);
    return got;
}

} // extern "C"
