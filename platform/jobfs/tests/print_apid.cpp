/*
 * Prints the apid its process still has after exec.
 */
#include "kanto/kanto.h"

#include <cinttypes>
#include <cstdio>
#include <unistd.h>

int main()
{
    // Prints 0 outside any container.
    printf("%" PRIu64 "\n", job_getapid(getpid()));
    return 0;
}
