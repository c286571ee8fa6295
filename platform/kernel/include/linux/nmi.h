#ifndef NK_LINUX_NMI_H
#define NK_LINUX_NMI_H

/* The NMI watchdog is not simulated; touching it is counted (nk/node.h). */
void touch_nmi_watchdog(void);

#endif
