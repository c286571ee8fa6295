// A fake network layer for slot 3 of nal_table and a kernel-bridge-like
// opener, for the library's unit tests and benchmarks. The layer records what
// the library hands to its send and receive slots and can deliver a header to
// the interface that owns its destination pid from a simulated interrupt.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nk/context.h"

#include "lib_data.h"

namespace fake
{

struct Send {
	ptl_hdr hdr;
	u32 nid;
	u16 pid;
	int flag;
};

struct Layer {
	int init_rc = PTL_OK;
	u32 nid = 7;
	std::vector<Send> sends;
	int recvs = 0;
	int inits = 0, shutdowns = 0, undos = 0;
	u32 debug_mask = 0;
	int live_private = 0;
	// What a delivered header is handed to: the incoming parse once it is
	// wired in; by default the delivery is only recorded.
	std::function<void(nal_cb *, ptl_hdr *)> parse;
	std::vector<std::pair<nal_cb *, ptl_hdr>> delivered;
};

inline Layer layer;

inline int send(nal_cb *, void *, cookie *, ptl_hdr *hdr, u32 nid, u16 pid, int,
		int, void *, u64, u64, int flag)
{
	layer.sends.push_back({*hdr, nid, pid, flag});
	return PTL_OK;
}

inline int recv(nal_cb *, void *, cookie *, int, int, void *, u64, u64, u64)
{
	layer.recvs++;
	return PTL_OK;
}

inline void debug(nal_cb *, u32 mask)
{
	layer.debug_mask = mask;
}

inline void drop_private(nal_bridge *b)
{
	if (b->layer_private) {
		delete static_cast<int *>(b->layer_private);
		b->layer_private = nullptr;
		layer.live_private--;
	}
}

// As the real layer: the pid goes under the write side of
// ptl_interrupt_lock, so no on-node sender still holds the interface.
inline void shutdown(nal_bridge *b)
{
	layer.shutdowns++;
	drop_private(b);
	unsigned long flags;
	write_lock_irqsave(&ptl_interrupt_lock, flags);
	ptl_pid_remove(b->nal_cb->pid);
	write_unlock_irqrestore(&ptl_interrupt_lock, flags);
}

inline void undo(nal_bridge *b)
{
	layer.undos++;
	drop_private(b);
}

inline int init(nal_bridge *b, u16 pid, u32 *nid, u16 *pid_out)
{
	layer.inits++;
	if (layer.init_rc)
		return layer.init_rc;
	nal_cb *nal = b->nal_cb;
	nal->cb_send = send;
	nal->cb_recv = recv;
	nal->cb_debug = debug;
	nal->physical = 1;
	b->layer_private = new int(0);
	layer.live_private++;
	b->shutdown = shutdown;
	b->init_undo = undo;
	*nid = layer.nid;
	*pid_out = pid;
	return PTL_OK;
}

// Hands hdr to the owner of its destination pid from interrupt context on
// another thread, as the chip interrupt would. False when no interface owns
// the pid.
inline bool deliver(const ptl_hdr &hdr)
{
	bool found = false;
	std::thread irq([&] {
		nk::IrqScope irq_ctx(1);
		nal_cb *nal = nal_from_pid(hdr.dest_pid);
		if (!nal)
			return;
		found = true;
		ptl_hdr copy = hdr;
		if (layer.parse)
			layer.parse(nal, &copy);
		else
			layer.delivered.emplace_back(nal, copy);
	});
	irq.join();
	return found;
}

// ---- the opening bridge ----

inline long live_blocks;
inline std::vector<std::string> lines;

inline void *b_alloc(size_t size)
{
	void *p = portals_mem_alloc(size);
	if (p)
		live_blocks++;
	return p;
}

inline void b_free(void *p)
{
	live_blocks--;
	portals_mem_free(p);
}

inline int b_write(nal_cb *, void *, void *dst, void *src, size_t len)
{
	std::memcpy(dst, src, len);
	return 0;
}

inline void b_printf(const char *fmt, ...)
{
	char buf[255];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	lines.emplace_back(buf);
}

inline int b_dist(nal_cb *, ptl_process_id *id, u64 *dist)
{
	*dist = 0;
	return id->nid == 0xdead ? -1 : 0;
}

inline u32 b_getuid()
{
	return 1234;
}

inline int eq_callbacks;
inline void eq_callback(ptl_event *)
{
	eq_callbacks++;
}

inline void b_fill(nal_cb *nal, nal_bridge *b, void *, void *)
{
	nal->cb_write = b_write;
	nal->cb_malloc = b_alloc;
	nal->cb_free = b_free;
	nal->cb_printf = b_printf;
	nal->cb_dist = b_dist;
	b->getuid = b_getuid;
}

inline const nal_bridge_desc bridge = {
	NAL_K_BRIDGE, 16, b_alloc, b_free, b_fill, 65534, 65534,
};

inline ni_limits small_limits(u32 mes = 16, u32 eqs = 4, u32 max_pt = 8)
{
	return ni_limits{mes, mes, eqs, 0, max_pt, 16, 16, 1};
}

} // namespace fake
