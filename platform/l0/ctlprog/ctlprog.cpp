/*
 * Plays the controller's side of a simulated node: it serves the I2C and system devices on sockets
 * and implements the library calls on node memory. reset() must come first, as it makes the
 * sockets, starts the server thread and opens the system device; attach_node() then gives a node
 * its memory and pre-boot part. Device requests travel through serve() to handle(), while the
 * library calls act on the nodes directly, both under one recursive lock. Simulated time moves
 * only when the caller reads the clock or delays, and the node's processors advance one step per
 * successful memory read or write.
 */
#include "l0ctl/l0ctl.h"
#include "l0ctl/standin.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "l0_mailbox.h"
#include "sysroot/devproto.h"
#include "sysroot/sysroot.h"

namespace l0sim
{

namespace
{

/* The stand-in's own transfer request behind l0i2c_write. */
constexpr unsigned long L0I2C_XFER = 0x4C3049F0;
// The server copies this struct straight out of the caller's memory, so both sides must agree on
// its layout: 4 + 4 + 64 bytes without padding.
struct __attribute__((packed)) i2c_xfer {
    int32_t addr;
    int32_t len;
    uint8_t data[64];
};
static_assert(sizeof(i2c_xfer) == 72);

// Negative, so it cannot collide with a bus number, which is 0 to 4.
constexpr int KIND_SYS = -1;

// Copies between this process and the one that made the request, whose pointers mean nothing here.
// A partial transfer counts as failure.
bool peer_copy(int pid, void *local, uint64_t remote, size_t len, bool to_peer)
{
    iovec l{local, len}, r{reinterpret_cast<void *>(remote), len};
    ssize_t n =
        to_peer ? process_vm_writev(pid, &l, 1, &r, 1, 0) : process_vm_readv(pid, &l, 1, &r, 1, 0);
    return n == ssize_t(len);
}

} // namespace

struct conn {
    int fd;
    int kind; /* bus number, or KIND_SYS */
};

// Fills the image with a pattern that wraps at 256 (byte 37 with seed 0 is 259 - 256 = 3), so
// different seeds give different images. The fixed bytes are set before the sum is taken, because
// the checksum covers them.
spd_image make_spd(uint8_t speed_byte9, uint8_t seed)
{
    spd_image s{};
    for (int i = 0; i < 128; i++)
        s[i] = uint8_t(i * 7 + seed);
    s[0] = 0x80;
    s[2] = 0x08;
    s[9] = speed_byte9;
    // Eight bits wide on purpose: the checksum is the sum of the bytes before it, modulo 256.
    uint8_t sum = 0;
    for (int i = 0; i < SPD_CKSUM; i++)
        sum += s[i];
    s[SPD_CKSUM] = sum;
    return s;
}

void make_applet_image(const std::string &path, uint32_t base)
{
    static const uint8_t code[16] = {0x55, 0x89, 0xE5, 0x31, 0xC0, 0x5D, 0xC3};
    const uint32_t pad = 0x12345678;
    Elf32_Ehdr eh{};
    memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS32;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = EM_386;
    eh.e_version = EV_CURRENT;
    eh.e_entry = base;
    eh.e_phoff = sizeof eh;
    eh.e_ehsize = sizeof eh;
    eh.e_phentsize = sizeof(Elf32_Phdr);
    eh.e_phnum = 2;
    Elf32_Phdr ph[2]{};
    // The headers take 52 + 2 * 32 = 116 bytes, so the code lies at file offset 116 and the pad at
    // 132.
    uint32_t off = sizeof eh + sizeof ph;
    // The memory size is 16 bytes more than the file size, so a loader has a zero-filled tail to
    // handle.
    ph[0] = {PT_LOAD, off, base, base, sizeof code, sizeof code + 16, PF_R | PF_X, 4};
    ph[1] = {PT_LOAD, off + uint32_t(sizeof code), base + 0xEFFC, base + 0xEFFC, 4, 4, PF_R | PF_W,
             4};
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(&eh), sizeof eh);
    f.write(reinterpret_cast<const char *>(ph), sizeof ph);
    f.write(reinterpret_cast<const char *>(code), sizeof code);
    f.write(reinterpret_cast<const char *>(&pad), 4);
}

