/*
 * vdxipc: the sibling Vdx services the single-system-image modules call, as a
 * stand-in of our own.
 *
 * - IPC between nodes: every node listens on <dir>/node<id>.sock; a message
 *   is one connection. A synchronous request waits on its connection for the
 *   reply; every request is served on a thread of its own with its own task
 *   (and process-table entry), at most max_conns at once. What arrives is a
 *   peer's word: frames are bounded, a silent peer is dropped after
 *   timeout_ms, and the header's size and sender are checked before a
 *   handler sees them. A node the harness marked down, or whose
 *   socket does not answer, gives -EHOSTDOWN, also to requests pending when it
 *   goes down. A caller interrupted by a signal while it waits has the signal
 *   passed on to the task serving it.
 * - Remote memory: the client maps a caller's buffer; the serving node's put
 *   is carried to the client node, which writes it into the caller's memory
 *   before the put returns, so before the reply.
 * - /dev/wmt: code 7 calls handler 261 in the caller's context; codes 0, 1, 2
 *   and 18 are the link daemon's side of the kernel transport; 24 and 25
 *   record the file-system records; 3 records its words.
 * - The kernel transport asks for connections through the link daemon,
 *   keeps the sockets handed to it and proves each real by a token sent from
 *   the connecting node to the accepting one.
 *
 * This part holds the module itself: its parameters, the node numbers it
 * exports, the state its parts share, handler registration, the process-table
 * entries, and the load and unload that start and stop the parts (vdxipc.h
 * lists them).
 */
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vdxipc.h"

#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/sched.h>
#include <linux/wait.h>

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Vdx IPC, remote memory, /dev/wmt and the kernel transport (stand-in)");

namespace vdxipc
{
int node;
char *dir = "";
int timeout_ms = 5000;
int max_conns = 256;
} // namespace vdxipc

module_param_named(node, vdxipc::node, int, 0444);
MODULE_PARM_DESC(node, "this node's id in the single-system image");
static int nodes = 0;
module_param(nodes, int, 0444);
MODULE_PARM_DESC(nodes, "number of node ids");
static int rm = 0;
module_param(rm, int, 0444);
static int backup = -1;
module_param(backup, int, 0444);
module_param_named(dir, vdxipc::dir, charp, 0444);
MODULE_PARM_DESC(dir, "directory of the nodes' IPC sockets");
module_param_named(timeout_ms, vdxipc::timeout_ms, int, 0444);
MODULE_PARM_DESC(timeout_ms, "milliseconds a peer may take to send a frame or take a write");
module_param_named(max_conns, vdxipc::max_conns, int, 0444);
MODULE_PARM_DESC(max_conns, "connections served at once");

int rm_node;
int backup_rm_node = -1;
int max_nodes;
int hb_all;
EXPORT_SYMBOL(rm_node);
EXPORT_SYMBOL(backup_rm_node);
EXPORT_SYMBOL(max_nodes);
EXPORT_SYMBOL(hb_all);

/* vdxproc's number of this node, when vdxproc is loaded. */
extern int wlx_node_addr;
module_weak_import(wlx_node_addr);

namespace vdxipc
{

std::mutex mu;
std::map<int, void *> handlers;
std::map<pid_t, std::vector<unsigned char>> pts;
std::set<int> down_nodes;
std::multimap<int, int> pending;
std::map<void *, int> replies;
int rma_failures;
int sender_override = -1;
const task_struct *sender_task;
int wmt_errno;
std::vector<std::string> events;
uint64_t next_seq = 1;
std::atomic<bool> stopping{false};

namespace
{
constexpr int kPtsEntry = PTS_ENTRY_SIZE;
} // namespace

void note(const std::string &s)
{
    std::lock_guard g(mu);
    events.push_back(s);
}

void *handler(int number)
{
    std::lock_guard g(mu);
    auto it = handlers.find(number);
    return it == handlers.end() ? nullptr : it->second;
}

void pts_create(pid_t pid)
{
    std::lock_guard g(mu);
    pts.try_emplace(pid, kPtsEntry, 0);
}

void pts_remove(pid_t pid)
{
    std::lock_guard g(mu);
    pts.erase(pid);
}

} // namespace vdxipc

using namespace vdxipc;

/* ---- the interface the Vdx modules call ---- */

int ssiutil_register_handlers(int number, void *fn)
{
    std::lock_guard g(mu);
    if (!fn || handlers.count(number))
        return -EBUSY;
    handlers[number] = fn;
    return 0;
}
EXPORT_SYMBOL(ssiutil_register_handlers);

int ssiutil_unregister_handlers(int number, void *fn)
{
    std::lock_guard g(mu);
    auto it = handlers.find(number);
    if (it == handlers.end() || it->second != fn)
        return -ENOENT;
    handlers.erase(it);
    return 0;
}
EXPORT_SYMBOL(ssiutil_unregister_handlers);

void *ssi_pts_table_find_entry(struct task_struct *task)
{
    std::lock_guard g(mu);
    auto it = pts.find(task->pid);
    return it == pts.end() ? nullptr : it->second.data();
}
EXPORT_SYMBOL(ssi_pts_table_find_entry);

void ipc_get_params(int *type, int *limit)
{
    *type = 1;
    *limit = max_nodes;
}
EXPORT_SYMBOL(ipc_get_params);

/* ---- load and unload ---- */

static int __init vdxipc_init(void)
{
    if (nodes <= 0 || node < 0 || node >= nodes || !dir || !*dir || timeout_ms <= 0 ||
        max_conns <= 0)
        return -EINVAL;
    max_nodes = nodes;
    rm_node = rm;
    backup_rm_node = backup;
    hb_all = 0;
    if (weak_wlx_node_addr)
        *weak_wlx_node_addr = node;
    {
        std::lock_guard g(mu);
        pts.clear();
        down_nodes.clear();
        pending.clear();
        replies.clear();
        events.clear();
        rma_failures = 0;
        sender_override = -1;
        sender_task = nullptr;
        wmt_errno = 0;
        transport.stopped = false;
        transport.commands.clear();
    }
    /* On the machine every process has its entry from its fork; here the
     * task that loads the modules is given its own, so that what the later
     * modules' start-up sends carries its context as insmod's would. */
    pts_create(current->pid);
    init_waitqueue_head(&transport_wq);
    stopping = false;

    int err = listen_open();
    if (err)
        return err;
    err = misc_register(&wmt_dev);
    if (err)
        goto fail_sock;
    control_create();
    accept_start();
    return 0;

fail_sock:
    listen_close();
    return err;
}

static void __exit vdxipc_exit(void)
{
    stopping = true;
    transport_stop();
    serve_stop();
    transport_release();
    control_remove();
    misc_deregister(&wmt_dev);
    rma_release();
}

module_init(vdxipc_init);
module_exit(vdxipc_exit);
