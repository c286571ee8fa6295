// A data-moving network layer over the fake layer: two interfaces on two
// nids exchange packets through a queue that a simulated interrupt drains.
// Sends copy the payload out at once; deliveries and completions run when
// the queue is pumped, in interrupt context, as the chip would deliver them.
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "fake_layer.h"

#include <asm/system.h>

#include "lib_data.h"

namespace wire
{

struct Packet {
	ptl_hdr hdr;
	std::vector<u8> data;
	std::vector<u8> operand;
};

struct State {
	std::mutex mu;
	std::deque<std::function<void()>> queue;
	int fail_sends = 0;	 // sends still to refuse
	int send_rc = PTL_AGAIN; // what a refused send answers
	int fail_only_type = -1; // refuse only this message type
	u32 recv_status = 0;	 // status of receive completions
	long lists = 0;		 // validated lists alive
	long discarded = 0;	 // bytes discarded
	int discards = 0;
	std::vector<ptl_hdr> sent;
	std::vector<int> parse_rcs;
	int presend_checks = 0;
	bool presend_irqs_off = false;
};

inline State st;

using Seg = api_iov;

inline void copy_iov(int niov, void *iov, u64 off, u64 len, u8 *buf, bool out)
{
	Seg *s = static_cast<Seg *>(iov);
	for (int i = 0; i < niov && len; i++) {
		if (off >= s[i].len) {
			off -= s[i].len;
			continue;
		}
		u64 n = std::min<u64>(len, s[i].len - off);
		u8 *mem = reinterpret_cast<u8 *>(s[i].base) + off;
		if (out)
			std::memcpy(buf, mem, n);
		else
			std::memcpy(mem, buf, n);
		buf += n;
		len -= n;
		off = 0;
	}
}

inline int validate(nal_cb *nal, u32, u32 api_niov, void *api_iov, u32 *niov,
		    void **iov)
{
	*niov = api_niov;
	*iov = nullptr;
	if (!api_niov)
		return 0;
	void *copy = nal->cb_malloc(api_niov * sizeof(Seg));
	std::memcpy(copy, api_iov, api_niov * sizeof(Seg));
	*iov = copy;
	std::lock_guard<std::mutex> g(st.mu);
	st.lists++;
	return 0;
}

inline void invalidate(nal_cb *nal, u32, u32, void *, u32, void *iov)
{
	if (!iov)
		return;
	nal->cb_free(iov);
	std::lock_guard<std::mutex> g(st.mu);
	st.lists--;
}

inline void post(std::function<void()> fn)
{
	std::lock_guard<std::mutex> g(st.mu);
	st.queue.push_back(std::move(fn));
}

inline void arrive(const std::shared_ptr<Packet> &p)
{
	nal_cb *nal = nal_from_pid(p->hdr.dest_pid);
	if (!nal || nal->nid != p->hdr.dest_nid)
		return;
	ptl_hdr hdr = p->hdr;
	bool amo = hdr.type == PTL_MSG_GETPUT || hdr.type == PTL_MSG_CGETPUT ||
		   hdr.type == PTL_MSG_GETADD;
	unsigned long f1 = 0, f2 = 0;
	// The chip handler holds the read side; atomics also ptl_amo_lock.
	if (amo)
		spin_lock_irqsave(&ptl_amo_lock, f1);
	read_lock_irqsave(&ptl_interrupt_lock, f2);
	int rc = lib_parse(nal, &hdr, p.get());
	read_unlock_irqrestore(&ptl_interrupt_lock, f2);
	if (amo)
		spin_unlock_irqrestore(&ptl_amo_lock, f1);
	std::lock_guard<std::mutex> g(st.mu);
	st.parse_rcs.push_back(rc);
}

inline int send(nal_cb *nal, void *, cookie *c, ptl_hdr *hdr, u32, u16, int,
		int niov, void *iov, u64 off, u64 len, int)
{
	{
		std::lock_guard<std::mutex> g(st.mu);
		st.sent.push_back(*hdr);
		if (st.fail_sends > 0 &&
		    (st.fail_only_type < 0 || st.fail_only_type == hdr->type)) {
			st.fail_sends--;
			return st.send_rc;
		}
	}
	auto p = std::make_shared<Packet>();
	p->hdr = *hdr;
	p->data.resize(len);
	copy_iov(niov, iov, off, len, p->data.data(), true);
	if (c &&
	    (hdr->type == PTL_MSG_CGETPUT || hdr->type == PTL_MSG_GETADD)) {
		p->operand.resize(hdr->length);
		copy_iov(int(c->amo32[1]),
			 reinterpret_cast<void *>(c->amo64[0]), c->amo64[1],
			 hdr->length, p->operand.data(), true);
	}
	if (hdr->type == PTL_MSG_GETADD)
		p->data = p->operand;
	if (c)
		post([nal, c] {
			lib_finalize(nal, nal->bridge_private, c, 0);
		});
	post([p] { arrive(p); });
	return PTL_OK;
}

inline u64 as_int(const u8 *b, u64 n)
{
	u64 v = 0;
	std::memcpy(&v, b, n);
	return v;
}

inline int recv(nal_cb *nal, void *ctx, cookie *c, int, int niov, void *iov,
		u64 off, u64 mlen, u64 rlen)
{
	auto *p = static_cast<Packet *>(ctx);
	if (!c) {
		std::lock_guard<std::mutex> g(st.mu);
		st.discards++;
		st.discarded += long(rlen);
		return 0;
	}
	if (p) {
		switch (p->hdr.type) {
		case PTL_MSG_CGETPUT: {
			std::vector<u8> cur(mlen);
			copy_iov(niov, iov, off, mlen, cur.data(), true);
			if (mlen && std::memcmp(cur.data(), p->operand.data(),
						mlen) == 0)
				copy_iov(niov, iov, off, mlen, p->data.data(),
					 false);
			break;
		}
		case PTL_MSG_GETADD: {
			std::vector<u8> cur(mlen);
			copy_iov(niov, iov, off, mlen, cur.data(), true);
			u64 v = as_int(cur.data(), mlen) +
				as_int(p->operand.data(), mlen);
			std::memcpy(cur.data(), &v, mlen);
			copy_iov(niov, iov, off, mlen, cur.data(), false);
			break;
		}
		case PTL_MSG_ACK:
			break;
		default:
			copy_iov(niov, iov, off,
				 std::min<u64>(mlen, p->data.size()),
				 p->data.data(), false);
		}
	}
	u32 status = st.recv_status;
	post([nal, c, status] {
		lib_finalize(nal, nal->bridge_private, c, status);
	});
	return 0;
}

inline void presend_check(nal_cb *)
{
	st.presend_checks++;
	st.presend_irqs_off = st.presend_irqs_off || irqs_disabled();
}

// Runs one queued action in interrupt context; false when none is queued.
inline bool step()
{
	std::function<void()> fn;
	{
		std::lock_guard<std::mutex> g(st.mu);
		if (st.queue.empty())
			return false;
		fn = std::move(st.queue.front());
		st.queue.pop_front();
	}
	nk::IrqScope irq_scope(0);
	fn();
	return true;
}

inline int pump()
{
	int n = 0;
	while (step())
		n++;
	return n;
}

// The opener's block count is a plain counter: the library's own
// allocations, made from several threads here, go through one lock.
inline std::mutex alloc_mu;

inline void *alloc(size_t size)
{
	std::lock_guard<std::mutex> g(alloc_mu);
	return fake::b_alloc(size);
}

inline void release(void *p)
{
	std::lock_guard<std::mutex> g(alloc_mu);
	fake::b_free(p);
}

inline void install(nal_cb *nal, u32 nid)
{
	nal->nid = nid;
	nal->cb_malloc = alloc;
	nal->cb_free = release;
	nal->cb_send = send;
	nal->cb_recv = recv;
	nal->cb_validate = validate;
	nal->cb_invalidate = invalidate;
	nal->cb_presend_check = presend_check;
}

// ---- building calls ----

inline ptl_md_desc desc(void *start, u64 length, int threshold = -1,
			u32 options = 3, u32 eq = PTL_HANDLE_NONE,
			int max_size = 0)
{
	ptl_md_desc d{};
	d.start = reinterpret_cast<u64>(start);
	d.length = length;
	d.threshold = threshold;
	d.max_size = max_size;
	d.options = options;
	d.eq_handle = eq;
	d.user_ptr = 0x5eed;
	return d;
}

} // namespace wire
