/*
 * Copies between the kernel and the current task's memory, translated
 * through the task's page table (a real process of the host: through its
 * memory). Each answers the number of bytes it could not copy. Under
 * set_fs(KERNEL_DS), and for tasks without an address space (kernel threads,
 * local test clients), user pointers are kernel pointers.
 */
#ifndef NK_ASM_UACCESS_H
#define NK_ASM_UACCESS_H

#include <linux/types.h>
#include <linux/compiler.h>
#include <linux/errno.h>
#include <asm/segment.h>

#define TASK_SIZE 0x00007ffffffff000UL
#define KERNEL_DS ((mm_segment_t){~0UL})
#define USER_DS ((mm_segment_t){TASK_SIZE})
#define get_ds() KERNEL_DS
mm_segment_t get_fs(void);
void set_fs(mm_segment_t fs);
#define segment_eq(a, b) ((a).seg == (b).seg)

#define VERIFY_READ 0
#define VERIFY_WRITE 1
#define access_ok(type, addr, size)                               \
	((void)(type),                                            \
	 (unsigned long)(addr) + (unsigned long)(size) >=         \
			 (unsigned long)(addr) &&                 \
		 (unsigned long)(addr) + (unsigned long)(size) <= \
			 get_fs().seg)

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void __user *from,
			     unsigned long n);
unsigned long clear_user(void __user *to, unsigned long n);
#define __copy_to_user copy_to_user
#define __copy_from_user copy_from_user
#define __clear_user clear_user

#define get_user(x, ptr) \
	(copy_from_user(&(x), (ptr), sizeof(*(ptr))) ? -EFAULT : 0)
#define put_user(x, ptr)                                                      \
	({                                                                    \
		__typeof__(*(ptr)) __pu_val = (x);                            \
		copy_to_user((ptr), &__pu_val, sizeof(*(ptr))) ? -EFAULT : 0; \
	})
#define __get_user get_user
#define __put_user put_user

#endif
