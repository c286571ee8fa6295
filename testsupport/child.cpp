/*
 * Runs programs or functions in forked children and collects what they produce. run_words splits
 * its string at blanks and hands over to run_child, which backs the child's three standard streams
 * with memory files, polls for its end and then reads the files back through contents. in_child
 * forks without an exec and carries the function's text back over a pipe.
 */
#include "testsupport/child.h"

#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

namespace testsupport
{

namespace
{

std::string contents(int fd)
{
    std::string s;
    // The child wrote through a duplicate of this descriptor and moved the offset they share;
    // without the rewind the read would start after the output.
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

} // namespace

ChildResult run_child(const std::string &path, const std::vector<std::string> &argv,
                      const std::string &in, std::chrono::milliseconds timeout)
{
    ChildResult r;
    /* Memory files rather than pipes: a child that writes much never blocks on us. */
    int fin = memfd_create("child-in", MFD_CLOEXEC);
    int fout = memfd_create("child-out", MFD_CLOEXEC);
    int ferr = memfd_create("child-err", MFD_CLOEXEC);
    if (fin < 0 || fout < 0 || ferr < 0 ||
        write(fin, in.data(), in.size()) != static_cast<ssize_t>(in.size())) {
        r.err = "cannot set up the child's files";
        for (int fd : {fin, fout, ferr})
            if (fd >= 0)
                close(fd);
        return r;
    }
    // The write above left the offset at the end, where the child would see end of file at once.
    lseek(fin, 0, SEEK_SET);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        // Parent and child both set the group, so it exists whichever runs first and kill(-pid)
        // can reach it.
        setpgid(0, 0);
        dup2(fin, 0);
        dup2(fout, 1);
        dup2(ferr, 2);
        execv(path.c_str(), args.data());
        // Reached only when execv fails; _exit keeps the child from running the parent's exit
        // handlers.
        _exit(127);
    }
    if (pid > 0) {
        setpgid(pid, pid);
        auto deadline = std::chrono::steady_clock::now() + timeout;
        int st = 0;
        for (;;) {
            pid_t w = waitpid(pid, &st, WNOHANG);
            if (w == pid) {
                // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
                r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (w < 0 && errno != EINTR)
                break;
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(-pid, SIGKILL);
                waitpid(pid, &st, 0);
                r.timed_out = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        r.out = contents(fout);
        r.err = contents(ferr);
    }
    close(fin);
    close(fout);
    close(ferr);
    return r;
}

ChildResult run_words(const std::string &path, const std::string &args,
                      std::chrono::milliseconds timeout)
{
    std::vector<std::string> argv{path};
    std::istringstream words(args);
    for (std::string w; words >> w;)
        argv.push_back(w);
    return run_child(path, argv, "", timeout);
}

std::string in_child(const std::function<std::string()> &body, int *status)
{
    int p[2];
    if (pipe(p) < 0)
        return "pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string why = body();
        if (write(p[1], why.data(), why.size()) < 0)
            _exit(2);
        _exit(0);
    }
    // While the parent held a write end, the loop below would never see end of file.
    close(p[1]);
    std::string why;
    char buf[256];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        why.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int st = 0;
    // Reaped only after the pipe is drained: a child with more text than the pipe holds could not
    // exit before.
    waitpid(pid, &st, 0);
    if (status)
        *status = st;
    else if (!WIFEXITED(st) || WEXITSTATUS(st))
        why += " (child ended with status " + std::to_string(st) + ")";
    return why;
}

} // namespace testsupport
