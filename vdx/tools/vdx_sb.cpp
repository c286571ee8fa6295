/*
 * Dumps or creates a single superblock record in the file `...vdx_sb` of a chosen directory. main
 * turns the options into either a read, which prints the record field by field, or a write, which
 * fills a zeroed record from the options and hands it to write_superblock. Both directions move
 * the struct's bytes as they lie in memory, so reader and writer must agree on its layout. The
 * helpers put I/O details on stderr and return false, and main turns that into the closing message
 * and exit status 255.
 */
#include "vdx/superblock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <unistd.h>

namespace
{

void usage()
{
    printf("Usage: vdx_sb -r|-w [-d directory] [-b blocksize] [-n number of nodes]\n");
    printf("       [-o ordinal] [-l nodename,nodename,...] [-c cookie]\n");
}

bool read_superblock(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A failed open gives no warning here; main's message is then the only one.
    if (fd < 0)
        return false;
    vdx_superblock sb{};
    ssize_t n = read(fd, &sb, sizeof sb);
    // errno is saved at once because close may replace it.
    int err = errno;
    close(fd);
    // A short read sets no errno, so it is reported as 0. Bytes beyond one record are not looked
    // at.
    if (n != (ssize_t)sizeof sb) {
        fprintf(stderr, "Warning: Error reading superblock, errno = %d\n", n < 0 ? err : 0);
        return false;
    }
    printf("VDX Superblock:\n");
    printf("    Magic #:        0x%8.8x\n", sb.magic);
    printf("    Cookie:         0x%16.16llx (%lld)\n", (unsigned long long)sb.cookie,
           (long long)sb.cookie);
    // The version holds one byte per part, highest first: 0x01000100 prints as 1.00.01-00.
    printf("    Version:        %d.%2.2d.%2.2d-%2.2d (0x%8.8x)\n", sb.version >> 24,
           (sb.version >> 16) & 0xff, (sb.version >> 8) & 0xff, sb.version & 0xff, sb.version);
    printf("    Blocksize:      %d\n", sb.blocksize);
    printf("    Nord:           %d\n", sb.nord);
    printf("    # of nodes:     %d\n", sb.nnodes);
    printf("    Flags:          0x%8.8x\n", sb.flags);
    /* The count comes from the file; the record has only so many name slots. */
    int count = sb.nnodes;
    if (count < 0 || count > VDX_SB_MAX_NODES) {
        fprintf(stderr, "Warning: node count %d out of range, showing at most %d\n", count,
                VDX_SB_MAX_NODES);
        count = count < 0 ? 0 : VDX_SB_MAX_NODES;
    }
    // The precision in the format stops the print after 256 bytes, even when a name read from the
    // file has no terminator.
    for (int i = 0; i < count; i++)
        printf("    Node[%d]:        %.256s\n", i, sb.nodes[i]);
    return true;
}

bool write_superblock(const std::string &path, const vdx_superblock &sb)
{
    /* An existing superblock is never overwritten. */
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0)
        return false;
    ssize_t n = write(fd, &sb, sizeof sb);
    int err = errno;
    // close stands first so that the descriptor is released after a short write too. An error from
    // close alone also makes the result false, but without a warning.
    bool ok = close(fd) == 0 && n == (ssize_t)sizeof sb;
    if (n != (ssize_t)sizeof sb)
        fprintf(stderr, "Warning: Error writing superblock, errno = %d\n", n < 0 ? err : 0);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    // Each long name returns the same letter as its short form, so both spellings reach the same
    // case below.
    static const option opts[] = {
        {"h", no_argument, nullptr, 'h'},       {"d", required_argument, nullptr, 'd'},
        {"b", required_argument, nullptr, 'b'}, {"n", required_argument, nullptr, 'n'},
        {"o", required_argument, nullptr, 'o'}, {"r", no_argument, nullptr, 'r'},
        {"w", no_argument, nullptr, 'w'},       {"l", required_argument, nullptr, 'l'},
        {"c", required_argument, nullptr, 'c'}, {nullptr, 0, nullptr, 0},
    };
    std::string dir;
    // have_nord tells an explicit `-o 0` from a missing option, since nord starts at 0 as well.
    bool have_dir = false, rd = false, wr = false, have_nord = false;
    int blocksize = 16384, nnodes = 4, nord = 0;
    unsigned long long cookie = 0;
    std::string list;
    opterr = 0;
    int c;
    // The leading "+" ends the scan at the first argument that is not an option.
    while ((c = getopt_long_only(argc, argv, "+hd:b:n:o:rwl:c:", opts, nullptr)) != -1) {
        switch (c) {
        case 'd':
            dir = optarg;
            have_dir = true;
            break;
        case 'b':
            blocksize = atoi(optarg);
            break;
        case 'n':
            nnodes = atoi(optarg);
            break;
        case 'o':
            nord = atoi(optarg);
            have_nord = true;
            break;
        case 'r':
            rd = true;
            break;
        case 'w':
            wr = true;
            break;
        case 'l':
            list = optarg;
            break;
        case 'c':
            // Base 0 lets the prefix choose the notation: 0x10 gives 16, 010 gives 8 and 10 gives
            // 10.
            cookie = strtoull(optarg, nullptr, 0);
            break;
        default:
            usage();
            return 0;
        }
    }
    // Equal flags mean that neither or both of -r and -w were given.
    if (rd == wr) {
        printf("Must supply either read or write argument\n");
        usage();
        return 255;
    }
    if (wr && !have_nord) {
        printf("Must supply nord argument\n");
        usage();
        return 255;
    }
    std::string path = (have_dir ? dir : std::string(".")) + "/...vdx_sb";

    if (rd) {
        if (!read_superblock(path)) {
            printf("Cannot read superblock\n");
            return 255;
        }
        return 0;
    }

    // This bound keeps the name loop below inside the record's slots. A count of 0 is allowed and
    // stores no names.
    if (nnodes < 0 || nnodes > VDX_SB_MAX_NODES) {
        printf("Number of nodes must be 0 to %d\n", VDX_SB_MAX_NODES);
        printf("Cannot write superblock\n");
        return 255;
    }
    // Zeroed memory gives the fields not set below, such as the flags, a defined value in the
    // file.
    auto *sb = (vdx_superblock *)calloc(1, sizeof(vdx_superblock));
    if (!sb) {
        printf("Cannot write superblock\n");
        return 255;
    }
    sb->magic = VDX_SB_MAGIC;
    sb->cookie = cookie;
    sb->version = 0x00000100;
    sb->blocksize = blocksize;
    sb->nord = nord;
    sb->nnodes = nnodes;
    /* Names beyond the count stay empty, as do the slots after the list. */
    size_t pos = 0;
    // An empty item uses up a slot: "a,,b" with four nodes stores "a", "", "b" and "". Items
    // beyond the count are ignored.
    for (int i = 0; i < nnodes && pos <= list.size() && !list.empty(); i++) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos)
            comma = list.size();
        // A name that is too long is cut to VDX_SB_NAME_LEN - 1 characters and still terminated.
        snprintf(sb->nodes[i], VDX_SB_NAME_LEN, "%s", list.substr(pos, comma - pos).c_str());
        pos = comma + 1;
    }
    bool ok = write_superblock(path, *sb);
    free(sb);
    if (!ok) {
        printf("Cannot write superblock\n");
        return 255;
    }
    return 0;
}
