// The Nautrel chip stand-in: its life with the node (started and stopped
// with it, paused, observed by tests) and the contract violations it records.
#include "chip_impl.h"

namespace nautrel
{

// Runs the simulated chip as two threads, one for the firmware and one for interrupts, and gives
// other code a way in to their shared state. start() powers that state up and launches both
// threads, stop() joins them, and hooks registered at program load tie the two calls to the node.
// The public methods work on Impl, mainly under mu; ring_mu is what a driver thread holds while it
// carries out a command at the doorbell. Contract violations end in note_locked(), whose caller
// already holds mu.
void Chip::Impl::note_locked(const char *text)
{
    // Outside strict mode the text is neither recorded nor printed.
    if (!cfg.strict)
        return;
    viol.push_back(text);
    std::fprintf(stderr, "nautrel: contract violation: %s\n", text);
}

void Chip::Impl::violation(const char *fmt, ...)
{
    // The text is built on the stack before mu is taken, and vsnprintf cuts it at 255 characters.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    std::lock_guard g(mu);
    note_locked(buf);
}

Chip::Chip() : impl_(std::make_unique<Impl>()) {}

Chip::~Chip()
{
    // The threads must be joined before Impl goes, because destroying a joinable std::thread
    // terminates the process.
    stop();
}

void Chip::start(const Config &cfg)
{
    // On a restart the old threads are joined first, so neither runs while the state is rewritten.
    // This also drops the wire, so set_wire() has to be called again afterwards.
    stop();
    Impl &i = *impl_;
    i.cfg = cfg;
    i.power_up();
    i.stopping = false;
    i.up = true;
    i.fw = std::thread([&i] { i.fw_loop(); });
    i.irq = std::thread([&i] { i.irq_loop(); });
}

void Chip::stop()
{
    Impl &i = *impl_;
    {
        std::unique_lock lk(i.mu);
        if (!i.up)
            return;
        i.stopping = true;
        i.cv.notify_all();
        i.irq_cv.notify_all();
        i.rouse_fw(lk);
    }
    // mu is free again here: a thread waking from a wait on it must retake it before it can leave.
    i.fw.join();
    i.irq.join();
    // A driver thread at the doorbell finishes its command first.
    std::lock_guard r(i.ring_mu);
    std::lock_guard g(i.mu);
    i.up = false;
    i.wire = nullptr;
}

bool Chip::running() const
{
    std::lock_guard g(impl_->mu);
    return impl_->up;
}

bool Chip::firmware_asleep() const
{
    std::lock_guard g(impl_->mu);
    return impl_->fw_asleep;
}

const Config &Chip::config() const
{
    return impl_->cfg;
}

void Chip::pause()
{
    Impl &i = *impl_;
    std::unique_lock lk(i.mu);
    i.paused = true;
    i.cv.notify_all();
    i.rouse_fw(lk);
    // A stop, or a chip that is not up, also ends the wait, since no acknowledgement may come
    // then.
    i.cv.wait(lk, [&] { return i.paused_ack || !i.up || i.stopping; });
    // A driver thread at the doorbell may be in a command; it takes no
    // more once it sees the pause.
    lk.unlock();
    // mu was let go first because stop() takes ring_mu and then mu, so waiting here with mu held
    // could deadlock. Nothing is guarded by this lock; getting it once is the point.
    std::lock_guard r(i.ring_mu);
}

void Chip::resume()
{
    std::lock_guard g(impl_->mu);
    impl_->paused = false;
    impl_->cv.notify_all();
}

void Chip::answer_next(unsigned code, uint32_t status)
{
    std::lock_guard g(impl_->mu);
    // One status is kept per code, so a second call before the answer replaces the first.
    impl_->answers[code] = status;
}

void Chip::raise_event(unsigned queue, uint32_t word)
{
    impl_->raise(queue, word);
}

void Chip::raise_events(unsigned queue, const std::vector<uint32_t> &words)
{
    // mu is held across the whole list, so no other thread's event gets in between.
    std::lock_guard g(impl_->mu);
    for (uint32_t w : words)
        impl_->raise_locked(queue, w);
}

void Chip::line_hooked()
{
    // Events raised before the handler was hooked get their run now.
    std::lock_guard g(impl_->mu);
    if (!impl_->buffered.empty()) {
        impl_->run_due = true;
        impl_->irq_cv.notify_one();
    }
}

bool Chip::quiesce(int timeout_ms)
{
    Impl &i = *impl_;
    std::unique_lock lk(i.mu);
    // A due run counts only while a handler is hooked; without one it could not happen and the
    // wait would use up the whole timeout.
    return i.cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                         [&] { return !i.in_run && (!i.run_due || !nk::nautrel_irq_hooked()); });
}

