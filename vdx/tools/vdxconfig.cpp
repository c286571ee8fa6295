/*
 * Creates a VDX filesystem by handing a filled superblock to the kernel, or, depending on the
 * options, deletes nodes or fails a filesystem over to this host. main first reads the options,
 * then takes the next argument as the directory (except when deleting) and splits the rest into
 * node names. Only then does it branch to delete_nodes, failover or creation, so the length and
 * count limits on names are already enforced. Creation shows the configuration and asks for
 * consent unless it is forced.
 */
#include "vdxconfig_nodes.h"

#include "vdx/rm_config.h"
#include "vdx/superblock.h"
#include "vdx/wmt.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int DEFAULT_BLOCKSIZE = 16384;
constexpr int PAGE = 4096;

void usage()
{
    fprintf(stderr, "Usage: vdxconfig [-b blocksize] [-f] directory hostname1 hostname2 ...\n");
    fprintf(stderr,
            "\t\t-b blocksize   set stripe size (rounds up to multiple of PAGE_SIZE, default %d)\n",
            DEFAULT_BLOCKSIZE);
    fprintf(stderr, "\t\t-f\t\t\t   force\n");
    fprintf(stderr, "\t\t-c\tmarks filesystem as clustered (stripes are shared)\n");
}

/*
 * The stripe size rounded up to whole pages. The rounding is done in 64 bits:
 * a size near INT_MAX would otherwise wrap to a negative stripe that the
 * kernel would be handed as if it were good.
 */
bool parse_blocksize(const char *text, int *out)
{
    char *end;
    // strtoll reports overflow only through errno, which it never clears itself, so an old value
    // must be removed first.
    errno = 0;
    long long v = strtoll(text, &end, 10);
    // Refuses text without digits, text with anything after the number such as "16k", and sizes of
    // zero or less. *out keeps its old value on every refusal.
    if (errno || end == text || *end || v <= 0)
        return false;
    // For example, 5000 becomes 9095 / 4096 = 2 pages, or 8192, while 4096 stays one page.
    long long rounded = (v + PAGE - 1) / PAGE * PAGE;
    // The largest size that passes is 2147479552, the last multiple of PAGE within int.
    if (rounded > INT_MAX)
        return false;
    *out = (int)rounded;
    return true;
}

// Works in two passes: all names are resolved before the first deletion, so one unknown name
// leaves every node untouched. Returns 0 when all deletions succeeded, or when the list is empty,
// and 1 otherwise.
int delete_nodes(const std::vector<std::string> &names)
{
    std::vector<int> ids;
    for (auto &name : names) {
        int id = node_name_to_id(name.c_str());
        if (id < 0) {
            fprintf(stderr, "Invalid node %s\n", name.c_str());
            return 1;
        }
        ids.push_back(id);
    }
    int rc = 0;
    for (size_t i = 0; i < names.size(); i++) {
        printf("Deleting VDX node %s\n", names[i].c_str());
        // Pushes the progress line out before the call, so it comes ahead of any error text on
        // stderr.
        fflush(stdout);
        rm_delete_node rec{2, ids[i]};
        if (ssi_delete_node(&rec) < 0) {
            // Kept because the fprintf calls may change errno; it is put back for perror below.
            int err = errno;
            fprintf(stderr, "vdxconfig: Node %s: ", names[i].c_str());
            // A node that is not down is skipped and the remaining ones are still tried, with 1 as
            // the final result. Any other error ends the run at once.
            if (err == EHOSTDOWN) {
                fprintf(stderr, "Could not delete node: Node not down\n");
                rc = 1;
                continue;
            }
            errno = err;
            perror("Could not delete node");
            return 1;
        }
    }
    return rc;
}

int failover(const std::string &from, const std::string &dir)
{
    /* Known before the call, so a completed failover is never reported as a failure. */
    char host[HOST_NAME_MAX + 1] = {};
    // The last byte is withheld from the call and stays zero, so host is terminated even if the
    // name gets cut.
    if (gethostname(host, sizeof host - 1) < 0) {
        perror("gethostname");
        return 1;
    }
    vdx_failover rec{};
    // main has already refused a node or directory name of VDX_SB_NAME_LEN characters or more.
    snprintf(rec.from, sizeof rec.from, "%s", from.c_str());
    snprintf(rec.dir, sizeof rec.dir, "%s", dir.c_str());
    // The record travels as an integer holding its address. The step through uintptr_t converts
    // the pointer at its own width before it is widened to 64 bits.
    if (wlxctl(RQ_VDX_FAILOVER_IOCTL, (uint64_t)(uintptr_t)&rec, 0, 0) < 0) {
        perror("failover");
        return 1;
    }
    printf("Failed over filesystem %s from node %s to node %s\n", dir.c_str(), from.c_str(), host);
    return 0;
}

