/*
 * Builds request messages field by field, carries them to a daemon as framed XML and reads the
 * replies back. A request builder fills a Msg, Link::send frames its XML and write_all pushes out
 * the bytes; Link::next takes the way back through the header check and the XML parser. TCP links
 * are opened from here or accepted as a connection back, and udp_request wraps a datagram socket
 * in the same Link. Reads and writes that have to wait share one steady-clock deadline per call
 * instead of starting a new timeout at each poll.
 */
#include "zlpeer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace zlpeer
{

namespace
{

// Clamps at zero because poll takes a negative timeout as "wait forever"; with 0 it returns at
// once. Fractions are cut, so 0.9 ms left also counts as expired.
int remaining_ms(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Returns a socket bound to a privileged port on the local address, or -1 with the failing call
// named in err. bindresvport picks the port and needs the right to bind low ports. The caller owns
// the descriptor.
int reserved_socket(int type, in_addr local, std::string *err)
{
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) {
        *err = std::string("socket: ") + strerror(errno);
        return -1;
    }
    int on = 1;
    // The reserved range is small, so a port still in TIME_WAIT from an earlier connection has to
    // be usable again.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr = local;
    // The error text is built before close, which may overwrite errno.
    if (bindresvport(fd, &me) < 0) {
        *err = std::string("bindresvport: ") + strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

void set_nonblock(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

/* Reads n bytes by the deadline; a non-blocking descriptor waits in poll. */
bool read_exact(int fd, char *buf, size_t n, std::chrono::steady_clock::time_point deadline)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        // A return of 0 means the peer closed, and it is tested first because errno is not set
        // then. EINTR goes straight back to read; EAGAIN waits in the poll below.
        if (r == 0 || (errno != EAGAIN && errno != EINTR))
            return false;
        pollfd p{fd, POLLIN, 0};
        if (errno == EAGAIN && poll(&p, 1, remaining_ms(deadline)) <= 0)
            return false;
    }
    return true;
}

/* A daemon's message is never this large; a header that says so is garbage. */
constexpr uint64_t kMaxPayload = 64u << 20;

Msg with_apid(const char *type, uint64_t apid)
{
    Msg m(type);
    m.set_u64("apid", apid);
    return m;
}

} // namespace

Msg launch_request(const LaunchDescription &app)
{
    Msg m("launch");
    m.set_int("flags", app.flags);
    m.set_u64("apid", app.apid);
    m.set_int("uid", app.uid);
    m.set_int("gid", app.gid);
    m.set_u64("pagg", app.pagg);
    m.set_u64("account", app.account);
    if (app.fanout)
        m.set_int("fanout", app.fanout);
    m.set_ints("pe_nid", app.pe_nid);
    m.set_ints("pe_cmd", app.pe_cmd);
    m.set_ints("pe_cpus", app.pe_cpus);
    // The commands share one flat list, with an empty string closing each: {"/bin/a", "a", "x"}
    // and {"/bin/b", "b"} become "/bin/a", "a", "x", "", "/bin/b", "b", "".
    std::vector<std::string> argv;
    for (const auto &cmd : app.cmds) {
        argv.insert(argv.end(), cmd.begin(), cmd.end());
        argv.emplace_back();
    }
    m.set_strings("argv", argv);
    // Entries travel as base64 because XML text cannot hold the NUL: "A=1" is sent as four bytes.
    Value env = Value::array();
    for (const auto &e : app.env)
        env.items.push_back(Value::base64(e + '\0')); /* the processes read them as C strings */
    env.items.push_back(Value::base64("")); /* the list ends with an empty entry, as environ does */
    m.set("env", std::move(env));
    m.set_ints("groups", app.groups);
    // The mask is 64 bits wide and an integer value holds 32, so it goes as a decimal string, in
    // an array of one.
    Value mask = Value::array();
    mask.items.push_back(Value::string(std::to_string(app.sigmask)));
    m.set("sigmask", std::move(mask));
    m.set_string("cwd", app.cwd);
    if (!app.file_contexts.empty()) {
        Value ctx = Value::structure();
        ctx.set("Count", Value::integer(static_cast<int>(app.file_contexts.size())));
        // Value::set returns the stored member, so the chained set fills the structure already
        // inside ctx, not a temporary.
        for (size_t i = 0; i < app.file_contexts.size(); i++)
            ctx.set("Fds" + std::to_string(i), Value::structure())
                .set("fd", Value::integer(app.file_contexts[i]));
        m.set("fdCtx", std::move(ctx));
    }
    m.set_int("umask", app.umask);
    if (!app.restart_aout.empty())
        m.set_strings("restart_aout", app.restart_aout);
    /* Every command has its entry; a memory of 0 means none. */
    size_t ncmd = std::max(app.cmds.size(), app.mem_per_pe.size());
    Value cmds = Value::structure();
    cmds.set("cmdcount", Value::integer(static_cast<int>(ncmd)));
    // With two commands and mem_per_pe {512}, cmdcount is 2, cmdinfo0 has mem 512 and cmdinfo1 has
    // mem 0.
    for (size_t i = 0; i < ncmd; i++)
        cmds.set("cmdinfo" + std::to_string(i), Value::structure())
            .set("mem", Value::integer(i < app.mem_per_pe.size() ? app.mem_per_pe[i] : 0));
    m.set("cmds", std::move(cmds));
    return m;
}

Msg status_request()
{
    return Msg("status");
}

// The port goes out as the integer its network-order bytes form on this host: port 4660 (0x1234)
// is sent as 13330 (0x3412) from a little-endian machine. ConnectBack::port_net_order gives it in
// this form, so don't convert it again.
Msg authopen_request(uint16_t port_net_order)
{
    return std::move(Msg("authopen").set_int("authport", port_net_order));
}

// A signal of 0 leaves the member out, unlike killapid_request, which sends the signal whatever
// its value.
Msg admin_request(int action, uint64_t apid, int flags, int signal)
{
    Msg m = with_apid("admin", apid);
    m.set_int("action", action).set_int("flags", flags);
    if (signal)
        m.set_int("signal", signal);
    return m;
}

// Asks about exactly one command: cmdcount is fixed at 1 and must agree with the single cmd0
// member.
Msg toolhelp_request(uint64_t apid, int flags, const std::string &cmd, uint64_t account,
                     uint64_t pagg, int uid)
{
    Msg m = with_apid("toolhelp", apid);
    m.set_int("flags", flags).set_int("cmdcount", 1);
    Value c = Value::structure();
    c.set("cmd0", Value::string(cmd));
    m.set("cmd", std::move(c));
    m.set_u64("account", account).set_u64("pagg", pagg).set_int("uid", uid);
    return m;
}

Msg killapid_request(uint64_t apid, int signal, int flags)
{
    Msg m = with_apid("killapid", apid);
    m.set_int("signal", signal).set_int("flags", flags);
    return m;
}

Msg ctxsw_request(uint64_t apid, int action)
{
    Msg m = with_apid("ctxsw", apid);
    m.set_int("action", action);
    return m;
}

Msg chkpnt_request(uint64_t apid, int flags)
{
    Msg m = with_apid("chkpnt", apid);
    m.set_int("flags", flags);
    return m;
}

Msg procmap_request()
{
    return Msg("procmap");
}

// Takes ownership of fd, which the destructor closes. The socket type is asked of the kernel once,
// since next must read a datagram whole but a stream in pieces.
Link::Link(int fd) : fd_(fd)
{
    int type = 0;
    socklen_t len = sizeof type;
    datagram_ =
        fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
}

// Returns a connected link, or none with the reason in err; the descriptor is closed on the
// failure paths.
std::optional<Link> Link::connect(in_addr addr, int port, std::string *err, in_addr local)
{
    int fd = reserved_socket(SOCK_STREAM, local, err);
    if (fd < 0)
        return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = addr;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
        *err = std::string("connect: ") + strerror(errno);
        ::close(fd);
        return std::nullopt;
    }
    // Set after connect, which would otherwise return EINPROGRESS before the connection stands.
    set_nonblock(fd);
    return Link(fd);
}

// Sends the whole buffer or returns false, after which part of it may already be with the peer.
// The 30 seconds cover the full buffer, not each send.
bool Link::write_all(const std::string &bytes)
{
    if (fd_ < 0)
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    size_t off = 0;
    while (off < bytes.size()) {
        // Without MSG_NOSIGNAL a peer that has closed would kill the process with SIGPIPE instead
        // of giving an error here.
        ssize_t w = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (w > 0) {
            off += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        pollfd p{fd_, POLLOUT, 0};
        if (w == 0 || errno != EAGAIN || poll(&p, 1, remaining_ms(deadline)) <= 0)
            return false;
    }
    return true;
}

bool Link::send(const Msg &m)
{
    return write_all(frame_xml(m.to_xml()));
}

// Cuts gz into numbered blocks: 150000 bytes at the default size go as 65536, 65536 and 18928, the
// third flagged kLastBlock. The do-while makes an empty gz still send one block, flagged last.
// block_size must be above 0, as it is what moves off forward.
bool Link::send_executable(const std::string &gz, int cmd, size_t block_size)
{
    size_t off = 0;
    int16_t num = 0;
    do {
        size_t n = std::min(block_size, gz.size() - off);
        int16_t flags = off + n == gz.size() ? kLastBlock : 0;
        if (!write_all(frame_block(std::string_view(gz).substr(off, n), num++, flags,
                                   static_cast<int16_t>(cmd))))
            return false;
        off += n;
    } while (off < gz.size());
    return true;
}

std::optional<Received> Link::next(int timeout_ms)
{
    if (fd_ < 0)
        return std::nullopt;
    // Taken before the first poll, so the wait for the first byte, the header and the payload all
    // draw on the same timeout.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return std::nullopt;
    std::string frame;
    if (datagram_) {
        // One recv must take the whole datagram, as the kernel drops what does not fit; an IPv4
        // UDP payload is at most 65507 bytes. The signed comparison below also catches recv's -1.
        frame.resize(65536);
        ssize_t n = recv(fd_, frame.data(), frame.size(), 0);
        if (n < static_cast<ssize_t>(kHeaderLen))
            return std::nullopt;
        frame.resize(static_cast<size_t>(n));
    } else {
        frame.resize(kHeaderLen);
        if (!read_exact(fd_, frame.data(), kHeaderLen, deadline))
            return std::nullopt;
    }
    FrameHeader h = decode_header(frame);
    // The length is checked before raw is sized from it, so a garbage header cannot demand a huge
    // allocation. Block frames are refused here too.
    if (!h.xml || h.length > kMaxPayload)
        return std::nullopt;
    std::string raw;
    if (datagram_) {
        // A datagram holds exactly one frame, so bytes missing or left over make it bad.
        if (frame.size() - kHeaderLen != h.length)
            return std::nullopt;
        raw = frame.substr(kHeaderLen);
    } else {
        raw.resize(h.length);
        if (!read_exact(fd_, raw.data(), raw.size(), deadline))
            return std::nullopt;
    }
    auto msg = Msg::from_xml(raw);
    if (!msg)
        return std::nullopt;
    return Received{std::move(*msg), std::move(raw)};
}

// Loops on next with whatever time is left and sorts each message into the transcript. Types
// without a branch are still recorded in types. If the loop stops without an "exit", exited stays
// false and the link stays open for the caller.
Transcript Link::run_to_exit(int timeout_ms)
{
    Transcript t;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!t.exited && remaining_ms(deadline) > 0) {
        auto r = next(remaining_ms(deadline));
        if (!r)
            break;
        const Msg &m = r->msg;
        const std::string &type = m.type();
        t.types.push_back(type);
        if (type == "msgfatal" || type == "msginfo" || type == "msgwarn" || type == "msgdiag") {
            t.texts[type].push_back(m.get_string("msgtext").value_or(""));
        } else if (type == "stdout" || type == "stderr") {
            (type == "stdout" ? t.out : t.err) += m.get_base64("msgtext").value_or("");
        } else if (type == "nidpid") {
            auto nid = m.get_ints("nid").value_or(std::vector<int>{});
            auto pe = m.get_ints("pe").value_or(std::vector<int>{});
            auto pid = m.get_ints("pid").value_or(std::vector<int>{});
            t.nid.insert(t.nid.end(), nid.begin(), nid.end());
            t.pe.insert(t.pe.end(), pe.begin(), pe.end());
            t.pid.insert(t.pid.end(), pid.begin(), pid.end());
            // The confirmation repeats everything gathered so far: after nidpid messages for nid 0
            // and then nid 1, the second reply lists both.
            Msg conf("nidpidconf");
            conf.set_ints("nid", t.nid).set_ints("pe", t.pe).set_ints("pid", t.pid);
            send(conf);
        } else if (type == "exported") {
            send(Msg("exportready"));
        } else if (type == "exit") {
            t.exit_codes = m.get_ints("exitarray").value_or(std::vector<int>{});
            t.signals = m.get_ints("sigarray").value_or(std::vector<int>{});
            t.exited = true;
        }
    }
    if (t.exited)
        close();
    return t;
}

// May be called repeatedly: fd_ becomes -1, so the destructor does not close a number the system
// has since given to another file.
void Link::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// Port 0 in me lets the kernel choose a free port, and getsockname then reads it back, so it must
// follow bind. On failure fd_ is -1 and the port stays 0.
ConnectBack::ConnectBack(in_addr local)
{
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr = local;
    socklen_t len = sizeof me;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&me), sizeof me) < 0 ||
        listen(fd_, 4) < 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&me), &len) < 0) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        return;
    }
    port_ = me.sin_port;
}

ConnectBack::~ConnectBack()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::optional<Link> ConnectBack::accept(int timeout_ms)
{
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&p, 1, timeout_ms) <= 0)
        return std::nullopt;
    int fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0)
        return std::nullopt;
    set_nonblock(fd);
    return Link(fd);
}

// Sends one request and waits once for the reply, with no resend. A timeout or a bad reply returns
// none and leaves err as it was.
std::optional<Received> udp_request(in_addr addr, int port, const Msg &m, int timeout_ms,
                                    std::string *err)
{
    int fd = reserved_socket(SOCK_DGRAM, in_addr{INADDR_ANY}, err);
    if (fd < 0)
        return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = addr;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // From here the Link owns fd, so the returns below need no close.
    Link link(fd);
    // Connecting a UDP socket sets where send goes and makes the kernel pass up datagrams from
    // that address and port alone.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0 || !link.send(m)) {
        *err = std::string("udp send: ") + strerror(errno);
        return std::nullopt;
    }
    set_nonblock(fd);
    return link.next(timeout_ms);
}

} // namespace zlpeer
