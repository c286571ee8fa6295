/*
 * Prints a table of node states obtained from the resource manager, in one of three layouts. The
 * name the program was started under picks the layout and the options it accepts, and the general
 * layout can switch to either of the others. main fetches the whole configuration into one buffer,
 * then walks it by node id, filtering rows by role and by -n before printing. Errors go to stderr,
 * apart from the closing warning, which follows the table on stdout.
 */
#include "vdx/rm_config.h"
#include "vdx/ssiproc.h"
#include "vdx/wmt.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

// The values index the texts in usage and the headers in main, so all three must keep the same
// order.
enum view { VDXSTAT, PQXSTAT, RMXSTAT };

void usage(view mode)
{
    static const char *const texts[] = {
        "Usage: vdxstat [-h] [-n]\n"
        "        -h show this help information\n"
        "        -n show not-ready (down) nodes only\n",
        "Usage: pqxstat [-h] [-n]\n"
        "        -h show this help information\n"
        "        -n show not-ready (down) nodes only\n",
        "Usage: rmxstat [-d | -p] [-h] [-n]\n"
        "        -d display status in vdxstat format\n"
        "        -p display status in pqxstat format\n"
        "        -h show this help information\n"
        "        -n show not-ready (down) nodes only\n",
    };
    fputs(texts[mode], stderr);
}

std::string roles_text(uint32_t r)
{
    // Letters are added in a fixed order; a node with roles R, P and L reads "RL".
    std::string s;
    if (r & RM_ROLE_R)
        s += "R";
    /* A login, compute or batch node that also launches shows only its main role. */
    if ((r & RM_ROLE_P) && !(r & (RM_ROLE_L | RM_ROLE_C | RM_ROLE_B)))
        s += "P";
    if (r & RM_ROLE_L)
        s += "L";
    if (r & RM_ROLE_C)
        s += "C";
    if (r & RM_ROLE_B)
        s += "B";
    if (r & RM_ROLE_D)
        s += "D";
    return s.empty() ? "?" : s;
}

const char *state_text(int state)
{
    switch (state) {
    case RM_STATE_READY:
        return "Ready";
    case RM_STATE_DOWN:
        return "Down";
    case RM_STATE_REBOOT:
        return "Reboot";
    case RM_STATE_CLEANING:
        return "Cleaning";
    default:
        return "UKNOWN";
    }
}

} // namespace

int main(int argc, char **argv)
{
    view mode = RMXSTAT;
    // The whole of argv[0] is compared, so a name with a path in front selects the general view.
    if (strcmp(argv[0], "vdxstat") == 0)
        mode = VDXSTAT;
    else if (strcmp(argv[0], "pqxstat") == 0 || strcmp(argv[0], "zavurod") == 0)
        mode = PQXSTAT;

    bool down_only = false, want_vdx = false, want_pqx = false;
    int c;
    opterr = 0; /* an unknown option gets the usage alone */
    // -d and -p are known only to the general view; elsewhere they fall to the default case like
    // any unknown option. So does -h, which therefore also exits with 1.
    while ((c = getopt(argc, argv, mode == RMXSTAT ? "npdhD" : "nhD")) != -1) {
        switch (c) {
        case 'n':
            down_only = true;
            break;
        case 'd':
            want_vdx = true;
            break;
        case 'p':
            want_pqx = true;
            break;
        case 'D':
            break;
        default:
            usage(mode);
            return 1;
        }
    }
    if (want_vdx && want_pqx) {
        usage(mode);
        return 1;
    }
    // mode stays as it was for the usage text; only the table follows the override.
    view shown = want_vdx ? VDXSTAT : want_pqx ? PQXSTAT : mode;

    int n = ssiproc_get_max_nodes();
    if (n == 0) {
        fprintf(stderr, "Kernel map file corrupt - max_nodes not set\n");
        return 1;
    }
    char *buf = (char *)calloc(1, rm_sys_size(n));
    if (!buf) {
        fprintf(stderr, "Out of memory when allocating scfg\n");
        return 1;
    }
    if (ssi_config_get_sys(n, buf) < 0) {
        // errno is tested straight after the call, before any output can change it.
        if (errno == EHOSTDOWN)
            fprintf(stderr, "Unable to contact the Vantaq Resource Manager. \n"
                            "Please contact your system administrator : RM node down\n");
        else
            perror("Unable to contact the Vantaq Resource Manager.\n"
                   "Please contact your system administrator  ");
        free(buf);
        return 1;
    }
    // No node has id -1, so an entry left at that value matches no row. A failed lookup does not
    // stop the table.
    int rm[2] = {-1, -1};
    int r = ssi_get_rm_node(rm);
    if (r < 0)
        fprintf(stderr, "ssi_get_rm_node failed with %d\n", r);

    static const char *const headers[] = {
        "node   name         ncpus  state\n",
        "node   name         role   ncpus  inuse  serial launch state\n",
        "node   name         role   state\n",
    };
    fputs(headers[shown], stdout);
    bool rm_found = false;
    for (int i = 0; i < n; i++) {
        rm_node_config row;
        // The size of a configuration with i nodes is also the offset of row i. Copying the row
        // out avoids any demand on its alignment in the byte buffer.
        memcpy(&row, buf + rm_sys_size(i), sizeof row);
        // Tested ahead of the filters, so a manager node that is not listed still counts as found.
        if (i == rm[0])
            rm_found = true;
        if (!row.present || !node_map[i].name)
            continue;
        // A row needs at least one of the view's roles; the general view lists every role.
        if (shown == VDXSTAT && !(row.roles & (RM_ROLE_R | RM_ROLE_D)))
            continue;
        if (shown == PQXSTAT && !(row.roles & (RM_ROLE_R | RM_ROLE_P)))
            continue;
        // -n goes by the processor count, not by the state: a row is kept only when ncpus is 0.
        if (down_only && row.ncpus != 0)
            continue;
        const char *name = node_map[i].name;
        const char *state = state_text(row.state);
        // Names are cut at 12 characters to keep the columns aligned.
        if (shown == VDXSTAT)
            printf("%-6d %-12.12s %-6d %s\n", i, name, row.ncpus, state);
        else if (shown == PQXSTAT)
            printf("%-6d %-12.12s %-6s %-6d %-6d %-6d %-6d %s\n", i, name,
                   roles_text(row.roles).c_str(), row.ncpus, row.inuse, row.serial, row.launch,
                   state);
        else
            printf("%-6d %-12.12s %-6s %s\n", i, name, roles_text(row.roles).c_str(), state);
    }
    // With -n the warning is left out, whether or not the manager was found.
    if (!down_only && !rm_found)
        printf("\nWarning: currentRM not found\n");
    free(buf);
    return 0;
}
