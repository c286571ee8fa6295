// Network devices: allocation, registration with name templates, queue
// state, receive capture (but what the node's IPv4 takes) and transmit.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <linux/errno.h>
#include <linux/etherdevice.h>
#include <linux/netdevice.h>

#include "nk/inject.h"
#include "nk/net.h"
#include "inet.h"

namespace
{

// Keeps the list of registered network devices and passes packets between their drivers and the
// rest of the kernel. A device is allocated, registered under a unique name and then opened;
// unregistering closes it first if it still runs. dev_lock guards the list and the index counter,
// while the bits in dev->state change atomically, without that lock. Incoming packets are offered
// to inet_input, and those it declines wait in received until take_received collects them.
// Outgoing packets go straight to the driver, with no queue in between.
std::mutex dev_lock; // the device list, as the kernel's rtnl and dev_base_lock
std::vector<struct net_device *> devices;
// Guarded by dev_lock. It only counts up, so the index of a device that has gone is not handed to
// a later one.
int next_ifindex = 1;

std::mutex rx_lock;
std::vector<struct sk_buff *> received;

// Caller holds dev_lock.
struct net_device *find_dev(const char *name)
{
    for (struct net_device *d : devices)
        if (std::strncmp(d->name, name, IFNAMSIZ) == 0)
            return d;
    return nullptr;
}

// Replaces the template's %d by the lowest number no device has. Caller holds
// dev_lock.
int alloc_name(struct net_device *dev)
{
    char tmpl[IFNAMSIZ];
    std::memcpy(tmpl, dev->name, IFNAMSIZ);
    const char *p = std::strchr(tmpl, '%');
    // The name serves as a printf format below, so it must hold one conversion and that must be
    // %d: "eth%d" passes, "eth%s" and "a%db%d" are refused.
    if (!p || p[1] != 'd' || std::strchr(p + 2, '%'))
        return -EINVAL;
    for (int i = 0; i < 32768; i++) {
        char name[IFNAMSIZ];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // snprintf returns the length it wanted, so a name that would be cut short is refused
        // instead of being compared in truncated form.
        if (std::snprintf(name, sizeof name, tmpl, i) >= IFNAMSIZ)
            return -EINVAL;
#pragma GCC diagnostic pop
        if (!find_dev(name)) {
            std::memcpy(dev->name, name, IFNAMSIZ);
            return 0;
        }
    }
    return -ENFILE;
}

// The word holds several bits with different writers, such as a driver stopping its queue while
// dev_open sets the start bit; an atomic update of one bit keeps the others.
void set_state(struct net_device *dev, int bit, bool on)
{
    if (on)
        __atomic_or_fetch(&dev->state, 1UL << bit, __ATOMIC_SEQ_CST);
    else
        __atomic_and_fetch(&dev->state, ~(1UL << bit), __ATOMIC_SEQ_CST);
}

bool test_state(const struct net_device *dev, int bit)
{
    return __atomic_load_n(&dev->state, __ATOMIC_SEQ_CST) & (1UL << bit);
}

} // namespace

struct net_device *alloc_netdev(int sizeof_priv, const char *name,
                                void (*setup)(struct net_device *))
{
    if (nk::inject_should_fail("alloc_netdev"))
        return nullptr;
    // The private area follows the device, aligned as the kernel aligns it.
    size_t alloc = (sizeof(struct net_device) + 31) & ~size_t{31};
    // Zeroed memory leaves each callback that setup does not fill in null, which the checks on
    // init, open, stop and uninit rely on.
    auto *dev =
        static_cast<struct net_device *>(std::calloc(1, alloc + static_cast<size_t>(sizeof_priv)));
    if (!dev)
        return nullptr;
    if (sizeof_priv)
        dev->priv = reinterpret_cast<char *>(dev) + alloc;
    std::snprintf(dev->name, IFNAMSIZ, "%s", name);
    setup(dev);
    return dev;
}

