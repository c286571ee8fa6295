/*
 * The blade controller's control-program library, as a library loaded into the
 * control program sees it. The control program resolves these symbols for
 * everything it loads; libtorvik leaves them undefined.
 */
#ifndef L0CTL_L0CTL_H
#define L0CTL_L0CTL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The blade's identity, handed to libraries by the control program. */
typedef struct __attribute__((packed)) l0_sysid {
    uint8_t l0fpga_rev;
    uint8_t l0g_rev;
    uint8_t scrub_n_boot;
    uint8_t write_protect;
    uint8_t board_type; /* 0: the blade's nodes are I/O nodes */
    uint8_t mezz_type;
    uint16_t _pad1;
    uint32_t cage_z;
    uint32_t slot_z;
    uint32_t board_x;
    uint32_t board_y;
    uint32_t board_z;
    uint32_t node_z;
    uint8_t sys_nproc;
    uint8_t sys_nsic;
    uint8_t sys_pci;
    uint8_t node_msk;
    uint8_t sic_msk;
    uint8_t pci_msk;
    uint8_t sys_topo;
    uint8_t sic_type[4]; /* interconnect chip type per node */
    uint8_t sic_rev[4];  /* and its revision */
    uint8_t _pad2;
} l0_sysid_t;

#ifdef __cplusplus
static_assert(sizeof(l0_sysid_t) == 48);
static_assert(offsetof(l0_sysid_t, cage_z) == 8);
static_assert(offsetof(l0_sysid_t, node_z) == 28);
static_assert(offsetof(l0_sysid_t, sys_nproc) == 32);
static_assert(offsetof(l0_sysid_t, sic_type) == 39);
static_assert(offsetof(l0_sysid_t, sic_rev) == 43);
#endif

/* Number of SPD bytes the checksum byte (the next one) covers. */
#define SPD_CKSUM 63

/* I2C device requests on "/dev/l0i2c%d". */
#define L0I2C_SLAVE 0x4C304901 /* argument: the slave address later reads go to */
#define L0I2C_TAKE 0x4C304906  /* argument: the node whose bus is taken */
#define L0I2C_RELEASE 0x4C304907

/* Node control requests on the system descriptor. */
#define L0SYS_POWER 0x59304601 /* argument (node << 16) + 0x802 up, + 0x804 down */
#define L0SYS_RESET 0x5930460A /* argument (node << 16) + 0x810 release, + 0x808 assert */

/* The path of an applet-directory file, or NULL when there is none. */
const char *l0_find_file(const char *name);

/* Loads an ELF image into node memory by physical address; 0 and the entry, or negative. */
int l0_load_elf_file(int node, const char *path, uint32_t *entry);

/*
 * Node memory. flag is the access flag of the node's memory path. Negative with
 * errno on failure.
 */
int dal_mem_read(int node, uint32_t addr, int flag, void *buf, uint32_t len);
int dal_mem_write(int node, uint32_t addr, int flag, const void *buf, uint32_t len);
int ssi_zerofill(int node, uint32_t addr, uint32_t len);

/*
 * Runs count raw serial-interface command words on the node and gives one answer
 * word per command. Negative with errno when the interface itself fails.
 */
int ssi_rawio(int node, int count, const uint64_t *cmds, uint64_t *rsps);

/* Writes len bytes to I2C device addr on the node's bus open on fd; 0 or negative. */
int l0i2c_write(int fd, int node, int addr, const uint8_t *data, int len);

/* Loads the node's DRAM configuration; negative on failure. */
int load_dram_cfg(const l0_sysid_t *sysid, int node);

/* Records the node processor's revision from its signature. */
void set_proc_revision(uint32_t signature);

/* Milliseconds of the controller's clock. */
uint32_t timestamp(void);

/* Busy pause on the controller's clock. */
void l0_udelay(uint32_t usecs);

#ifdef __cplusplus
}
#endif

#endif
