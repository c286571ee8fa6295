/*
 * Runs a program as a child process with its input given and its output
 * captured, bounded in time.
 */
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport
{

struct ChildResult {
    int status = -1; /* exit code, 128 + signal, or -1 when it was killed at the deadline */
    bool timed_out = false;
    std::string out, err;
};

/*
 * Runs path with argv (argv[0] included), feeding it in. A child still
 * running at the deadline is killed with its process group.
 */
ChildResult run_child(const std::string &path, const std::vector<std::string> &argv,
                      const std::string &in = "",
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

/* run_child with argv[0] the path and the blank-separated words of args after it. */
ChildResult run_words(const std::string &path, const std::string &args,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

/*
 * Runs body in a forked child (a process of its own, as a program of the node
 * would be): what it found wrong ("" when nothing) and, with status, how it
 * ended; without status, an unclean end is added to the text.
 */
std::string in_child(const std::function<std::string()> &body, int *status = nullptr);

} // namespace testsupport
