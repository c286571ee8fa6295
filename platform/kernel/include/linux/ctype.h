#ifndef NK_LINUX_CTYPE_H
#define NK_LINUX_CTYPE_H
#include <ctype.h>
#endif