bool confirmed(const vdx_superblock &sb)
{
    printf("\n");
    printf("About to initialize VDX filesystem with config:\n");
    printf("\n");
    // This is the size after rounding, so it can differ from what was typed after -b.
    printf("Blocksize: %d\n", sb.blocksize);
    printf("Path:\t   %s\n", sb.dir);
    for (int i = 0; i < sb.nnodes; i++)
        printf("Node %2d:\t%s\n", i, sb.nodes[i]);
    printf("\n");
    printf("WARNING: Writing the superblocks of a VDX filesystem can make\n");
    printf("any existing VDX data inaccessible.\n");
    printf("\n");
    printf("Are you sure? [n] ");
    // The prompt has no newline, so it could otherwise stay in the buffer while fgets waits.
    fflush(stdout);
    char answer[256];
    // Only the first character counts: "y" and "Yes" agree, while an empty line, end of input or
    // anything else declines.
    bool yes = fgets(answer, sizeof answer, stdin) && (answer[0] == 'y' || answer[0] == 'Y');
    printf("\n");
    return yes;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        usage();
        return 1;
    }
    int blocksize = DEFAULT_BLOCKSIZE;
    bool clustered = false, force = false, del = false, bad = false;
    const char *from = nullptr;
    int c;
    // `bad` is tested first, so no further option is read after an unknown one.
    while (!bad && (c = getopt(argc, argv, "chb:fo:d")) != -1) {
        switch (c) {
        case 'c':
            clustered = true;
            break;
        case 'b':
            if (!parse_blocksize(optarg, &blocksize)) {
                fprintf(stderr, "Invalid blocksize %s\n", optarg);
                return 1;
            }
            break;
        case 'f':
            force = true;
            break;
        case 'o':
            from = optarg;
            break;
        case 'd':
            del = true;
            break;
        default:
            bad = true;
            break;
        }
    }
    if (bad) {
        usage();
        return 1;
    }

    int arg = optind;
    std::string dir;
    bool have_dir = false;
    // With -d there is no directory, and the first argument is already a node name.
    if (!del && arg < argc) {
        dir = argv[arg++];
        have_dir = true;
        // The comparison includes equality because the terminator needs a byte of the field.
        if (dir.size() >= VDX_SB_NAME_LEN) {
            fprintf(stderr, "Directory name too long (>%d)\n", VDX_SB_NAME_LEN);
            return 1;
        }
    }
    std::vector<std::string> names;
    for (; arg < argc; arg++) {
        std::string list = argv[arg];
        size_t pos = 0;
        // Names may be split by commas, by spaces or both. "n1,,n2," yields n1 and n2: pos reaches
        // the text's end after the last comma, produces one more empty name, which is skipped, and
        // then passes the end.
        while (pos <= list.size()) {
            size_t comma = list.find(',', pos);
            if (comma == std::string::npos)
                comma = list.size();
            std::string name = list.substr(pos, comma - pos);
            pos = comma + 1;
            if (name.empty())
                continue;
            if (from) {
                fprintf(stderr, "Failover option requires no additional node arguments\n");
                return 1;
            }
            if (name.size() >= VDX_SB_NAME_LEN) {
                fprintf(stderr, "Node name too long (>%d)\n", VDX_SB_NAME_LEN);
                return 1;
            }
            // This limit is what keeps the copy into sb->nodes further down within its slots.
            if (names.size() == VDX_SB_MAX_NODES) {
                fprintf(stderr, "Too many nodes specified\n");
                return 1;
            }
            names.push_back(name);
        }
    }

    // Deletion must branch off before the directory check, since it never sets have_dir.
    if (del)
        return delete_nodes(names);
    if (!have_dir) {
        fprintf(stderr, "No directory specified\n");
        return 1;
    }
    if (from) {
        // The loop above measured only positional names, so the one given with -o is measured
        // here.
        if (strlen(from) >= VDX_SB_NAME_LEN) {
            fprintf(stderr, "Node name too long (>%d)\n", VDX_SB_NAME_LEN);
            return 1;
        }
        return failover(from, dir);
    }
    if (names.empty()) {
        fprintf(stderr, "Not enough nodes specified\n");
        return 1;
    }

    auto *sb = (vdx_superblock *)calloc(1, sizeof(vdx_superblock));
    if (!sb) {
        perror("vdxconfig");
        return 1;
    }
    sb->magic = VDX_SB_MAGIC;
    sb->cookie = (uint64_t)time(nullptr);
    sb->version = 0x01000100;
    sb->blocksize = blocksize;
    sb->nord = -1;
    sb->nnodes = (int)names.size();
    sb->flags = VDX_SB_FLAG_CONFIG | (clustered ? VDX_SB_FLAG_CLUSTERED : 0);
    snprintf(sb->dir, sizeof sb->dir, "%s", dir.c_str());
    for (size_t i = 0; i < names.size(); i++)
        snprintf(sb->nodes[i], sizeof sb->nodes[i], "%s", names[i].c_str());

    int rc = 0;
    // With force set, confirmed is not called, so the summary is not printed either. The exit
    // status is 1 for a refusal by the user and 2 for a failed kernel call.
    if (!force && !confirmed(*sb)) {
        printf("Canceled - no write performed.\n");
        rc = 1;
    } else if (wlxctl(RQ_MKFS_IOCTL, (uint64_t)(uintptr_t)sb, 0, 0) < 0) {
        perror("write superblock");
        rc = 2;
    } else {
        printf("Superblock written to %d node%s.\n", sb->nnodes, sb->nnodes > 1 ? "s" : "");
    }
    free(sb);
    return rc;
}
