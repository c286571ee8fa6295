/*
 * The only way applet code touches the processor and the node: CPUID, MSRs,
 * port I/O, control registers, the TLB, memory as the processor sees it and
 * the non-temporal 2 MB clear.  The image build inlines the instructions; the
 * host build (APPLET_HOST) calls into a simulated machine instead.
 */
#ifndef APPLETS_HW_H
#define APPLETS_HW_H

#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int64_t s64;

#define CR0_PG (1u << 31)
#define CR0_CD (1u << 30)
#define CR0_NW (1u << 29)
#define CR4_PAE (1u << 5)
#define CR4_OSFXSR (1u << 9)

#ifdef APPLET_HOST

#ifdef __cplusplus
extern "C" {
#endif
void hw_cpuid(u32 fn, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
u64 hw_rdmsr(u32 msr);
void hw_wrmsr(u32 msr, u64 value);
void hw_outl(u16 port, u32 value);
u32 hw_inl(u16 port);
u32 hw_read_cr0(void);
void hw_write_cr0(u32 value);
void hw_write_cr3(u32 value);
u32 hw_read_cr4(void);
void hw_write_cr4(u32 value);
void hw_invlpg(u32 addr);
u8 hw_read8(u32 addr);
void hw_write8(u32 addr, u8 value);
u32 hw_read32(u32 addr);
void hw_write32(u32 addr, u32 value);
u64 hw_read64(u32 addr);
void hw_write64(u32 addr, u64 value);
void xmm_clear_2mb(u32 addr);
#ifdef __cplusplus
}
#endif

#else /* the i386 image */

static inline void hw_cpuid(u32 fn, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	asm volatile("cpuid"
		     : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx)
		     : "a"(fn), "c"(0));
}

static inline u64 hw_rdmsr(u32 msr)
{
	u32 lo, hi;
	asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
	return ((u64)hi << 32) | lo;
}

static inline void hw_wrmsr(u32 msr, u64 value)
{
	asm volatile("wrmsr"
		     :
		     : "c"(msr), "a"((u32)value), "d"((u32)(value >> 32))
		     : "memory");
}

static inline void hw_outl(u16 port, u32 value)
{
	asm volatile("outl %0, %w1" : : "a"(value), "Nd"(port));
}

static inline u32 hw_inl(u16 port)
{
	u32 value;
	asm volatile("inl %w1, %0" : "=a"(value) : "Nd"(port));
	return value;
}

static inline u32 hw_read_cr0(void)
{
	u32 value;
	asm volatile("mov %%cr0, %0" : "=r"(value));
	return value;
}

static inline void hw_write_cr0(u32 value)
{
	asm volatile("mov %0, %%cr0" : : "r"(value) : "memory");
}

static inline void hw_write_cr3(u32 value)
{
	asm volatile("mov %0, %%cr3" : : "r"(value) : "memory");
}

static inline u32 hw_read_cr4(void)
{
	u32 value;
	asm volatile("mov %%cr4, %0" : "=r"(value));
	return value;
}

static inline void hw_write_cr4(u32 value)
{
	asm volatile("mov %0, %%cr4" : : "r"(value) : "memory");
}

static inline void hw_invlpg(u32 addr)
{
	asm volatile("invlpg (%0)" : : "r"(addr) : "memory");
}

static inline u8 hw_read8(u32 addr)
{
	return *(volatile u8 *)addr;
}
static inline void hw_write8(u32 addr, u8 value)
{
	*(volatile u8 *)addr = value;
}
static inline u32 hw_read32(u32 addr)
{
	return *(volatile u32 *)addr;
}
static inline void hw_write32(u32 addr, u32 value)
{
	*(volatile u32 *)addr = value;
}
static inline u64 hw_read64(u32 addr)
{
	return *(volatile u64 *)addr;
}
static inline void hw_write64(u32 addr, u64 value)
{
	*(volatile u64 *)addr = value;
}

/* Non-temporal stores keep 2 MB of zeroes from sweeping the caches. */
static inline void xmm_clear_2mb(u32 addr)
{
	u32 rounds = (2u << 20) / 128;
	asm volatile("pxor %%xmm0, %%xmm0\n"
		     "1:\n\t"
		     "movntdq %%xmm0, 0(%0)\n\t"
		     "movntdq %%xmm0, 16(%0)\n\t"
		     "movntdq %%xmm0, 32(%0)\n\t"
		     "movntdq %%xmm0, 48(%0)\n\t"
		     "movntdq %%xmm0, 64(%0)\n\t"
		     "movntdq %%xmm0, 80(%0)\n\t"
		     "movntdq %%xmm0, 96(%0)\n\t"
		     "movntdq %%xmm0, 112(%0)\n\t"
		     "add $128, %0\n\t"
		     "dec %1\n\t"
		     "jnz 1b\n\t"
		     "sfence"
		     : "+r"(addr), "+r"(rounds)
		     :
		     : "memory");
}

#endif /* APPLET_HOST */

/* PCI configuration mechanism 1 on bus 0; register bits 11-8 select the
 * extended space, which the northbridge honours only while NB_CFG bit 46 is
 * set. */
static inline u32 pci_cfg_addr(u32 dev, u32 fn, u32 reg)
{
	return 0x80000000u | ((reg & 0xF00u) << 16) | (dev << 11) | (fn << 8) |
	       (reg & 0xFCu);
}

static inline u32 pci_read(u32 dev, u32 fn, u32 reg)
{
	hw_outl(0xCF8, pci_cfg_addr(dev, fn, reg));
	return hw_inl(0xCFC);
}

static inline void pci_write(u32 dev, u32 fn, u32 reg, u32 value)
{
	hw_outl(0xCF8, pci_cfg_addr(dev, fn, reg));
	hw_outl(0xCFC, value);
}

static inline void msr_set(u32 msr, u64 bits)
{
	hw_wrmsr(msr, hw_rdmsr(msr) | bits);
}
static inline void msr_clear(u32 msr, u64 bits)
{
	hw_wrmsr(msr, hw_rdmsr(msr) & ~bits);
}

#endif
