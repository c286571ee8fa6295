/*
 * Loads the node map and this node's id into process-wide globals, which the getters fill on first
 * use. ssiproc_init parses the map before the id, because the id is checked against the slot count
 * the first step sets. ssiproc_add_nodes writes the map file's text to the kernel and clears
 * ssiproc_initialized, so the next getter call reads everything again. ssiproc_parse_mapfile
 * checks new text against the loaded table and builds a separate one, and ssiproc_node_names hands
 * out a deep copy.
 */
#include "vdx/ssiproc.h"
#include "platform_file.h"

#include <sysroot/sysroot.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

// A reread frees this table and its texts, so a pointer taken from it must not be kept across
// ssiproc_add_nodes and a later getter call.
ssi_node_map_entry *node_map;
int ssiproc_max_nodes;
int ssi_nodeid = -1;
int ssiproc_initialized;

namespace
{

/* Slots allocated in node_map; ssiproc_max_nodes may shrink below it. */
int node_map_slots;

const char node_map_file[] = "/etc/rmx/node-map";
const char nodeid_file[] = "/proc/sys/wmt/nodeid";
const char ssi_map_file[] = "/proc/wmt/ssi-map";
constexpr size_t MAP_LINE = 1024;
// Counts characters without the terminator: strndup adds that, so a stored field can take 257
// bytes.
constexpr size_t FIELD_MAX = 256;

/* Opens a file the library cannot do without; a node lacking it cannot run the program. */
FILE *open_required(const char *path, const char *who)
{
    FILE *f = platform_fopen_read(path);
    if (f)
        return f;
    // Relies on errno as platform_fopen_read left it; only a missing file gets the general "cannot
    // run" text, and other errors name the file before the abort.
    if (errno == ENOENT)
        ssi_cannot_run();
    if (strcmp(who, "ssiproc_parse_nodeid") == 0) {
        perror("ssiproc_parse_nodeid: Error opening /proc/sys/wmt/nodeid file");
    } else {
        perror("ssiproc_parse_userland: Error opening configuration file");
        fprintf(stderr, "ssiproc_parse_userland: Could not open configuration file %s, exiting\n",
                path);
    }
    abort();
}

std::string max_nodes_path()
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%s/%s", "wmt", "max-nodes");
    return path;
}

/* The kernel's number of node slots; 0 when unset or unreadable as a number. */
int read_max_nodes()
{
    std::string path = max_nodes_path();
    FILE *f = open_required(path.c_str(), "ssiproc_parse_userland");
    char *line = (char *)malloc(4096);
    if (!line) {
        perror("ssiproc_parse_userland: malloc of line buffer failed.");
        fclose(f);
        return 0;
    }
    long v = 0;
    if (fgets(line, 4096, f))
        v = strtol(line, nullptr, 10);
    free(line);
    fclose(f);
    // The range check comes before the cast to int, so 4294967297 gives 0 rather than being cut
    // down to 1. Text without a leading number also gives 0, because strtol then returns 0.
    return v > 0 && v <= 0x7fffffff ? (int)v : 0;
}

void free_table(ssi_node_map_entry *t, int n)
{
    if (!t)
        return;
    for (int i = 0; i < n; i++) {
        free(t[i].name);
        free(t[i].tok);
    }
    free(t);
}

char *copy_field(const char *s, size_t n)
{
    return strndup(s, n < FIELD_MAX ? n : FIELD_MAX);
}