// Swaps the file name for "boot": "/n0/mem" gives "/n0/boot", and a bare "mem" gives "./boot".
// Memory files in one directory would share a record, so each node needs a directory of its own.
std::string boot_record_path(const std::string &memory_path)
{
    auto slash = memory_path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : memory_path.substr(0, slash)) + "/boot";
}

control_program &control_program::get()
{
    static control_program cp;
    return cp;
}

void control_program::note(const std::string &line)
{
    journal.push_back(line);
    if (root.empty())
        return;
    // Opened and closed for each line, so a reader in another process sees the line at once. If
    // the file cannot be opened, the line stays in the in-memory journal only.
    FILE *f = fopen((root + "/var/tmp/l0journal").c_str(), "a");
    if (f) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
}

// The server thread is joined first because it uses the listeners, nodes and buses torn down
// below. Descriptors are set to -1 and the containers emptied, so a second call does nothing;
// reset() relies on that for its first use.
void control_program::stop()
{
    if (server_.joinable()) {
        // The value does not matter; serve() leaves its loop as soon as the pipe is readable.
        char c = 0;
        (void)!write(wake_[1], &c, 1);
        server_.join();
    }
    for (int fd : listeners_)
        close(fd);
    listeners_.clear();
    for (int &fd : wake_) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    if (sysfd_ >= 0)
        sr_close(sysfd_);
    sysfd_ = -1;
    nodes_.clear();
    buses_.clear();
}

void control_program::reset(const std::string &r, const std::string &dir)
{
    stop();
    root = r;
    applet_dir = dir;
    now_us = 0;
    tick_us = 1000;
    journal.clear();
    mkdir((root + "/dev").c_str(), 0755);
    mkdir((root + "/var").c_str(), 0755);
    mkdir((root + "/var/tmp").c_str(), 0755);
    auto listen_at = [&](const std::string &p) {
        // A socket file left from an earlier run would make bind fail.
        unlink(p.c_str());
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", p.c_str());
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 ||
            listen(fd, 16) < 0)
            throw std::runtime_error("cannot serve " + p);
        listeners_.push_back(fd);
    };
    // The order matters: serve() takes listeners 0 to 4 as the buses of the same number and the
    // one after them as the system device.
    for (int b = 0; b <= 4; b++)
        listen_at(root + "/dev/l0i2c" + std::to_string(b));
    listen_at(root + "/dev/l0sys");
    if (pipe2(wake_, O_CLOEXEC) < 0)
        throw std::runtime_error("pipe");
    // Started only when the listeners and the pipe are complete, since serve() reads both without
    // the lock.
    server_ = std::thread([this] { serve(); });
    // Must be set before the open below, which names the device by its path on the controller and
    // needs the root to find the socket.
    setenv(SR_ROOT_ENV, root.c_str(), 1);
    sysfd_ = sr_open("/dev/l0sys", O_RDWR);
    if (sysfd_ < 0)
        throw std::runtime_error("cannot open the system device");
}

void control_program::settle()
{
    /* The second answer comes from a later pass of the server, after everything pending at the
     * first. */
    sr_ioctl(sysfd_, 0, nullptr);
    // The results are ignored; only the two round trips count.
    sr_ioctl(sysfd_, 0, nullptr);
}

void control_program::attach_node(int n, const std::string &memory_path)
{
    std::lock_guard g(lock);
    // Attaching a node again reuses its entry, so its fault counters and recorded traffic remain;
    // only the memory and the pre-boot part are replaced.
    ctl_node &cn = nodes_[n];
    cn.mem = std::make_unique<node_memory>(memory_path);
    cn.pre = std::make_unique<preboot>(*cn.mem);
    std::string rec = boot_record_path(memory_path);
    // The node host boots as soon as it sees the record: it sees it whole.
    cn.pre->set_boot([rec](uint32_t entry, uint32_t mask) {
        // The record is written under another name and renamed over the real one, which replaces
        // it in one step. If the close reports an error, the rename is skipped and an older record
        // stays as it was.
        std::string tmp = rec + ".new";
        FILE *f = fopen(tmp.c_str(), "w");
        if (f) {
            fprintf(f, "entry=0x%08X cores=0x%02X\n", entry, mask);
            if (fclose(f) == 0)
                rename(tmp.c_str(), rec.c_str());
        }
    });
}

