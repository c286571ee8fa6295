/*
 * l0chan: the node side of the controller channel. Channel 0 goes up to the
 * blade controller through an uplink the controller's side sets; channel 1
 * brings batches down, handed to the registered callback on the channel's
 * own thread. The channel never calls a client's callback from inside a
 * client's call, because clients call it with their locks held.
 *
 * With hub=PATH the controller's side is the controller hub at that Unix
 * socket: the socket link below becomes the uplink and feeds down batches
 * to the same queue a test's deliver() does. Without it the controller's
 * side is whoever drives l0ch/chanctl.h in this process.
 *
 * The hub must answer at load. A link that drops later is the channel being
 * full for a while: senders are told so and are owed the up callback, the
 * link thread connects again with growing pauses, and once the hub took the
 * node back the up callback runs and the senders' queues drain.
 */
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "l0ch/chanctl.h"
#include "l0ch/wire.h"

#include <linux/module.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/kthread.h>
#include <linux/sched.h>
#include <linux/timer.h>
#include <linux/wait.h>
#include <linux/moduleparam.h>
#include <linux/delay.h>

#include "l0ch/l0ryk.h"

static char *hub;
module_param(hub, charp, 0);
MODULE_PARM_DESC(hub, "Unix socket of the controller hub (none: in-process controller)");
static int nid = -1;
module_param(nid, int, 0);
MODULE_PARM_DESC(nid, "this node's nid, told to the hub");
static int hub_wait = 120;
module_param(hub_wait, int, 0);
MODULE_PARM_DESC(hub_wait,
                 "seconds the hub has to welcome the node at load (it answers or hangs up)");

DECLARE_WAIT_QUEUE_HEAD(ryk_wqs);
EXPORT_SYMBOL(ryk_wqs);
char halvern_vyx_cname[L0CH_CNAME_LEN];
EXPORT_SYMBOL(halvern_vyx_cname);

namespace
{

struct Job {
    enum Kind { Up, Down } kind;
    std::vector<l0ch::Event> batch;
};

struct Channel {
    std::mutex mu; /* everything below */
    std::condition_variable idle_cv;
    std::deque<Job> jobs;
    bool busy = false;
    uint64_t node_word = 0;
    int reg_down_rc = 0, reg_up_rc = 0;
    ch_down_callback_t down_cb = nullptr;
    ch_up_callback_t up_cb = nullptr;
    l0ch::Uplink uplink;
    int up_answer = 0;
    bool wants_room = false;
    std::vector<l0ch::Event> sent;
    unsigned ups = 0, downs = 0;
    /* Held while a callback runs, so unregistering waits for it. */
    std::mutex cb_mu;
};

Channel &chan()
{
    static Channel c;
    return c;
}

} // namespace

static struct task_struct *chan_task;
static DECLARE_WAIT_QUEUE_HEAD(chan_wq);
static struct timer_list chan_tick;
static int chan_pending; /* jobs queued, read by the thread's wait */

static void chan_tick_fn(unsigned long)
{
    wake_up_all(&ryk_wqs);
    mod_timer(&chan_tick, jiffies + HZ);
}

static void chan_queue(Job job)
{
    Channel &c = chan();
    {
        std::lock_guard g(c.mu);
        c.jobs.push_back(std::move(job));
        __atomic_add_fetch(&chan_pending, 1, __ATOMIC_SEQ_CST);
    }
    wake_up(&chan_wq);
}

static void chan_run(Job &job)
{
    Channel &c = chan();
    std::lock_guard cb(c.cb_mu);
    if (job.kind == Job::Up) {
        ch_up_callback_t fn;
        {
            std::lock_guard g(c.mu);
            fn = c.up_cb;
            if (fn)
                c.ups++;
        }
        if (fn)
            fn(0);
    } else {
        ch_down_callback_t fn;
        {
            std::lock_guard g(c.mu);
            fn = c.down_cb;
            if (fn)
                c.downs++;
        }
        if (fn && !job.batch.empty())
            fn(1, job.batch.data(), (int)job.batch.size());
    }
    wake_up_all(&ryk_wqs);
}

