/*
 * Physical addresses and device memory. The chip windows below 4 GB are
 * ranges of node memory, so ioremap hands out their direct-mapped addresses
 * and another process mapping the node's memory file sees the same bytes.
 */
#ifndef NK_ASM_IO_H
#define NK_ASM_IO_H

#include <linux/compiler.h>
#include <linux/types.h>
#include <asm/page.h>
#include <string.h>

static inline unsigned long virt_to_phys(const volatile void *address)
{
	return __pa(address);
}

static inline void *phys_to_virt(unsigned long address)
{
	return __va(address);
}

#define page_to_phys(page) ((dma_addr_t)page_to_pfn(page) << PAGE_SHIFT)

/* NULL when the range is not node memory. */
void __iomem *ioremap(unsigned long phys_addr, unsigned long size);
void __iomem *ioremap_nocache(unsigned long phys_addr, unsigned long size);
void iounmap(volatile void __iomem *addr);

/*
 * Device memory is uncached: every access is one access of its width, and
 * the device sees the stores in program order. The device stand-ins run on
 * their own threads, so the accessors are single atomic accesses that order
 * like x86 (a load acquires, a store releases).
 */
#define NK_IO_READ(t, a) \
	__atomic_load_n((const volatile t *)(a), __ATOMIC_ACQUIRE)

/*
 * A device stand-in with nothing to do sleeps on the 32-bit register the
 * driver writes next (nk_io_sleep) rather than polling it: while one sleeps,
 * a store wakes whoever sleeps on the stored word.
 */
extern int nk_io_sleepers;
void nk_io_wake(const volatile void *addr);
/* Sleeps while *reg reads `seen`, until a store or nk_io_wake(reg). */
void nk_io_sleep(const volatile u32 *reg, u32 seen);

#define NK_IO_WRITE(t, v, a)                                                   \
	do {                                                                   \
		__atomic_store_n((volatile t *)(a), (t)(v), __ATOMIC_SEQ_CST); \
		if (__atomic_load_n(&nk_io_sleepers, __ATOMIC_SEQ_CST))        \
			nk_io_wake(a);                                         \
	} while (0)
static inline u8 readb(const volatile void __iomem *addr)
{
	return NK_IO_READ(u8, addr);
}
static inline u16 readw(const volatile void __iomem *addr)
{
	return NK_IO_READ(u16, addr);
}
static inline u32 readl(const volatile void __iomem *addr)
{
	return NK_IO_READ(u32, addr);
}
static inline u64 readq(const volatile void __iomem *addr)
{
	return NK_IO_READ(u64, addr);
}
static inline void writeb(u8 v, volatile void __iomem *addr)
{
	NK_IO_WRITE(u8, v, addr);
}
static inline void writew(u16 v, volatile void __iomem *addr)
{
	NK_IO_WRITE(u16, v, addr);
}
static inline void writel(u32 v, volatile void __iomem *addr)
{
	NK_IO_WRITE(u32, v, addr);
}
static inline void writeq(u64 v, volatile void __iomem *addr)
{
	NK_IO_WRITE(u64, v, addr);
}

static inline void memcpy_fromio(void *to, const volatile void __iomem *from,
				 size_t n)
{
	memcpy(to, (const void *)from, n);
}

static inline void memcpy_toio(volatile void __iomem *to, const void *from,
			       size_t n)
{
	memcpy((void *)to, from, n);
}

static inline void memset_io(volatile void __iomem *addr, int c, size_t n)
{
	memset((void *)addr, c, n);
}

#endif