void control_program::serve()
{
    std::vector<conn> conns;
    for (;;) {
        // Rebuilt on each pass: entry 0 is the wake pipe, 1 to 6 are the listeners and the
        // connections follow from 7 in the order of conns. The index arithmetic below depends on
        // this layout.
        std::vector<pollfd> p;
        p.push_back({wake_[0], POLLIN, 0});
        for (int l : listeners_)
            p.push_back({l, POLLIN, 0});
        for (auto &c : conns)
            p.push_back({c.fd, POLLIN, 0});
        // A signal can interrupt the poll; the loop then simply starts over.
        if (poll(p.data(), p.size(), -1) < 0)
            continue;
        if (p[0].revents)
            break;
        for (size_t i = 0; i < listeners_.size(); i++) {
            if (!(p[1 + i].revents & POLLIN))
                continue;
            int fd = accept4(listeners_[i], nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                conns.push_back({fd, i < 5 ? int(i) : KIND_SYS});
        }
        size_t base = 1 + listeners_.size();
        std::vector<conn> keep;
        for (size_t i = 0; i < conns.size(); i++) {
            conn &c = conns[i];
            // Connections accepted in this pass were not polled and have no entry in p, so they
            // are kept for the next pass.
            if (i + base >= p.size() || !p[i + base].revents) {
                keep.push_back(c);
                continue;
            }
            sr_request rq;
            // A failed receive means the peer has gone. The close is counted here and not at
            // SR_OP_CLOSE, so bus close counts follow connections; settle() lets a caller wait for
            // them.
            if (!sr_host_recv(c.fd, &rq)) {
                std::lock_guard g(lock);
                if (c.kind != KIND_SYS)
                    buses_[c.kind].closes++;
                close(c.fd);
                continue;
            }
            // A request is handled to its end before the next is read, so there is nothing left to
            // cancel, and no reply is sent.
            if (rq.op == SR_OP_CANCEL) {
                keep.push_back(c);
                continue;
            }
            if (rq.op == SR_OP_CLOSE) { // no driver here does anything at close
                sr_host_reply(c.fd, rq.seq, 0, 0, -1);
                keep.push_back(c);
                continue;
            }
            int64_t r;
            {
                // Held for the handling only; the reply goes out after it is released.
                std::lock_guard g(lock);
                r = handle(c.kind, c, rq.op, rq.arg[0], rq.arg[1], rq.pid);
            }
            sr_host_reply(c.fd, rq.seq, r, 0, -1);
            keep.push_back(c);
        }
        conns.swap(keep);
    }
    for (auto &c : conns)
        close(c.fd);
}

// Answers one device request with a result of zero or more, or a negative errno. The caller holds
// the lock, which guards the nodes, the buses and the journal.
int64_t control_program::handle(int kind, conn &, uint32_t op, uint64_t a0, uint64_t a1, int pid)
{
    if (kind == KIND_SYS) {
        if (op == SR_OP_OPEN)
            return 0;
        if (op != SR_OP_IOCTL || (a0 != L0SYS_POWER && a0 != L0SYS_RESET))
            return -ENOTTY;
        // The node is in the upper bits and the command in the lower 16: 0x20802 is command 0x802
        // for node 2.
        int n = int(a1 >> 16), what = int(a1 & 0xFFFF);
        auto it = nodes_.find(n);
        if (it == nodes_.end())
            return -ENODEV;
        ctl_node &cn = it->second;
        // An injected failure is used up before the command is looked at, so an unknown command
        // consumes one too.
        int &fail = a0 == L0SYS_POWER ? cn.fail_power : cn.fail_reset;
        if (fail > 0) {
            fail--;
            return -EIO;
        }
        // Bit 16 marks a power request, so a command sent with the wrong request matches no case:
        // 0x802 becomes 0x10802 for power but stays 0x802 for reset and gets EINVAL.
        switch (a0 == L0SYS_POWER ? what | 0x10000 : what) {
        case 0x10802:
            cn.powered = true;
            note("node " + std::to_string(n) + " power up");
            return 0;
        case 0x10804:
            cn.powered = false;
            note("node " + std::to_string(n) + " power down");
            return 0;
        case 0x808:
            cn.in_reset = true;
            cn.pre->hold(true);
            note("node " + std::to_string(n) + " reset on");
            return 0;
        case 0x810:
            cn.in_reset = false;
            cn.pre->hold(false);
            note("node " + std::to_string(n) + " reset off");
            return 0;
        }
        return -EINVAL;
    }

    i2c_bus &b = buses_[kind];
    switch (op) {
    case SR_OP_OPEN:
        b.opens++;
        return 0;
    case SR_OP_IOCTL:
        if (a0 == L0I2C_TAKE) {
            if (b.fail_take > 0) {
                b.fail_take--;
                return -EBUSY;
            }
            b.held = true;
            b.takes++;
            return 0;
        }
        if (a0 == L0I2C_RELEASE) {
            b.held = false;
            b.releases++;
            return 0;
        }
        if (a0 == L0I2C_SLAVE) {
            // An address without a module is refused, and the earlier selection stays in force.
            if (!b.slaves.count(int(a1)))
                return -ENODEV;
            b.slave = int(a1);
            return 0;
        }
        if (a0 == L0I2C_XFER) {
            i2c_xfer x;
            // The argument is an address in the caller's process, so the struct is fetched from
            // there before its length can be checked.
            if (!peer_copy(pid, &x, a1, sizeof x, false) || x.len < 1 || x.len > 64)
                return -EFAULT;
            if (b.fail_writes > 0) {
                b.fail_writes--;
                return -EIO;
            }
            // Any accepted transfer ends direct slave addressing, so later reads come from the
            // paged images again.
            b.slave = -1;
            if (x.data[0] == 0x20 && x.len == 2) {
                b.dev = x.addr;
                // The low four bits choose the slot and the high four the half: 0x13 is slot 3,
                // half 1.
                b.slot = x.data[1] & 0xF;
                b.half = x.data[1] >> 4;
            } else if (x.data[0] == 8 && x.len == 2 && x.addr == 0x60) {
                b.ldtstop.push_back(x.data[1]);
                note("node " + std::to_string(kind) + " ldtstop " + std::to_string(x.data[1]));
            }
            return 0;
        }
        return -ENOTTY;
    case SR_OP_READ: {
        if (b.fail_reads > 0) {
            b.fail_reads--;
            return -EIO;
        }
        uint8_t buf[128];
        size_t len = std::min<uint64_t>(a1, 128);
        // Bytes that no image supplies read as 0xFF, which is also what a read of an empty slot
        // returns.
        memset(buf, 0xFF, sizeof buf);
        if (b.slave >= 0) {
            memcpy(buf, b.slaves[b.slave].data(), 128);
        } else {
            auto pg = b.pages.find({b.dev, b.slot});
            if (pg != b.pages.end())
                memcpy(buf, pg->second.data() + 64 * b.half, 64);
        }
        // An empty slot does not use up a corruption. For an image from make_spd, byte 0 turns
        // from 0x80 to 0x81, so the sum no longer matches its checksum.
        if (b.corrupt_reads > 0 && buf[0] != 0xFF) {
            b.corrupt_reads--;
            buf[0] ^= 0x01;
        }
        return peer_copy(pid, buf, a0, len, true) ? int64_t(len) : -EFAULT;
    }
    }
    return -EINVAL;
}

} // namespace l0sim

