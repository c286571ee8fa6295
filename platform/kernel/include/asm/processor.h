#ifndef NK_ASM_PROCESSOR_H
#define NK_ASM_PROCESSOR_H

#include <linux/kernel.h>

static inline void cpu_relax(void)
{
	__builtin_ia32_pause();
}
#define rep_nop() cpu_relax()

#endif
