/*
 * Stand-in for the run-time configuration table's start-up entry points,
 * under their own names, until the table is built. They create and remove
 * what the real ones own at the top level (/proc/portals/config).
 */
#include <linux/errno.h>
#include <linux/proc_fs.h>

#include "portals_mem.h"
#include "ptl_module.h"

struct proc_dir_entry *portals_config_dir;

int init_ptl_config(void)
{
	if (!portals_proc_get())
		return -ENOMEM;
	portals_config_dir = proc_mkdir("config", portals_proc_dir);
	if (!portals_config_dir) {
		portals_proc_put();
		return -ENOMEM;
	}
	return 0;
}

void exit_ptl_config(void)
{
	if (!portals_config_dir)
		return;
	remove_proc_entry("config", portals_proc_dir);
	portals_config_dir = NULL;
	portals_proc_put();
}
