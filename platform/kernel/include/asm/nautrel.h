/*
 * The node platform's hook for the interconnect chip's interrupt. The chip
 * has one interrupt; the platform runs the hooked handler in hard interrupt
 * context, one run at a time, with the device record it was given.
 */
#ifndef NK_ASM_NAUTREL_H
#define NK_ASM_NAUTREL_H

typedef void (*nautrel_handler_t)(void *dev);

/* 0, -EBUSY when a handler is hooked already, -ENOMEM when the platform
 * cannot take it. */
int register_nautrel_interrupt(nautrel_handler_t handler, void *dev);
/* Unhooks the handler of dev; returns once no run of it is in progress. */
void unregister_nautrel_interrupt(void *dev);

#endif
