// ryk-helper: what scripts on a node ask the resiliency agent about the
// machine: this node's nid, cname and platform, the system node list and
// conversions between cnames and nids, the topology class, the boot
// configuration, the blade controller's clock, and a wait for the primary
// boot node's failure.

#include "ryklib.h"
#include "sysroot/sysroot.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <regex.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>

namespace
{

// Answers one question per run: main turns the options into a single action, calls the function
// for it and maps a false result to a "failed" line and status 255. Plain queries ask the agent
// once and print, reading node words through vk_node_t and the boot configuration by byte offset.
// The clock and boot node actions instead subscribe to an event and poll for it. Answers go to
// stdout and errors mainly to stderr, so a script can capture the answer alone.
const char *prog = "ryk-helper";

// NONE means no option was given, and HELP also stands for unknown options and for -A and -X. Both
// end in main with status 1 before the agent is asked anything.
enum Action {
    NONE,
    ID,
    NAME,
    PLATFORM,
    NAME2NID,
    NID2NAME,
    NUMNODES,
    MAXNODES,
    SYSNODES,
    LISTNODES,
    BOOT,
    TOPO,
    TIME,
    SETTIME,
    BOOTFAIL,
    HELP,
};

void usage()
{
    fprintf(stderr, "Usage: %s [option]\n", prog);
    fputs("\nRetrieve system information via RYK:\n"
          "\nOptions: exactly one of the following:\n"
          "   -i:  print node id (numeric)\n"
          "   -I:  print node id (ascii \"cname\")\n"
          "   -a name : convert node name to numeric id\n"
          "   -x nid  : convert numeric id to node name\n"
          "   -t:  print time from L0\n"
          "   -T:  set time from L0\n"
          "   -n:  print number of system nodes\n"
          "   -m:  print max number of system nodes\n"
          "   -s:  print list of system nodes\n"
          "   -p:  return platform (service/compute)\n"
          "   -l:  print full node information\n"
          "   -c:  print boot configuration (bootnodes, sdbnodes)\n"
          "   -o:  print topology class\n"
          "   -b:  wait for primary bootnode failure event\n"
          "   -h:  this help message\n\n",
          stderr);
}

// Writes the form that the expression in main accepts, so the output can be fed back to -a. x 1,
// row 0, cage 0, slot 0 and modcomp 3 give c1-0c0s0n3.
void print_cname(const vk_node_t &n)
{
    const auto &s = n.vk_node_s;
    printf("c%d-%dc%ds%dn%d\n", (int)s._node_x, (int)s._node_row, (int)s._node_cage,
           (int)s._node_slot, (int)s._node_modcomp);
}

bool in_service(const vk_node_t &n)
{
    // Only the low four bits decide: 0x12 masks to 2 and is out, 0x10 masks to 0 and is in.
    unsigned st = n.vk_node_s._node_state & 0xF;
    return st != 2 && st != 3;
}

// Instance and type are left open, so only the node word narrows the subscription;
// VK_NODE_ANY_FLAT opens that as well.
vk_service_id_t filter_for(uint64_t node)
{
    vk_service_id_t f{};
    f.svid_inst = VK_SVID_INST_ANY;
    f.svid_type = VK_SVID_TYPE_ANY;
    f.svid_node.vk_node_flat = node;
    return f;
}

// Fills n only on success, so callers must check the result before they read it.
bool node_query(vk_node_t *n)
{
    uint64_t w;
    int rc = ryk_get_nodeid(&w);
    if (rc != 0) {
        fprintf(stderr, "Could not get node id from RYK: error %d\n", rc);
        return false;
    }
    n->vk_node_flat = w;
    return true;
}

// The system node list, freed with the object.
struct SysNodes {
    // Starts zeroed so that the destructor frees a null pointer if get fails before the agent has
    // filled the list.
    ryk_sysnodes_t list{};
    // The object owns the node array: don't copy it, and call get once per object.
    ~SysNodes() { free(list.nodes); }
    bool get()
    {
        if (ryk_get_sysnodes(&list) != 0) {
            // errno is saved first because fprintf may change it before strerror reads it.
            int err = errno;
            fprintf(stderr, "Could not get system node list from RYK: error %d, %s\n", err,
                    strerror(err));
            return false;
        }
        return true;
    }
    // Has no bounds check: i must lie in 0 to count-1, and get must have succeeded.
    vk_node_t at(int i) const
    {
        vk_node_t n;
        n.vk_node_flat = list.nodes[i];
        return n;
    }
};

// cfg must have room for RYK_BOOT_CFG_LEN bytes, and its content counts only when this returns
// true.
bool boot_cfg(unsigned char *cfg)
{
    int rc = ryk_get_boot_cfg(cfg);
    if (rc != 0) {
        fprintf(stderr, "Could not get boot config from RYK: error %d\n", rc);
        return false;
    }
    return true;
}

vk_node_t node_at(const unsigned char *cfg, size_t off)
{
    vk_node_t n;
    // Copied instead of cast, since an offset such as 4 need not be aligned for a node word.
    memcpy(&n, cfg + off, sizeof n);
    return n;
}

// Reads 16 bits in host order as unsigned, so the result is 0 to 65535: on a little-endian machine
// the bytes 63 00 give 99.
int nid_at(const unsigned char *cfg, size_t off)
{
    uint16_t v;
    memcpy(&v, cfg + off, sizeof v);
    return v;
}

// Reads a number the way strtol with base detection does; false on
// trailing characters or a value outside an int.
bool parse_int(const char *s, long *v)
{
    char *end;
    // strtol sets errno on overflow but never clears it, so an old ERANGE would otherwise refuse a
    // good number.
    errno = 0;
    *v = strtol(s, &end, 0);
    // "0x63" gives 99. "12abc" stops at the a and is refused, and an empty string leaves end at s.
    return end != s && !*end && errno != ERANGE && *v >= INT_MIN && *v <= INT_MAX;
}

// Prints the nid of each entry whose five location fields equal those of the name. A well-formed
// name that matches no entry prints nothing and still succeeds; only a malformed name or a failed
// list query returns false.
bool name2nid(regex_t &re, const char *name)
{
    // g[0] is the whole match and g[1] to g[5] are the five numbers, so the expression in main
    // must keep its groups in the order x, row, cage, slot, modcomp.
    regmatch_t g[6];
    if (regexec(&re, name, 6, g, 0) != 0) {
        fprintf(stderr, "Could not process name: %s\n", name);
        return false;
    }
    long want[5];
    for (int i = 0; i < 5; i++) {
        std::string part(name + g[i + 1].rm_so, (size_t)(g[i + 1].rm_eo - g[i + 1].rm_so));
        // The expression admits digits only, so no error check is needed here: c0-0c0s6n1 gives 0,
        // 0, 0, 6, 1.
        want[i] = strtol(part.c_str(), nullptr, 0);
    }
    SysNodes sys;
    if (!sys.get())
        return false;
    for (int i = 0; i < sys.list.count; i++) {
        // Binding the reference to a member of the returned temporary keeps that temporary alive
        // for the loop body.
        const auto &s = sys.at(i).vk_node_s;
        if (s._node_x == want[0] && s._node_row == want[1] && s._node_cage == want[2] &&
            s._node_slot == want[3] && s._node_modcomp == want[4])
            printf("%d\n", (int)s._node_id);
    }
    return true;
}

// Prints the name of the first entry with this nid. An unknown nid prints nothing and counts as
// success.
bool nid2name(const char *arg)
{
    long nid;
    if (!parse_int(arg, &nid)) {
        fprintf(stderr, "Error: invalid node id: %s.\n", arg);
        // Leaves at once instead of returning false, so the agent is never asked and main adds no
        // "failed" line.
        exit(255);
    }
    SysNodes sys;
    if (!sys.get())
        return false;
    for (int i = 0; i < sys.list.count; i++) {
        if (sys.at(i).vk_node_s._node_id == nid) {
            print_cname(sys.at(i));
            break;
        }
    }
    return true;
}

// Answers four actions from one fetch of the list. With entries in states 0, 2 and 0, -m prints 3,
// -n prints 2 and -s prints two nids.
bool list_query(Action a)
{
    SysNodes sys;
    if (!sys.get())
        return false;
    int up = 0;
    for (int i = 0; i < sys.list.count; i++)
        up += in_service(sys.at(i));
    switch (a) {
    case MAXNODES:
        printf("%d\n", sys.list.count);
        break;
    case NUMNODES:
        printf("%d\n", up);
        break;
    case SYSNODES:
        for (int i = 0; i < sys.list.count; i++)
            if (in_service(sys.at(i)))
                printf("%d\n", (int)sys.at(i).vk_node_s._node_id);
        break;
    // LISTNODES lands here and shows every entry, also those not in service, with the state
    // unmasked.
    default:
        printf("%d entries\n", sys.list.count);
        printf("node   arch type state svc  x    sub  row  cage slot mcomp link\n");
        for (int i = 0; i < sys.list.count; i++) {
            const auto &s = sys.at(i).vk_node_s;
            printf("%-5d  %-4d %-4d %-5d %-4d %-4d %-4d %-4d %-4d %-4d %-5d %-4d\n",
                   (int)s._node_id, (int)s._node_arch, (int)s._node_type, (int)s._node_state,
                   (int)s._node_is_svc, (int)s._node_x, (int)s._node_subtype, (int)s._node_row,
                   (int)s._node_cage, (int)s._node_slot, (int)s._node_modcomp, (int)s._node_link);
        }
    }
    return true;
}

bool controller_time(bool set)
{
    uint64_t handle = 0;
    // Subscribed before the request goes out, so that a quick answer cannot come before there is a
    // subscription to receive it.
    if (ryk_subscribe(ec_l0_time, &handle, filter_for(VK_NODE_ANY_FLAT)) != 0) {
        printf("Failed to subscribe to event - %s\n", strerror(errno));
        return false;
    }
    int32_t zero = 0;
    vk_service_id_t target{};
    if (ryk_send_data(ec_l0_time, &zero, sizeof zero, 5, target) != 0) {
        fprintf(stderr, "Failed to send event - %s\n", strerror(errno));
        ryk_unsubscribe(handle);
        return false;
    }
    // Each round without an answer sleeps a second, so the wait ends after about 30 seconds. The
    // request itself is sent only once.
    for (int attempt = 0; attempt < 30; attempt++) {
        printf("Getting time from L0\n");
        // Without the flush a reader on a pipe would see the progress lines only at the end.
        fflush(stdout);
        bool answered = false;
        vk_event_t ev;
        // Drains the queue until the answer turns up and drops whatever came before it. An empty
        // queue ends the round, not the wait.
        while (!answered && ryk_check_message() > 0) {
            if (ryk_get_message(&ev) != 0) {
                fprintf(stderr, "Error: Failed to retrieve event - %s\n", strerror(errno));
                ryk_unsubscribe(handle);
                return false;
            }
            // Our own request reaches our subscription too: only the
            // controller's answer comes from an rt_l0.
            answered = ev.ev_id == ec_l0_time && ev.ev_gen.svid_node.vk_node_s._node_type == rt_l0;
        }
        if (!answered) {
            sleep(1);
            continue;
        }
        struct timeval tv;
        // The time comes from the event's stamp, not its payload. ev is filled here because
        // answered becomes true only after a successful ryk_get_message.
        tv.tv_sec = (time_t)ev._ev_stp.tv_sec;
        tv.tv_usec = (suseconds_t)ev._ev_stp.tv_usec;
        time_t t = tv.tv_sec;
        if (!set) {
            printf("L0 time is %s\n", ctime(&t));
        } else {
            printf("Setting time to %lu, %s\n", (unsigned long)t, ctime(&t));
            if (sr_settimeofday(&tv) != 0) {
                fprintf(stderr, "Error: failed to set time - %s\n", strerror(errno));
                return false;
            }
        }
        // A failure here fails the whole command, even though the time has already been printed or
        // set.
        if (ryk_unsubscribe(handle) != 0) {
            fprintf(stderr, "Error: failed to unsubscribe from RYK event - %s\n", strerror(errno));
            return false;
        }
        return true;
    }
    fprintf(stderr, "Error: timed out waiting for response from L0\n");
    ryk_unsubscribe(handle);
    return false;
}

// Whether an ec_node_failed names the node nid: the id that matched the
// subscription, or any id of its list.
bool names_node(const vk_event_t &ev, unsigned nid)
{
    // The type must match as well as the nid, since the number alone could belong to an id that is
    // not a node's.
    auto is = [nid](const vk_service_id_t &id) {
        return id.svid_node.vk_node_s._node_type == rt_node &&
               id.svid_node.vk_node_s._node_id == nid;
    };
    if (is(ev.ev_gen))
        return true;
    int32_t count;
    // The payload is a 32-bit count followed by ids of 16 bytes each.
    memcpy(&count, ev.ev_data, sizeof count);
    int32_t len = ev.ev_len > VK_EV_DATA ? VK_EV_DATA : ev.ev_len;
    // Both the count and the received length bound the walk. With len 36 the ids end at 20 and 36
    // and a third would end at 52, so two are read whatever count says. A negative count reads
    // none.
    for (int32_t i = 0; i < count && 4 + (i + 1) * 16 <= len; i++) {
        vk_service_id_t id;
        memcpy(&id, ev.ev_data + 4 + 16 * i, sizeof id);
        if (is(id))
            return true;
    }
    return false;
}

// Blocks until the primary boot node is reported failed; there is no timeout. It returns false
// only if the setup fails, so a caller can take success to mean that the failure was seen.
bool bootnode_failover()
{
    unsigned char cfg[RYK_BOOT_CFG_LEN];
    if (!boot_cfg(cfg))
        return false;
    vk_node_t primary = node_at(cfg, 4);
    unsigned primary_nid = primary.vk_node_s._node_id;
    uint64_t me;
    int rc = ryk_get_nodeid(&me);
    if (rc != 0) {
        fprintf(stderr, "Could not get my NID from RYK: error %d\n", rc);
        return false;
    }
    uint64_t handle = 0;
    // Done before the "Waiting" line is printed, so whoever sees that line knows the subscription
    // stands.
    rc = ryk_subscribe(ec_node_failed, &handle, filter_for(primary.vk_node_flat));
    if (rc != 0) {
        fprintf(stderr, "Could not subscribe to RYK events: error %d\n", rc);
        return false;
    }
    sigset_t all;
    // From here on the wait can't be interrupted by Ctrl-C or SIGTERM; only SIGKILL and SIGSTOP
    // get through. The setup above stays interruptible.
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    printf("Waiting for bootnode failure (nid %d).\n", (int)primary_nid);
    vk_node_t self;
    self.vk_node_flat = me;
    // Running elsewhere than on the node whose nid stands at offset 14 earns a warning only, and
    // the wait goes on.
    if (self.vk_node_s._node_id != (unsigned)nid_at(cfg, 14))
        printf("Warning: should only be run on backup bootnode\n");
    // The loop may run for days, and buffered lines would stay unseen on a pipe until it ends.
    fflush(stdout);
    // Takes at most one message per pass and then sleeps, so five unrelated events ahead of the
    // failure delay it by about five seconds.
    for (;;) {
        vk_event_t ev;
        if (ryk_check_message() > 0 && ryk_get_message(&ev) == 0 && ev.ev_id == ec_node_failed) {
            int32_t count;
            memcpy(&count, ev.ev_data, sizeof count);
            // An empty list is only reported: the event may still name the node through ev_gen,
            // which names_node checks first.
            if (count == 0)
                fprintf(stderr, "Warning: %s received event with count=%d svc IDs\n", prog, count);
            if (names_node(ev, primary_nid))
                break;
        }
        sleep(1);
    }
    printf("Received bootnode failed event !!!\n");
    // The failure has been seen by now, so this is a warning and does not change the result.
    if ((rc = ryk_unsubscribe(handle)) != 0)
        fprintf(stderr, "Warning: failed to unsubscribe from RYK event - %d\n", rc);
    printf("%s Continuing...\n", prog);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    prog = argv[0];
    regex_t re;
    // The anchors refuse extra text, and the classes limit cage to 0-2, slot to 0-7 and node to
    // 0-3: c1-0c3s0n3 does not match.
    int rc = regcomp(&re, "^c([0-9]+)-([0-9]+)c([0-2])s([0-7])n([0-3])$", REG_EXTENDED);
    if (rc != 0) {
        char why[256];
        if (regerror(rc, &re, why, sizeof why) == 0)
            snprintf(why, sizeof why, "reason unknown.");
        fprintf(stderr, "Failed to compile regular expression: %s\n", why);
        return 255;
    }
    // Each long name maps to a short letter, so one switch serves both forms.
    static const option longs[] = {
        {"id", no_argument, nullptr, 'i'},
        {"name", no_argument, nullptr, 'I'},
        {"platform", no_argument, nullptr, 'p'},
        {"name2nid", required_argument, nullptr, 'a'},
        {"nid2name", required_argument, nullptr, 'x'},
        {"numnodes", no_argument, nullptr, 'n'},
        {"maxnodes", no_argument, nullptr, 'm'},
        {"sysnodes", no_argument, nullptr, 's'},
        {"listnodes", no_argument, nullptr, 'l'},
        {"boot", no_argument, nullptr, 'c'},
        {"topo", no_argument, nullptr, 'o'},
        {"time", no_argument, nullptr, 't'},
        {"settime", no_argument, nullptr, 'T'},
        {"bootnodefailover", no_argument, nullptr, 'b'},
        {"help", no_argument, nullptr, 'h'},
        {"names2nids", no_argument, nullptr, 'A'},
        {"nids2names", no_argument, nullptr, 'X'},
        {nullptr, 0, nullptr, 0},
    };
    Action action = NONE;
    const char *arg = nullptr;
    int c;
    // A later option replaces an earlier one, and arg with it: "-s -i" prints the nid only.
    while ((c = getopt_long(argc, argv, "biItTnsplmcoha:Ax:X", longs, nullptr)) != -1) {
        switch (c) {
        case 'i':
            action = ID;
            break;
        case 'I':
            action = NAME;
            break;
        case 'p':
            action = PLATFORM;
            break;
        case 'a':
            action = NAME2NID;
            arg = optarg;
            break;
        case 'x':
            action = NID2NAME;
            arg = optarg;
            break;
        case 'n':
            action = NUMNODES;
            break;
        case 'm':
            action = MAXNODES;
            break;
        case 's':
            action = SYSNODES;
            break;
        case 'l':
            action = LISTNODES;
            break;
        case 'c':
            action = BOOT;
            break;
        case 'o':
            action = TOPO;
            break;
        case 't':
            action = TIME;
            break;
        case 'T':
            action = SETTIME;
            break;
        case 'b':
            action = BOOTFAIL;
            break;
        // Takes h, A, X and getopt's '?' for an unknown option or a lacking argument.
        default:
            action = HELP;
            break;
        }
    }
    if (action == NONE) {
        fprintf(stderr, "Error: Please supply a valid option\n");
        usage();
        return 1;
    }
    if (action == HELP) {
        usage();
        return 1;
    }

    bool ok = false;
    // n, cfg and topo start unset; each case reads them only after its query has succeeded.
    vk_node_t n;
    unsigned char cfg[RYK_BOOT_CFG_LEN];
    int topo;
    switch (action) {
    case ID:
        if ((ok = node_query(&n)))
            printf("%d\n", (int)n.vk_node_s._node_id);
        break;
    case NAME:
        if ((ok = node_query(&n)))
            print_cname(n);
        break;
    case PLATFORM:
        if ((ok = node_query(&n)))
            printf(n.vk_node_s._node_is_svc ? "service\n" : "compute\n");
        break;
    case NAME2NID:
        ok = name2nid(re, arg);
        break;
    case NID2NAME:
        ok = nid2name(arg);
        break;
    case NUMNODES:
    case MAXNODES:
    case SYSNODES:
    case LISTNODES:
        ok = list_query(action);
        break;
    case BOOT:
        // Four 16-bit nids at fixed offsets; the second, at 14, is the one bootnode_failover
        // compares with this node.
        if ((ok = boot_cfg(cfg)))
            printf("%d %d %d %d\n", nid_at(cfg, 6), nid_at(cfg, 14), nid_at(cfg, 34),
                   nid_at(cfg, 42));
        break;
    case TOPO:
        if ((rc = ryk_get_meshtopo(&topo)) != 0)
            fprintf(stderr, "Could not get topology from RYK: error %d\n", rc);
        else
            printf("%d\n", topo);
        ok = rc == 0;
        break;
    case TIME:
        ok = controller_time(false);
        break;
    case SETTIME:
        ok = controller_time(true);
        break;
    case BOOTFAIL:
        ok = bootnode_failover();
        break;
    default:
        break;
    }
    regfree(&re);
    if (!ok) {
        // Flushed first so that partial output comes before the failure line when both streams go
        // to one place.
        fflush(stdout);
        fprintf(stderr, "%s failed\n", prog);
        return 255;
    }
    return 0;
}
