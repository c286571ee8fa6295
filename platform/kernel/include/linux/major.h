#ifndef NK_LINUX_MAJOR_H
#define NK_LINUX_MAJOR_H

#include_next <linux/major.h>

#endif
