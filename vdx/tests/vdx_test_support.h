#ifndef VDX_TEST_SUPPORT_H
#define VDX_TEST_SUPPORT_H

#include <testsupport/child.h>
#include <testsupport/fake_device.h>
#include <testsupport/temp_dir.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vdxtest
{

using testsupport::run_child;

/* A node root set as this process's root, with the node's Vdx files. */
class NodeRoot : public testsupport::NodeRoot
{
  public:
    /* max-nodes, the node id and the node map in one go. */
    void node(int max_nodes, int nodeid, const std::string &map) const;
};

/* One control call as it reached /dev/wmt. */
struct WmtCall {
    unsigned long code;
    uint64_t w1, w2, w3;
    pid_t pid;
    bool operator==(const WmtCall &o) const
    {
        return code == o.code && w1 == o.w1 && w2 == o.w2 && w3 == o.w3;
    }
};

/*
 * A recording /dev/wmt at <root>/dev/wmt. Handlers answer a call (a result, or
 * -errno) and may read and write the caller's memory with peek and poke, which
 * works for this process and its children.
 */
class FakeWmt
{
  public:
    using Handler = std::function<int64_t(const WmtCall &)>;
    explicit FakeWmt(const NodeRoot &root);
    void on(unsigned long code, Handler h);
    std::vector<WmtCall> calls();
    int opens();
    static bool peek(pid_t pid, uint64_t addr, void *buf, size_t len)
    {
        return testsupport::FakeDevice::peek(pid, addr, buf, len);
    }
    static bool poke(pid_t pid, uint64_t addr, const void *buf, size_t len)
    {
        return testsupport::FakeDevice::poke(pid, addr, buf, len);
    }

  private:
    testsupport::DeviceReply call(const sr_request &req);
    std::mutex mu_;
    std::map<unsigned long, Handler> handlers_;
    std::vector<WmtCall> calls_;
    int opens_ = 0;
    std::unique_ptr<testsupport::FakeDevice> dev_; /* last: it stops before the rest goes */
};

} // namespace vdxtest

#endif
