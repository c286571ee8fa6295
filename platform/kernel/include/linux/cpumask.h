/*
 * CPU masks. cpu_online_map holds the node's simulated CPUs 0..n-1, set when
 * the node boots (nk/node.h).
 */
#ifndef NK_LINUX_CPUMASK_H
#define NK_LINUX_CPUMASK_H

#include <linux/bitops.h>
#include <linux/threads.h>

/* Bit n stands for CPU n, and the array is rounded up to whole longs. */
typedef struct {
	unsigned long bits[BITS_TO_LONGS(NR_CPUS)];
} cpumask_t;

extern cpumask_t cpu_online_map;
extern cpumask_t cpu_possible_map;
extern cpumask_t cpu_present_map;

/* These macros take the mask itself, not a pointer to it, because they expand to (dst).bits. */
#define cpu_set(cpu, dst) set_bit((cpu), (dst).bits)
#define cpu_clear(cpu, dst) clear_bit((cpu), (dst).bits)
#define cpu_isset(cpu, mask) test_bit((cpu), (mask).bits)
#define cpu_test_and_set(cpu, mask) test_and_set_bit((cpu), (mask).bits)
#define cpus_clear(dst) memset(&(dst), 0, sizeof(dst))
#define cpus_setall(dst) memset(&(dst), 0xff, sizeof(dst))

/* Each word is loaded atomically, but the sum is not a snapshot of the whole mask if other CPUs
   change it meanwhile. */
static inline int __cpus_weight(const cpumask_t *m)
{
	int w = 0;
	for (unsigned i = 0; i < BITS_TO_LONGS(NR_CPUS); i++)
		w += hweight64(__atomic_load_n(&m->bits[i], __ATOMIC_RELAXED));
	return w;
}
#define cpus_weight(mask) __cpus_weight(&(mask))
#define cpus_empty(mask) (cpus_weight(mask) == 0)
/* With no bit left the search ends at NR_CPUS, so compare the result with NR_CPUS before using it
   as a CPU number. */
#define first_cpu(mask) ((int)find_next_bit((mask).bits, NR_CPUS, 0))
#define next_cpu(n, mask) ((int)find_next_bit((mask).bits, NR_CPUS, (n) + 1))
#define any_online_cpu(mask) first_cpu(mask)
#define cpumask_of_cpu(cpu)          \
	({                           \
		cpumask_t __m;       \
		cpus_clear(__m);     \
		cpu_set((cpu), __m); \
		__m;                 \
	})
#define CPU_MASK_ALL         \
	{                    \
		{            \
			~0UL \
		}            \
	}
#define CPU_MASK_NONE       \
	{                   \
		{           \
			0UL \
		}           \
	}

/* An empty mask runs the body zero times. The mask is read again at each step, so a bit set or
   cleared ahead of cpu during the loop is noticed. */
#define for_each_cpu_mask(cpu, mask)                   \
	for ((cpu) = first_cpu(mask); (cpu) < NR_CPUS; \
	     (cpu) = next_cpu((cpu), (mask)))
#define for_each_cpu(cpu) for_each_cpu_mask((cpu), cpu_possible_map)
#define for_each_possible_cpu(cpu) for_each_cpu_mask((cpu), cpu_possible_map)
#define for_each_online_cpu(cpu) for_each_cpu_mask((cpu), cpu_online_map)
#define for_each_present_cpu(cpu) for_each_cpu_mask((cpu), cpu_present_map)

/* Counted from the mask on each use, so keep the result if a loop needs a steady number. */
#define num_online_cpus() cpus_weight(cpu_online_map)
#define num_possible_cpus() cpus_weight(cpu_possible_map)
#define num_present_cpus() cpus_weight(cpu_present_map)
#define cpu_online(cpu) cpu_isset((cpu), cpu_online_map)
#define cpu_possible(cpu) cpu_isset((cpu), cpu_possible_map)
#define cpu_present(cpu) cpu_isset((cpu), cpu_present_map)

#endif
