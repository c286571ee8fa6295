/*
 * zlpeer: launches an application through zlinit, or asks a node for its
 * applications, as the launcher would.
 *   zlpeer [-H address] [-p port] [-t seconds] status
 *   zlpeer [-H address] [-p port] [-t seconds] -a apid -n nid[,nid...] launch program [args...]
 */
#include "zlpeer.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

namespace
{

// Returns 2 so that callers can end with "return usage()"; failures in talking to the daemon
// return 1.
int usage()
{
    fprintf(stderr, "usage: zlpeer [-H address] [-p port] [-t seconds] status\n"
                    "       zlpeer [-H address] [-p port] [-t seconds] -a apid -n nid[,nid...] "
                    "launch program [args...]\n");
    return 2;
}

} // namespace

// Parses the options, then either prints the apids of a status reply or runs one launch to its
// end. A launch's output is collected first and printed afterwards, not as it arrives.
int main(int argc, char **argv)
{
    in_addr addr{htonl(INADDR_LOOPBACK)};
    int port = 607, seconds = 30;
    zlpeer::LaunchDescription app;
    // Real ids, not effective ones: if the binary is setuid to reach reserved ports, the launch
    // still carries the calling user.
    app.uid = static_cast<int>(getuid());
    app.gid = static_cast<int>(getgid());
    int c;
    // The leading "+" stops getopt at the verb, so options meant for the launched program are left
    // alone.
    while ((c = getopt(argc, argv, "+H:p:t:a:n:")) != -1) {
        switch (c) {
        case 'H':
            if (inet_pton(AF_INET, optarg, &addr) != 1)
                return usage();
            break;
        case 'p':
            port = atoi(optarg);
            break;
        case 't':
            seconds = atoi(optarg);
            break;
        case 'a':
            // Base 0 also accepts 0x and octal forms. An apid of 0 counts as not given below.
            app.apid = strtoull(optarg, nullptr, 0);
            break;
        case 'n': {
            std::stringstream ss(optarg);
            std::string nid;
            while (std::getline(ss, nid, ','))
                app.pe_nid.push_back(atoi(nid.c_str()));
            break;
        }
        default:
            return usage();
        }
    }
    if (optind >= argc)
        return usage();
    std::string verb = argv[optind++];
    std::string err;
    if (verb == "status") {
        auto reply =
            zlpeer::udp_request(addr, port, zlpeer::status_request(), seconds * 1000, &err);
        if (!reply) {
            fprintf(stderr, "zlpeer: no status reply %s\n", err.c_str());
            return 1;
        }
        for (const auto &apid : reply->msg.get_strings("apid").value_or(std::vector<std::string>{}))
            printf("%s\n", apid.c_str());
        return 0;
    }
    if (verb != "launch" || optind >= argc || app.apid == 0 || app.pe_nid.empty())
        return usage();
    // The program goes in twice, as path and as argv[0]: "launch ls -l" gives {"ls", "ls", "-l"}.
    std::vector<std::string> cmd{argv[optind]};
    for (int i = optind; i < argc; i++)
        cmd.push_back(argv[i]);
    app.cmds.push_back(cmd);
    // Both lists must match pe_nid in length: "-n 0,0,1" gives three entries, each with command 0
    // and one cpu.
    app.pe_cmd.assign(app.pe_nid.size(), 0);
    app.pe_cpus.assign(app.pe_nid.size(), 1);
    auto link = zlpeer::Link::connect(addr, port, &err);
    if (!link) {
        fprintf(stderr, "zlpeer: %s\n", err.c_str());
        return 1;
    }
    if (!link->send(zlpeer::launch_request(app))) {
        fprintf(stderr, "zlpeer: launch request not sent\n");
        return 1;
    }
    zlpeer::Transcript t = link->run_to_exit(seconds * 1000);
    // fwrite with a length, because program output may contain NUL bytes.
    fwrite(t.out.data(), 1, t.out.size(), stdout);
    fwrite(t.err.data(), 1, t.err.size(), stderr);
    for (const auto &[type, texts] : t.texts)
        for (const auto &text : texts)
            fprintf(stderr, "%s: %s\n", type.c_str(), text.c_str());
    if (!t.exited) {
        fprintf(stderr, "zlpeer: no exit from apid %llu\n",
                static_cast<unsigned long long>(app.apid));
        return 1;
    }
    // The first nonzero code becomes this tool's own: codes 0, 3, 5 give 3. With none, a
    // "msgfatal" text still makes the result 1.
    for (int code : t.exit_codes)
        if (code)
            return code;
    return t.texts.count("msgfatal") ? 1 : 0;
}