using l0sim::control_program;

namespace
{

// Turns an unknown node into a null pointer with errno set to ENODEV. Callers hold the lock while
// they use the result.
l0sim::ctl_node *node_of(int n)
{
    control_program &cp = control_program::get();
    try {
        return &cp.node(n);
    } catch (const std::out_of_range &) {
        errno = ENODEV;
        return nullptr;
    }
}

} // namespace

extern "C" {

const char *l0_find_file(const char *name)
{
    // The returned pointer refers to this per-thread string, so it is good only until the next
    // call on the same thread.
    static thread_local std::string found;
    control_program &cp = control_program::get();
    if (!name || strchr(name, '/'))
        return nullptr;
    found = cp.applet_dir + "/" + name;
    return access(found.c_str(), F_OK) == 0 ? found.c_str() : nullptr;
}

int l0_load_elf_file(int n, const char *path, uint32_t *entry)
{
    std::lock_guard g(control_program::get().lock);
    l0sim::ctl_node *cn = node_of(n);
    if (!cn)
        return -1;
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        errno = ENOENT;
        return -1;
    }
    std::vector<char> img((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Elf32_Ehdr eh;
    // The header is copied out only if the file can hold all of it.
    if (img.size() < sizeof eh) {
        errno = ENOEXEC;
        return -1;
    }
    memcpy(&eh, img.data(), sizeof eh);
    // The table's end is computed in 64 bits, so large header values cannot wrap round and pass
    // the size check.
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
        eh.e_machine != EM_386 || eh.e_phentsize != sizeof(Elf32_Phdr) ||
        uint64_t(eh.e_phoff) + uint64_t(eh.e_phnum) * sizeof(Elf32_Phdr) > img.size()) {
        errno = ENOEXEC;
        return -1;
    }
    /* Every segment is checked, and the entry found in one, before node memory is touched. */
    std::vector<Elf32_Phdr> loads;
    bool entry_loaded = false;
    for (int i = 0; i < eh.e_phnum; i++) {
        Elf32_Phdr ph;
        memcpy(&ph, img.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type != PT_LOAD)
            continue;
        if (ph.p_filesz > ph.p_memsz || uint64_t(ph.p_offset) + ph.p_filesz > img.size() ||
            uint64_t(ph.p_paddr) + ph.p_memsz > l0sim::node_memory::span) {
            errno = ENOEXEC;
            return -1;
        }
        // Comparing the distance from the segment's start avoids computing its end, which wraps to
        // 0 in 32 bits for a segment that reaches 4 GB. The zero-filled tail counts as part of the
        // segment.
        entry_loaded =
            entry_loaded || (eh.e_entry >= ph.p_paddr && eh.e_entry - ph.p_paddr < ph.p_memsz);
        loads.push_back(ph);
    }
    if (!entry_loaded) {
        errno = ENOEXEC;
        return -1;
    }
    for (const Elf32_Phdr &ph : loads) {
        memcpy(cn->mem->at(ph.p_paddr), img.data() + ph.p_offset, ph.p_filesz);
        // The part of a segment that the file does not supply is cleared, so nothing from an
        // earlier applet shows through.
        memset(cn->mem->at(ph.p_paddr + ph.p_filesz), 0, ph.p_memsz - ph.p_filesz);
    }
    const char *base = strrchr(path, '/');
    cn->pre->loaded(eh.e_entry, base ? base + 1 : path);
    *entry = eh.e_entry;
    return 0;
}

/* Whole aligned words move atomically, so the node never sees half a mailbox word. */
static void copy_words(l0sim::node_memory &m, uint32_t addr, void *buf, uint32_t len, bool write)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    for (uint32_t i = 0; i < len;) {
        // Bytes go singly up to the first aligned address and after the last whole word: 7 bytes
        // at 0x1002 become two bytes, the word at 0x1004 and one byte at 0x1008.
        if ((addr + i) % 4 == 0 && len - i >= 4) {
            uint32_t w;
            if (write) {
                // Copied through w because the caller's buffer may not be aligned.
                memcpy(&w, p + i, 4);
                m.store32(addr + i, w);
            } else {
                w = m.load32(addr + i);
                memcpy(p + i, &w, 4);
            }
            i += 4;
        } else {
            if (write)
                *m.at(addr + i) = p[i];
            else
                p[i] = *m.at(addr + i);
            i++;
        }
    }
}

