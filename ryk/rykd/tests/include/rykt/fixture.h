// A booted node with the controller channel and ryk loaded, on a hand-driven
// clock, and simulated processes that use /dev/ryk.
#ifndef RYKT_FIXTURE_H
#define RYKT_FIXTURE_H

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "l0ch/chanctl.h"
#include "nk/context.h"
#include "nk/node.h"
#include "ryk/ryk_ioctl.h"

struct file;

namespace rykt
{

vk_node_t node_word(unsigned nid, unsigned type = rt_node, unsigned x = 0,
		    unsigned row = 0, unsigned cage = 0, unsigned slot = 0,
		    unsigned modcomp = 0);
vk_service_id_t svid(uint32_t inst, uint32_t type, vk_node_t node);
vk_service_id_t any_filter();
vk_event_t event(int code, vk_service_id_t gen, const std::string &data = "");
vk_event_t as_event(const l0ch::Event &e);
l0ch::Event raw(const vk_event_t &ev);
// A down event carrying the service-id header over `ids` and then `payload`.
vk_event_t down_event(int code, const std::vector<vk_service_id_t> &ids,
		      const std::string &payload = "");
PoolStats pool_stats();
bool same_counts(const PoolStats &a, const PoolStats &b);

// A simulated process: a host thread with its own task, on which every call
// of the process runs (so a blocking call can be left waiting).
struct Proc {
	explicit Proc(int pid, unsigned euid = 0, const char *comm = "proc");
	~Proc();
	Proc(const Proc &) = delete;
	Proc &operator=(const Proc &) = delete;

	// Runs fn as this process and waits for it.
	void call(std::function<void()> fn);
	// Runs fn as this process without waiting.
	std::future<long> start(std::function<long()> fn);

	int open(); // index of the new file, or the negative error
	long close(int f = 0);
	long ioctl(unsigned cmd, unsigned long arg, int f = 0);
	// An ioctl by this process through another process's file.
	long ioctl_on(struct file *fp, unsigned cmd, unsigned long arg);
	long reg(int type, int inst, int hrtbt = 0, int f = 0);
	long send(const vk_event_t &ev, int f = 0);
	long subscribe(int code, vk_service_id_t filter,
		       uint64_t *handle = nullptr, int f = 0);
	long get(vk_event_t *ev, int f = 0);
	long check(int f = 0)
	{
		return ioctl(RYK_IOC_CHECK_MESSAGE, 0, f);
	}
	bool killed();

	int pid;
	task_struct *task = nullptr;
	std::vector<struct file *> files;
	std::vector<int> fds;

      private:
	void loop(unsigned euid, std::string comm);
	std::mutex mu_;
	std::condition_variable cv_;
	std::deque<std::function<void()>> jobs_;
	bool stop_ = false;
	std::thread thread_;
};

class RykTest : public ::testing::Test
{
      protected:
	static constexpr unsigned kNid = 25;
	void SetUp() override
	{
		boot(1);
	}
	void TearDown() override
	{
		shutdown();
	}
	void boot(int cpus);
	// Between the channel's reset and the loads (a controller's side plugs
	// in here).
	virtual void before_load()
	{
	}
	void shutdown();
	// Events that went up since the last call, as records.
	std::vector<vk_event_t> sent();
	std::vector<int> sent_codes();
	// Runs the expiry work items and the channel thread to completion.
	void settle();
	vk_node_t here() const
	{
		return node_word(kNid, rt_node, 3, 1, 2, 5, 3);
	}
	PoolStats baseline_{};
	bool loaded_ = false;
};

} // namespace rykt

#endif
