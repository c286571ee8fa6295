// The checkpointed sample application: one process per node, each counting
// steps at a steady pace until it is ended. The checkpoint package asks a
// process for its state (SIGUSR1, with where to put it in the node's
// /tmp/cr_checkpoint.<pid>); a restart from that state counts on from the
// saved step for a while and ends, announced.
//
//   ckptcount                    a fresh start, launched through zlinit
//   ckptcount --restart CONTEXT  resumed by the restart command from CONTEXT
//
// The state is one line: "rank R size N step S".
#include "appstart.h"
#include "sysroot/sysroot.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;

constexpr int kWaitMs = 60000;
constexpr auto kStep = 10ms;
constexpr long kRestartSteps = 50; // what a restarted process counts before it ends

volatile sig_atomic_t checkpoint_asked = 0;

[[noreturn]] void fail(const std::string &why)
{
    fprintf(stderr, "ckptcount: %s\n", why.c_str());
    exit(1);
}

uint32_t own_nid()
{
    uint32_t nid = 0;
    std::string why;
    if (!appstart::node_nid(&nid, &why))
        fail(why);
    return nid;
}

// Answers a checkpoint request: the state goes where the request says, whole
// or not at all (written aside, then renamed). Only a request file of this
// user's own, not a link, is taken.
void save_state(int rank, int size, long step)
{
    char request[512];
    std::string name = "/tmp/cr_checkpoint." + std::to_string(getpid());
    if (sr_map_tmp_path(name.c_str(), request, sizeof request) < 0)
        fail("checkpoint request path too long");
    int fd = open(request, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {
    };
    if (fd < 0 || fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        if (fd >= 0)
            close(fd);
        fprintf(stderr, "ckptcount: a checkpoint signal without a request of ours: ignored\n");
        return;
    }
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    std::string to(buf, size_t(n > 0 ? n : 0));
    while (!to.empty() && (to.back() == '\n' || to.back() == '\r'))
        to.pop_back();
    if (to.empty() || to.find('\n') != std::string::npos) {
        fprintf(stderr, "ckptcount: a checkpoint request that names no file: ignored\n");
        return;
    }
    std::string aside = to + ".new";
    {
        std::ofstream out(aside, std::ios::trunc);
        out << "rank " << rank << " size " << size << " step " << step << "\n";
        if (!out.flush()) {
            fprintf(stderr, "ckptcount: %s: cannot write\n", aside.c_str());
            return;
        }
    }
    if (rename(aside.c_str(), to.c_str()) < 0)
        fprintf(stderr, "ckptcount: %s: %s\n", to.c_str(), strerror(errno));
    else
        printf("rank %d: checkpointed at step %ld\n", rank, step);
}

int fresh_start()
{
    appstart::Identity id;
    std::string why;
    if (!appstart::identity(&id, &why))
        fail(why);
    uint32_t nid = own_nid();
    struct sigaction sa {
    };
    sa.sa_handler = [](int) { checkpoint_asked = 1; };
    sigaction(SIGUSR1, &sa, nullptr);
    if (!appstart::join(nid, &id, kWaitMs, &why))
        fail(why);
    printf("rank %d of %d on nid %u: counting\n", id.rank, id.size, nid);
    // Until the launcher ends it.
    for (long step = 0;; step++) {
        if (checkpoint_asked) {
            checkpoint_asked = 0;
            save_state(id.rank, id.size, step);
        }
        std::this_thread::sleep_for(kStep);
    }
}

int restart(const char *context)
{
    std::ifstream in(context);
    int rank = -1, size = 0;
    long step = -1;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string r, s, st;
        if (words >> r >> rank >> s >> size >> st >> step && r == "rank" && s == "size" &&
            st == "step")
            break;
        rank = -1;
    }
    if (rank < 0 || size < 1 || rank >= size || step < 0)
        fail(std::string(context) + ": no state to restart from");
    uint32_t nid = own_nid();
    printf("rank %d of %d on nid %u: restarted at step %ld\n", rank, size, nid, step);
    long end = step + kRestartSteps;
    for (; step < end; step++)
        std::this_thread::sleep_for(kStep);
    printf("rank %d of %d on nid %u: counted on to step %ld\n", rank, size, nid, step);
    std::string why;
    if (!appstart::announce_exit(&why))
        fail(why);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    appstart::adopt_node_root();
    if (argc == 3 && strcmp(argv[1], "--restart") == 0)
        return restart(argv[2]);
    if (argc != 1)
        fail("usage: ckptcount [--restart CONTEXT]");
    return fresh_start();
}
