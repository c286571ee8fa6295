/*
 * Per-CPU variables: one element per possible CPU. A host thread owns no CPU,
 * so per-CPU data is not protected by running on the CPU: code must take the
 * same locks it would take against interrupts on that CPU.
 */
#ifndef NK_LINUX_PERCPU_H
#define NK_LINUX_PERCPU_H

#include <linux/smp.h>

#define DEFINE_PER_CPU(type, name) __typeof__(type) per_cpu__##name[NR_CPUS]
#define DECLARE_PER_CPU(type, name) \
	extern __typeof__(type) per_cpu__##name[NR_CPUS]
#define per_cpu(var, cpu) (per_cpu__##var[(cpu)])
#define __get_cpu_var(var) per_cpu(var, smp_processor_id())
#define __raw_get_cpu_var(var) per_cpu(var, raw_smp_processor_id())
#define get_cpu_var(var)             \
	(*({                         \
		preempt_disable();   \
		&__get_cpu_var(var); \
	}))
#define put_cpu_var(var) preempt_enable()
#define EXPORT_PER_CPU_SYMBOL(var) EXPORT_SYMBOL(per_cpu__##var)
#define EXPORT_PER_CPU_SYMBOL_GPL(var) EXPORT_SYMBOL_GPL(per_cpu__##var)

struct percpu_data {
	void *ptrs[NR_CPUS];
};

/* Dynamic per-CPU data: one zeroed block per possible CPU; NULL when out of
 * memory. */
void *__alloc_percpu(size_t size);
void free_percpu(const void *ptr);
#define alloc_percpu(type) ((type *)__alloc_percpu(sizeof(type)))
#define per_cpu_ptr(ptr, cpu)                                          \
	({                                                             \
		struct percpu_data *__p = (struct percpu_data *)(ptr); \
		(__typeof__(ptr))__p->ptrs[(cpu)];                     \
	})

#endif