void Chip::set_wire(std::function<void(WireMsg &&)> wire)
{
    std::lock_guard g(impl_->mu);
    impl_->wire = std::move(wire);
}

void Chip::deliver(WireMsg msg)
{
    impl_->deliver(std::move(msg), false);
}

void Chip::deliver_dropped(WireMsg msg)
{
    impl_->deliver(std::move(msg), true);
}

void Chip::inject_cam_overflow(unsigned n)
{
    std::lock_guard g(impl_->mu);
    // The count is replaced, not added to: 2 and then 3 leaves 3, and 0 cancels what was left.
    impl_->cam_overflows = n;
}

void Chip::set_inline_as_header(bool on)
{
    std::lock_guard g(impl_->mu);
    impl_->inline_as_header = on;
}

unsigned Chip::arrivals_waiting() const
{
    std::lock_guard g(impl_->mu);
    // Messages already placed in a pending and waiting for their receive command are not counted.
    return static_cast<unsigned>(impl_->backlog.size());
}

unsigned Chip::lost() const
{
    std::lock_guard g(impl_->mu);
    return impl_->nlost;
}

unsigned Chip::delivered() const
{
    std::lock_guard g(impl_->mu);
    return impl_->ndelivered;
}

std::vector<std::string> Chip::violations() const
{
    std::lock_guard g(impl_->mu);
    return impl_->viol;
}

void Chip::clear_violations()
{
    std::lock_guard g(impl_->mu);
    impl_->viol.clear();
}

unsigned Chip::commands(unsigned code) const
{
    std::lock_guard g(impl_->mu);
    auto it = impl_->ncmds.find(code);
    return it == impl_->ncmds.end() ? 0 : it->second;
}

unsigned Chip::process_inits() const
{
    std::lock_guard g(impl_->mu);
    return impl_->inits;
}

unsigned Chip::cam_len() const
{
    std::lock_guard g(impl_->mu);
    return impl_->cam;
}

bool Chip::reachable() const
{
    std::lock_guard g(impl_->mu);
    return impl_->reach;
}

ProcessInfo Chip::process(unsigned index) const
{
    std::lock_guard g(impl_->mu);
    auto it = impl_->procs.find(index);
    // An index that was never set up gives a default record, with live false.
    return it == impl_->procs.end() ? ProcessInfo() : it->second.info;
}

unsigned Chip::handler_runs() const
{
    std::lock_guard g(impl_->mu);
    return impl_->runs;
}

bool Chip::gather(uint32_t list, uint32_t count, std::vector<uint8_t> &out)
{
    return impl_->gather(list, count, out);
}

bool Chip::scatter(uint32_t list, uint32_t count, const std::vector<uint8_t> &in)
{
    // The bytes are borrowed as one piece without leading misalignment; 4096 bytes make a stream
    // of 1024 words.
    return impl_->scatter(list, count,
                          Impl::Stream{{{in.data(), in.size()}}, 0, in.size(), in.size() / 4});
}

bool Chip::host_window(uint32_t addr, uint64_t &phys) const
{
    return impl_->host_window(addr, phys);
}

bool Chip::list_phys(uint32_t addr, uint32_t count, uint64_t &phys) const
{
    return impl_->list_phys(addr, count, phys);
}

Chip &chip()
{
    // Made on first use, so it does not depend on the order of static initialisation.
    static Chip *c = new Chip(); // lives to the end of the process
    return *c;
}

namespace
{

// The chip comes up with the node and goes down with it.
const bool plugged = [] {
    // Runs during static initialisation, so linking this code in is enough. Each boot uses the
    // default Config; another one needs a further start() call.
    nk::nautrel_plug({
        [] { chip().start(); },
        [] { chip().stop(); },
        [] { chip().line_hooked(); },
    });
    return true;
}();

} // namespace

} // namespace nautrel
