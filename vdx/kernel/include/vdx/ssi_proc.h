/*
 * vdxproc's exports: the kernel's node map of the single-system image and
 * this node's id.
 */
#ifndef VDX_SSI_PROC_H
#define VDX_SSI_PROC_H

struct ssiproc_node {
	char *name;    /* the node's name, or NULL for an empty id */
	char *address; /* its address text, or NULL */
};

#define SSIPROC_LOCK_READ 1
#define SSIPROC_LOCK_WRITE 2

/* Readers of node_map hold the lock for reading. */
extern struct ssiproc_node *node_map;
extern int ssiproc_max_nodes;
extern int ssi_nodeid;
extern int wlx_node_addr;

int ssiproc_get_max_nodes(void);
int ssiproc_get_my_nodeid(void);
int ssiproc_lock_node_map(unsigned how);
int ssiproc_unlock_node_map(unsigned how);
struct ssiproc_node *ssiproc_parse_mapfile(char *text, unsigned long length,
					   int *error);

#endif
