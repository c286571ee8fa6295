/* Applet phases over the node mailbox, node power and reset, and the boot hand-off. */
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>

#include "sysroot/sysroot.h"
#include "torvik_int.h"

// Zero or below keeps quiet. Above zero, the exported calls log their arguments and raw_io logs
// each command word with its response.
int torvik_debug;
// Nonzero makes the phase, boot, power and reset calls return 0 before they touch a node. The
// phase calls still check their arguments first, so a null applet or mailbox fails in test mode
// too.
int torvik_test;

namespace
{

// Value initialisation zeroes the fields not set here, and memcpy turns the struct into the 64-bit
// word ssi_rawio takes without breaking the aliasing rules.
uint64_t raw_cmd(int target, uint32_t data)
{
    ssi_cmd_t c{};
    c.data = data;
    c.target = target;
    c.command = 1;
    uint64_t w;
    memcpy(&w, &c, sizeof w);
    return w;
}

/* Raw commands go in pairs (address, then data) except the single LDTSTOP word. */
void raw_io(int node, const uint64_t *cmds, int count)
{
    // Two response slots, so count must not exceed 2.
    uint64_t rsps[2] = {0, 0};
    // A failure is logged but not reported to the caller, so a clock or LDTSTOP sequence carries
    // on with its next step.
    if (ssi_rawio(node, count, cmds, rsps) < 0) {
        LOG("%s: node %d ssi_rawio errno %d", __func__, node, errno);
        return;
    }
    if (torvik_debug > 0)
        for (int i = 0; i < count; i++)
            LOG(i == 0 ? "ssiraw0: 0x%012llx -> 0x%012llx" : "ssiraw1: 0x%012llx -> 0x%012llx",
                (unsigned long long)cmds[i], (unsigned long long)rsps[i]);
}

// Sends two address and data pairs. Asserting and releasing differ only in the lowest bit of the
// first data word; the second pair is the same both times.
void clock_stop(int node, bool assert)
{
    const uint64_t first[2] = {raw_cmd(5, 0xFFE2004C),
                               raw_cmd(4, assert ? 0xFDF91035 : 0xFDF91034)};
    const uint64_t second[2] = {raw_cmd(5, 0xFFE20300), raw_cmd(4, 0)};
    raw_io(node, first, 2);
    raw_io(node, second, 2);
}

// Changes the signal in two places: register 8 of the I2C device at 0x60 gets 14 or 12, then a raw
// word carries 0x44 or 0x04. If the I2C open or write fails, the raw word is not sent.
void ldtstop(int node, bool assert)
{
    char dev[32];
    snprintf(dev, sizeof dev, "/dev/l0i2c%d", node);
    int fd = sr_open(dev, O_RDWR);
    if (fd < 0) {
        LOG("%s: node %d i2c open errno %d", __func__, node, errno);
        return;
    }
    const uint8_t reg[2] = {8, uint8_t(assert ? 14 : 12)};
    int rc = l0i2c_write(fd, node, 0x60, reg, 2);
    // Saved at once, because sr_close may overwrite errno before it is logged.
    int e = errno;
    sr_close(fd);
    if (rc != 0) {
        LOG("%s: node %d i2c write errno %d", __func__, node, e);
        return;
    }
    const uint64_t w = raw_cmd(1, assert ? 0x44 : 0x04);
    raw_io(node, &w, 1);
}

// fn is the caller's name, so the log shows which operation failed and not this helper.
int write_word(const char *fn, int node, uint32_t addr, uint32_t v)
{
    if (dal_mem_write(node, addr, torvik_mem_flag(node), &v, 4) < 0) {
        LOG("%s: dal_mem_write(%d,0x%.8x,...) failed", fn, node, addr);
        return -1;
    }
    return 0;
}

/*
 * Serves one applet request; 0 when the applet goes on, else the errno that ends
 * the poll (ENODATA for a quit).
 */
int serve_request(int node, const uint32_t mbox[4], uint32_t *timer)
{
    const int flag = torvik_mem_flag(node);
    const uint32_t req = mbox[0] & 0xFFFF;
    // Marks the request as served. A failed write yields EIO when errno is 0, so it can never be
    // mistaken for success.
    auto answer = [&]() {
        return write_word("serve_request", node, SYNCAPI_CMDSTS, SYNCAPI_SERVED) < 0
                   ? (errno ? errno : EIO)
                   : 0;
    };

    // The top four bits of the 16-bit request choose its kind; the low twelve carry details, such
    // as the quit code printed below.
    switch (req & 0xF000) {
    case SYNCAPI_REQ_FID: {
        LOG("  FID change %04X", req);
        l0_udelay(100);
        clock_stop(node, true);
        l0_udelay(100);
        ldtstop(node, true);
        l0_udelay(10);
        // The applet is answered while both signals are still asserted. The result is kept until
        // the end so that LDTSTOP and the clock are released even when this write fails.
        int e = answer();
        ldtstop(node, false);
        l0_udelay(100);
        clock_stop(node, false);
        l0_udelay(1000);
        return e;
    }
    case SYNCAPI_REQ_QUIT:
        LOG("  QUIT  %4d %08X", req & 0xFFF, mbox[3]);
        // No answer is written: ENODATA ends the poll, and run_applet reports the quit.
        return ENODATA;
    case SYNCAPI_REQ_TIMER:
        // The lowest bit tells the two timer requests apart. Clear takes the start time; set
        // stores the elapsed time in the data word, which must be there before the answer lets the
        // applet go on.
        if ((req & 0xF001) == SYNCAPI_REQ_TIMER) {
            *timer = timestamp();
        } else if (write_word("serve_request", node, SYNCAPI_DATA, timestamp() - *timer) < 0) {
            return errno ? errno : EIO;
        }
        return answer();
    case SYNCAPI_REQ_PRINT: {
        char text[PRINTBUF_SIZE + 1];
        if (dal_mem_read(node, PRINTBUF_ADDR, flag, text, PRINTBUF_SIZE) < 0)
            return errno ? errno : EIO;
        /* The applet's text need not be terminated inside the buffer. */
        text[PRINTBUF_SIZE] = 0;
        // Sent only after the text has been copied, since an applet that has its answer may reuse
        // the buffer.
        int e = answer();
        // Tabs and line ends become blanks so that one print request stays one log line.
        for (char *p = text; *p; p++)
            if (*p == '\t' || *p == '\n' || *p == '\r')
                *p = ' ';
        LOG("%s", text);
        return e;
    }
    case SYNCAPI_REQ_VID: {
        int e = answer();
        LOG("  VID change %04X", req);
        return e;
    }
    // Unknown requests are answered too; otherwise the request word would stay in the mailbox and
    // be served again on the next poll.
    default: {
        int e = answer();
        LOG("  unknown stopclock msg %08X", mbox[3]);
        return e;
    }
    }
}

/* Polls a running applet until it finishes (0) or the poll ends (its errno). */
int poll_applet(int node, int core, uint32_t timeout, uint32_t mbox[4])
{
    uint32_t start = timestamp();
    // Starts with the poll, so an elapsed-time request without an earlier start request still has
    // a defined base.
    uint32_t timer = start;
    for (;;) {
        if (dal_mem_read(node, SYNCAPI_ADDR, torvik_mem_flag(node), mbox, 16) < 0)
            return errno ? errno : EIO;
        // The upper half marks a request and the lower half holds it, so the marker is compared
        // without the request bits.
        if ((mbox[0] & 0xFFFF0000u) == SYNCAPI_REQUEST) {
            int e = serve_request(node, mbox, &timer);
            if (e)
                return e;
            // Each served request restarts the timeout. It therefore limits the time between
            // requests, not the whole run of the applet.
            start = timestamp();
            continue;
        }
        // The applet counts as running while the word is still its own start command, SYNCAPI_RUN
        // + 1 for core 1, or the last answer. Any other value that is not a request ends the poll,
        // and the caller decides whether it means success.
        if (mbox[0] == SYNCAPI_RUN + uint32_t(core) || mbox[0] == SYNCAPI_SERVED) {
            if (timestamp() - start > timeout)
                return ETIME;
            continue;
        }
        return 0;
    }
}

// Loads the applet, fills in the mailbox, starts the core and turns the outcome of the poll into a
// result code. The phase matters only after the poll: in phase 2 a poll error or the applet's
// reset code becomes L0_NEED_RESET, while phase 3 returns an error for both.
int run_applet(int phase, const l0_sysid_t *sysid, int node, const char *applet, uint32_t timeout,
               uint32_t dataIn, uint32_t mbox[4], int core)
{
    if (torvik_debug > 0)
        LOG("%s(%d,%d,'%s',%u,%08X,%p,%d)",
            phase == 2 ? "l0sys_opteron_run_phase2" : "l0sys_opteron_run_phase3", phase, node,
            applet ? applet : "(null)", timeout, dataIn, (void *)mbox, core);
    if (!applet || !mbox) {
        errno = EINVAL;
        return L0_ERR_ARG;
    }
    if (torvik_test)
        return 0;
    const char *path = l0_find_file(applet);
    if (!path) {
        LOG("%s: '%s' not found", __func__, applet);
        return L0_ERR_ARG;
    }
    uint32_t entry = 0;
    if (l0_load_elf_file(node, path, &entry) != 0) {
        LOG("%s %s: l0_load_elf_file() failed - %d - %s", __func__, applet, errno, strerror(errno));
        return L0_ERR_ELF;
    }
    LOG("node %d.%d %s: loaded, entry=%08X", node, core, applet, entry);
    memspd = UNDEF;

    if (strcmp(applet, APPLET_MEM_DDR1_CFG) == 0) {
        LOG("node %d load_dram_cfg for %s", node, applet);
        if (load_dram_cfg(sysid, node) < 0) {
            LOG("node %d load_dram_cfg FAILED", node);
            return L0_ERR_DRAMCFG;
        }
    }

    // The writes run left to right and stop at the first failure. The run command comes last, so a
    // core that sees it finds its entry point and data in place.
    if (write_word(__func__, node, SYNCAPI_CALLDEST, entry) < 0 ||
        write_word(__func__, node, SYNCAPI_DATA, dataIn) < 0 ||
        write_word(__func__, node, SYNCAPI_CMDSTS, SYNCAPI_RUN + uint32_t(core)) < 0)
        return L0_ERR_MEMWRITE;

    int e = poll_applet(node, core, timeout, mbox);
    if (e) {
        LOG("node %d %s: applet ERROR (%08X %08X %08X %08X)", node, applet, mbox[0], mbox[1],
            mbox[2], mbox[3]);
        if (e == ETIME)
            LOG("node %d.%d %s: applet TIMEOUT", node, core, applet);
        else if (e == ENODATA)
            LOG("node %d.%d %s: applet QUIT", node, core, applet);
        else
            LOG("node %d.%d %s: ssi FAILURE", node, core, applet);
        // Phase 2 asks for a reset whatever ended the poll: a timeout, a quit or a failed access.
        if (phase == 2)
            return L0_NEED_RESET;
        return (e == ETIME || e == ENODATA) ? L0_ERR_TIMEOUT : L0_ERR_SSI;
    }
    if (mbox[0] == SYNCAPI_DONE) {
        LOG("node %d.%d %s: applet completed", node, core, applet);
        return 0;
    }
    // Only the low half holds the applet's code. In phase 3 the same code falls through to the
    // plain failure below.
    if (phase == 2 && (mbox[0] & 0xFFFF) == SYNCAPI_RESET_CODE) {
        LOG("node %d.%d %s: applet RESET", node, core, applet);
        return L0_NEED_RESET;
    }
    LOG("node %d.%d %s: applet FAILED (%08X %08X %08X %08X) errno %d", node, core, applet, mbox[0],
        mbox[1], mbox[2], mbox[3], mbox[0] & 0xFFFF);
    return L0_ERR_FAILED;
}

// Tries the ioctl up to three times without a pause and returns L0_ERR_NODECTL if all fail, with
// errno from the last try.
int node_ctl(const char *fn, int sysfd, int node, unsigned long req, int op, const char *what)
{
    if (torvik_debug > 0)
        LOG("%s(%d,%d)", fn, sysfd, node);
    if (torvik_test)
        return 0;
    for (int t = 1; t <= 3; t++) {
        if (t > 1)
            LOG("%s: PROC %d %s try #%d", fn, node, what, t);
        // The argument carries the node from bit 16 up and the operation below it: powering up
        // node 2 passes 0x20802.
        if (sr_ioctl(sysfd, req, (void *)(uintptr_t)((node << 16) + op)) >= 0)
            return 0;
    }
    int e = errno;
    LOG("%s: PROC %d %s failed - %d - %s", fn, node, what, e, strerror(e));
    // Logging may have changed errno, so the caller gets back the value the ioctl left.
    errno = e;
    return L0_ERR_NODECTL;
}

} // namespace

