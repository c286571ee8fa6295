// The main job (simblade) run as a process of a test, its output in a file,
// and what it ran on: a program started with its output in files.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sim
{

// A program started with its stdout and stderr in files (one file for both
// when they name the same); its pid, or -1.
pid_t spawn(std::vector<std::string> args, const std::filesystem::path &out,
            const std::filesystem::path &err);

// simblade run with its machine in dir/m and its output in
// dir/simblade.out, killed at the end if still running.
class BladeRun
{
  public:
    BladeRun(const std::filesystem::path &dir, std::vector<std::string> args);
    ~BladeRun();
    BladeRun(const BladeRun &) = delete;
    BladeRun &operator=(const BladeRun &) = delete;

    // Its exit status, or -1 when it still runs at the limit.
    int wait(int ms);
    void signal(int sig);
    // Whether it still runs (a run that ended is reaped here).
    bool running();
    std::string out() const;

  private:
    std::filesystem::path out_;
    pid_t pid_ = -1;
    int status_ = 0;
};

} // namespace sim
