/* vdxklib: the debug mask every Vdx module reads. */
#include <linux/module.h>
#include <linux/moduleparam.h>

#include "vdxsib/vdxsib.h"

/* Takes a debug mask at load and publishes it to other modules through an exported copy, made once
   at init. */
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Vdx shared kernel data");

static unsigned long debug_mask;
/* Mode 0444 is read-only in sysfs, so the parameter cannot drift from the copy later; not given,
   it is 0. */
module_param(debug_mask, ulong, 0444);

unsigned long vdx_debug_mask;
EXPORT_SYMBOL(vdx_debug_mask);

static int __init vdxklib_init(void)
{
    vdx_debug_mask = debug_mask;
    return 0;
}

static void __exit vdxklib_exit(void) {}

module_init(vdxklib_init);
module_exit(vdxklib_exit);
