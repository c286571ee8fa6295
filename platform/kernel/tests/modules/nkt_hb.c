/* Test module: exports a heartbeat, as the resiliency agent exports
 * send_hb_2_l0 (module_init / module_exit style). */
#include <linux/config.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <asm/atomic.h>

/* Keeps one atomic counter, which hb_init seeds from the start parameter, send_hb_2_l0 advances by
   one per call and nkt_hb_value reads without changing it. */
static atomic_t hb_word = ATOMIC_INIT(0);
static unsigned int start = 0;
module_param(start, uint, 0);
MODULE_PARM_DESC(start, "first heartbeat value");

u32 send_hb_2_l0(void)
{
	/* Gives the value after the increment, so with start=5 the first call returns 6 and
	   nkt_hb_value then returns 6 too. */
	return atomic_add_return(1, &hb_word);
}
EXPORT_SYMBOL(send_hb_2_l0);

u32 nkt_hb_value(void)
{
	return atomic_read(&hb_word);
}
EXPORT_SYMBOL(nkt_hb_value);

struct module *nkt_hb_owner(void)
{
	return THIS_MODULE;
}

static int __init hb_init(void)
{
	atomic_set(&hb_word, start);
	printk(KERN_INFO "nkt_hb: loaded, heartbeat %u\n", start);
	return 0;
}

static void __exit hb_exit(void)
{
	printk(KERN_INFO "nkt_hb: unloaded\n");
}

module_init(hb_init);
module_exit(hb_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("heartbeat exporter for the loader tests");
