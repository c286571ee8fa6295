// A kernel client of the Portals library over the Nautrel layer, for the
// driver's tests and the multi-node scenarios: it opens interfaces the way
// a kernel bridge does (kernel addresses validated into physical lists),
// binds and attaches memory of the node, starts every operation, and
// collects the events its interfaces write.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <linux/gfp.h>
#include <asm/page.h>

#include "lib_api.h"
#include "lib_data.h"

namespace kclient
{

// Node memory, physically contiguous, for payloads.
class Buffer
{
      public:
	explicit Buffer(size_t n) : size_(n)
	{
		while ((PAGE_SIZE << order_) < n)
			order_++;
		addr_ = __get_free_pages(GFP_KERNEL, order_);
		if (!addr_)
			throw std::runtime_error("no node memory");
		std::memset(data(), 0, PAGE_SIZE << order_);
	}
	~Buffer()
	{
		free_pages(addr_, order_);
	}
	Buffer(const Buffer &) = delete;
	Buffer &operator=(const Buffer &) = delete;
	u8 *data() const
	{
		return reinterpret_cast<u8 *>(addr_);
	}
	size_t size() const
	{
		return size_;
	}

      private:
	size_t size_;
	unsigned order_ = 0;
	unsigned long addr_ = 0;
};

struct Seg {
	void *addr;
	u64 len;
};

class Iface;

namespace detail
{

// The bridge's record: the layer stores 1 into its first int when it sends.
struct Private {
	int sent;
	Iface *owner;
};

inline void *alloc(size_t n)
{
	return portals_mem_alloc(n);
}
inline void release(void *p)
{
	portals_mem_free(p);
}
inline void print(const char *, ...)
{
}

inline int write(nal_cb *, void *, void *dst, void *src, size_t len)
{
	std::memcpy(dst, src, len);
	return 0;
}

// Kernel addresses of node memory become physical entries, one per segment.
inline int validate(nal_cb *nal, u32, u32 api_niov, void *list, u32 *niov,
		    void **iov)
{
	*niov = api_niov;
	*iov = nullptr;
	if (!api_niov)
		return 0;
	auto *in = static_cast<::api_iov *>(list);
	auto *out = static_cast<api_iov *>(
		nal->cb_malloc(api_niov * sizeof(api_iov)));
	if (!out)
		return PTL_NO_SPACE;
	for (u32 i = 0; i < api_niov; i++)
		out[i] = api_iov{__pa(in[i].base), in[i].len};
	*iov = out;
	return 0;
}

inline void invalidate(nal_cb *nal, u32, u32, void *, u32, void *iov)
{
	if (iov)
		nal->cb_free(iov);
}

void callback(nal_cb *nal, void *, lib_eq *, ptl_event *ev);

inline u32 uid()
{
	return 0;
}

inline void fill(nal_cb *nal, nal_bridge *b, void *private_, void *arg)
{
	*static_cast<Private *>(private_) =
		Private{0, static_cast<Iface *>(arg)};
	nal->cb_malloc = alloc;
	nal->cb_free = release;
	nal->cb_printf = print;
	nal->cb_write = write;
	nal->cb_validate = validate;
	nal->cb_invalidate = invalidate;
	nal->cb_callback = callback;
	b->getuid = uid;
}

inline const nal_bridge_desc bridge = {
	NAL_K_BRIDGE, sizeof(Private), alloc, release, fill, 4096, 4096,
};

} // namespace detail

class Iface
{
      public:
	explicit Iface(u16 pid, u32 ring = 1024) : ring_(ring + 1)
	{
		ni_limits want{256, 256, 4, 0, 64, 16, 256, 16}, granted;
		int rc = nal_ni_open(&detail::bridge, this, NAL_NTNAL, pid,
				     &want, &granted, 0x03020100, &nal_);
		if (rc != PTL_OK)
			throw std::runtime_error("interface open failed: " +
						 std::to_string(rc));
		if (do_PtlEQAlloc_internal(nal_, ring_.data(), int(ring),
					   nullptr, &eq_, nullptr))
			throw std::runtime_error("no event queue");
	}
	~Iface()
	{
		if (nal_)
			nal_ni_close(nal_, detail::release);
	}
	Iface(const Iface &) = delete;
	Iface &operator=(const Iface &) = delete;

	nal_cb *nal() const
	{
		return nal_;
	}
	ptl_process_id id() const
	{
		return {nal_->nid, nal_->pid, 0};
	}
	u32 eq() const
	{
		return eq_;
	}
	// Closed early, as an application's exit would.
	void close()
	{
		nal_ni_close(nal_, detail::release);
		nal_ = nullptr;
	}

	static ptl_md_desc desc(const std::vector<Seg> &segs,
				std::vector<api_iov> &list, int threshold,
				u32 options, u32 eq)
	{
		ptl_md_desc d{};
		if (segs.size() == 1) {
			d.start = reinterpret_cast<u64>(segs[0].addr);
			d.length = segs[0].len;
		} else {
			list.clear();
			for (const Seg &s : segs)
				list.push_back(
					{reinterpret_cast<u64>(s.addr), s.len});
			d.start = reinterpret_cast<u64>(list.data());
			d.length = list.size();
			options |= PTL_MD_IOVEC;
		}
		d.threshold = threshold;
		d.options = options;
		d.eq_handle = eq;
		return d;
	}

