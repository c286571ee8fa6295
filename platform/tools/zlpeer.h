/*
 * zlpeer: the launcher's side of zlinit's protocol, as the launcher outside the
 * system speaks it. Tests drive zlinit through it and the simulated machine's
 * demo launches with it.
 */
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lz.h"

namespace zlpeer {

/* An owned launch message. */
class Msg {
public:
    explicit Msg(const char *type) : m_(lz_createMsg(type)) {}
    explicit Msg(XMLRPC_REQUEST m) : m_(m) {}
    Msg(Msg &&o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Msg &operator=(Msg &&o) noexcept;
    Msg(const Msg &) = delete;
    Msg &operator=(const Msg &) = delete;
    ~Msg() { lz_freeMsg(m_); }
    XMLRPC_REQUEST get() const { return m_; }
    std::string type() const;

private:
    XMLRPC_REQUEST m_;
};

/* What a launch carries; members the catalogue marks optional stay out when empty. */
struct LaunchSpec {
    uint64_t apid = 0;
    int uid = 0, gid = 0;
    uint64_t pagg = 1;
    uint64_t account = 0;
    int flags = 0;
    int fanout = 0; /* 0: leave the daemon's default */
    std::vector<int> peNid, peCmd, peCpus;
    std::vector<std::vector<std::string>> cmds; /* per command: path, argv[0], argv[1], ... */
    std::vector<int> memPerPe;                  /* per command, MiB; empty for none */
    std::vector<std::string> env;
    std::string cwd = "/";
    int umask = 022;
};

Msg launchRequest(const LaunchSpec &app);
Msg statusRequest();
Msg authopenRequest(uint16_t portNetOrder);
Msg adminRequest(int action, uint64_t apid, int flags, int signal);
Msg toolhelpRequest(uint64_t apid, int flags, const std::string &cmd, uint64_t account, uint64_t pagg, int uid);
Msg killapidRequest(uint64_t apid, int signal, int flags);
Msg ctxswRequest(uint64_t apid, int action);
Msg chkpntRequest(uint64_t apid, int flags);
Msg procmapRequest();

/* One message read up the link. */
struct Received {
    Msg msg;
    std::string type;
    std::string raw;
};

/* Everything a launch sent up until its "exit". */
struct Transcript {
    std::vector<std::string> types;      /* every message type, in order of arrival */
    std::map<std::string, std::vector<std::string>> texts; /* msgfatal...msgdiag texts */
    std::string out, err;                /* decoded stdout and stderr */
    std::vector<int> nid, pe, pid;       /* from nidpid */
    bool exited = false;
    std::vector<int> exitCodes, signals;
};

/*
 * One link to a daemon: the request connection the peer opened from a reserved
 * port, or a daemon's connection back to the peer after authopen.
 */
class Link {
public:
    explicit Link(int fd) : fd_(fd) {}
    Link(Link &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
    ~Link() { close(); }

    /* TCP to addr:port from a reserved port on local (any address by default). */
    static std::optional<Link> connect(in_addr addr, int port, std::string *err, in_addr local = {INADDR_ANY});

    int fd() const { return fd_; }
    bool send(const Msg &m);
    /* Sends an executable (already gzipped) as ZORLBLK blocks for command cmd. */
    bool sendExecutable(const std::string &gz, int cmd, size_t blockSize = 65536);
    /* The next message up the link, or none on timeout, close or a bad frame. */
    std::optional<Received> next(int timeoutMs);
    /*
     * Reads until "exit" (then closes the link) or the deadline, answering nidpid
     * with nidpidconf and exported with exportready on the way.
     */
    Transcript runToExit(int timeoutMs);
    void close();

private:
    int fd_;
};

/* A listening socket for a daemon to connect back to after authopen. */
class ConnectBack {
public:
    explicit ConnectBack(in_addr local = {htonl(INADDR_LOOPBACK)});
    ~ConnectBack();
    ConnectBack(const ConnectBack &) = delete;
    ConnectBack &operator=(const ConnectBack &) = delete;
    uint16_t portNetOrder() const { return port_; }
    std::optional<Link> accept(int timeoutMs);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

/* A request by UDP from a reserved port, and the reply to it. */
std::optional<Received> udpRequest(in_addr addr, int port, const Msg &m, int timeoutMs, std::string *err);

} // namespace zlpeer
