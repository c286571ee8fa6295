/* Test module: init without cleanup, so it cannot be unloaded. */
#include <linux/module.h>

static int __init noexit_init(void)
{
	return 0;
}

module_init(noexit_init);
