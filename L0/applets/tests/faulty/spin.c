/* Waits for a word of low memory that nothing ever writes. */
#include "hw.h"
#include "l0_printf.h"

int main(u32 *dataIn)
{
	l0_printf("waiting\n");
	while (hw_read32(0x1000) == 0)
		;
	return (int)*dataIn;
}
