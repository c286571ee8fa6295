/*
 * The request-and-bulk emulation behind ioctls 3 and 4. Not in this build:
 * both calls say so and answer a failure, so no run reads as a pass.
 */
#include <linux/kernel.h>

#include "selftest.h"

int setup_test_lustre(struct kb_test_setup_args *a, u32 *handle, struct ptl_process_id *id)
{
	printk("setup_test_lustre: request-and-bulk emulation not available\n");
	return 1;
}

int run_test_lustre(struct kb_test_run_args *a)
{
	printk("run_test_lustre: request-and-bulk emulation not available\n");
	return 1;
}