static int chan_thread(void *)
{
    Channel &c = chan();
    for (;;) {
        wait_event_interruptible(chan_wq, __atomic_load_n(&chan_pending, __ATOMIC_SEQ_CST) ||
                                              kthread_should_stop());
        if (kthread_should_stop())
            break;
        Job job;
        {
            std::lock_guard g(c.mu);
            if (c.jobs.empty())
                continue;
            job = std::move(c.jobs.front());
            c.jobs.pop_front();
            c.busy = true;
        }
        chan_run(job);
        {
            std::lock_guard g(c.mu);
            __atomic_sub_fetch(&chan_pending, 1, __ATOMIC_SEQ_CST);
            c.busy = false;
        }
        c.idle_cv.notify_all();
    }
    std::lock_guard g(c.mu);
    c.jobs.clear();
    __atomic_store_n(&chan_pending, 0, __ATOMIC_SEQ_CST);
    c.busy = false;
    c.idle_cv.notify_all();
    return 0;
}

int l0ryk_get_proc_id(void *node_word)
{
    Channel &c = chan();
    std::lock_guard g(c.mu);
    memcpy(node_word, &c.node_word, 8);
    return 0;
}
EXPORT_SYMBOL(l0ryk_get_proc_id);

int register_ch_down(int ch, ch_down_callback_t cb, int)
{
    Channel &c = chan();
    std::lock_guard g(c.mu);
    if (ch != 1 || !cb)
        return -EINVAL;
    if (c.reg_down_rc)
        return c.reg_down_rc;
    if (c.down_cb)
        return -EBUSY;
    c.down_cb = cb;
    return 0;
}
EXPORT_SYMBOL(register_ch_down);

int register_ch_up(int ch, ch_up_callback_t cb, int, int)
{
    Channel &c = chan();
    std::lock_guard g(c.mu);
    if (ch != 0 || !cb)
        return -EINVAL;
    if (c.reg_up_rc)
        return c.reg_up_rc;
    if (c.up_cb)
        return -EBUSY;
    c.up_cb = cb;
    return 0;
}
EXPORT_SYMBOL(register_ch_up);

void unregister_ch_down(int ch)
{
    Channel &c = chan();
    if (ch != 1)
        return;
    {
        std::lock_guard g(c.mu);
        c.down_cb = nullptr;
    }
    std::lock_guard cb(c.cb_mu); /* a callback under way ends first */
}
EXPORT_SYMBOL(unregister_ch_down);

void unregister_ch_up(int ch)
{
    Channel &c = chan();
    if (ch != 0)
        return;
    {
        std::lock_guard g(c.mu);
        c.up_cb = nullptr;
        c.wants_room = false;
    }
    std::lock_guard cb(c.cb_mu);
}
EXPORT_SYMBOL(unregister_ch_up);

int ch_send_event(int ch, void *event)
{
    Channel &c = chan();
    if (ch != 0 || !event)
        return -EINVAL;
    l0ch::Event ev;
    memcpy(ev.data(), event, ev.size());
    l0ch::Uplink up;
    int rc = 0;
    {
        std::lock_guard g(c.mu);
        if (c.uplink)
            up = c.uplink;
        else if ((rc = c.up_answer) == 0)
            c.sent.push_back(ev);
    }
    /* Outside the lock: the controller's side may hand batches back. */
    if (up)
        rc = up(ev);
    if (rc > 0) {
        std::lock_guard g(c.mu);
        c.wants_room = true;
    }
    if (rc == 0)
        wake_up_all(&ryk_wqs);
    return rc;
}
EXPORT_SYMBOL(ch_send_event);

/* ---- the socket link to the controller hub ---- */

