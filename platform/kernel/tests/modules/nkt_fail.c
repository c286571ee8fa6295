/* Test module: its init fails unless ok=1; its export must not outlive a
 * failed load. */
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/module.h>

static int ok;
module_param(ok, int, 0);

int nkt_fail_sym;
EXPORT_SYMBOL(nkt_fail_sym);

static int __init fail_init(void)
{
	return ok ? 0 : -ENODEV;
}

static void __exit fail_exit(void)
{
}

module_init(fail_init);
module_exit(fail_exit);
