// The user-kernel bridge under test: wyrmnet loaded on a fresh node with the
// fake network layer in slot 3, and simulated processes that reach the
// device through the system-call entry points as local clients.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_layer.h"
#include "ukclient.h"

#include <linux/file.h>
#include <linux/mm.h>
#include <linux/sched.h>
#include <linux/syscalls.h>
#include <asm/uaccess.h>

#include "nk/context.h"
#include "nk/modules.h"
#include "nk/node.h"
#include "nk/task.h"

#include "ukbridge_stats.h"

namespace uktest
{

constexpr int kProt = 3; // PROT_READ | PROT_WRITE

// A simulated process as the client's transport: every call runs as the
// task, and the client's records live in a scratch mapping of its own.
class Proc : public ukclient::Transport
{
      public:
	explicit Proc(const char *comm) : t_(nk::task_spawn(comm))
	{
	}
	explicit Proc(task_struct *adopt) : t_(adopt)
	{
	}
	~Proc() override
	{
		exit();
	}
	Proc(const Proc &) = delete;
	Proc &operator=(const Proc &) = delete;

	task_struct *task() const
	{
		return t_;
	}
	void exit()
	{
		if (t_)
			nk::task_exit(t_);
		t_ = nullptr;
	}

	long open(const char *path) override
	{
		unsigned long p = alloc(std::strlen(path) + 1);
		put(p, path, std::strlen(path) + 1);
		nk::AsTask as(t_);
		return sys_open(reinterpret_cast<const char *>(p), O_RDWR, 0);
	}
	long ioctl(int fd, unsigned cmd, unsigned long arg) override
	{
		nk::AsTask as(t_);
		return sys_ioctl(static_cast<unsigned>(fd), cmd, arg);
	}
	long close(int fd) override
	{
		nk::AsTask as(t_);
		return sys_close(static_cast<unsigned>(fd));
	}
	unsigned long alloc(size_t len) override
	{
		len = (len + 63) & ~63UL;
		if (next_ + len > end_) {
			long a = map(0, 65536);
			next_ = static_cast<unsigned long>(a);
			end_ = next_ + 65536;
		}
		unsigned long a = next_;
		next_ += len;
		return a;
	}
	bool put(unsigned long addr, const void *buf, size_t len) override
	{
		return nk::task_poke(t_, addr, buf, len) == len;
	}
	bool get(unsigned long addr, void *buf, size_t len) override
	{
		return nk::task_peek(t_, addr, buf, len) == len;
	}

	long map(unsigned long addr, size_t len, int prot = kProt)
	{
		return nk::task_mmap(t_, addr, len, prot);
	}
	long munmap(unsigned long addr, size_t len)
	{
		nk::AsTask as(t_);
		return sys_munmap(addr, len);
	}
	long mmap_fd(int fd, size_t len, unsigned long off = 0)
	{
		nk::AsTask as(t_);
		return sys_mmap(0, len, kProt, 0x01 /* MAP_SHARED */,
				static_cast<unsigned long>(fd), off);
	}
	// The frame mapped at addr now, or 0.
	unsigned long frame(unsigned long addr, bool write = false)
	{
		down_read(&t_->mm->mmap_sem);
		struct page *p =
			follow_page(t_->mm, addr, write ? FOLL_WRITE : 0);
		up_read(&t_->mm->mmap_sem);
		return p ? page_to_pfn(p) : 0;
	}
	template <class T> T peek(unsigned long addr)
	{
		T v{};
		get(addr, &v, sizeof(v));
		return v;
	}

      private:
	task_struct *t_;
	unsigned long next_ = 0, end_ = 0;
};

// One node and one load of the module for every test of a program: the
// library's pid table, made on first use from the module's heap, stays in
// the module's globals while a simulated unload keeps them.
class Bridge : public ::testing::Test
{
      protected:
	static void SetUpTestSuite()
	{
		node_ = new nk::NodeScope;
		ASSERT_EQ(nk::module_load("wyrmnet", ""), 0);
	}
	static void TearDownTestSuite()
	{
		nk::module_unload("wyrmnet");
		delete node_;
		node_ = nullptr;
	}

	void SetUp() override
	{
		fake::layer = fake::Layer{};
		nal_table[NAL_NTNAL] = fake::init;
	}
	void TearDown() override
	{
		procs_.clear();
		nal_table[NAL_NTNAL] = nullptr;
	}

	Proc &proc(const char *comm = "app")
	{
		procs_.push_back(std::make_unique<Proc>(comm));
		return *procs_.back();
	}
	Proc &adopt(task_struct *t)
	{
		procs_.push_back(std::make_unique<Proc>(t));
		return *procs_.back();
	}

	// A process with one registered interface.
	struct Session {
		Proc *p;
		std::unique_ptr<ukclient::Client> c;
		u16 pid;
		nal_cb *nal() const
		{
			return nal_from_pid(pid);
		}
	};
	Session session(const char *comm = "app", u16 pid = 0xffff)
	{
		Session s{&proc(comm), nullptr, 0};
		s.c = std::make_unique<ukclient::Client>(*s.p);
		EXPECT_GE(s.c->open(), 0);
		ukbridge_init_reply r{};
		EXPECT_EQ(s.c->register_ni(pid, &r), 0);
		EXPECT_EQ(r.rc, PTL_OK);
		ptl_getid_reply id{};
		ptl_ni_args a{0};
		EXPECT_EQ(s.c->call(1, a, &id), 0);
		s.pid = id.pid;
		return s;
	}

	static inline nk::NodeScope *node_;
	std::vector<std::unique_ptr<Proc>> procs_;
};

} // namespace uktest