struct net_device *alloc_etherdev(int sizeof_priv)
{
    return alloc_netdev(sizeof_priv, "eth%d", ether_setup);
}

int register_netdev(struct net_device *dev)
{
    std::lock_guard g(dev_lock);
    if (std::strchr(dev->name, '%')) {
        int err = alloc_name(dev);
        if (err)
            return err;
    }
    // init runs with dev_lock held, and that mutex is not recursive, so it must not look up or
    // register a device.
    if (dev->init) {
        int err = dev->init(dev);
        if (err)
            return err;
    }
    if (find_dev(dev->name))
        return -EEXIST;
    dev->ifindex = next_ifindex++;
    set_state(dev, __LINK_STATE_PRESENT, true);
    devices.push_back(dev);
    return 0;
}

void unregister_netdev(struct net_device *dev)
{
    // Closed before dev_lock is taken, so the driver's stop may still look devices up by name;
    // uninit below runs under the lock and may not.
    if (netif_running(dev))
        nk::dev_close(dev);
    std::lock_guard g(dev_lock);
    std::erase(devices, dev);
    set_state(dev, __LINK_STATE_PRESENT, false);
    nk::net::inet_forget(dev);
    if (dev->uninit)
        dev->uninit(dev);
}

// The private area lies in the same block, so one free ends both. The list holds bare pointers, so
// a registered device must be unregistered first.
void free_netdev(struct net_device *dev)
{
    std::free(dev);
}

struct net_device *dev_get_by_name(const char *name)
{
    std::lock_guard g(dev_lock);
    return find_dev(name);
}

// dev_get_by_name takes no reference, so there is none to give back.
void dev_put(struct net_device *) {}

void netif_start_queue(struct net_device *dev)
{
    set_state(dev, __LINK_STATE_XOFF, false);
}

void netif_stop_queue(struct net_device *dev)
{
    set_state(dev, __LINK_STATE_XOFF, true);
}

void netif_wake_queue(struct net_device *dev)
{
    set_state(dev, __LINK_STATE_XOFF, false);
}

int netif_queue_stopped(const struct net_device *dev)
{
    return test_state(dev, __LINK_STATE_XOFF);
}

int netif_running(const struct net_device *dev)
{
    return test_state(dev, __LINK_STATE_START);
}

// The buffer changes hands here in both cases: to the IPv4 backlog or to the received list.
int netif_rx(struct sk_buff *skb)
{
    if (nk::net::inet_input(skb))
        return NET_RX_SUCCESS;
    std::lock_guard g(rx_lock);
    received.push_back(skb);
    return NET_RX_SUCCESS;
}

int dev_queue_xmit(struct sk_buff *skb)
{
    struct net_device *dev = skb->dev;
    // After a busy answer the buffer still belongs to the caller, who has to free it or try again.
    if (!netif_running(dev) || netif_queue_stopped(dev))
        return NETDEV_TX_BUSY;
    return dev->hard_start_xmit(skb, dev);
}

namespace nk
{

int dev_open(struct net_device *dev)
{
    if (netif_running(dev))
        return 0;
    int err = dev->open ? dev->open(dev) : 0;
    if (err)
        return err;
    // Set only once open has succeeded, so a device whose open failed stays down and refuses
    // packets.
    set_state(dev, __LINK_STATE_START, true);
    dev->flags |= IFF_UP;
    return 0;
}

int dev_close(struct net_device *dev)
{
    if (!netif_running(dev))
        return 0;
    // Cleared before stop runs, so dev_queue_xmit turns new packets away while the driver shuts
    // down.
    set_state(dev, __LINK_STATE_START, false);
    if (dev->stop)
        dev->stop(dev);
    dev->flags &= static_cast<unsigned short>(~IFF_UP);
    return 0;
}

std::vector<struct sk_buff *> take_received()
{
    std::lock_guard g(rx_lock);
    // The swap leaves the list empty, and the caller now owns the buffers.
    return std::exchange(received, {});
}

} // namespace nk
