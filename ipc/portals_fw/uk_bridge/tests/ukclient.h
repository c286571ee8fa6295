// A small user-level client of device major 62, standing in for the
// user-level Portals library: it registers an interface and forwards calls
// by API number, building the ukbridge_fwd_header records itself. It reaches
// the device and its own memory through a Transport, so the same client runs
// as a simulated task in the node's process or, with a transport over the
// sysroot's sr_* device calls, in a real process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ukbridge_abi.h"

namespace ukclient
{

struct Transport {
	virtual ~Transport() = default;
	virtual long open(const char *path) = 0;
	virtual long ioctl(int fd, unsigned cmd, unsigned long arg) = 0;
	virtual long close(int fd) = 0;
	// Memory of the caller's address space the client builds records in.
	virtual unsigned long alloc(size_t len) = 0;
	virtual bool put(unsigned long addr, const void *buf, size_t len) = 0;
	virtual bool get(unsigned long addr, void *buf, size_t len) = 0;
};

struct Limits {
	unsigned words[8];
};

inline Limits all_ones()
{
	Limits l;
	std::memset(&l, 0xff, sizeof(l));
	return l;
}

class Client
{
      public:
	explicit Client(Transport &t) : t_(t)
	{
		hdr_ = t_.alloc(sizeof(ukbridge_fwd_header));
		args_ = t_.alloc(UKBRIDGE_MAX_ARGS + 64);
		ret_ = t_.alloc(UKBRIDGE_MAX_REPLY + 64);
	}

	long open(const char *path = "/dev/ukbridge")
	{
		fd_ = static_cast<int>(t_.open(path));
		return fd_;
	}
	long close()
	{
		long rc = t_.close(fd_);
		fd_ = -1;
		return rc;
	}
	int fd() const
	{
		return fd_;
	}
	void use_fd(int fd)
	{
		fd_ = fd;
	}
	unsigned long args_addr() const
	{
		return args_;
	}
	unsigned long ret_addr() const
	{
		return ret_;
	}
	unsigned long hdr_addr() const
	{
		return hdr_;
	}

	// The ioctl with a header as given (addresses are the caller's own).
	long raw(unsigned cmd, const ukbridge_fwd_header &h)
	{
		t_.put(hdr_, &h, sizeof(h));
		return t_.ioctl(fd_, cmd, hdr_);
	}

	// Registers with the given record; the reply lands in *reply.
	long register_ni(const ptl_ni_init_args &a, ukbridge_init_reply *reply,
			 size_t args_len = UKBRIDGE_INIT_ARGS,
			 size_t ret_len = UKBRIDGE_INIT_REPLY)
	{
		t_.put(args_, &a, sizeof(a));
		std::vector<unsigned char> zero(UKBRIDGE_INIT_REPLY);
		t_.put(ret_, zero.data(), zero.size());
		ukbridge_fwd_header h{args_, args_len, ret_, ret_len, 0, 0};
		long rc = raw(UKBRIDGE_REGISTER, h);
		if (reply)
			t_.get(ret_, reply, sizeof(*reply));
		return rc;
	}

	long register_ni(unsigned short pid = 0xffff,
			 ukbridge_init_reply *reply = nullptr)
	{
		ptl_ni_init_args a{};
		a.pid = pid;
		Limits l = all_ones();
		std::memcpy(&a.limits, &l, sizeof(l));
		a.nal = 3;
		a.version = UKBRIDGE_VERSION;
		return register_ni(a, reply);
	}

	// Forwards API `api` with args[0, args_len) and reads ret_len reply
	// bytes.
	long forward(int api, const void *args, size_t args_len, void *reply,
		     size_t ret_len)
	{
		if (args_len)
			t_.put(args_, args, args_len);
		std::vector<unsigned char> fill(UKBRIDGE_MAX_REPLY, 0xee);
		t_.put(ret_, fill.data(), fill.size());
		ukbridge_fwd_header h{args_, args_len, ret_, ret_len, api, 0};
		long rc = raw(UKBRIDGE_FORWARD, h);
		if (reply && ret_len)
			t_.get(ret_, reply, ret_len);
		return rc;
	}

	template <class A, class R> long call(int api, const A &args, R *reply)
	{
		return forward(api, &args, sizeof(A), reply, sizeof(R));
	}

      private:
	Transport &t_;
	int fd_ = -1;
	unsigned long hdr_ = 0, args_ = 0, ret_ = 0;
};

} // namespace ukclient
