/* 2.6.16 modules include <linux/config.h> first; the stand-in has no build
 * configuration beyond what its headers fix (SMP, x86_64, HZ 250). */
#ifndef NK_LINUX_CONFIG_H
#define NK_LINUX_CONFIG_H

#define CONFIG_SMP 1
#define CONFIG_X86_64 1
#define CONFIG_MODULES 1
#define CONFIG_PROC_FS 1
#define CONFIG_SYSCTL 1

#endif
