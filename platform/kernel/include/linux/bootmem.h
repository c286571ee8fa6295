/*
 * What the node platform sets up at boot: the host memory reserved for the
 * interconnect chip, and facts about the node's hardware.
 */
#ifndef NK_LINUX_BOOTMEM_H
#define NK_LINUX_BOOTMEM_H

/* Direct-mapped host memory region for the chip (0 when none), within the
 * two 256 MiB physical pages the chip's host window reaches. */
extern unsigned long portals_host_memory;
extern unsigned long portals_host_size;

/* Revision of the node's router chip. */
extern unsigned char nautrel_revision;
/* The processor clock in kHz is cpu_khz, in <asm/timex.h>. */
#include <asm/timex.h>

#endif