static int mem_access(int n, uint32_t addr, int flag, void *buf, uint32_t len, bool write)
{
    std::lock_guard g(control_program::get().lock);
    l0sim::ctl_node *cn = node_of(n);
    if (!cn)
        return -1;
    // Recorded before the failure and range checks, so accesses that fail show up too.
    cn->access_flags.push_back(flag);
    int &fail = write ? cn->fail_mem_write : cn->fail_mem_read;
    if (fail > 0) {
        fail--;
        errno = EIO;
        return -1;
    }
    // Added in 64 bits, so an address near the top plus a length cannot wrap to a small value.
    if (uint64_t(addr) + len > l0sim::node_memory::span) {
        errno = EFAULT;
        return -1;
    }
    copy_words(*cn->mem, addr, buf, len, write);
    /* The node's processors run alongside; one step per access keeps tests deterministic. */
    cn->pre->step();
    return 0;
}

int dal_mem_read(int n, uint32_t addr, int flag, void *buf, uint32_t len)
{
    return mem_access(n, addr, flag, buf, len, false);
}

int dal_mem_write(int n, uint32_t addr, int flag, const void *buf, uint32_t len)
{
    // Casting const away is sound because copy_words only reads the buffer when write is true.
    return mem_access(n, addr, flag, const_cast<void *>(buf), len, true);
}

