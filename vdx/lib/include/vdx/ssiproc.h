/*
 * The node map as user programs see it: the kernel's number of node slots, the
 * administrator's /etc/rmx/node-map indexed by node id, and this node's id.
 */
#ifndef VDX_SSIPROC_H
#define VDX_SSIPROC_H

#include <cstddef>

struct ssi_node_map_entry {
    char *name; /* owned, or none for an empty id */
    char *tok;  /* the node's address text, owned, or none */
};

extern ssi_node_map_entry *node_map;
extern int ssiproc_max_nodes;
extern int ssi_nodeid;
extern int ssiproc_initialized;

/* Reads the map and the node id; a failure ends the process with status 1. */
void ssiproc_init();
int ssiproc_get_max_nodes();
int ssiproc_get_my_nodeid();

/*
 * Copies /etc/rmx/node-map onto /proc/wmt/ssi-map and marks the map stale.
 * Returns 0 when the kernel took the map, 1 when it refused it, -1 when the copy
 * could not be made.
 */
int ssiproc_add_nodes();

/*
 * Parses map text against the current table: new names may fill empty ids but
 * not change filled ones. Returns a new table of ssiproc_max_nodes entries (and
 * sets ssiproc_max_nodes to the number of lines), or none with *error set.
 */
ssi_node_map_entry *ssiproc_parse_mapfile(const char *text, unsigned long length, int *error);

/* A copy of every entry of the map; the caller frees the texts and the array. */
ssi_node_map_entry *ssiproc_node_names();

#endif
