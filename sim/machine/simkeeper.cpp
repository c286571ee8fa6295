// The keeper of one machine: started by the launcher with the machine, it
// outlives it only to end what the machine started when the launcher dies
// without stopping it (kill -9, a crash), and then frees the machine's block.
//
//   simkeeper BASE DIR    fd 3: a pipe from the launcher; fd 4: the block's lock
//
// A byte on the pipe says the launcher stopped its machine itself; the pipe
// closing without one says it died.
#include "netblock.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: simkeeper BASE DIR (fd 3: the launcher's pipe, fd 4: the lock)\n");
        return 2;
    }
    // The launcher's terminal may go with it; the keeper's work is not done then.
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    char c;
    ssize_t n;
    while ((n = read(3, &c, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1)
        return 0;
    std::vector<std::string> lines = sim::sweep_machine(argv[1], argv[2]);
    std::ofstream log(std::string(argv[2]) + "/keeper.log", std::ios::app);
    log << "simkeeper: the launcher of the machine at " << argv[2] << " (block " << argv[1]
        << ") died; ended what it left:\n";
    for (const std::string &line : lines)
        log << "  " << line << "\n";
    // The block is free once nothing of the machine holds it.
    if (ftruncate(4, 0) < 0)
        return 1;
    return 0;
}