int ssiproc_parse_userland()
{
    // Read before the old table is freed, so a count of 0 returns with that table still in place.
    int max = read_max_nodes();
    if (max == 0)
        return 1;
    /* A reread after ssiproc_add_nodes replaces the table as a whole. */
    free_table(node_map, node_map_slots);
    ssiproc_max_nodes = max;
    node_map = (ssi_node_map_entry *)calloc((size_t)max, sizeof *node_map);
    // Must equal the entries really allocated: free_table and the clash test in
    // ssiproc_parse_mapfile both use it as their bound.
    node_map_slots = node_map ? max : 0;
    if (!node_map) {
        perror("ssiproc_parse_userland: malloc of node_map failed.\n");
        return 1;
    }

    FILE *f = open_required(node_map_file, "ssiproc_parse_userland");
    char *line = (char *)malloc(MAP_LINE);
    char *name = (char *)malloc(MAP_LINE);
    char *addr = (char *)malloc(MAP_LINE);
    int rc = 0;
    if (!line || !name || !addr) {
        perror("ssiproc_parse_userland: malloc of line buffer failed.");
        rc = 1;
    }
    for (int id = 0; rc == 0 && fgets(line, MAP_LINE, f); id++) {
        if (id >= max) {
            /* The kernel holds no slot beyond its table; neither may we. */
            fprintf(stderr,
                    "ssiproc_parse_userland: %s has more lines than max_nodes[%d], ignoring the "
                    "rest.\n",
                    node_map_file, max);
            break;
        }
        // The skipped line still uses up its id, since continue runs id++. With the lines "a 1",
        // "@" and "b 2", a gets id 0, id 1 stays empty and b gets id 2.
        if (line[0] == '@')
            continue;
        // The width 1023 leaves room for the terminator in the MAP_LINE buffers, so the two must
        // change together. A line with a name alone gives 1 and a blank line gives EOF; either one
        // ends the parse with an error.
        int n = sscanf(line, "%1023s %1023s", name, addr);
        if (n < 2) {
            fprintf(stderr, "ssiproc_parse_userland: Improper kernel ssi-map file format (%d).\n",
                    n);
            fprintf(stderr, "%s \n", line);
            rc = 1;
            break;
        }
        node_map[id].name = copy_field(name, strlen(name));
        if (!node_map[id].name) {
            perror("ssiproc_parse_userland: malloc of name field failed.\n");
            rc = 1;
            break;
        }
        node_map[id].tok = copy_field(addr, strlen(addr));
        if (!node_map[id].tok) {
            perror("ssiproc_parse_userland: malloc of tok field failed.\n");
            rc = 1;
        }
    }
    free(line);
    free(name);
    free(addr);
    fclose(f);
    return rc;
}

int ssiproc_parse_nodeid()
{
    FILE *f = open_required(nodeid_file, "ssiproc_parse_nodeid");
    int v = -1, last = -1, r;
    // The last number in the file wins. The loop ends with r at EOF after clean input and at 0 on
    // text that is not a number; an empty file leaves last at -1, which the range check below
    // rejects.
    while ((r = fscanf(f, "%d", &v)) == 1)
        last = v;
    fclose(f);
    if (r == 0) {
        fprintf(stderr, "ssiproc_parse_nodeid: Improper kernel nodeid file format.\n");
        return 1;
    }
    if (last < 0 || last >= ssiproc_max_nodes) {
        fprintf(stderr, "ssiproc_parse_nodeid: invalid nodeid value[%d] ssiproc_max_nodes[%d]\n",
                last, ssiproc_max_nodes);
        return 1;
    }
    ssi_nodeid = last;
    return 0;
}

/* Entries the kernel will parse from a map text: one per line that holds a name. */
int count_map_entries(const std::string &text)
{
    int n = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        // The newline is not in the skipped set, so on a blank line the search stops at end itself
        // and the line is not counted. In "a 1\n\nb 2" the middle line has pos 4 and end 4, and
        // the total is 2. Trailing blanks at the end of the text give npos, which is not below end
        // either.
        if (text.find_first_not_of(" \t\r", pos) < end)
            n++;
        pos = end + 1;
    }
    return n;
}

bool read_whole(const char *path, std::string &out)
{
    FILE *f = platform_fopen_read(path);
    if (!f)
        return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

bool write_whole(const char *path, const std::string &text)
{
    int fd = sr_open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = sr_write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as failure too, as the loop would otherwise never finish.
        if (w <= 0) {
            int e = errno;
            sr_close(fd);
            errno = e;
            return false;
        }
        done += (size_t)w;
    }
    /* The kernel parses the text here; its verdict shows in max-nodes. */
    return sr_close(fd) == 0;
}

} // namespace

void ssiproc_init()
{
    int r = ssiproc_parse_userland();
    if (r) {
        fprintf(stderr, "ssiproc_init: parsing kernel proc map file failed: %d\n", r);
        exit(1);
    }
    r = ssiproc_parse_nodeid();
    if (r) {
        fprintf(stderr, "ssiproc_init: parsing kernel /proc nodeid file failed: %d\n", r);
        exit(1);
    }
    ssiproc_initialized = 1;
}

int ssiproc_get_max_nodes()
{
    if (!ssiproc_initialized)
        ssiproc_init();
    return ssiproc_max_nodes;
}

int ssiproc_get_my_nodeid()
{
    if (!ssiproc_initialized)
        ssiproc_init();
    return ssi_nodeid;
}

