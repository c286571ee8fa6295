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

#include "zlwire.h"

namespace zlpeer
{

/* What a launch carries; members the catalogue marks optional stay out when empty. */
struct LaunchDescription {
    uint64_t apid = 0;
    int uid = 0, gid = 0;
    uint64_t pagg = 1;
    uint64_t account = 0;
    int flags = 0;
    int fanout = 0; /* 0: leave the daemon's default */
    std::vector<int> pe_nid, pe_cmd, pe_cpus;
    std::vector<std::vector<std::string>> cmds; /* per command: path, argv[0], argv[1], ... */
    std::vector<int> mem_per_pe;                /* per command, MiB; 0 or missing for none */
    std::vector<std::string> env;
    std::string cwd = "/";
    int umask = 022;
    uint64_t sigmask = 0;    /* blocked signals: bit n-1 for signal n */
    std::vector<int> groups; /* supplementary groups */
    /* Forwarded descriptors: 1 and 2 are relayed as "stdout" and "stderr", 0 is the launcher's
     * input. */
    std::vector<int> file_contexts;
    /* A restart that sends its file (flags 0x21): per command, the name it is stored under. */
    std::vector<std::string> restart_aout;
};

Msg launch_request(const LaunchDescription &app);
Msg status_request();
Msg authopen_request(uint16_t port_net_order);
Msg admin_request(int action, uint64_t apid, int flags, int signal);
Msg toolhelp_request(uint64_t apid, int flags, const std::string &cmd, uint64_t account,
                     uint64_t pagg, int uid);
Msg killapid_request(uint64_t apid, int signal, int flags);
Msg ctxsw_request(uint64_t apid, int action);
Msg chkpnt_request(uint64_t apid, int flags);
Msg procmap_request();

/* One message read up the link, with the XML it came as. */
struct Received {
    Msg msg;
    std::string raw;
};

/* Everything a launch sent up until its "exit". */
struct Transcript {
    std::vector<std::string> types; /* every message type, in order of arrival */
    std::map<std::string, std::vector<std::string>> texts; /* msgfatal...msgdiag texts */
    std::string out, err;                                  /* decoded stdout and stderr */
    std::vector<int> nid, pe, pid;                         /* from nidpid */
    bool exited = false;
    std::vector<int> exit_codes, signals;
};

/*
 * One link to a daemon: the request connection the peer opened from a reserved
 * port, or a daemon's connection back to the peer after authopen.
 */
class Link
{
  public:
    explicit Link(int fd);
    Link(Link &&o) noexcept : fd_(o.fd_), datagram_(o.datagram_) { o.fd_ = -1; }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
    ~Link() { close(); }

    /* TCP to addr:port from a reserved port on local (any address by default). */
    static std::optional<Link> connect(in_addr addr, int port, std::string *err,
                                       in_addr local = {INADDR_ANY});

    int fd() const { return fd_; }
    bool send(const Msg &m);
    /* Sends an executable (already gzipped) as ZORLBLK blocks for command cmd. */
    bool send_executable(const std::string &gz, int cmd, size_t block_size = 65536);
    /* The next message up the link, or none on timeout, close or a bad frame. */
    std::optional<Received> next(int timeout_ms);
    /*
     * Reads until "exit" (then closes the link) or the deadline, answering nidpid
     * with nidpidconf and exported with exportready on the way.
     */
    Transcript run_to_exit(int timeout_ms);
    void close();

  private:
    bool write_all(const std::string &bytes);
    int fd_;
    bool datagram_ = false;
};

/* A listening socket for a daemon to connect back to after authopen. */
class ConnectBack
{
  public:
    explicit ConnectBack(in_addr local = {htonl(INADDR_LOOPBACK)});
    ~ConnectBack();
    ConnectBack(const ConnectBack &) = delete;
    ConnectBack &operator=(const ConnectBack &) = delete;
    uint16_t port_net_order() const { return port_; }
    std::optional<Link> accept(int timeout_ms);

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

/* A request by UDP from a reserved port, and the reply to it. */
std::optional<Received> udp_request(in_addr addr, int port, const Msg &m, int timeout_ms,
                                    std::string *err);

} // namespace zlpeer