	// A free-standing MD (for sending and for answers); its handle.
	u32 bind(const std::vector<Seg> &segs, int threshold = -1,
		 u32 options = 0)
	{
		std::vector<api_iov> list;
		ptl_md_args a{};
		a.md = desc(segs, list, threshold, options, eq_);
		ptl_md_reply r{};
		do_PtlMDBind(nal_, nal_->bridge_private, &a, &r);
		if (r.rc)
			throw std::runtime_error("bind failed: " +
						 std::to_string(r.rc));
		return r.handle;
	}

	// A match entry on a portal with its MD, matching anyone.
	u32 attach(u16 portal, u64 match_bits, const std::vector<Seg> &segs,
		   int threshold = -1,
		   u32 options = PTL_MD_OP_PUT | PTL_MD_OP_GET)
	{
		ptl_me_args me{};
		me.portal = portal;
		me.position = 1;
		me.match_id = {PTL_NID_ANY, PTL_PID_ANY, 0};
		me.match_bits = match_bits;
		ptl_me_reply mr{};
		do_PtlMEAttach(nal_, nal_->bridge_private, &me, &mr);
		if (mr.rc)
			throw std::runtime_error("ME attach failed: " +
						 std::to_string(mr.rc));
		std::vector<api_iov> list;
		ptl_md_args a{};
		a.handle = mr.handle;
		a.md = desc(segs, list, threshold, options, eq_);
		ptl_md_reply r{};
		do_PtlMDAttach(nal_, nal_->bridge_private, &a, &r);
		if (r.rc)
			throw std::runtime_error("MD attach failed: " +
						 std::to_string(r.rc));
		return r.handle;
	}

	int put(u32 md, ptl_process_id to, u16 portal, u64 match_bits, bool ack,
		u64 remote_offset = 0, u64 hdr_data = 0)
	{
		ptl_move_args m{};
		m.md = md;
		m.ack = ack ? 0 : 1;
		m.target = to;
		m.portal = portal;
		m.match_bits = match_bits;
		m.remote_offset = remote_offset;
		m.hdr_data = hdr_data;
		ptl_rc_reply r{};
		do_PtlPut(nal_, nal_->bridge_private, &m, &r);
		return int(r.rc);
	}

	int get(u32 md, ptl_process_id to, u16 portal, u64 match_bits,
		u64 remote_offset = 0)
	{
		ptl_move_args m{};
		m.md = md;
		m.target = to;
		m.portal = portal;
		m.match_bits = match_bits;
		m.remote_offset = remote_offset;
		ptl_rc_reply r{};
		do_PtlGet(nal_, nal_->bridge_private, &m, &r);
		return int(r.rc);
	}

	// GETPUT, CGETPUT or GETADD of len bytes: the old value lands in
	// get_md; put_md holds the new value (GETPUT, CGETPUT), op_md the
	// compare value (CGETPUT) or the addend (GETADD).
	int atomic(u32 type, u32 get_md, u32 put_md, u32 op_md, u64 len,
		   ptl_process_id to, u16 portal, u64 match_bits)
	{
		ptl_amo_args a{};
		a.get_md = get_md;
		a.put_md = put_md;
		a.op_md = op_md;
		a.length = len;
		a.target = to;
		a.portal = portal;
		a.match_bits = match_bits;
		ptl_rc_reply r{};
		auto fn = type == PTL_MSG_GETPUT    ? do_PtlGetPutRegion
			  : type == PTL_MSG_CGETPUT ? do_PtlCGetPutRegion
						    : do_PtlGetAddRegion;
		fn(nal_, nal_->bridge_private, &a, &r);
		return int(r.rc);
	}

	// Waits for the oldest event of this kind and takes it; false at the
	// timeout.
	bool wait(u32 kind, ptl_event *out = nullptr, int timeout_ms = 5000)
	{
		std::unique_lock lk(mu_);
		auto deadline = std::chrono::steady_clock::now() +
				std::chrono::milliseconds(timeout_ms);
		for (;;) {
			auto it = std::find_if(events_.begin(), events_.end(),
					       [&](const ptl_event &e) {
						       return e.type == kind;
					       });
			if (it != events_.end()) {
				if (out)
					*out = *it;
				events_.erase(it);
				return true;
			}
			if (cv_.wait_until(lk, deadline) ==
			    std::cv_status::timeout)
				return false;
		}
	}

	std::vector<ptl_event> events()
	{
		std::lock_guard g(mu_);
		return events_;
	}

	void take(const ptl_event &ev)
	{
		std::lock_guard g(mu_);
		events_.push_back(ev);
		cv_.notify_all();
	}

      private:
	nal_cb *nal_ = nullptr;
	std::vector<ptl_event> ring_;
	u32 eq_ = PTL_HANDLE_NONE;
	std::mutex mu_;
	std::condition_variable cv_;
	std::vector<ptl_event> events_;
};

inline void detail::callback(nal_cb *nal, void *, lib_eq *, ptl_event *ev)
{
	static_cast<detail::Private *>(nal->bridge_private)->owner->take(*ev);
}

} // namespace kclient