namespace
{

namespace wire = l0ch::wire;

constexpr size_t kUpFrame = sizeof(wire::Header) + wire::kEventLen;
/* Bytes waiting to go up beyond which the channel answers "full". */
constexpr size_t kUpRoom = 64 * kUpFrame;
/* Pauses between attempts to reach the hub again: doubling up to the last. */
constexpr unsigned kRetryFirstMs = 50, kRetryLastMs = 2000;

struct Link {
    std::mutex mu; /* fd, out, full */
    int fd = -1;
    std::string out;   /* frames not yet written (Up frames only) */
    bool full = false; /* a sender was told "full": it is owed the up callback */
    std::string in;    /* link thread only */
    unsigned long refused = 0;
    std::string path; /* the hub's socket */
    int wake = -1;    /* eventfd: frames left behind, or stop */
    bool stopping = false;
};

/* The link thread looks again at the link and at what is left to write. */
void poke(Link &l)
{
    uint64_t one = 1;
    if (l.wake >= 0 && ::write(l.wake, &one, sizeof one) < 0 && errno != EAGAIN)
        printk(KERN_WARNING "l0chan: cannot wake the link thread: error %d\n", -errno);
}

Link &hub_link()
{
    static Link l;
    return l;
}

std::string frame(uint32_t type, const void *payload, uint32_t len)
{
    wire::Header h{wire::kMagic, type, len};
    std::string f(reinterpret_cast<const char *>(&h), sizeof h);
    f.append(static_cast<const char *>(payload), len);
    return f;
}

/*
 * The link is down. Frames the senders were told were taken and that have
 * not begun to go out go up once the link is back; the rest of a frame half
 * written is of no use to anyone.
 */
void drop_locked(Link &l)
{
    if (l.fd >= 0)
        ::close(l.fd);
    l.fd = -1;
    l.out.erase(0, l.out.size() % kUpFrame);
}

/* Writes what the socket takes now; never waits. Called with l.mu held. */
void flush_locked(Link &l)
{
    while (l.fd >= 0 && !l.out.empty()) {
        ssize_t n = ::send(l.fd, l.out.data(), l.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            l.out.erase(0, (size_t)n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        drop_locked(l); /* the hub went: the link is down */
    }
}

int link_up(const l0ch::Event &ev)
{
    Link &l = hub_link();
    std::lock_guard g(l.mu);
    if (l.fd < 0 || l.out.size() >= kUpRoom) {
        l.full = true;
        return 1;
    }
    l.out += frame(wire::Up, ev.data(), ev.size());
    flush_locked(l);
    if (!l.out.empty())
        poke(l); /* the socket is full: the link thread writes the rest */
    return 0;
}

/* Takes the whole frames in l.in; false when the stream cannot be trusted. */
bool link_parse(Link &l)
{
    while (l.in.size() >= sizeof(wire::Header)) {
        wire::Header h;
        memcpy(&h, l.in.data(), sizeof h);
        if (h.magic != wire::kMagic || h.len > wire::kMaxPayload)
            return false;
        if (l.in.size() < sizeof h + h.len)
            return true;
        const char *p = l.in.data() + sizeof h;
        if (h.type == wire::Down && h.len > 0 && h.len % wire::kEventLen == 0) {
            std::vector<l0ch::Event> batch(h.len / wire::kEventLen);
            for (size_t i = 0; i < batch.size(); i++)
                memcpy(batch[i].data(), p + i * wire::kEventLen, wire::kEventLen);
            l0ch::deliver(std::move(batch));
        } else {
            l.refused++;
        }
        l.in.erase(0, sizeof h + h.len);
    }
    return true;
}

void link_drop(Link &l)
{
    std::lock_guard g(l.mu);
    drop_locked(l);
}

int link_open(const char *path, bool resume, int wait_ms);

/* A link lost is tried again with a shorter wait for the hub's answer. */
constexpr int kResumeWaitMs = 2000;

/*
 * Reads down batches, writes what the senders left behind, and while the
 * link is down tries to bring it back.
 */
int link_thread(void *)
{
    Link &l = hub_link();
    unsigned pause = kRetryFirstMs;
    unsigned long next_try = jiffies;
    for (;;) {
        struct pollfd p[2] = {{-1, POLLIN, 0}, {l.wake, POLLIN, 0}};
        bool room = false;
        {
            std::lock_guard g(l.mu);
            if (l.stopping || kthread_should_stop())
                break;
            /* Write what the senders left; room once half of it went. */
            flush_locked(l);
            if (l.fd >= 0 && l.full && l.out.size() < kUpRoom / 2) {
                l.full = false;
                room = true;
            }
            p[0].fd = l.fd;
            if (!l.out.empty())
                p[0].events |= POLLOUT;
        }
        if (room)
            l0ch::room();
        uint64_t pokes;
        if (p[0].fd < 0) {
            /* Down: sleep to the next attempt, or until told to stop. */
            long left = (long)(next_try - jiffies);
            if (left > 0) {
                if (::poll(&p[1], 1, (int)jiffies_to_msecs(left)) > 0 &&
                    ::read(l.wake, &pokes, sizeof pokes) < 0 && errno != EAGAIN)
                    msleep(20);
                continue;
            }
            int rc = link_open(l.path.c_str(), true, kResumeWaitMs);
            if (rc) {
                next_try = jiffies + (pause * HZ + 999) / 1000;
                pause = pause * 2 < kRetryLastMs ? pause * 2 : kRetryLastMs;
                continue;
            }
            printk(KERN_INFO "l0chan: controller hub link up again\n");
            pause = kRetryFirstMs;
            continue;
        }
        /* Senders append and poke when the socket did not take it all. */
        if (::poll(p, 2, -1) < 0)
            continue;
        if ((p[1].revents & POLLIN) && ::read(l.wake, &pokes, sizeof pokes) < 0 && errno != EAGAIN)
            continue;
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buf[8192];
        ssize_t n = ::recv(p[0].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n > 0) {
            l.in.append(buf, (size_t)n);
            if (link_parse(l))
                continue;
            l.refused++;
            printk(KERN_ERR "l0chan: garbled stream from the controller hub, link down\n");
        } else {
            printk(KERN_WARNING "l0chan: controller hub link down\n");
        }
        link_drop(l);
        l.in.clear();
        next_try = jiffies + (pause * HZ + 999) / 1000;
    }
    return 0;
}

/*
 * Connects, says who this node is (and whether it comes back) and takes the
 * node word the hub answers.
 */
int link_open(const char *path, bool resume, int wait_ms)
{
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof a.sun_path)
        return -ENAMETOOLONG;
    strcpy(a.sun_path, path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    if (::connect(fd, (struct sockaddr *)&a, sizeof a) < 0) {
        int e = errno;
        ::close(fd);
        return -e;
    }
    wire::HelloBody me = {(uint32_t)nid, resume ? wire::kResume : 0};
    std::string hello = frame(wire::Hello, &me, sizeof me);
    if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != (ssize_t)hello.size()) {
        ::close(fd);
        return -EIO;
    }
    /*
     * The answer: a header and the node word. A hub that turns the node
     * away hangs up, so the wait ends at the answer or the hang-up; the
     * bound is for a hub that stopped answering anyone. A hub welcoming
     * hundreds of nodes at once can take long over each.
     */
    char ans[sizeof(wire::Header) + 8];
    size_t got = 0;
    while (got < sizeof ans) {
        struct pollfd p = {fd, POLLIN, 0};
        ssize_t n = ::poll(&p, 1, wait_ms) > 0 ? ::recv(fd, ans + got, sizeof ans - got, 0) : 0;
        if (n <= 0) {
            ::close(fd);
            return -ETIMEDOUT;
        }
        got += (size_t)n;
    }
    wire::Header h;
    memcpy(&h, ans, sizeof h);
    if (h.magic != wire::kMagic || h.type != wire::Welcome || h.len != 8) {
        ::close(fd);
        return -EPROTO;
    }
    uint64_t word;
    memcpy(&word, ans + sizeof h, 8);
    l0ch::set_node_word(word);
    Link &l = hub_link();
    std::lock_guard g(l.mu);
    l.fd = fd;
    l.in.clear();
    if (!resume) { /* a channel newly loaded owes nobody anything */
        l.out.clear();
        l.full = false;
    }
    return 0;
}

} // namespace

static struct task_struct *link_task;

static void close_wake(void)
{
    Link &l = hub_link();
    std::lock_guard g(l.mu);
    if (l.wake >= 0)
        ::close(l.wake);
    l.wake = -1;
}

static int __init l0chan_init(void)
{
    if (hub && *hub) {
        if (nid < 0) {
            printk(KERN_ERR "l0chan: hub= wants nid=\n");
            return -EINVAL;
        }
        if (hub_wait <= 0 || hub_wait > 3600) {
            printk(KERN_ERR "l0chan: hub_wait=%d: from 1 to 3600 seconds\n", hub_wait);
            return -EINVAL;
        }
        hub_link().path = hub;
        hub_link().stopping = false;
        hub_link().wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (hub_link().wake < 0)
            return -errno;
        int rc = link_open(hub, false, hub_wait * 1000);
        if (rc) {
            printk(KERN_ERR "l0chan: controller hub %s: error %d\n", hub, rc);
            close_wake();
            return rc;
        }
        l0ch::set_uplink(link_up);
    }
    struct task_struct *t = kthread_run(chan_thread, NULL, "l0chan");
    if (IS_ERR(t)) {
        link_drop(hub_link());
        close_wake();
        return PTR_ERR(t);
    }
    chan_task = t;
    if (hub && *hub) {
        t = kthread_run(link_thread, NULL, "l0link");
        if (IS_ERR(t)) {
            kthread_stop(chan_task);
            chan_task = NULL;
            link_drop(hub_link());
            close_wake();
            return PTR_ERR(t);
        }
        link_task = t;
    }
    setup_timer(&chan_tick, chan_tick_fn, 0);
    mod_timer(&chan_tick, jiffies + HZ);
    return 0;
}

static void __exit l0chan_exit(void)
{
    del_timer_sync(&chan_tick);
    if (link_task) {
        {
            std::lock_guard g(hub_link().mu);
            hub_link().stopping = true;
            poke(hub_link());
        }
        kthread_stop(link_task);
        link_task = NULL;
        l0ch::set_uplink(nullptr);
        link_drop(hub_link());
    }
    close_wake();
    if (chan_task)
        kthread_stop(chan_task);
    chan_task = NULL;
}

module_init(l0chan_init);
module_exit(l0chan_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("controller channel, node side");

namespace l0ch
{

void reset()
{
    Channel &c = chan();
    std::lock_guard g(c.mu);
    c.node_word = 0;
    c.reg_down_rc = c.reg_up_rc = 0;
    c.uplink = nullptr;
    c.up_answer = 0;
    c.wants_room = false;
    c.sent.clear();
    c.ups = c.downs = 0;
}

void set_node_word(uint64_t word)
{
    Channel &c = chan();
    std::lock_guard g(c.mu);
    c.node_word = word;
}

void set_register_results(int down, int up)
{
    Channel &c = chan();
    std::lock_guard g(c.mu);
    c.reg_down_rc = down;
    c.reg_up_rc = up;
}

bool down_registered()
{
    Channel &c = chan();
    std::lock_guard g(c.mu);
    return c.down_cb != nullptr;
}

bool up_registered()
{
    Channel &c = chan();
    std::lock_guard g(c.mu);
    return c.up_cb != nullptr;
}

void set_uplink(Uplink up)
{
    Channel &c = chan();
    std::lock_guard g(c.mu);
    c.uplink = std::move(up);
}

void set_up_answer(int answer)
{
    Channel &c = chan();
    bool room_now;
    {
        std::lock_guard g(c.mu);
        c.up_answer = answer;
        room_now = answer == 0 && c.wants_room;
        if (room_now)
            c.wants_room = false;
    }
    if (room_now)
        room();
}

std::vector<Event> take_sent()
{
    Channel &c = chan();
    std::lock_guard g(c.mu);
    return std::exchange(c.sent, {});
}

void room()
{
    chan_queue(Job{Job::Up, {}});
}

void deliver(std::vector<Event> batch)
{
    chan_queue(Job{Job::Down, std::move(batch)});
}

void tick()
{
    wake_up_all(&ryk_wqs);
}

void sync()
{
    Channel &c = chan();
    std::unique_lock lk(c.mu);
    c.idle_cv.wait(lk, [&] { return (c.jobs.empty() && !c.busy) || !chan_task; });
}

unsigned up_callbacks()
{
    Channel &c = chan();
    std::lock_guard g(c.mu);
    return c.ups;
}

unsigned down_batches()
{
    Channel &c = chan();
    std::lock_guard g(c.mu);
    return c.downs;
}

} // namespace l0ch
