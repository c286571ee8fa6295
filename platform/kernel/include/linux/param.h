#ifndef NK_LINUX_PARAM_H
#define NK_LINUX_PARAM_H

#include_next <linux/param.h>
#include <asm/param.h>

#endif