extern "C" {

// A negative level changes nothing, which lets a caller read the current one.
int libtorvik_debug_level(int level)
{
    int old = torvik_debug;
    if (level >= 0)
        torvik_debug = level;
    return old;
}

// Unlike the debug level, this has no value that only reads: any nonzero argument, even a negative
// one, turns test mode on.
int libtorvik_test_mode(int on)
{
    int old = torvik_test;
    torvik_test = on;
    return old;
}

// The one phase that resets the node itself: it holds the node in reset, loads the applet,
// prepares the mailbox and then releases the reset. Phases 2 and 3 leave the reset line alone.
int l0sys_opteron_run_phase1(const l0_sysid_t *, int sysfd, int node, const char *applet,
                             uint32_t timeout, uint32_t mbox[4])
{
    if (torvik_debug > 0)
        LOG("%s(%d,%d,'%s',%d,%p)", __func__, sysfd, node, applet ? applet : "(null)", timeout,
            (void *)mbox);
    if (!applet || !mbox) {
        errno = EINVAL;
        return L0_ERR_ARG;
    }
    if (torvik_test)
        return 0;
    const char *path = l0_find_file(applet);
    if (!path) {
        LOG("%s: '%s' not found", __func__, applet);
        return L0_ERR_ARG;
    }
    int rc = l0sys_opteron_stop(sysfd, node);
    if (rc)
        return rc;
    uint32_t entry = 0;
    if (l0_load_elf_file(node, path, &entry) != 0) {
        LOG("%s %s: l0_load_elf_file() failed - %d - %s", __func__, applet, errno, strerror(errno));
        return L0_ERR_ELF;
    }
    LOG("node %d %s: loaded", node, applet);

    // All four words are overwritten before the start, so a result left by an earlier run cannot
    // end the poll below.
    const uint32_t start_box[4] = {SYNCAPI_PHASE1, 0, 0, 0};
    if (dal_mem_write(node, SYNCAPI_ADDR, torvik_mem_flag(node), start_box, 16) < 0) {
        LOG("%s: dal_mem_write(%d,0x%.8x,...) failed", __func__, node, SYNCAPI_ADDR);
        return L0_ERR_MEMWRITE;
    }
    rc = l0sys_opteron_start(sysfd, node);
    if (rc)
        return rc;

    int e = 0;
    uint32_t start = timestamp();
    for (;;) {
        if (dal_mem_read(node, SYNCAPI_ADDR, 0, mbox, 16) < 0) {
            e = errno ? errno : EIO;
            break;
        }
        // Values 0 to 2 keep the poll going; anything larger is a final word, sorted into success
        // or failure after the loop.
        if (mbox[0] > 2)
            break;
        // Counted once from the start and never extended, as this loop serves no applet requests.
        if (timestamp() - start > timeout) {
            LOG("  Phase 1 timeout, data = %08X", mbox[3]);
            e = ETIME;
            break;
        }
    }
    if (e) {
        LOG("node %d %s: applet ERROR (%08X %08X %08X %08X)", node, applet, mbox[0], mbox[1],
            mbox[2], mbox[3]);
        if (e == ETIME) {
            LOG("node %d %s: applet TIMEOUT", node, applet);
            return L0_ERR_TIMEOUT;
        }
        LOG("node %d %s: ssi FAILURE", node, applet);
        return L0_ERR_SSI;
    }
    if (mbox[0] == SYNCAPI_FEED || mbox[0] == SYNCAPI_FOOD) {
        LOG("node %d %s: applet completed", node, applet);
        return 0;
    }
    LOG("node %d %s: applet FAILED (%08X %08X %08X %08X)", node, applet, mbox[0], mbox[1], mbox[2],
        mbox[3]);
    return L0_ERR_FAILED;
}

int l0sys_opteron_run_phase2(const l0_sysid_t *sysid, int node, const char *applet,
                             uint32_t timeout, uint32_t dataIn, uint32_t mbox[4], int core)
{
    return run_applet(2, sysid, node, applet, timeout, dataIn, mbox, core);
}

int l0sys_opteron_run_phase3(const l0_sysid_t *sysid, int node, const char *applet,
                             uint32_t timeout, uint32_t dataIn, uint32_t mbox[4], int core)
{
    return run_applet(3, sysid, node, applet, timeout, dataIn, mbox, core);
}

int l0sys_opteron_boot(int sysfd, int node, uint32_t flag, uint32_t entry)
{
    if (torvik_debug > 0)
        LOG("%s(%d,%d,%08X,%08X)", __func__, sysfd, node, flag, entry);
    if (torvik_test)
        return 0;
    // The status word is cleared first and gets its start value last, after the data and entry
    // point. Only the low byte of flag is passed on: 0x103 would arrive as 0x03.
    const struct {
        uint32_t addr, value;
    } seq[4] = {{SYNCAPI_CMDSTS, 0},
                {SYNCAPI_DATA, flag & 0xFF},
                {SYNCAPI_CALLDEST, entry},
                {SYNCAPI_CMDSTS, SYNCAPI_PHASE1}};
    // Stops at the first failed write, so the start value is never written after an incomplete set
    // of parameters.
    for (const auto &w : seq) {
        if (torvik_debug > 0)
            LOG("%s: dal_mem_write(%d,0x%.8x,0x%.8x)", __func__, node, w.addr, w.value);
        if (dal_mem_write(node, w.addr, torvik_mem_flag(node), &w.value, 4) < 0) {
            int e = errno;
            LOG("%s: dal_mem_write(%d,0x%.8x,...) failed - %d - %s", __func__, node, w.addr, e,
                strerror(e));
            return L0_ERR_MEMWRITE;
        }
    }
    return 0;
}

int l0sys_opteron_up(int sysfd, int node)
{
    return node_ctl(__func__, sysfd, node, L0SYS_POWER, 0x802, "power up");
}

int l0sys_opteron_down(int sysfd, int node)
{
    return node_ctl(__func__, sysfd, node, L0SYS_POWER, 0x804, "power down");
}

// Pauses after a successful release, so callers may go straight on to polling. Test mode touches
// no node and skips the pause.
int l0sys_opteron_start(int sysfd, int node)
{
    int rc = node_ctl(__func__, sysfd, node, L0SYS_RESET, 0x810, "RESETOFF");
    if (rc == 0 && !torvik_test)
        l0_udelay(1000);
    return rc;
}

int l0sys_opteron_stop(int sysfd, int node)
{
    return node_ctl(__func__, sysfd, node, L0SYS_RESET, 0x808, "RESETON");
}

} // extern "C"
