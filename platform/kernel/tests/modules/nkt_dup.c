/* Test module: exports a name the heartbeat module exports too. */
#include <linux/kernel.h>
#include <linux/module.h>

static u32 send_hb_2_l0(void)
{
	return 0;
}
EXPORT_SYMBOL(send_hb_2_l0);
