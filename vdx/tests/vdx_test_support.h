#ifndef VDX_TEST_SUPPORT_H
#define VDX_TEST_SUPPORT_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace vdxtest {

namespace fs = std::filesystem;

/* A node root in a fresh temporary directory, set as this process's root. */
class NodeRoot {
  public:
    NodeRoot();
    ~NodeRoot();
    /* Writes a file under the root, creating its directories. */
    void write(const std::string &rel, const std::string &text) const;
    std::string read(const std::string &rel) const;
    /* max-nodes, the node id and the node map in one go. */
    void node(int max_nodes, int nodeid, const std::string &map) const;
    fs::path dir;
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
 * A recording /dev/wmt at <root>/dev/wmt, spoken to with the node host's device
 * protocol. Handlers answer a call (a result, or -errno) and may read and write
 * the caller's memory, which works for this process and its children.
 */
class FakeWmt {
  public:
    using Handler = std::function<int64_t(const WmtCall &)>;
    explicit FakeWmt(const NodeRoot &root);
    ~FakeWmt();
    void on(unsigned long code, Handler h);
    std::vector<WmtCall> calls();
    int opens();
    static bool peek(pid_t pid, uint64_t addr, void *buf, size_t len);
    static bool poke(pid_t pid, uint64_t addr, const void *buf, size_t len);

  private:
    void serve();
    void serve_conn(int fd);
    int lfd_;
    std::thread th_;
    std::mutex mu_;
    std::map<unsigned long, Handler> handlers_;
    std::vector<WmtCall> calls_;
    int opens_ = 0;
    std::vector<int> conns_;
    std::vector<std::thread> conn_threads_;
};

struct RunResult {
    int status; /* exit status, or 128 + signal */
    std::string out, err;
};

/* Runs a program with argv[0] as given, feeding it stdin; bounded by an alarm. */
RunResult run(const std::string &path, const std::vector<std::string> &argv, const std::string &in = "");

} // namespace vdxtest

#endif
