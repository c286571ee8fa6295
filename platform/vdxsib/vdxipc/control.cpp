/*
 * The harness's entries. /proc/vdxsib/control takes its lines: "up K",
 * "down K", "connect K", "command C K", "pts-drop PID", "rma-fail N",
 * "wmt-errno E", and "sender K" (what the writing task sends carries node K
 * as its sender, -1 ends it). /proc/vdxsib/state shows what crossed the
 * interface.
 */
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>

#include "vdxipc.h"

#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/proc_fs.h>
#include <linux/sched.h>
#include <linux/wait.h>
#include <asm/uaccess.h>

namespace vdxipc
{

namespace
{

// Turns lines written to one proc entry into changes of the state the IPC code works from, and
// prints the recorded events back through another. A write is cut into a word and at most two
// numbers, and the word picks the branch. The shared state changes under mu, while pts_remove is
// called without it because it takes mu itself.
struct proc_dir_entry *sib_dir;

void mark_down(int n)
{
    std::lock_guard g(mu);
    down_nodes.insert(n);
    /* Requests waiting on the node end with -EHOSTDOWN. */
    auto range = pending.equal_range(n);
    // Shutdown wakes the waiting request but leaves the descriptor open, for send_ipc_request to
    // close. It takes its entry out of pending under mu before closing, so a descriptor found here
    // still belongs to that request.
    for (auto it = range.first; it != range.second; ++it)
        ::shutdown(it->second, SHUT_RDWR);
}

int control_write(struct file *file, const char __user *buffer, unsigned long count, void *data)
{
    char text[64];
    // One byte stays free for the terminator, so at most 63 bytes are taken.
    if (count >= sizeof text)
        return -EINVAL;
    if (copy_from_user(text, buffer, count))
        return -EFAULT;
    text[count] = 0;
    char word[16];
    int a = 0, b = 0;
    // n counts the word too: "up 3" gives 2 and "command 18 3" gives 3, while "up 3 4" also gives
    // 3 and is refused.
    int n = sscanf(text, "%15s %d %d", word, &a, &b);
    std::string w = n >= 1 ? word : "";
    if (w == "up" && n == 2) {
        {
            std::lock_guard g(mu);
            down_nodes.erase(a);
        }
        node_event(IPC_HANDLER_NODE_UP, a);
    } else if (w == "down" && n == 2) {
        mark_down(a);
        node_event(IPC_HANDLER_NODE_DOWN, a);
    } else if ((w == "connect" && n == 2) || (w == "command" && n == 3)) {
        std::lock_guard g(mu);
        // "connect 3" is queued as the pair (1, 3), "command 18 3" as (18, 3).
        transport.commands.emplace_back(w == "connect" ? 1 : a, w == "connect" ? a : b);
        wake_up_interruptible_all(&transport_wq);
    } else if (w == "pts-drop" && n == 2) {
        pts_remove(a);
    } else if (w == "rma-fail" && n == 2) {
        std::lock_guard g(mu);
        rma_failures = a;
    } else if (w == "sender" && n == 2) {
        std::lock_guard g(mu);
        sender_override = a;
        sender_task = current;
    } else if (w == "wmt-errno" && n == 2) {
        std::lock_guard g(mu);
        wmt_errno = a;
    } else {
        return -EINVAL;
    }
    return (int)count;
}

int state_read(char *page, char **start, off_t off, int count, int *eof, void *data)
{
    std::string text;
    {
        std::lock_guard g(mu);
        for (const std::string &e : events)
            text += e + "\n";
    }
    // Only the newest 4000 bytes are kept, to fit the page; the first line shown may be cut.
    if (text.size() > 4000)
        text = text.substr(text.size() - 4000);
    *eof = 1;
    if ((size_t)off >= text.size())
        return 0;
    size_t n = text.size() - (size_t)off;
    if (n > (size_t)count)
        n = (size_t)count;
    memcpy(page, text.data() + off, n);
    *start = page;
    return (int)n;
}

} // namespace

void control_create()
{
    sib_dir = proc_mkdir("vdxsib", NULL);
    if (sib_dir) {
        struct proc_dir_entry *c = create_proc_entry("control", S_IFREG | 0200, sib_dir);
        struct proc_dir_entry *s = create_proc_entry("state", S_IFREG | 0400, sib_dir);
        if (c)
            c->write_proc = control_write;
        if (s)
            s->read_proc = state_read;
    }
}

void control_remove()
{
    if (sib_dir) {
        // The entries go before the directory that holds them.
        remove_proc_entry("control", sib_dir);
        remove_proc_entry("state", sib_dir);
        remove_proc_entry("vdxsib", NULL);
        sib_dir = NULL;
    }
}

} // namespace vdxipc
