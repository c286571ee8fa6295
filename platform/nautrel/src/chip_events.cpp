// The chip's event queues and the interrupt thread that runs the handler.
#include "chip_impl.h"

namespace nautrel
{

void Chip::Impl::raise_locked(unsigned q, uint32_t w)
{
    trace("raise", q, w);
    buffered.push_back({q, w});
    run_due = true;
    // A run in progress runs again for these; otherwise the interrupt
    // thread is woken, unless the raising thread runs the handler itself
    // (an arrival does, when no run is in progress).
    if (!in_run && !run_here)
        irq_cv.notify_one();
}

void Chip::Impl::raise(unsigned q, uint32_t w)
{
    std::lock_guard g(mu);
    raise_locked(q, w);
}

bool Chip::Impl::deliver_locked()
{
    bool wrote = false;
    bool blocked[NT_EVENT_QUEUES] = {};
    unsigned written[NT_EVENT_QUEUES] = {};
    for (auto it = buffered.begin(); it != buffered.end();) {
        unsigned q = it->queue;
        if (q >= NT_EVENT_QUEUES || blocked[q] || !queues[q].words) {
            if (q < NT_EVENT_QUEUES)
                blocked[q] = true; // keeps the order of the queue's events
            ++it;
            continue;
        }
        Queue &e = queues[q];
        uint64_t base = 0;
        uint8_t *slot = host_window(e.hw, base) ? phys(base + 4ull * e.widx, 4) : nullptr;
        if (slot && ld<uint32_t>(slot) != 0 && written[q]) {
            // full with this run's words: the rest waits for the next run
            blocked[q] = true;
            ++it;
            continue;
        }
        if (!slot || ld<uint32_t>(slot) != 0) {
            // the last run left a word the driver was given
            char text[128];
            if (slot)
                std::snprintf(text, sizeof(text), "event queue %u full: word %u not consumed", q,
                              e.widx);
            else
                std::snprintf(text, sizeof(text), "event queue %u at %#x unreachable", q, e.hw);
            note_locked(text);
            blocked[q] = true;
            ++it;
            continue;
        }
        st<uint32_t>(slot, it->word);
        e.widx = (e.widx + 1) % e.words;
        written[q]++;
        it = buffered.erase(it);
        wrote = true;
    }
    return wrote;
}

void Chip::Impl::run_handler_locked(std::unique_lock<std::mutex> &lk)
{
    while (run_due && !in_run && !stopping) {
        // With no handler hooked the events stay buffered and the run
        // waits for line_hooked(); keeping run_due here would spin with
        // the lock held.
        run_due = false;
        if (!nk::nautrel_irq_hooked())
            return;
        bool wrote = deliver_locked();
        in_run = true;
        trace("irq", buffered.size());
        lk.unlock();
        try {
            nk::nautrel_irq_run(0);
        } catch (const std::exception &) {
            // the node died in the handler; the node's own record says why
        }
        trace("irqdone", 0);
        lk.lock();
        in_run = false;
        runs++;
        if (wrote && !buffered.empty())
            run_due = true;
        cv.notify_all();
    }
}

void Chip::Impl::irq_loop()
{
    std::unique_lock lk(mu);
    while (!stopping) {
        // Events raised with no handler hooked wait with the lock
        // released: the hook (and anyone raising more) needs it. A run
        // another thread has in progress takes what is raised meanwhile.
        irq_cv.wait(lk,
                    [&] { return stopping || (run_due && !in_run && nk::nautrel_irq_hooked()); });
        run_handler_locked(lk);
    }
}

} // namespace nautrel
