/*
 * Builds event records, runs simulated processes and brings a node up and down around each test. A
 * call made through Proc is queued to that process's own thread, runs there against the driver and
 * returns through a future. What the driver sends up is collected from the channel by sent(),
 * which first lets pending work finish. The channel module must be loaded before ryk and unloaded
 * after it, and the pool counts taken after loading are compared with those before unloading.
 */
#include <fcntl.h>
#include <cstring>
#include <future>
#include <string>

#include "rykt/fixture.h"
#include "nk/modules.h"

#include <linux/file.h>
#include <linux/fs.h>
#include <linux/sched.h>
#include <linux/signal.h>
#include <linux/syscalls.h>
#include <linux/workqueue.h>

// Declared outside rykt so that the name refers to the global function.
extern "C++" void kpm_stats(PoolStats *ps);

namespace rykt
{

vk_node_t node_word(unsigned nid, unsigned type, unsigned x, unsigned row,
		    unsigned cage, unsigned slot, unsigned modcomp)
{
	// Cleared first, because the flat word is compared as a whole and stray bits would make equal
	// nodes differ.
	vk_node_t n{};
	n.vk_node_s._node_type = type;
	n.vk_node_s._node_id = nid;
	n.vk_node_s._node_x = x;
	n.vk_node_s._node_row = row;
	n.vk_node_s._node_cage = cage;
	n.vk_node_s._node_slot = slot;
	n.vk_node_s._node_modcomp = modcomp;
	return n;
}

vk_service_id_t svid(uint32_t inst, uint32_t type, vk_node_t node)
{
	vk_service_id_t id{};
	id.svid_inst = inst;
	id.svid_type = type;
	id.svid_node = node;
	return id;
}

vk_service_id_t any_filter()
{
	vk_node_t n{};
	n.vk_node_flat = VK_NODE_ANY_FLAT;
	return svid(VK_SVID_INST_ANY, VK_SVID_TYPE_ANY, n);
}

vk_event_t event(int code, vk_service_id_t gen, const std::string &data)
{
	vk_event_t ev{};
	ev.ev_id = code;
	ev.ev_gen = gen;
	// The length is that of the string, while the copy stops at the end of ev_data. Tests that
	// need an odd length set it afterwards.
	ev.ev_len = static_cast<int>(data.size());
	std::memcpy(ev.ev_data, data.data(),
		    std::min<size_t>(data.size(), sizeof(ev.ev_data)));
	return ev;
}

vk_event_t as_event(const l0ch::Event &e)
{
	vk_event_t ev;
	std::memcpy(&ev, e.data(), sizeof(ev));
	return ev;
}

l0ch::Event raw(const vk_event_t &ev)
{
	l0ch::Event e;
	std::memcpy(e.data(), &ev, sizeof(ev));
	return e;
}

// The data is a 4-byte count, 16 bytes for each id, then the payload: one id and "hi" give 4 + 16
// + 2 = 22. The caller must keep the total within ev_data. The first id also becomes ev_gen, which
// stays zero when there are no ids.
vk_event_t down_event(int code, const std::vector<vk_service_id_t> &ids,
		      const std::string &payload)
{
	vk_event_t ev{};
	ev.ev_id = code;
	int32_t n = static_cast<int32_t>(ids.size());
	std::memcpy(ev.ev_data, &n, 4);
	std::memcpy(ev.ev_data + 4, ids.data(), 16 * ids.size());
	std::memcpy(ev.ev_data + 4 + 16 * ids.size(), payload.data(),
		    payload.size());
	ev.ev_len = static_cast<int>(4 + 16 * ids.size() + payload.size());
	if (!ids.empty())
		ev.ev_gen = ids[0];
	return ev;
}

PoolStats pool_stats()
{
	PoolStats ps;
	kpm_stats(&ps);
	return ps;
}

// Compares the whole structure, so a change in any error counter counts as a difference as well.
bool same_counts(const PoolStats &a, const PoolStats &b)
{
	return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// ---- Proc ----

Proc::Proc(int pid_, unsigned euid, const char *comm) : pid(pid_)
{
	// The constructor returns only after the thread has set `task` and its user id, so callers may
	// use both at once. The wait also keeps `ready` alive while the thread refers to it.
	std::promise<void> ready;
	auto f = ready.get_future();
	thread_ = std::thread([this, euid, c = std::string(comm), &ready] {
		nk::TaskScope scope(c, pid);
		task = scope.task();
		task->uid = task->euid = euid;
		if (euid != 0)
			task->cap_effective = task->cap_permitted =
				0; // an ordinary user
		ready.set_value();
		loop(euid, c);
	});
	f.wait();
}

Proc::~Proc()
{
	// Closing runs on the process's thread, so it has to come before the stop. Files closed
	// earlier are null and are skipped.
	for (size_t i = 0; i < files.size(); i++)
		if (files[i])
			close(static_cast<int>(i));
	{
		std::lock_guard g(mu_);
		stop_ = true;
	}
	cv_.notify_all();
	thread_.join();
}

void Proc::loop(unsigned, std::string)
{
	for (;;) {
		std::function<void()> job;
		{
			std::unique_lock lk(mu_);
			cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
			// Stopping takes effect only when the queue is empty, so jobs already accepted still
			// run and their futures complete.
			if (jobs_.empty())
				return;
			job = std::move(jobs_.front());
			jobs_.pop_front();
		}
		// Runs without the lock, so that others can queue work while this job sleeps in the
		// driver.
		job();
	}
}

std::future<long> Proc::start(std::function<long()> fn)
{
	// Shared because std::function needs a copyable target and a promise can only be moved.
	auto p = std::make_shared<std::promise<long>>();
	auto f = p->get_future();
	// Queuing here and then waiting would deadlock, as the thread would be waiting for itself.
	if (std::this_thread::get_id() == thread_.get_id()) {
		// Already running as this process (a call from inside start()).
		p->set_value(fn());
		return f;
	}
	{
		std::lock_guard g(mu_);
		jobs_.push_back(
			[p, fn = std::move(fn)] { p->set_value(fn()); });
	}
	cv_.notify_all();
	return f;
}

void Proc::call(std::function<void()> fn)
{
	start([&] {
		fn();
		return 0L;
	}).wait();
}

int Proc::open()
{
	long rc = start([this]() -> long {
			  long fd = sys_open("/dev/ryk", O_RDWR, 0);
			  if (fd < 0)
				  return fd;
			  struct file *fp = fget(static_cast<unsigned>(fd));
			  // The reference is dropped at once; the descriptor table keeps the file alive until
			  // close(), so the stored pointer is good until then.
			  fput(fp);
			  files.push_back(fp);
			  fds.push_back(static_cast<int>(fd));
			  return static_cast<long>(files.size() - 1);
		  }).get();
	return static_cast<int>(rc);
}

long Proc::close(int f)
{
	return start([this, f]() -> long {
		       long rc = sys_close(static_cast<unsigned>(fds[f]));
		       // The slot is emptied but not removed, so the indexes of the other files do not
		       // shift.
		       files[f] = nullptr;
		       return rc;
	       })
		.get();
}

long Proc::ioctl_on(struct file *fp, unsigned cmd, unsigned long arg)
{
	return start([=]() -> long {
		       // Goes straight to the driver's handler and not through a descriptor, which lets a
		       // process use a file it did not open.
		       return fp->f_op->ioctl(fp->f_dentry->d_inode, fp, cmd,
					      arg);
	       })
		.get();
}

long Proc::ioctl(unsigned cmd, unsigned long arg, int f)
{
	return ioctl_on(files[f], cmd, arg);
}

long Proc::reg(int type, int inst, int hrtbt, int f)
{
	ryk_reg_req req{};
	req.svc_type = type;
	req.svc_inst = inst;
	req.hrtbt = hrtbt;
	return ioctl(RYK_IOC_REGISTER, reinterpret_cast<unsigned long>(&req),
		     f);
}

long Proc::send(const vk_event_t &ev, int f)
{
	// The ioctl takes a writable address, so it gets a copy and the caller's event stays as it
	// was.
	vk_event_t copy = ev;
	return ioctl(RYK_IOC_SEND, reinterpret_cast<unsigned long>(&copy), f);
}

long Proc::subscribe(int code, vk_service_id_t filter, uint64_t *handle, int f)
{
	ryk_sub_req req{};
	req.code = code;
	req.filter = filter;
	long rc = ioctl(RYK_IOC_SUBSCRIBE,
			reinterpret_cast<unsigned long>(&req), f);
	if (handle)
		*handle = req.handle;
	return rc;
}

long Proc::get(vk_event_t *ev, int f)
{
	return ioctl(RYK_IOC_GET_MESSAGE, reinterpret_cast<unsigned long>(ev),
		     f);
}

// Looks for a pending SIGKILL, since the host thread does not really die. The question is queued
// like any other call and waits behind one that is blocked.
bool Proc::killed()
{
	bool k = false;
	call([&] { k = sigismember(&task->pending.signal, SIGKILL); });
	return k;
}

// ---- RykTest ----

void RykTest::boot(int cpus)
{
	nk::NodeConfig cfg;
	cfg.nid = kNid;
	cfg.cpus = cpus;
	nk::node_boot(cfg);
	l0ch::reset();
	vk_node_t w = here();
	// The node word has to be in place before the modules load, because ryk may read it while
	// starting.
	l0ch::set_node_word(w.vk_node_flat);
	before_load();
	ASSERT_EQ(nk::module_load("l0chan"), 0);
	ASSERT_EQ(nk::module_load("ryk"), 0);
	loaded_ = true;
	// Lets the events of the start go up first; the baseline and the emptied record then describe
	// an idle driver.
	l0ch::sync();
	baseline_ = pool_stats();
	l0ch::take_sent();
}

void RykTest::shutdown()
{
	// False if a load failed or the modules are already gone, so a second shutdown() only halts
	// the node.
	if (loaded_) {
		settle();
		// The leak oracle: every scenario gives all its buffers back.
		EXPECT_TRUE(same_counts(pool_stats(), baseline_))
			<< "pool buffers leaked";
		EXPECT_EQ(nk::module_unload("ryk"), 0);
		EXPECT_EQ(nk::module_unload("l0chan"), 0);
		loaded_ = false;
	}
	nk::node_halt();
}

void RykTest::settle()
{
	// Work items come first, since an expiry can queue events that the channel thread then has to
	// send.
	flush_scheduled_work();
	l0ch::sync();
}

std::vector<vk_event_t> RykTest::sent()
{
	settle();
	std::vector<vk_event_t> out;
	for (auto &e : l0ch::take_sent())
		out.push_back(as_event(e));
	return out;
}

std::vector<int> RykTest::sent_codes()
{
	std::vector<int> out;
	for (auto &e : sent())
		out.push_back(e.ev_id);
	return out;
}

} // namespace rykt
