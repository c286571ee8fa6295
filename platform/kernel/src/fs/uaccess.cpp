// Local clients are test code running as a task in the node's own memory, so
// their addresses are kernel addresses. The process side replaces this with
// the per-task copy.
#include <asm/uaccess.h>

#include <cstring>

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
    std::memcpy(to, from, n);
    return 0;
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
    std::memcpy(to, from, n);
    return 0;
}
