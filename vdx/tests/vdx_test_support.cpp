/*
 * Writes a node's files and answers for /dev/wmt in tests. The device hands its requests to
 * FakeWmt::call, which counts opens, records ioctls and lets a registered handler choose the
 * result; tests read the record through calls() and opens(). The mutex guards the record and the
 * handler table.
 */
#include "vdx_test_support.h"

#include "vdx/wmt.h"

#include <cerrno>

namespace vdxtest
{

void NodeRoot::node(int max_nodes, int nodeid, const std::string &map) const
{
    write("proc/wmt/max-nodes", std::to_string(max_nodes) + "\n");
    write("proc/sys/wmt/nodeid", std::to_string(nodeid) + "\n");
    write("etc/rmx/node-map", map);
}

FakeWmt::FakeWmt(const NodeRoot &root)
    : dev_(std::make_unique<testsupport::FakeDevice>(
          root.path() / "dev/wmt",
          [this](testsupport::FakeDevice::Conn &, const sr_request &req) { return call(req); }))
{
}

void FakeWmt::on(unsigned long code, Handler h)
{
    std::lock_guard<std::mutex> g(mu_);
    handlers_[code] = std::move(h);
}

std::vector<WmtCall> FakeWmt::calls()
{
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
}

int FakeWmt::opens()
{
    std::lock_guard<std::mutex> g(mu_);
    return opens_;
}

testsupport::DeviceReply FakeWmt::call(const sr_request &req)
{
    if (req.op == SR_OP_OPEN) {
        std::lock_guard<std::mutex> g(mu_);
        opens_++;
        return {0};
    }
    if (req.op != SR_OP_IOCTL)
        return {-EINVAL};
    rq_ioctl_args a{};
    // The request holds only an address; the three words are read from the calling process's
    // memory.
    if (!peek(req.pid, req.arg[1], &a, sizeof a))
        return {-EFAULT};
    WmtCall c{(unsigned long)req.arg[0], a.word1, a.word2, a.word3, req.pid};
    // The handler is copied and runs after the lock is released, so it may itself use on() or
    // calls() without deadlock.
    Handler h;
    {
        std::lock_guard<std::mutex> g(mu_);
        calls_.push_back(c);
        auto it = handlers_.find(c.code);
        if (it != handlers_.end())
            h = it->second;
    }
    return {h ? h(c) : 0};
}

} // namespace vdxtest
