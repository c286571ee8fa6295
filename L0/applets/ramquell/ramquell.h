/* Memory finishing applet: what main.c and randomaccess.c share. */
#ifndef RAMQUELL_H
#define RAMQUELL_H

#include "hw.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The RandomAccess table lives in node memory just above the first MB. */
#define RA_TABLE_ADDR 0x100000u

int randomaccess_test(u32 size);
void HPCC_RandomAccess(u32 size, int *failure);
u64 HPCC_starts(s64 n);

#ifdef __cplusplus
}
#endif

#endif
