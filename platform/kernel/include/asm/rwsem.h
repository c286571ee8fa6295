#ifndef NK_ASM_RWSEM_H
#define NK_ASM_RWSEM_H
#include <linux/rwsem.h>
#endif
