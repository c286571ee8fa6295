#include "vdx/wmt.h"

#include <cstdio>

/* Stops the node's transport; arguments are ignored. */
int main()
{
    if (ssi_shutdown() >= 0)
        return 0;
    perror("linkhalt");
    return 1;
}
