/* Shared inside the lz library only. */
#ifndef ZORL_LZ_PRIV_H
#define ZORL_LZ_PRIV_H

#include <stdio.h>
#include <stdlib.h>

#define LZ_DEBUG(...)                                                                              \
    do {                                                                                           \
        if (getenv("LIBZORL_DEBUG"))                                                               \
            printf(__VA_ARGS__);                                                                   \
    } while (0)

#endif
