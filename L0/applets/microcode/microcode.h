/* Microcode applet: its tables and the patch header it checks. */
#ifndef MICROCODE_H
#define MICROCODE_H

#include "hw.h"
#include "l0_mailbox.h"

/* Describes the data the microcode applet searches: rows that map a processor key to an
   equivalence id, a list of image addresses and sizes, and the 2048-byte image itself. The
   structures are packed and checked at build time because the applet reads header fields by
   address and offset, not through a pointer. */
#define PATCH_SIZE 2048u

typedef struct __attribute__((packed)) cpu_entry {
	u16 key;
	/* Compared with processor_rev_id in the images; several keys can share one value. */
	u16 equiv;
} cpu_entry_t;

typedef struct __attribute__((packed)) patch_entry {
	u32 address;
	u32 size;
} patch_entry_t;

typedef struct __attribute__((packed)) ucode_patch {
	u32 date;
	u32 patch_id;
	u8 hdr_8[8];
	u32 nb_dev_id;
	u32 sb_dev_id;
	u16 processor_rev_id;
	u8 nb_rev_id;
	u8 sb_rev_id;
	/* The 28 header bytes plus these 1828 put check_1856 at its offset. */
	u8 body_28[1828];
	u8 check_1856;
	u8 body_1857[191];
} ucode_patch_t;

L0_STATIC_ASSERT(sizeof(cpu_entry_t) == 4, "cpuTbl entry is 4 bytes");
L0_STATIC_ASSERT(sizeof(patch_entry_t) == 8, "patchTbl entry is 8 bytes");
L0_STATIC_ASSERT(sizeof(ucode_patch_t) == PATCH_SIZE,
		 "patch image is 2048 bytes");
L0_STATIC_ASSERT(offsetof(ucode_patch_t, patch_id) == 4, "patch id at 4");
L0_STATIC_ASSERT(offsetof(ucode_patch_t, nb_dev_id) == 16,
		 "northbridge id at 16");
L0_STATIC_ASSERT(offsetof(ucode_patch_t, sb_dev_id) == 20,
		 "southbridge id at 20");
L0_STATIC_ASSERT(offsetof(ucode_patch_t, processor_rev_id) == 24,
		 "revision id at 24");
L0_STATIC_ASSERT(offsetof(ucode_patch_t, nb_rev_id) == 26,
		 "northbridge revision at 26");
L0_STATIC_ASSERT(offsetof(ucode_patch_t, sb_rev_id) == 27,
		 "southbridge revision at 27");
L0_STATIC_ASSERT(offsetof(ucode_patch_t, check_1856) == 1856,
		 "check byte at 1856");

/* patchTbl has one slot more, for its zero terminator. */
#define NPATCHES 9

/* The applet's own data: the processor table, then the patch images. */
struct ucode_data {
	cpu_entry_t cpuTbl[64];
	ucode_patch_t patch[NPATCHES];
};

/* The host build has no image loader: its runner copies ucodeData here. */
#define MICROCODE_HOST_DATA_ADDR 0xFFFF1000u

#ifdef __cplusplus
extern "C" {
#endif
extern const struct ucode_data ucodeData;
extern patch_entry_t patchTbl[NPATCHES + 1];
#ifdef __cplusplus
}
#endif

#endif
