/*
 * Starts a program by fork and execv with its output sent to files, and manages one such child as
 * a simblade run. running() reaps a finished child, keeps its status and sets pid_ to -1; wait()
 * and signal() go through it, so a reaped pid is not signalled.
 */
#include "simblade_proc.h"

#include "left_behind.h"
#include "testsupport/wait.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace sim
{

pid_t spawn(std::vector<std::string> args, const fs::path &out, const fs::path &err)
{
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // One shared descriptor means one file offset, so stdout and stderr do not overwrite each
        // other.
        int e = err == out ? o : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

BladeRun::BladeRun(const fs::path &dir, std::vector<std::string> args) : out_(dir / "simblade.out")
{
    args.insert(args.begin(), {SIMBLADE, "--dir", (dir / "m").string()});
    pid_ = spawn(std::move(args), out_, out_);
}

BladeRun::~BladeRun()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int BladeRun::wait(int ms)
{
    if (!testsupport::wait_until([&] { return !running(); }, ms))
        return -1;
    // A run ended by SIGKILL (9) gives 137, apart from the -1 of a timeout.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

void BladeRun::signal(int sig)
{
    if (running())
        kill(pid_, sig);
}

bool BladeRun::running()
{
    if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_)
        pid_ = -1;
    return pid_ > 0;
}

std::string BladeRun::out() const
{
    return read_file(out_);
}

} // namespace sim
