/*
 * The HPC Challenge RandomAccess kernel, used as a memory test: every update
 * is applied twice, so any word that does not read back as its own index is a
 * memory error.  Table sizes are powers of two, so shifts and masks do all the
 * arithmetic (the image links without 64-bit division helpers).
 */
#include "l0_printf.h"
#include "ramquell.h"

#define POLY 0x0000000000000007ULL
#define PERIOD 1317624576693539401LL
#define STREAMS 128u
#define STREAMS_SHIFT 7

static u64 next_ran(u64 r)
{
	return (r << 1) ^ ((s64)r < 0 ? POLY : 0);
}

/* Value of the sequence at position n, by doubling from the start. */
u64 HPCC_starts(s64 n)
{
	u64 m2[64];
	u64 temp, ran;
	int i, j;

	while (n < 0)
		n += PERIOD;
	while (n > PERIOD)
		n -= PERIOD;
	if (n == 0)
		return 0x1;

	temp = 0x1;
	for (i = 0; i < 64; i++) {
		m2[i] = temp;
		temp = next_ran(next_ran(temp));
	}

	for (i = 62; i >= 0; i--)
		if ((n >> i) & 1)
			break;

	ran = 0x2;
	while (i > 0) {
		temp = 0;
		for (j = 0; j < 64; j++)
			if ((ran >> j) & 1)
				temp ^= m2[j];
		ran = temp;
		i -= 1;
		if ((n >> i) & 1)
			ran = next_ran(ran);
	}
	return ran;
}

void HPCC_RandomAccess(u32 size, int *failure)
{
	u64 ran[STREAMS];
	u32 bits = 0, words, mask, updates, per_stream, i, j, errors;
	u64 temp;

	for (temp = (u64)size << 6; temp; temp >>= 1)
		bits++;
	words = 1u << bits;
	mask = words - 1;
	updates = words << 1;
	per_stream = updates >> STREAMS_SHIFT;

	for (i = 0; i < words; i++)
		hw_write64(RA_TABLE_ADDR + (i << 3), i);

	for (j = 0; j < STREAMS; j++)
		ran[j] = HPCC_starts((s64)per_stream * j);

	for (i = 0; i < per_stream; i++) {
		for (j = 0; j < STREAMS; j++) {
			u32 addr;

			ran[j] = next_ran(ran[j]);
			addr = RA_TABLE_ADDR + (((u32)ran[j] & mask) << 3);
			hw_write64(addr, hw_read64(addr) ^ ran[j]);
		}
	}

	temp = 0x1;
	for (i = 0; i < updates; i++) {
		u32 addr;

		temp = next_ran(temp);
		addr = RA_TABLE_ADDR + (((u32)temp & mask) << 3);
		hw_write64(addr, hw_read64(addr) ^ temp);
	}

	errors = 0;
	for (i = 0; i < words; i++)
		if (hw_read64(RA_TABLE_ADDR + (i << 3)) != i)
			errors++;

	if (errors) {
		l0_printf("  RandomAccess test: found %u errors in %u "
			  "locations (%s).\n",
			  errors, words, "failed");
		*failure = 1;
	}
}

int randomaccess_test(u32 size)
{
	int failure = 0;

	HPCC_RandomAccess(size, &failure);
	return failure ? 1 : 0;
}
