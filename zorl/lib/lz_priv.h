/* Shared inside the lz library only. */
#ifndef ZORL_LZ_PRIV_H
#define ZORL_LZ_PRIV_H

#include <stdio.h>
#include <stdlib.h>

#include <xmlrpc.h>

#define LZ_DEBUG(...)                                                                              \
    do {                                                                                           \
        if (getenv("LIBZORL_DEBUG"))                                                               \
            printf(__VA_ARGS__);                                                                   \
    } while (0)

/* lz_parseMsg without its debug line; why receives the reason for a refusal. */
XMLRPC_REQUEST lz_parseDoc(const char *buf, int len, char *why, size_t whyLen);

#endif
