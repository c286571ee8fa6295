/*
 * The ryk user library: the process's one descriptor of /dev/ryk, one call
 * per ioctl with plain arguments, and a process-local FIFO of events already
 * taken out of the kernel so that checking and sending never lose one.
 *
 * Results are 0 on success and -1 with errno set on failure unless a call
 * says otherwise. Single-threaded programs only: nothing here is locked.
 */
#ifndef RYKLIB_H
#define RYKLIB_H

#include <ryk/ryk_ioctl.h>
#include <ryk/vk_types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The node list ryk_get_sysnodes fills; the caller frees nodes. */
typedef struct {
    int32_t count;
    uint64_t *nodes;
} ryk_sysnodes_t;

/* Device access. */
int rykd_if_open(void);
int rykd_if_ioctl(unsigned long cmd, void *arg);

/* Registration. */
int ryk_register(int svc_type, int svc_inst, int hrtbt);
int ryk_unregister(void);
void ryk_heartbeat(void);

/* Subscriptions. */
int ryk_subscribe(int code, uint64_t *handle, vk_service_id_t filter);
int ryk_unsubscribe(uint64_t handle);

/* Messages. */
int ryk_check_message(void);
int ryk_get_message(vk_event_t *ev);
int ryk_send_str(int code, const char *text, int priority, vk_service_id_t target);
int ryk_send_data(int code, const void *data, int len, int priority, vk_service_id_t target);
int ryk_send_log(int level, const char *text);

/* Queries. */
int ryk_get_nodeid(uint64_t *node);
int ryk_get_meshcoord(int nid, ryk_meshcoord *coord);
int ryk_get_meshtopo(int *topo);
int ryk_get_sysnodes(ryk_sysnodes_t *list);
int ryk_get_boot_cfg(void *cfg);

#ifdef __cplusplus
}
#endif

#endif
