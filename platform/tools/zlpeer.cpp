#include "zlpeer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

namespace zlpeer {

namespace {

int found;

int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

int reservedSocket(int type, in_addr local, std::string *err)
{
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) {
        *err = std::string("socket: ") + strerror(errno);
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr = local;
    if (bindresvport(fd, &me) < 0) {
        *err = std::string("bindresvport: ") + strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

void setNonBlock(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

std::vector<int> intArray(const Msg &m, const char *name)
{
    int n;
    int *v = lz_getIntArray(m.get(), name, &n);
    std::vector<int> out(v, v + (n > 0 ? n : 0));
    free(v);
    return out;
}

Msg withApid(const char *type, uint64_t apid)
{
    Msg m(type);
    lz_setU64(m.get(), "apid", apid, &found);
    return m;
}

} // namespace

Msg &Msg::operator=(Msg &&o) noexcept
{
    if (this != &o) {
        lz_freeMsg(m_);
        m_ = o.m_;
        o.m_ = nullptr;
    }
    return *this;
}

std::string Msg::type() const
{
    const char *t = lz_msgType(m_);
    return t ? t : "";
}

Msg launchRequest(const LaunchSpec &app)
{
    Msg m("launch");
    XMLRPC_REQUEST r = m.get();
    lz_setInt(r, "flags", app.flags, &found);
    lz_setU64(r, "apid", app.apid, &found);
    lz_setInt(r, "uid", app.uid, &found);
    lz_setInt(r, "gid", app.gid, &found);
    lz_setU64(r, "pagg", app.pagg, &found);
    lz_setU64(r, "account", app.account, &found);
    if (app.fanout)
        lz_setInt(r, "fanout", app.fanout, &found);
    lz_setIntArray(r, "pe_nid", app.peNid.data(), static_cast<int>(app.peNid.size()), &found);
    lz_setIntArray(r, "pe_cmd", app.peCmd.data(), static_cast<int>(app.peCmd.size()), &found);
    lz_setIntArray(r, "pe_cpus", app.peCpus.data(), static_cast<int>(app.peCpus.size()), &found);
    std::vector<const char *> argv;
    for (const auto &cmd : app.cmds) {
        for (const auto &a : cmd)
            argv.push_back(a.c_str());
        argv.push_back("");
    }
    lz_setStringArray(r, "argv", argv.data(), static_cast<int>(argv.size()), &found);
    std::vector<const char *> env;
    std::vector<int> envLen;
    for (const auto &e : app.env) {
        env.push_back(e.c_str());
        envLen.push_back(static_cast<int>(e.size() + 1)); /* the processes read them as C strings */
    }
    lz_setBase64Array(r, "env", env.data(), envLen.data(), static_cast<int>(env.size()), &found);
    lz_setString(r, "cwd", app.cwd.c_str(), &found);
    lz_setInt(r, "umask", app.umask, &found);
    if (!app.memPerPe.empty()) {
        XMLRPC_VALUE cmds = lz_setStruct(r, "cmds", &found);
        lz_structSetInt(cmds, "cmdcount", static_cast<int>(app.memPerPe.size()));
        for (size_t i = 0; i < app.memPerPe.size(); i++) {
            std::string name = "cmdinfo" + std::to_string(i);
            lz_structSetInt(lz_structSetStruct(cmds, name.c_str()), "mem", app.memPerPe[i]);
        }
    }
    return m;
}

Msg statusRequest()
{
    return Msg("status");
}

Msg authopenRequest(uint16_t portNetOrder)
{
    Msg m("authopen");
    lz_setInt(m.get(), "authport", portNetOrder, &found);
    return m;
}

Msg adminRequest(int action, uint64_t apid, int flags, int signal)
{
    Msg m = withApid("admin", apid);
    lz_setInt(m.get(), "action", action, &found);
    lz_setInt(m.get(), "flags", flags, &found);
    if (signal)
        lz_setInt(m.get(), "signal", signal, &found);
    return m;
}

Msg toolhelpRequest(uint64_t apid, int flags, const std::string &cmd, uint64_t account, uint64_t pagg, int uid)
{
    Msg m = withApid("toolhelp", apid);
    lz_setInt(m.get(), "flags", flags, &found);
    lz_setInt(m.get(), "cmdcount", 1, &found);
    lz_structSetString(lz_setStruct(m.get(), "cmd", &found), "cmd0", cmd.c_str());
    lz_setU64(m.get(), "account", account, &found);
    lz_setU64(m.get(), "pagg", pagg, &found);
    lz_setInt(m.get(), "uid", uid, &found);
    return m;
}

Msg killapidRequest(uint64_t apid, int signal, int flags)
{
    Msg m = withApid("killapid", apid);
    lz_setInt(m.get(), "signal", signal, &found);
    lz_setInt(m.get(), "flags", flags, &found);
    return m;
}

Msg ctxswRequest(uint64_t apid, int action)
{
    Msg m = withApid("ctxsw", apid);
    lz_setInt(m.get(), "action", action, &found);
    return m;
}

Msg chkpntRequest(uint64_t apid, int flags)
{
    Msg m = withApid("chkpnt", apid);
    lz_setInt(m.get(), "flags", flags, &found);
    return m;
}

Msg procmapRequest()
{
    return Msg("procmap");
}

std::optional<Link> Link::connect(in_addr addr, int port, std::string *err, in_addr local)
{
    int fd = reservedSocket(SOCK_STREAM, local, err);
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
    setNonBlock(fd);
    return Link(fd);
}

bool Link::send(const Msg &m)
{
    if (fd_ < 0 || !m.get())
        return false;
    int len;
    char *xml = lz_msgToXML(m.get(), &len);
    if (!xml)
        return false;
    int total;
    char *frame = lz_frameMsg(xml, len, &total, nullptr);
    free(xml);
    bool ok = frame && lz_writeFull(fd_, frame, total) == total;
    free(frame);
    return ok;
}

bool Link::sendExecutable(const std::string &gz, int cmd, size_t blockSize)
{
    size_t off = 0;
    int16_t num = 0;
    do {
        size_t n = std::min(blockSize, gz.size() - off);
        msgHdr h{};
        memcpy(h.magic, ZORLBLK_MAGIC, LZ_MAGIC_LEN);
        h.length = n;
        h.blockNum = num++;
        h.blockFlags = off + n == gz.size() ? LZ_BLK_LAST : 0;
        h.blockCmd = static_cast<int16_t>(cmd);
        int total;
        char *frame = lz_frameMsg(gz.data() + off, static_cast<int>(n), &total, &h);
        bool ok = frame && lz_writeFull(fd_, frame, total) == total;
        free(frame);
        if (!ok)
            return false;
        off += n;
    } while (off < gz.size());
    return true;
}

std::optional<Received> Link::next(int timeoutMs)
{
    if (fd_ < 0)
        return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return std::nullopt;
    int status;
    msgHdr *hdr = nullptr;
    sockaddr_in from;
    char *payload = recvAttMsg(fd_, &status, &hdr, &from);
    free(hdr);
    if (!payload)
        return std::nullopt;
    std::string raw(payload, status);
    free(payload);
    Msg msg(lz_parseMsg(raw.data(), static_cast<int>(raw.size())));
    if (!msg.get())
        return std::nullopt;
    std::string type = msg.type();
    return Received{std::move(msg), std::move(type), std::move(raw)};
}

Transcript Link::runToExit(int timeoutMs)
{
    Transcript t;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!t.exited && remainingMs(deadline) > 0) {
        auto r = next(remainingMs(deadline));
        if (!r)
            break;
        t.types.push_back(r->type);
        XMLRPC_REQUEST m = r->msg.get();
        if (r->type == "msgfatal" || r->type == "msginfo" || r->type == "msgwarn" || r->type == "msgdiag") {
            const char *text = lz_getString(m, "msgtext", &found);
            t.texts[r->type].push_back(text ? text : "");
        } else if (r->type == "stdout" || r->type == "stderr") {
            int len;
            const char *bytes = lz_getBase64(m, "msgtext", &len);
            if (bytes && len > 0)
                (r->type == "stdout" ? t.out : t.err).append(bytes, len);
        } else if (r->type == "nidpid") {
            auto nid = intArray(r->msg, "nid"), pe = intArray(r->msg, "pe"), pid = intArray(r->msg, "pid");
            t.nid.insert(t.nid.end(), nid.begin(), nid.end());
            t.pe.insert(t.pe.end(), pe.begin(), pe.end());
            t.pid.insert(t.pid.end(), pid.begin(), pid.end());
            Msg conf("nidpidconf");
            lz_setIntArray(conf.get(), "nid", t.nid.data(), static_cast<int>(t.nid.size()), &found);
            lz_setIntArray(conf.get(), "pe", t.pe.data(), static_cast<int>(t.pe.size()), &found);
            lz_setIntArray(conf.get(), "pid", t.pid.data(), static_cast<int>(t.pid.size()), &found);
            send(conf);
        } else if (r->type == "exported") {
            send(Msg("exportready"));
        } else if (r->type == "exit") {
            t.exitCodes = intArray(r->msg, "exitarray");
            t.signals = intArray(r->msg, "sigarray");
            t.exited = true;
        }
    }
    if (t.exited)
        close();
    return t;
}

void Link::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

ConnectBack::ConnectBack(in_addr local)
{
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr = local;
    socklen_t len = sizeof me;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&me), sizeof me) < 0 || listen(fd_, 4) < 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&me), &len) < 0) {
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

std::optional<Link> ConnectBack::accept(int timeoutMs)
{
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&p, 1, timeoutMs) <= 0)
        return std::nullopt;
    int fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0)
        return std::nullopt;
    setNonBlock(fd);
    return Link(fd);
}

std::optional<Received> udpRequest(in_addr addr, int port, const Msg &m, int timeoutMs, std::string *err)
{
    int fd = reservedSocket(SOCK_DGRAM, in_addr{INADDR_ANY}, err);
    if (fd < 0)
        return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = addr;
    to.sin_port = htons(static_cast<uint16_t>(port));
    Link link(fd);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0 || !link.send(m)) {
        *err = std::string("udp send: ") + strerror(errno);
        return std::nullopt;
    }
    setNonBlock(fd);
    return link.next(timeoutMs);
}

} // namespace zlpeer
