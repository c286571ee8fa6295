/* Reads an MSR that no processor of the node implements. */
#include "hw.h"
#include "l0_printf.h"

#define MSR_NOWHERE 0xC0019999u

int main(u32 *dataIn)
{
	(void)dataIn;
	l0_printf("reading MSR %08X\n", MSR_NOWHERE);
	return (int)hw_rdmsr(MSR_NOWHERE);
}
