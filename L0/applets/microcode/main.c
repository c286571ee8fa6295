/*
 * microcode: finds the patch for this processor among the images it carries,
 * hands it to the processor's patch loader and checks the level it reports.
 */
#include "l0_printf.h"
#include "microcode.h"

/* Picks at most one patch image for the running processor and loads it. The CPUID signature is
   folded into a 16-bit key, cpuTbl turns the key into an equivalence id, and patch_fits tests each
   image in patchTbl against both. The first fit is loaded through one MSR and checked by reading
   the patch level from another. Both tables are scanned up to a zero entry, so those terminators
   must stay last. */
#define MSR_PATCH_LEVEL 0x8Bu
#define MSR_PATCH_LOADER 0xC0010020u

#define ROW(k, e)    \
	{            \
		k, e \
	}

/* The patch images are the processor vendor's; this build carries stand-in
 * images with the vendor's header layout and the ids below. */
#define PATCH(id, rev)                                                      \
	{                                                                   \
		.date = 0x20080101, .patch_id = id, .processor_rev_id = rev \
	}

/* The 63 rows and the zero row fill all 64 slots of cpuTbl, so a further row needs a larger array.
   Some equivalence ids, such as 0x0680, have no image below; those processors end at the "no patch
   found" message. */
const struct ucode_data ucodeData = {
	.cpuTbl =
		{
			ROW(0x0048, 0x0048), ROW(0x0058, 0x0048),
			ROW(0x004A, 0x004A), ROW(0x005A, 0x004A),
			ROW(0x007A, 0x004A), ROW(0x0082, 0x004A),
			ROW(0x00C0, 0x004A), ROW(0x00F0, 0x004A),
			ROW(0x0150, 0x0150), ROW(0x0170, 0x0150),
			ROW(0x0180, 0x0150), ROW(0x01C0, 0x0150),
			ROW(0x01F0, 0x0150), ROW(0x0210, 0x0210),
			ROW(0x0212, 0x0210), ROW(0x0232, 0x0210),
			ROW(0x02B1, 0x0210), ROW(0x0402, 0x040A),
			ROW(0x0412, 0x040A), ROW(0x0432, 0x040A),
			ROW(0x0482, 0x040A), ROW(0x04B2, 0x040A),
			ROW(0x04C2, 0x040A), ROW(0x04F2, 0x040A),
			ROW(0x05F2, 0x040A), ROW(0x040A, 0x040A),
			ROW(0x0413, 0x041B), ROW(0x0433, 0x041B),
			ROW(0x05F3, 0x041B), ROW(0x041B, 0x041B),
			ROW(0x0C13, 0x0C1B), ROW(0x0C1B, 0x0C1B),
			ROW(0x0680, 0x0680), ROW(0x0681, 0x0680),
			ROW(0x0682, 0x0680), ROW(0x06B0, 0x0680),
			ROW(0x06B1, 0x0680), ROW(0x06B2, 0x0680),
			ROW(0x06C0, 0x0680), ROW(0x06C1, 0x0680),
			ROW(0x06C2, 0x0680), ROW(0x06F0, 0x0680),
			ROW(0x06F1, 0x0680), ROW(0x06F2, 0x0680),
			ROW(0x07C2, 0x0680), ROW(0x07F1, 0x0680),
			ROW(0x07F2, 0x0680), ROW(0x0640, 0x06C0),
			ROW(0x0650, 0x06C0), ROW(0x0670, 0x06C0),
			ROW(0x0600, 0x06C0), ROW(0x0610, 0x06C0),
			ROW(0x0630, 0x06C0), ROW(0x1000, 0x1000),
			ROW(0x1001, 0x1000), ROW(0x1002, 0x1000),
			ROW(0x1020, 0x1020), ROW(0x1021, 0x1020),
			ROW(0x102A, 0x1020), ROW(0x1022, 0x1022),
			ROW(0x1023, 0x1022), ROW(0x1040, 0x1040),
			ROW(0x1041, 0x1041), ROW(0, 0),
		},
	.patch =
		{
			PATCH(0x00000039, 0x0048),
			PATCH(0x0000003A, 0x004A),
			PATCH(0x00000044, 0x0150),
			PATCH(0x00000050, 0x0210),
			PATCH(0x01000020, 0x1000),
			PATCH(0x01000083, 0x1022),
			PATCH(0x01000065, 0x1020),
			PATCH(0x010000B6, 0x1040),
			PATCH(0x010000C4, 0x1041),
		},
};