int ssiproc_add_nodes()
{
    /*
     * The copy is made here rather than by "cat file > ssi-map" in a shell: no
     * path reaches a shell, and the kernel's refusal of the map (reported only at
     * close, which a shell redirection drops) is found by rereading max-nodes,
     * which a successful parse sets to the number of entries.
     */
    ssiproc_initialized = 0;
    std::string text;
    if (!read_whole(node_map_file, text)) {
        fprintf(stderr, "ssiproc_add_nodes: cannot read %s: %s\n", node_map_file, strerror(errno));
        return -1;
    }
    if (!write_whole(ssi_map_file, text)) {
        fprintf(stderr, "ssiproc_add_nodes: cannot copy %s to %s: %s\n", node_map_file,
                ssi_map_file, strerror(errno));
        return -1;
    }
    int want = count_map_entries(text);
    int got = read_max_nodes();
    if (got != want) {
        fprintf(stderr, "ssiproc_add_nodes: kernel refused %s: %d entries, max-nodes %d\n",
                node_map_file, want, got);
        return 1;
    }
    return 0;
}

ssi_node_map_entry *ssiproc_parse_mapfile(const char *text, unsigned long length, int *error)
{
    // Taken once, because the table is sized and freed by this value while ssiproc_max_nodes
    // itself changes on success.
    int max = ssiproc_max_nodes;
    auto *table =
        (ssi_node_map_entry *)calloc(max > 0 ? (size_t)max : 1, sizeof(ssi_node_map_entry));
    if (!table) {
        *error = -ENOMEM;
        return nullptr;
    }
    auto fail = [&](int err) {
        free_table(table, max);
        *error = err;
        return nullptr;
    };
    // Leaves p just past the word it returns, so a second call yields the next field, or an empty
    // string at the end of the line.
    auto field = [&](size_t &p, size_t end) {
        while (p < end && (text[p] == ' ' || text[p] == '\t'))
            p++;
        size_t s = p;
        while (p < end && text[p] != ' ' && text[p] != '\t')
            p++;
        return std::string(text + s, p - s);
    };
    /* A stored text must match what the current map already holds for the id. */
    auto clashes = [](const char *old, const std::string &now) { return old && now != old; };

    int lines = 0;
    size_t pos = 0;
    while (pos < length) {
        const char *nl = (const char *)memchr(text + pos, '\n', length - pos);
        size_t end = nl ? (size_t)(nl - text) : length;
        // Blank and "@" lines take an id as well, so ids follow line positions.
        int id = lines++;
        if (id >= max) {
            fprintf(stderr, "ssiproc_parse_mapfile: parsing found more than max_nodes[%d].\n", max);
            return fail(-EINVAL);
        }
        size_t p = pos;
        // Cut to the same length as copy_field uses, so an overlong name that is already loaded
        // still compares equal to its stored form.
        std::string name = field(p, end).substr(0, FIELD_MAX);
        std::string tok = field(p, end).substr(0, FIELD_MAX);
        pos = end + 1;
        if (name.empty() || name[0] == '@')
            continue;
        // An id with no stored text accepts anything, and a line without an address does not clash
        // with a stored one. If id 2 holds "n2", a third line naming "n3" is refused with -EINVAL.
        if (id < node_map_slots &&
            (clashes(node_map[id].name, name) || (!tok.empty() && clashes(node_map[id].tok, tok))))
            return fail(-EINVAL);
        table[id].name = strdup(name.c_str());
        table[id].tok = tok.empty() ? nullptr : strdup(tok.c_str());
        if (!table[id].name || (!tok.empty() && !table[id].tok))
            return fail(-ENOMEM);
    }
    if (lines == 0)
        return fail(-EINVAL);
    // Set only on success, and it may be smaller than the table: with 8 slots and 3 lines the
    // count becomes 3, while the returned array keeps 8 entries, the last 5 of them empty.
    ssiproc_max_nodes = lines;
    return table;
}

ssi_node_map_entry *ssiproc_node_names()
{
    int n = ssiproc_get_max_nodes();
    auto *copy = (ssi_node_map_entry *)calloc((size_t)n, sizeof(ssi_node_map_entry));
    if (!copy)
        return nullptr;
    for (int i = 0; i < n; i++) {
        // Empty ids stay null in the copy. As calloc cleared the array, free_table can release a
        // half-filled copy when a strdup fails.
        if ((node_map[i].name && !(copy[i].name = strdup(node_map[i].name))) ||
            (node_map[i].tok && !(copy[i].tok = strdup(node_map[i].tok)))) {
            free_table(copy, n);
            return nullptr;
        }
    }
    return copy;
}
