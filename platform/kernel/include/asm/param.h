/* HZ is 250 on the node kernel (the system's header says 100 for user space).
 */
#ifndef NK_ASM_PARAM_H
#define NK_ASM_PARAM_H

#include_next <asm/param.h>

#undef HZ
#define HZ 250
#define USER_HZ 100

#endif