// Shares the injected write failures with dal_mem_write, but records no access flag and does not
// step the node's processors.
int ssi_zerofill(int n, uint32_t addr, uint32_t len)
{
    std::lock_guard g(control_program::get().lock);
    l0sim::ctl_node *cn = node_of(n);
    if (!cn)
        return -1;
    if (cn->fail_mem_write > 0) {
        cn->fail_mem_write--;
        errno = EIO;
        return -1;
    }
    if (uint64_t(addr) + len > l0sim::node_memory::span) {
        errno = EFAULT;
        return -1;
    }
    memset(cn->mem->at(addr), 0, len);
    return 0;
}

int ssi_rawio(int n, int count, const uint64_t *cmds, uint64_t *rsps)
{
    std::lock_guard g(control_program::get().lock);
    l0sim::ctl_node *cn = node_of(n);
    if (!cn)
        return -1;
    if (cn->fail_rawio > 0) {
        cn->fail_rawio--;
        errno = EIO;
        return -1;
    }
    for (int i = 0; i < count; i++) {
        cn->raw.push_back(cmds[i]);
        // The answer keeps bits 0 to 34, 46 and 47 of the command, sets bits 44 and 45 and puts
        // rsp_error in bits 41 to 43; an error of 2 sets bit 42. The call still returns 0, so
        // callers must look for the error in the answers.
        rsps[i] =
            (cmds[i] & 0x0000C007FFFFFFFFull) | (3ull << 44) | (uint64_t(cn->rsp_error & 7) << 41);
    }
    return 0;
}

int l0i2c_write(int fd, int, int addr, const uint8_t *data, int len)
{
    // Zeroed first, because all 72 bytes are copied to the server however short the data is.
    l0sim::i2c_xfer x{};
    if (len < 1 || len > int(sizeof x.data)) {
        errno = EINVAL;
        return -1;
    }
    x.addr = addr;
    x.len = len;
    memcpy(x.data, data, len);
    return sr_ioctl(fd, l0sim::L0I2C_XFER, &x) < 0 ? -1 : 0;
}

int load_dram_cfg(const l0_sysid_t *, int n)
{
    std::lock_guard g(control_program::get().lock);
    l0sim::ctl_node *cn = node_of(n);
    if (!cn || cn->fail_dram_cfg-- > 0)
        return -1;
    return 0;
}

void set_proc_revision(uint32_t signature)
{
    control_program &cp = control_program::get();
    std::lock_guard g(cp.lock);
    cp.proc_revision = signature;
}

// Returns the time before this call's tick: after a reset the first calls give 0, 1 and 2 ms.
// Since each read moves the clock, a loop that polls until a timeout ends without real waiting.
uint32_t timestamp(void)
{
    control_program &cp = control_program::get();
    std::lock_guard g(cp.lock);
    uint32_t ms = uint32_t(cp.now_us / 1000);
    cp.now_us += cp.tick_us;
    return ms;
}

// Moves the clock without sleeping. Time is kept in microseconds, so delays shorter than a
// millisecond add up.
void l0_udelay(uint32_t usecs)
{
    control_program &cp = control_program::get();
    std::lock_guard g(cp.lock);
    cp.now_us += usecs;
}

} // extern "C"
