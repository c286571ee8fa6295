/*
 * Module-wide configuration, set once at load from the module parameters.
 * The run-time configuration rows may rewrite these later.
 */
#ifndef PTL_MODULE_H
#define PTL_MODULE_H

#include <linux/types.h>

extern unsigned int portals_max_nodes;
extern unsigned int portals_cam_len;
extern unsigned int portals_user_tx_credits;
extern unsigned int portals_eq_size;
extern unsigned int portals_tx_pendings;
extern unsigned int portals_rx_pendings;
extern unsigned int portals_msgs;
extern unsigned int k_bridge_max_mds, k_bridge_max_mes;
extern unsigned int uk_bridge_max_mds, uk_bridge_max_mes;
extern int portals_hash_q7_nids;
extern unsigned int portals_hash_q7_nid_range[2];
extern int portals_sd_msg_drop;
extern int portals_num_cpus;

/* Debug hook a kernel client may set: (0x400, 0x4000, file, function,
 * line, 0, format, arguments). */
typedef void (*lus_portals_debug_t)(int subsys, int mask, const char *file,
				    const char *fn, int line,
				    unsigned long zero, const char *fmt, ...);
extern lus_portals_debug_t lus_portals_debug;

/* The user-kernel bridge device (major 62). */
#define UKBRIDGE_MAJOR 62
struct file_operations;
extern struct file_operations ukbridge_fops;

/* Kills the application tasks of every user-kernel interface; the chip layer
 * calls it, in interrupt context, when its receive FIFO overflows. */
void ptl_kill_app(void);

/* The network driver's start-up entry points. */
struct ntnal_nic;
int init_ptl_config(void);
void exit_ptl_config(void);
struct ntnal_nic *init_ntnal_hardware(int credits);
void exit_ntnal_hardware(struct ntnal_nic *nic);
int callout_kbridge_test_driver_init(void);
void callout_kbridge_test_driver_fini(void);

#endif
