/*
 * What the parts of the vdxipc stand-in share: the module's parameters, the
 * state every part reads under one lock, the frames on a node socket, and
 * each part's entry points for the module's load and unload.
 *
 *   module.cpp   parameters, node numbers, the shared state, handler
 *                registration, process-table entries, load and unload
 *   frame.cpp    frames on a node's socket and the sockets' paths
 *   send.cpp     the sending side: requests to other nodes, remote memory
 *   serve.cpp    the receiving side: the node's socket, requests and puts
 *                served, replies, node events run as serving tasks
 *   wmt.cpp      /dev/wmt and the kernel transport
 *   control.cpp  the harness's /proc/vdxsib entries
 *
 * A part includes it after the C++ library's headers and before the
 * kernel's: the kernel's macros (min, current) take names the library uses.
 */
#ifndef VDXSIB_VDXIPC_H
#define VDXSIB_VDXIPC_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/sched.h>
#include <linux/wait.h>

#include "vdxsib/vdxsib.h"

namespace vdxipc
{

/* ---- parameters (module.cpp) ---- */

extern int node;  /* this node's id */
extern char *dir; /* the directory of the nodes' sockets */
/* How long a peer may take to send a whole frame, or to acknowledge a put. */
extern int timeout_ms;
/* Connections served at once; more wait in the socket's backlog. */
extern int max_conns;

/* ---- shared state (module.cpp), under mu ---- */

extern std::mutex mu;
extern std::map<int, void *> handlers;
extern std::map<pid_t, std::vector<unsigned char>> pts; /* entries by pid */
extern std::set<int> down_nodes;
extern std::multimap<int, int> pending; /* node -> connection of a waiting request */
extern std::map<void *, int> replies;   /* request being served -> its connection */
extern int rma_failures;
/* A test's stand-in for another node's messages: the sender they carry. */
extern int sender_override;
/* The task that set it: only its own messages carry the other sender, never
   what the node's handlers send meanwhile. */
extern const task_struct *sender_task;
extern int wmt_errno;
extern std::vector<std::string> events; /* what /proc/vdxsib/state shows */
extern uint64_t next_seq;
/* Set while the module unloads: every loop of its own threads ends. */
extern std::atomic<bool> stopping;

void note(const std::string &s);
void *handler(int number);
void pts_create(pid_t pid);
void pts_remove(pid_t pid);

/* ---- frames on a node's socket (frame.cpp) ---- */

/* What this node's own puts may carry; a receiver bounds them by the mapping. */
constexpr unsigned kMaxPut = 64u << 20;

static_assert(sizeof(ipc_header) == IPC_HEADER_SIZE);
static_assert(offsetof(ipc_header, sender) == 16);

enum FrameKind : uint32_t { kSync = 1, kAsync, kReply, kPut, kPutAck, kInterrupt };

struct Frame {
    uint32_t kind;
    uint32_t len;
    uint64_t handle; /* kPut: the mapping; kPutAck: the status */
    uint64_t addr;   /* kPut: where in the mapping */
};

bool send_frame(int fd, const Frame &f, const void *data);
/* Each reads within timeout_ms of its call, or gives up on the connection. */
bool recv_header(int fd, Frame &f);
bool recv_data(int fd, size_t len, std::vector<char> &data);
/* A whole frame of at most `max` bytes of data. */
bool recv_frame(int fd, Frame &f, std::vector<char> &data, size_t max = IPC_MAX_MESSAGE);
/* A write that the peer does not take within timeout_ms fails. */
void set_send_timeout(int fd);
std::string socket_path(int n);
int connect_node(int n);

/* ---- remote memory mappings (send.cpp), under mu ---- */

struct Mapping {
    task_struct *task;
    unsigned long addr;
    unsigned long len;
};
extern std::map<uint64_t, Mapping> mappings;
/* Drops every mapping left at unload. */
void rma_release();

/* ---- the receiving side (serve.cpp) ---- */

/* Binds and listens on this node's socket; 0 or a negative errno. */
int listen_open();
/* Closes the node's socket and removes its path. */
void listen_close();
void accept_start();
/* Ends accepting and waits a while for the requests being served. */
void serve_stop();
/* Runs a node handler as the harness's event, on a serving thread, and waits. */
void node_event(int number, int n);

/* ---- /dev/wmt and the kernel transport (wmt.cpp) ---- */

struct Transport {
    bool stopped = false;
    std::deque<std::pair<int, int>> commands;
    std::vector<struct file *> sockets;
    std::vector<std::thread> readers;
};
extern Transport transport; /* under mu */
extern wait_queue_head_t transport_wq;
extern struct miscdevice wmt_dev;
/* Stops the transport and wakes whoever waits on it. */
void transport_stop();
/* Joins the link readers and lets go of the sockets handed over. */
void transport_release();

/* ---- the harness's entries (control.cpp) ---- */

void control_create();
void control_remove();

} // namespace vdxipc

#endif
