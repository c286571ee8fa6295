#ifndef NK_ASM_PROCESSOR_H
#define NK_ASM_PROCESSOR_H

#include <linux/kernel.h>

static inline void cpu_relax(void)
{
	__builtin_ia32_pause();
}
#define rep_nop() cpu_relax()

/* The node's answer to CPUID leaf op (leaves 0 and 1; others read 0). */
void cpuid(unsigned int op, unsigned int *eax, unsigned int *ebx,
	   unsigned int *ecx, unsigned int *edx);

#endif
