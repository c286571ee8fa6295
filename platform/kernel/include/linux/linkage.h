/*
 * Empties the calling-convention markers, while ATTRIB_NORET still marks functions that never
 * return.
 */
#ifndef NK_LINUX_LINKAGE_H
#define NK_LINUX_LINKAGE_H

#define asmlinkage
#define FASTCALL(x) x
#define fastcall
#define ATTRIB_NORET __attribute__((noreturn))
#define NORET_TYPE

#endif
