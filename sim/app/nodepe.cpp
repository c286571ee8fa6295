// Runs a node's own program as a process the node's shepherd started: the
// launch gives every node the same environment, so the node's root for the
// seam is taken from the shepherd before the program replaces this process
// (its pid, descriptors and job container stay the process's).
//
//   nodepe PROGRAM [ARG]...
#include "appstart.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: nodepe PROGRAM [ARG]...\n");
        return 2;
    }
    appstart::adopt_node_root();
    execv(argv[1], argv + 1);
    fprintf(stderr, "nodepe: %s: %s\n", argv[1], strerror(errno));
    return 127;
}
