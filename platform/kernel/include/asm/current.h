#ifndef NK_ASM_CURRENT_H
#define NK_ASM_CURRENT_H
#include <linux/sched.h>
#endif
