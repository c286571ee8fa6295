/*
 * Node memory: the control interface of the node host and of tests.
 *
 * Node memory is one file whose offset is the physical address. It is at
 * least 4 GiB long, so the windows just below 4 GB exist: the chip memory
 * window 0xFFFA0000 (0x60000 bytes, with the 16-byte node mailbox at
 * 0xFFFFFFE0, heartbeat word at 0xFFFFFFE4, and the print buffer at
 * 0xFFFFEC00) and the DMA window 0xFFE00000 (0x30000 bytes). Another process
 * reaches node memory with mmap(MAP_SHARED) at offset = physical address.
 * The file stays sparse: boot only grows it, and memory is zeroed by
 * punching holes or writing only what is used.
 *
 * The page allocator serves frames of [base, base + size) except the I/O
 * hole [0xFF780000, 4 GiB), which neither the chip nor the serial interface
 * can reach and which holds the windows. The first host_size bytes of the
 * arena are the chip's host memory region (portals_host_memory).
 *
 * Allocators called before mem_boot boot node memory with the defaults
 * (an anonymous memory file).
 *
 * Failure-injection points (nk/inject.h), each one counted once a call:
 *   "alloc_pages"          alloc_pages, alloc_pages_node, __get_free_pages,
 *                          get_zeroed_page
 *   "alloc_pages:order<N>" the same calls with order N ("alloc_pages:order3")
 *   "kmalloc"              kmalloc, kmalloc_node, kzalloc, kcalloc
 *   "vmalloc"              vmalloc, vmalloc_node, vmalloc_32
 * The allocators' own internal page allocations are not injection points.
 */
#ifndef NK_MEM_H
#define NK_MEM_H

#include <string>

namespace nk
{

struct MemConfig {
    std::string path;                     /* node memory file; empty: an anonymous one */
    unsigned long base = 0x10000000;      /* first physical address of the arena */
    unsigned long size = 1UL << 30;       /* arena bytes */
    unsigned long host_size = 32UL << 20; /* host memory region at the arena's start */
};

/* 0, -EBUSY when node memory is up already, -EINVAL for a bad layout, or the
 * negative errno of the file operation that failed. */
int mem_boot(const MemConfig &config);

/* Length of the node memory file. */
unsigned long mem_file_size();
/* Frames free in the page allocator, over all orders. */
unsigned long mem_free_pages();

void set_node_facts(unsigned char nautrel_revision, unsigned int cpu_khz);

/* A device stand-in's doorbell: when the driver stores to `word` while a
 * device thread sleeps on it (nk_io_sleep), ring(arg) is called on the
 * storing thread first; when it returns true it did the device's work
 * itself and the sleeper is left asleep, else the sleeper is woken. One
 * doorbell per process; ring must stay callable for the life of the
 * process (null word: none). */
void io_doorbell(const volatile void *word, bool (*ring)(void *arg), void *arg);

} // namespace nk

#endif
