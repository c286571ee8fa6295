#include "node_cores.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "l0_mailbox.h"

namespace appletsim
{

// One applet run. The node's step and the applet's thread take turns: exactly
// one of them goes on at a time, so neither sees the other half-way.
class NodeCores::Run
{
  public:
    Run(NodeCores &owner, unsigned core, Machine::Entry entry, u32 data)
        : owner_(owner), core_(core), entry_(entry), data_(data)
    {
    }

    ~Run() { stop(); }

    // The node's step: the applet's code once it has returned.
    std::optional<u32> step()
    {
        std::unique_lock l(mu_);
        if (!thread_.joinable())
            thread_ = std::thread([this] { body(); });
        // A stopped core stays silent: its steps find it never returning.
        if (!ended_) {
            applet_turn_ = true;
            cv_.notify_all();
            cv_.wait(l, [this] { return !applet_turn_; });
        }
        if (!returned_)
            return std::nullopt;
        return code_;
    }

    // The applet's read of cmdsts: the controller goes on first.
    void wait_for_controller()
    {
        std::unique_lock l(mu_);
        applet_turn_ = false;
        cv_.notify_all();
        cv_.wait(l, [this] { return applet_turn_; });
        if (stopping_)
            throw MachineFault("node reset");
    }

    // Ends the applet wherever it waits; the machine is free afterwards.
    void stop()
    {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard l(mu_);
            stopping_ = true;
            applet_turn_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

  private:
    void body()
    {
        bool stopped;
        {
            std::unique_lock l(mu_);
            cv_.wait(l, [this] { return applet_turn_; });
            stopped = stopping_;
        }
        const RunResult r = stopped ? RunResult{} : owner_.m_.run(core_, entry_, data_);
        std::lock_guard l(mu_);
        if (r.how == RunResult::Fault && !stopping_)
            owner_.faults.push_back(r.fault);
        returned_ = r.how == RunResult::Returned && !stopping_;
        code_ = static_cast<u32>(r.ret);
        ended_ = true;
        applet_turn_ = false;
        cv_.notify_all();
    }

    NodeCores &owner_;
    const unsigned core_;
    const Machine::Entry entry_;
    const u32 data_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::thread thread_;
    bool applet_turn_ = false, stopping_ = false, ended_ = false, returned_ = false;
    u32 code_ = 0;
};

NodeCores::NodeCores(Machine &m, l0sim::node_memory &mem) : m_(m)
{
    const u64 base = PRINTBUF_ADDR;
    m.share(base, (u64{1} << 32) - base, mem.at(PRINTBUF_ADDR),
            [this] { current_->wait_for_controller(); });
}

NodeCores::~NodeCores()
{
    if (current_)
        current_->stop();
    m_.share(0, 0, nullptr, nullptr);
}

l0sim::applet_script NodeCores::script(Machine::Entry entry)
{
    return [this, entry](const l0sim::applet_ctx &ctx) {
        auto run = std::make_shared<Run>(*this, static_cast<unsigned>(ctx.core), entry, ctx.data);
        return std::vector<l0sim::action>{
            l0sim::act_call([this, run](l0sim::node_memory &, uint32_t) {
                if (current_ != run) {
                    if (current_)
                        current_->stop();
                    current_ = run;
                }
                return run->step();
            })};
    };
}

} // namespace appletsim
