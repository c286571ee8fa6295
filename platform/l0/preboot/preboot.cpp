/*
 * Simulates a node's preboot code as a state machine that talks to its host through mailbox words
 * in a shared, file-backed node memory. Releasing reset enters ROM, a phase-1 command runs the
 * dispatch, and the resident loop then takes run commands or a second phase-1 command that boots.
 * Each run command turns a script into a list of actions, and every call to step() advances the
 * current one by at most one stage. Nothing moves between calls, so the owner must keep stepping.
 */
#include "preboot.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

#include "l0_mailbox.h"

namespace l0sim
{

node_memory::node_memory(const std::string &path) : path_(path)
{
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0)
        throw std::runtime_error("node memory " + path + ": " + strerror(errno));
    // MAP_SHARED makes stores reach every other mapping of the same file; the mapping outlives the
    // descriptor closed below.
    void *p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Saved before close(), which may overwrite errno.
    int e = errno;
    close(fd);
    if (p == MAP_FAILED)
        throw std::runtime_error("node memory " + path + ": " + strerror(e));
    base_ = static_cast<uint8_t *>(p);
}

node_memory::~node_memory()
{
    munmap(base_, span);
}

uint32_t node_memory::load32(uint32_t addr)
{
    return __atomic_load_n(reinterpret_cast<uint32_t *>(at(addr)), __ATOMIC_SEQ_CST);
}

void node_memory::store32(uint32_t addr, uint32_t v)
{
    __atomic_store_n(reinterpret_cast<uint32_t *>(at(addr)), v, __ATOMIC_SEQ_CST);
}

action act_print(const std::string &text)
{
    return {action::PRINT, 0, text, {}};
}
action act_request(uint32_t low16, uint32_t data)
{
    // The value field already holds the request number, so the data travels as decimal text and
    // step() parses it back.
    return {action::REQUEST, low16, std::to_string(data), {}};
}
action act_data(uint32_t v)
{
    return {action::SET_DATA, v, {}, {}};
}
action act_wait(uint32_t steps)
{
    return {action::WAIT, steps, {}, {}};
}
action act_return(uint32_t code)
{
    return {action::RETURN, code, {}, {}};
}
action act_hang()
{
    return {action::HANG, 0, {}, {}};
}
action act_call(std::function<std::optional<uint32_t>(node_memory &, uint32_t)> fn)
{
    return {action::CALL, 0, {}, std::move(fn)};
}

void preboot::hold(bool in_reset)
{
    if (in_reset) {
        state_ = RESET;
        return;
    }
    // Only a release out of reset counts, so repeated hold(false) calls change nothing. Memory and
    // dispatches_ survive the reset.
    if (state_ == RESET) {
        state_ = ROM;
        releases_++;
    }
}

void preboot::finish(uint32_t code)
{
    mem_.store32(SYNCAPI_CMDSTS, code == 0 ? SYNCAPI_DONE : applet_failure(code));
    state_ = RESIDENT;
}

void preboot::step()
{
    uint32_t cmd = mem_.load32(SYNCAPI_CMDSTS);
    switch (state_) {
    case RESET:
    case HUNG:
    case BOOTED:
        return;
    case ROM: {
        if (cmd != SYNCAPI_PHASE1) {
            /* Out of a warm reset the dispatch code still in memory takes up its loop again. */
            if (dispatches_ > 0)
                state_ = RESIDENT;
            return;
        }
        dispatch_report r = dispatch_ ? dispatch_(dispatches_) : dispatch_report{};
        dispatches_++;
        if (r.hang) {
            state_ = HUNG;
            return;
        }
        mem_.store32(SYNCAPI_CALLDEST, r.bist);
        mem_.store32(SYNCAPI_DATA, r.signature);
        mem_.store32(SYNCAPI_CMDSTS, r.status);
        state_ = RESIDENT;
        return;
    }
    case RESIDENT: {
        if (cmd == SYNCAPI_PHASE1) {
            state_ = BOOTED;
            if (boot_)
                boot_(mem_.load32(SYNCAPI_CALLDEST), mem_.load32(SYNCAPI_DATA));
            return;
        }
        if ((cmd & 0xFFFF0000u) != SYNCAPI_RUN)
            return;
        // The low half of the command is the core: SYNCAPI_RUN | 3 runs on core 3. An address
        // without an image gives an empty name, and a name without a script an empty program,
        // which finishes with code 0 on the next step.
        auto img = images_.find(mem_.load32(SYNCAPI_CALLDEST));
        std::string name = img == images_.end() ? std::string() : img->second;
        applet_ctx ctx{name, int(cmd & 0xFFFF), mem_.load32(SYNCAPI_DATA), runs_[name]++};
        history_.push_back({name, ctx.core, ctx.data});
        auto s = scripts_.find(name);
        prog_ = s == scripts_.end() ? std::vector<action>{} : s->second(ctx);
        pc_ = 0;
        // A quit request leaves this set, so it must be cleared before the next program.
        posted_ = false;
        waited_ = 0;
        state_ = RUNNING;
        return;
    }
    case RUNNING:
        break;
    }

    if (pc_ >= prog_.size()) {
        finish(0);
        return;
    }
    action &a = prog_[pc_];
    switch (a.kind) {
    case action::PRINT:
    case action::REQUEST: {
        uint32_t req =
            SYNCAPI_REQUEST | (a.kind == action::PRINT ? SYNCAPI_REQ_PRINT : (a.value & 0xFFFF));
        if (!posted_) {
            if (a.kind == action::PRINT) {
                /* A text as long as the buffer overruns it: no terminating NUL. */
                size_t n = std::min(a.text.size(), size_t(PRINTBUF_SIZE));
                memcpy(mem_.at(PRINTBUF_ADDR), a.text.data(), n);
                if (n < PRINTBUF_SIZE)
                    mem_.at(PRINTBUF_ADDR)[n] = 0;
            } else {
                mem_.store32(SYNCAPI_DATA, uint32_t(std::stoul(a.text)));
            }
            // Written last, so a host that sees the request finds its text or data already in
            // place.
            mem_.store32(SYNCAPI_CMDSTS, req);
            posted_ = true;
            /* A quit is never answered: the applet has stopped. */
            if (a.kind == action::REQUEST && (a.value & 0xF000) == SYNCAPI_REQ_QUIT)
                state_ = RESIDENT;
            return;
        }
        // The host answers by changing the command word; until then the action stays pending.
        if (cmd == req)
            return;
        posted_ = false;
        pc_++;
        return;
    }
    case action::SET_DATA:
        mem_.store32(SYNCAPI_DATA, a.value);
        pc_++;
        return;
    case action::WAIT:
        // Takes value + 1 steps: a wait of 2 sees counts 0, 1 and 2, and moves on at the third.
        if (waited_++ >= a.value) {
            waited_ = 0;
            pc_++;
        }
        return;
    case action::RETURN:
        finish(a.value);
        return;
    case action::HANG:
        return;
    case action::CALL:
        // Without a code the same action is called again on the next step; a code ends the
        // program, skipping any later actions.
        if (std::optional<uint32_t> code = a.fn(mem_, SYNCAPI_DATA))
            finish(*code);
        return;
    }
}

} // namespace l0sim
