#include "selftest.h"
int setup_test_lustre(struct kb_test_setup_args *a, u32 *handle, struct ptl_process_id *id)
{ return 1; }
int run_test_lustre(struct kb_test_run_args *a) { return 0; }
