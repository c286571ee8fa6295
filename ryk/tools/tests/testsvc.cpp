// A service for rykd_svcs's tests. Registers with the agent under the id in
// RYKD_SVCS_SVCID and appends "<pid> <type> <inst> <register result>" to
// FILE, says "svc <pid> up" on its output, then:
//   exit SECONDS   unregisters and exits with status 3 after SECONDS (the
//                  failure is the manager's to report, not the agent's)
//   wait           beats each 100 ms until FILE.stop exists, then exits 0
// It dies with its parent, so nothing outlives the manager under test.
#include "ryklib.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <csignal>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        return 2;
    std::string file = argv[1], mode = argv[2];
    unsigned long long node = 0;
    int type = 0, inst = 0;
    const char *id = getenv("RYKD_SVCS_SVCID");
    if (!id || sscanf(id, "%llx:%d:%d", &node, &type, &inst) != 3)
        return 2;
    int rc = ryk_register(type, inst, 5);
    if (FILE *f = fopen(file.c_str(), "a")) {
        fprintf(f, "%d %d %d %d\n", (int)getpid(), type, inst, rc);
        fclose(f);
    }
    printf("svc %d up\n", (int)getpid());
    fflush(stdout);
    if (mode == "exit") {
        sleep(argc > 3 ? (unsigned)atoi(argv[3]) : 0);
        ryk_unregister();
        return 3;
    }
    while (access((file + ".stop").c_str(), F_OK) != 0) {
        ryk_heartbeat();
        usleep(100 * 1000);
    }
    ryk_unregister();
    return 0;
}
