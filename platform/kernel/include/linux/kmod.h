#ifndef NK_LINUX_KMOD_H
#define NK_LINUX_KMOD_H

/* Loads a module linked into the node host by name, without parameters;
 * 0 when it is (or already was) loaded. */
int request_module(const char *name, ...) __attribute__((format(printf, 1, 2)));

#endif
