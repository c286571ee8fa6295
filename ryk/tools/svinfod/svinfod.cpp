// svinfod: reads the node's service configuration and writes its service
// records to rykd_svcs on descriptor 3, once at start and again after each
// SIGHUP. With -p it prints the parsed configuration instead.
#include "svinfo.h"

#include "sysroot/sysroot.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace
{

volatile sig_atomic_t reread;

void on_hup(int)
{
    reread = 1;
}

void write_all(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n <= 0)
            return; // nobody reads: nothing to be done about it here
        off += (size_t)n;
    }
}

} // namespace

int main(int argc, char **argv)
{
    const char *file = nullptr;
    bool print = false;
    int opt;
    opterr = 0;
    while ((opt = getopt(argc, argv, "f:p")) != -1) {
        if (opt == 'f')
            file = optarg;
        else if (opt == 'p')
            print = true;
    }
    if (!file) {
        fputs("No config file name found.\n", stderr);
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);

    struct sigaction sa {
    };
    sa.sa_handler = on_hup;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, nullptr);
    sigset_t hup, waitmask;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    sigprocmask(SIG_BLOCK, &hup, &waitmask);
    sigdelset(&waitmask, SIGHUP);
    reread = 1;

    std::vector<SvRecord> table;
    const std::string path = sysroot::path(file);
    for (;;) {
        if (reread) {
            if (FILE *f = fopen(path.c_str(), "re")) {
                svinfo_parse(f, stdout, table);
                fclose(f);
            }
            if (print) {
                svinfo_print(stdout, table);
            } else {
                for (const SvRecord &r : table)
                    write_all(3, svinfo_stream(r));
            }
            fflush(stdout);
            reread = 0;
        }
        sigsuspend(&waitmask);
    }
}
