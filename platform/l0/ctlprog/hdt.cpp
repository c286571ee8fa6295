/*
 * The JTAG tool stand-in. Keeps each JTAG node's scan chains in files under
 * <root>/var/tmp/hdt (or $HDT_STATE), prints a chain read as " 0x%02x" bytes and
 * notes every run in <root>/var/tmp/l0journal so tests can order runs against
 * node control.
 *
 *   hdt -n<node> [-H] -j<chain>/<bits>             read a chain
 *   hdt -n<node> [-H] -j<chain>:<b0>,<b1>,.../<bits> write a chain
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

int main(int argc, char **argv)
{
    const char *root = getenv("SIMNODE_ROOT");
    std::string base = root ? std::string(root) + "/var/tmp" : "/var/tmp";
    std::string state = getenv("HDT_STATE") ? getenv("HDT_STATE") : base + "/hdt";
    mkdir(state.c_str(), 0755);

    std::string line = "hdt";
    long node = -1;
    const char *chain = nullptr;
    for (int i = 1; i < argc; i++) {
        line += std::string(" ") + (strncmp(argv[i], "-j", 2) == 0 && strchr(argv[i], ',')
                                        ? std::string(argv[i]).substr(0, 8) + "..."
                                        : argv[i]);
        if (strncmp(argv[i], "-n", 2) == 0)
            node = strtol(argv[i] + 2, nullptr, 10);
        else if (strncmp(argv[i], "-j", 2) == 0)
            chain = argv[i] + 2;
    }
    if (FILE *j = fopen((base + "/l0journal").c_str(), "a")) {
        fprintf(j, "%s\n", line.c_str());
        fclose(j);
    }
    if (node < 0 || !chain) {
        fprintf(stderr, "usage: hdt -n<node> [-H] -j<chain>[:<bytes>]/<bits>\n");
        return 2;
    }
    char *end;
    unsigned long id = strtoul(chain, &end, 0);
    const char *slash = strrchr(chain, '/');
    if (!slash) {
        fprintf(stderr, "hdt: no chain length\n");
        return 2;
    }
    size_t bits = strtoul(slash + 1, nullptr, 10);
    std::vector<unsigned char> data((bits + 7) / 8);
    char file[512];
    snprintf(file, sizeof file, "%s/n%ld_%02lX", state.c_str(), node, id);
    if (FILE *f = fopen(file, "rb")) {
        size_t got = fread(data.data(), 1, data.size(), f);
        (void)got;
        fclose(f);
    }
    if (*end == ':') {
        const char *p = end + 1;
        for (size_t k = 0; k < data.size() && p < slash; k++) {
            data[k] = (unsigned char)strtoul(p, &end, 0);
            p = *end == ',' ? end + 1 : end;
        }
        if (FILE *f = fopen(file, "wb")) {
            fwrite(data.data(), 1, data.size(), f);
            fclose(f);
        }
        printf("JTAG node %ld chain written, %zu bits\n", node, bits);
        return 0;
    }
    printf("JTAG node %ld chain read, %zu bits\n", node, bits);
    for (size_t k = 0; k < data.size(); k++)
        printf(" 0x%02x%s", data[k], (k % 16 == 15 || k + 1 == data.size()) ? "\n" : "");
    return 0;
}
