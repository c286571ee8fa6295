/* Test module: calls the heartbeat module's export directly, so it depends on
 * it (DEPENDS nkt_hb in the build). */
#include <linux/kernel.h>
#include <linux/module.h>

extern u32 nkt_hb_value(void);

u32 nkt_user_seen;

static int __init user_init(void)
{
	nkt_user_seen = nkt_hb_value();
	return 0;
}

static void __exit user_exit(void)
{
}

module_init(user_init);
module_exit(user_exit);
MODULE_LICENSE("GPL");
