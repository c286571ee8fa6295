/*
 * Runs the current executable again for each node by fork and execv, keeping the pids in start
 * order. One deadline, fixed at construction, covers all the waits, so time spent on one node is
 * lost to the next. A pid of -1 marks a node already reaped, which keeps later waits and
 * kill_all() off a number the kernel may have given to another process.
 */
#include "node_procs.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "nk/node.h"
#include "testsupport/wait.h"

namespace sim
{

bool wait_file(const std::string &path, int ms)
{
    return testsupport::wait_until([&] { return std::filesystem::exists(path); }, ms);
}

void node_failed(unsigned nid, const std::string &what)
{
    fprintf(stderr, "node %u: %s\n%s\n", nid, what.c_str(), nk::printk_log().c_str());
}

NodeProcs::NodeProcs(std::chrono::seconds limit)
    : deadline_(std::chrono::steady_clock::now() + limit)
{
}

NodeProcs::~NodeProcs()
{
    kill_all();
}

bool NodeProcs::start(unsigned nid, const char *name, const std::vector<std::string> &words)
{
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<const char *> argv{name};
    for (const std::string &w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // A node goes with the test, even one killed at its timeout.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may end before prctl takes effect, and then no death signal would come; a
        // changed parent pid shows it.
        if (getppid() != parent)
            _exit(127);
        execv(self.c_str(), const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    if (pid < 0) {
        ADD_FAILURE() << "node " << nid << " does not start";
        return false;
    }
    procs_.push_back({nid, pid});
    return true;
}

bool NodeProcs::wait(size_t k)
{
    Proc &p = procs_.at(k);
    if (p.pid <= 0)
        return true;
    int status = 0;
    pid_t r = 0;
    // waitpid runs before the clock is checked, so a node that has already ended is collected even
    // past the deadline.
    while ((r = waitpid(p.pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline_)
        usleep(10000);
    if (r == 0) {
        kill_all();
        ADD_FAILURE() << "node " << p.nid << " did not finish in time";
        return false;
    }
    p.pid = -1;
    // A bad exit status records a failure but still returns true, so wait_all() goes on to the
    // other nodes.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "node " << p.nid << " status " << status;
    return true;
}

void NodeProcs::wait_all()
{
    for (size_t k = 0; k < procs_.size(); k++)
        if (!wait(k))
            return;
}

void NodeProcs::kill_all()
{
    for (const Proc &p : procs_)
        if (p.pid > 0)
            kill(p.pid, SIGKILL);
    // Reaping starts only after every signal is out, so no node runs on while another is waited
    // for.
    for (Proc &p : procs_)
        if (p.pid > 0) {
            waitpid(p.pid, nullptr, 0);
            p.pid = -1;
        }
}

} // namespace sim