#ifdef APPLET_HOST
/* The 256-byte cpuTbl comes first, so patch 0 is at 0xFFFF1100 and patch 5 at 0xFFFF3900. */
#define PATCH_ADDR(i) \
	(MICROCODE_HOST_DATA_ADDR + (u32)offsetof(struct ucode_data, patch[i]))
#else
#define PATCH_ADDR(i) ((u32)&ucodeData.patch[i])
#endif

/* A new image needs an entry here as well as in ucodeData, because the search follows this table. */
patch_entry_t patchTbl[NPATCHES + 1] = {
	{PATCH_ADDR(0), PATCH_SIZE}, {PATCH_ADDR(1), PATCH_SIZE},
	{PATCH_ADDR(2), PATCH_SIZE}, {PATCH_ADDR(3), PATCH_SIZE},
	{PATCH_ADDR(4), PATCH_SIZE}, {PATCH_ADDR(5), PATCH_SIZE},
	{PATCH_ADDR(6), PATCH_SIZE}, {PATCH_ADDR(7), PATCH_SIZE},
	{PATCH_ADDR(8), PATCH_SIZE}, {0, 0},
};

#define HDR(addr, field) ((addr) + (u32)offsetof(ucode_patch_t, field))

static int patch_fits(u32 addr, u32 size, u32 key, u32 equiv)
{
	u32 rev;

	if (size != PATCH_SIZE)
		return 0;
	/* An image with a nonzero bridge id, bridge revision or check byte is refused before its
	   processor id is looked at. */
	if (hw_read32(HDR(addr, nb_dev_id)) ||
	    hw_read32(HDR(addr, sb_dev_id)) || hw_read8(HDR(addr, nb_rev_id)) ||
	    hw_read8(HDR(addr, sb_rev_id)) || hw_read8(HDR(addr, check_1856)))
		return 0;
	rev = hw_read8(HDR(addr, processor_rev_id)) |
	      (u32)hw_read8(HDR(addr, processor_rev_id) + 1) << 8;
	/* Without a table row there is no equivalence id to match. */
	return rev == key || (equiv && rev == equiv);
}

int main(u32 *dataIn)
{
	u32 a, b, c, d, sig, key, equiv = 0, i;
	int result = 0;

	(void)dataIn;
	l0_printf("microCODE applet startup\n");
	hw_cpuid(1, &a, &b, &c, &d);
	sig = a;
	/* Moves signature bits 23-16 above bits 7-0 and drops the rest: 0x00100F23 gives key 0x1023,
	   whose row yields 0x1022, and that selects patch 5. */
	key = ((sig >> 8) & 0xFF00) | (sig & 0xFF);
	for (i = 0; ucodeData.cpuTbl[i].key; i++) {
		if (ucodeData.cpuTbl[i].key == key) {
			equiv = ucodeData.cpuTbl[i].equiv;
			break;
		}
	}

	for (i = 0; patchTbl[i].address; i++) {
		u32 addr = patchTbl[i].address, id;

		if (!patch_fits(addr, patchTbl[i].size, key, equiv))
			continue;
		l0_printf("  loading patch %d\n", i);
		/* The loader takes the address of the image, header included, not a copy of its contents. */
		hw_wrmsr(MSR_PATCH_LOADER, addr);
		id = hw_read32(HDR(addr, patch_id));
		/* The level must equal the id in the image's own header; a mismatch makes the applet
		   return 5, and no other image is tried. */
		if ((u32)hw_rdmsr(MSR_PATCH_LEVEL) == id) {
			l0_printf("  patch %04X loaded OK\n", id);
		} else {
			l0_printf("  patch %04X load FAILED\n", id);
			result = 5;
		}
		break;
	}
	/* The loop breaks with i on the chosen entry, so a zero address here means that nothing
	   fitted. The result stays 0 in that case. */
	if (!patchTbl[i].address)
		l0_printf("  no patch found for patchid %04X/%04X\n", key,
			  equiv);

	l0_printf("microCODE complete\n");
	return result;
}
