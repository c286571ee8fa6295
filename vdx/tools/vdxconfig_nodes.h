/*
 * Node lists of vdxconfig: node ids named through the node map, ordered by the
 * "n<slot>r<rack>" naming of the machine so that ranges follow the hardware.
 */
#ifndef VDX_TOOLS_VDXCONFIG_NODES_H
#define VDX_TOOLS_VDXCONFIG_NODES_H

#include <cstddef>
#include <vector>

/* The first node id whose map name is `name`, or -1. */
int node_name_to_id(const char *name);
/* A copy of node `id`'s name (the caller frees it), or none. */
char *node_id_to_name(int id);
/* rack << 16 | slot for a name "n<slot>r<rack>" with both below 65536, else -1. */
long node_sort_key(const char *name);
/* The ids that have names, ordered by sort key (ties by id). */
std::vector<int> nodes_sorted();
/* Adds `id` unless the list holds it already. */
void node_list_add(std::vector<int> &list, int id);
/* Adds the ids from node `from` to node `to` in key order; -1 when either has no name. */
int node_list_add_range(std::vector<int> &list, int from, int to);
/* Adds `count` ids in key order starting at node `from`; -1 when it has no name. */
int node_list_add_count(std::vector<int> &list, int from, int count);
/*
 * Writes the names separated by "," into buf, ending in "..." when they do not
 * fit; an empty text when buf holds fewer than 4 bytes. Returns the length.
 */
size_t node_list_format(const std::vector<int> &list, char *buf, size_t len);
/* Parses "a,b,c..d" into ids; -1 on any unknown name. */
int node_list_parse(const char *text, std::vector<int> &list);

#endif
