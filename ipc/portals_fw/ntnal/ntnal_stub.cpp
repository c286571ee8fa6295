/*
 * Stand-ins for the network driver's start-up entry points, under their own
 * names, until the driver is built. They create and remove what the real
 * ones own at the top level (/proc/portals/config, the chip record), so the
 * module's load and unload paths are exercised as they will be.
 */
#include <linux/errno.h>
#include <linux/proc_fs.h>
#include <linux/slab.h>

#include "portals_mem.h"
#include "ptl_module.h"

struct ntnal_nic {
	int credits;
};

static struct ntnal_nic *ntnal_nic_rec;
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

struct ntnal_nic *init_ntnal_hardware(int credits)
{
	if (ntnal_nic_rec)
		return ntnal_nic_rec;
	ntnal_nic_rec = (struct ntnal_nic *)kzalloc(sizeof(*ntnal_nic_rec), GFP_KERNEL);
	if (ntnal_nic_rec)
		ntnal_nic_rec->credits = credits;
	return ntnal_nic_rec;
}

void exit_ntnal_hardware(struct ntnal_nic *nic)
{
	if (!nic || nic != ntnal_nic_rec)
		return;
	kfree(ntnal_nic_rec);
	ntnal_nic_rec = NULL;
}
