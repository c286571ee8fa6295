// Powers on a simulated machine of blades and shows what happens, phase by
// phase: the blade controllers cold-start the nodes and hand off to boot,
// every node host loads its modules and joins the fabric, the node map reaches
// the Vdx modules, rykd_svcs starts each node's services from the node's
// configuration (zlinit among them), the node heartbeats beat, the sample
// application runs across the nodes, and the machine shuts down.
//
//   simblade [--nodes N] [--keep] [--fail NID] [--checkpoint [--bad-context NID]] [--dir DIR]
//   simblade --on NODE_ROOT COMMAND [ARG]...
//
// Everything it starts is stopped again at the end, on Ctrl-C and on a
// failure; the logs stay under one directory, named at the start and the end.
// --keep leaves the machine running until Ctrl-C and says how to reach a node.
// --fail fails a node while the application runs: the controller hub reports
// it to the other nodes, its node host dies, and the application is killed.
// --checkpoint then runs a second application, checkpoints it while it runs,
// ends it and restarts it through zlinit and zlrestart; --bad-context spoils
// one node's context so that its restart fails and every node holds.
//
// --on runs COMMAND as a process of the node whose root is NODE_ROOT (in a
// job container of its own, so the node knows it and its children).
#include "blade.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <getopt.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

void usage(FILE *to)
{
    fprintf(to,
            "usage: simblade [--nodes N] [--keep] [--fail NID] [--checkpoint [--bad-context NID]] "
            "[--dir DIR]\n"
            "       simblade --on NODE_ROOT COMMAND [ARG]...\n"
            "  -n, --nodes N   nodes nid 0 .. N-1, four to a blade (default 4)\n"
            "  -k, --keep      leave the machine running until Ctrl-C; say how to reach a node\n"
            "  -f, --fail NID  fail node NID while the application runs\n"
            "  -c, --checkpoint  then checkpoint another application while it runs, end it and\n"
            "                  restart it through zlinit and zlrestart\n"
            "  --bad-context NID  with --checkpoint: spoil NID's context, so its restart fails\n"
            "  -d, --dir DIR   the machine's directory: node roots and logs (default: a new\n"
            "                  /tmp/wyrmblade.XXXXXX)\n"
            "  --on ROOT CMD   run CMD as a process of the node at ROOT\n");
}

bool nid_arg(const char *text, int *nid)
{
    char *end;
    long v = strtol(text, &end, 10);
    if (*end || !*text || v < 0 || v > 1000)
        return false;
    *nid = int(v);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && strcmp(argv[1], "--on") == 0) {
        sim::become_node_process(fs::absolute(argv[2]).lexically_normal().string());
        sim::exec_argv(std::vector<std::string>(argv + 3, argv + argc));
    }
    sim::BladeOptions o;
    static const option longopts[] = {
        {"nodes", required_argument, nullptr, 'n'},
        {"keep", no_argument, nullptr, 'k'},
        {"dir", required_argument, nullptr, 'd'},
        {"fail", required_argument, nullptr, 'f'},
        {"checkpoint", no_argument, nullptr, 'c'},
        {"bad-context", required_argument, nullptr, 'B'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "n:kd:f:ch", longopts, nullptr)) != -1) {
        if (opt == 'n') {
            char *end;
            long v = strtol(optarg, &end, 10);
            if (*end || v < 1 || v > 1000) {
                fprintf(stderr, "simblade: --nodes wants a number from 1 to 1000\n");
                return 2;
            }
            o.nodes = int(v);
        } else if (opt == 'f' || opt == 'B') {
            if (!nid_arg(optarg, opt == 'f' ? &o.fail : &o.bad_context)) {
                fprintf(stderr, "simblade: --%s wants a nid\n",
                        opt == 'f' ? "fail" : "bad-context");
                return 2;
            }
        } else if (opt == 'c')
            o.checkpoint = true;
        else if (opt == 'k')
            o.keep = true;
        else if (opt == 'd')
            o.dir = optarg;
        else if (opt == 'h') {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (optind != argc) {
        usage(stderr);
        return 2;
    }
    if (o.fail >= o.nodes) {
        fprintf(stderr, "simblade: --fail %d: the machine has nids 0 to %d\n", o.fail, o.nodes - 1);
        return 2;
    }
    if (o.bad_context >= 0 && (!o.checkpoint || o.bad_context >= o.nodes)) {
        fprintf(stderr, "simblade: --bad-context wants --checkpoint and a nid from 0 to %d\n",
                o.nodes - 1);
        return 2;
    }
    sim::blade_take_signals();

    setenv("NK_PRINTK_ECHO", "1", 0);
    sim::Blade blade(o);
    blade.set_self(fs::read_symlink("/proc/self/exe").string());
    std::string why;
    if (!blade.prepare(&why)) {
        fprintf(stderr, "simblade: %s\n", why.c_str());
        return 1;
    }
    return blade.run();
}
