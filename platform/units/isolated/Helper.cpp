#include "platform/units/isolated/Helper.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "platform/units/isolated/HelperProcess.h"
#include "platform/units/isolated/IsolatedUnit.h"

namespace tb::platform::isolated {

namespace {

constexpr int startTimeoutMs = 30000;  // as long as the rack waits for a load
constexpr int removeTimeoutMs = 5000;
constexpr int exitWaitMs = 500;
// A sleep on the block's answer looks at the helper at least this often, so that an
// exit whose wake-up came just before the sleep costs this, not the whole wait.
constexpr int64_t sleepSliceNs = 10'000'000;

// Finite samples only, denormals flushed: one bad block from a plug-in must not reach
// the state of the unit after it, or the mix.
void makeFinite(const float* from, float* to, uint32_t frames) {
    for (uint32_t i = 0; i < frames; ++i) {
        // Read once: the helper may write the sample again meanwhile.
        const uint32_t bits = std::bit_cast<uint32_t>(from[i]);
        const uint32_t exponent = bits & 0x7f800000u;
        to[i] = exponent == 0 || exponent == 0x7f800000u ? 0.f : std::bit_cast<float>(bits);
    }
}

}  // namespace

std::shared_ptr<Helper> Helper::launch(std::optional<Error>& error) {
    std::shared_ptr<Helper> helper(new Helper());
    if (!helper->begin(error)) return nullptr;
    return helper;
}

bool Helper::begin(std::optional<Error>& error) {
    const std::string program = helperProgram();
    if (program.empty()) {
        error = Error{"tonebench-unit-host is missing", status::failedInitialization};
        return false;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error = Error{"no connection to a helper process", status::failedInitialization};
        return false;
    }
    socket_ = pair[0];
    const int memory = memfd_create("tonebench-unit", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    void* mapped = MAP_FAILED;
    // Sealed at its size: a helper that truncated it would fault the host on its next touch.
    if (memory >= 0 && ftruncate(memory, sizeof(SharedBlock)) == 0 &&
        fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
        mapped = mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    if (mapped == MAP_FAILED) {
        if (memory >= 0) close(memory);
        close(pair[1]);
        error = Error{"not enough memory for a helper process", status::memFull};
        return false;
    }
    // Touched now, so the audio thread never takes a page fault on it.
    std::memset(mapped, 0, sizeof(SharedBlock));
    block_ = new (mapped) SharedBlock();
    block_->running.store(-1);
    block_->working.store(-1);
    block_->crashed.store(-1);

    std::string why;
    process_ = HelperProcess::start(program, {std::to_string(getpid())}, pair[1], memory, [this] { exited(); }, why);
    close(pair[1]);
    close(memory);
    if (!process_) {
        error = Error{why, status::failedInitialization};
        return false;
    }
    Message hello;
    if (!receiveMessage(socket_, hello, controlLimit, Deadline::in(startTimeoutMs), process_->descriptor()) ||
        hello.op != Op::hello || !hello.payload.empty()) {
        process_->kill();
        process_->waitForExit(exitWaitMs);
        error = Error{"the helper process did not start (it " + process_->exitDescription() + ")", status::failedInitialization};
        return false;
    }
    // The helper says which thread renders: only a thread of its own process is taken.
    const int32_t thread = block_->renderThread.load();
    if (thread > 0 && access(("/proc/" + std::to_string(pid()) + "/task/" + std::to_string(thread)).c_str(), F_OK) == 0)
        renderThread_ = thread;
    if (sched_getaffinity(0, sizeof anywhere_, &anywhere_) != 0) CPU_ZERO(&anywhere_);
    return true;
}

void Helper::missed() {
    missed_[atWork()].fetch_add(1);
    moveAway();
}

void Helper::endHung() {
    // End it now, so that it spins on no processor until the units go.
    if (!hungReported_) {
        blame(atWork());
        hung_.store(true);
        process_->killNow();
    }
    hungReported_ = true;
}

void Helper::moveAway() {
    // A helper late on this thread's processor would hold up every other run placed
    // there behind it: it goes elsewhere at once, and renders elsewhere for a while.
    cpu_set_t elsewhere = anywhere_;
    const int here = sched_getcpu();
    if (here >= 0 && here < CPU_SETSIZE) CPU_CLR(here, &elsewhere);
    if (renderThread_ > 0) {
        if (near_ && CPU_COUNT(&elsewhere) > 0) sched_setaffinity(renderThread_, sizeof elsewhere, &elsewhere);
        // At real-time priority a plug-in that spins would starve every other helper
        // on its processor, and on a machine of one or two there is no elsewhere: it
        // finishes this block at normal priority. The next block it takes raises it
        // again; one that never takes it stays down until it is ended.
        const sched_param normal{};
        sched_setscheduler(renderThread_, SCHED_OTHER, &normal);
        block_->moves.fetch_add(1);
    }
    near_ = false;
    troubled_ = troubledBlocks;
}

bool Helper::sleepFor(int64_t until) {
    SharedBlock& b = *block_;
    for (;;) {
        const uint32_t done = b.done.load();
        if (done == sent_) return true;
        if (dead_.load()) return false;
        const int64_t left = until - monotonicNanoseconds();
        if (left <= 0) return false;
        const int64_t slice = std::min(left, sleepSliceNs);
        const timespec wait{time_t(slice / 1000000000), long(slice % 1000000000)};
        b.hostAsleep.store(1);
        if (b.done.load() == sent_) return true;
        futexWait(b.done, done, &wait);
    }
}

bool Helper::await(int64_t until) { return pending_ != Pending::waiting || sleepFor(until); }

Helper::~Helper() {
    // A closed connection asks the helper to quit; one that does not is ended.
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    if (process_ && !process_->waitForExit(exitWaitMs)) process_->kill();
    process_.reset();
    if (socket_ >= 0) close(socket_);
    if (block_) {
        block_->~SharedBlock();
        munmap(block_, sizeof(SharedBlock));
    }
}

std::string Helper::endDescription() const {
    process_->waitForExit(exitWaitMs);
    return process_->exitDescription();
}

int Helper::pid() const { return process_ ? int(process_->pid()) : 0; }

// ---- Members.

std::optional<uint32_t> Helper::join(IsolatedUnit& unit) {
    std::lock_guard lock(membersMutex_);
    if (dead_.load()) return std::nullopt;
    for (uint32_t m = 0; m < maxMembers; ++m) {
        if (members_[m]) continue;
        members_[m] = &unit;
        missed_[m].store(0);
        return m;
    }
    return std::nullopt;
}

void Helper::leave(uint32_t member) {
    if (!dead_.load()) call(Op::remove, member, {}, removeTimeoutMs);
    std::lock_guard lock(membersMutex_);
    members_[member] = nullptr;
}

bool Helper::open() const {
    std::lock_guard lock(membersMutex_);
    return !dead_.load() && std::any_of(std::begin(members_), std::end(members_), [](auto* m) { return !m; });
}

void Helper::blame(uint32_t member) {
    int32_t none = -1;
    culprit_.compare_exchange_strong(none, int32_t(member));
}

bool Helper::causedFailure(uint32_t member) const {
    const int32_t culprit = culprit_.load();
    return culprit < 0 || uint32_t(culprit) == member;
}

uint32_t Helper::atWork() const {
    // The helper writes these: trust no value it left.
    const int32_t entry = block_->running.load();
    const uint32_t length = std::min(block_->runLength, maxRun);
    const uint32_t at = entry >= 0 && uint32_t(entry) < length ? uint32_t(entry) : 0;
    return std::min(block_->run[at].member, maxMembers - 1);
}

void Helper::exited() {
    dead_.store(true);
    // The unit the helper crashed in is to blame, unless a call or a hang named one;
    // else whoever was rendering when it died, else the unit whose own thread was at work.
    for (const std::atomic<int32_t>* said : {&block_->crashed, &block_->working}) {
        if (said == &block_->working && block_->running.load() >= 0) blame(atWork());
        if (const int32_t member = said->load(); member >= 0 && uint32_t(member) < maxMembers) blame(uint32_t(member));
    }
    futexWake(block_->done);  // a run waiting for it stops waiting
    std::lock_guard lock(membersMutex_);
    for (IsolatedUnit* unit : members_)
        if (unit) unit->postInvalidation();
}

std::optional<Bytes> Helper::call(Op op, uint32_t member, const Bytes& payload, int timeoutMs, size_t limit) {
    timeoutMs = std::min(timeoutMs, longestWait_.load());
    const Deadline deadline = Deadline::in(timeoutMs);
    std::unique_lock lock(callMutex_, std::chrono::milliseconds(timeoutMs));
    if (!lock.owns_lock() || dead_.load()) return std::nullopt;
    Message request{op, ++sequence_, Writer().u32(member).take()};
    request.payload.insert(request.payload.end(), payload.begin(), payload.end());
    Message answer;
    const int watch = process_->descriptor();
    if (sendMessage(socket_, request, deadline, watch) && receiveMessage(socket_, answer, limit, deadline, watch) &&
        answer.op == op && answer.sequence == request.sequence && !pending(socket_))
        return std::move(answer.payload);
    // Out of step or not answering: a helper in that state is of no further use.
    blame(member);
    process_->kill();
    return std::nullopt;
}

// ---- Rendering.

Status Helper::silence(uint32_t channels, uint32_t frames, BufferList& list, RenderFlags* flags) {
    for (uint32_t c = 0; c < channels; ++c) {
        AudioBuffer& b = list.buffers[c];
        if (!b.data) b.data = silence_;
        else std::memset(b.data, 0, frames * sizeof(float));
        b.bytes = frames * sizeof(float);
    }
    if (flags) *flags |= renderFlag::outputIsSilence;
    return status::ok;
}

bool Helper::fail(Status status) {
    pending_ = Pending::failed;
    failure_ = status;
    return false;
}

void Helper::start(Unit* const* units, uint32_t count, const TimeStamp& time, uint32_t frames,
                   const RunPlacement& placement) {
    runLength_ = 0;
    if (send(units, count, time, frames, placement)) pending_ = Pending::waiting;
}

bool Helper::send(Unit* const* units, uint32_t count, const TimeStamp& time, uint32_t frames,
                  const RunPlacement& placement) {
    if (count == 0 || count > maxRun || frames == 0 || frames > maxFrames) return fail(status::paramError);
    for (uint32_t i = 0; i < count; ++i)
        if (!units[i]->initialized()) return fail(status::uninitialized);
    if (dead_.load()) return fail(status::instanceInvalidated);
    runLength_ = count;
    const int64_t now = monotonicNanoseconds();
    if (missedInRow_ >= missedLimit) {  // it finishes every block, always too late
        endHung();
        return fail(status::instanceInvalidated);
    }
    if (behind_) {
        if (block_->done.load() != sent_) {
            if (now - behindSince_ > hangLimitNs) {
                endHung();
                return fail(status::instanceInvalidated);
            }
            missed();
            pending_ = Pending::silence;
            return false;
        }
        behind_ = false;
    }
    SharedBlock& b = *block_;
    auto& first = static_cast<IsolatedUnit&>(*units[0]);
    if (Status s = first.pullRunInput(b.input, time, frames)) return fail(s);
    first.readClock(b.clock);
    for (uint32_t i = 0; i < count; ++i) {
        auto& unit = static_cast<IsolatedUnit&>(*units[i]);
        b.run[i] = {unit.member(), status::ok};
        unit.takeEvents(b.members[unit.member()]);
    }
    b.runLength = count;
    b.frames = frames;
    if (troubled_ > 0) --troubled_;
    b.nearCpu = troubled_ > 0 ? -1 : placement.cpu;
    b.hostPriority = placement.priority;
    b.time = time;
    near_ = b.nearCpu >= 0;
    rate_ = first.sampleRate();
    cycleDeadline_ = placement.deadline;
    b.request.store(++sent_);
    futexWake(b.request);
    startedAt_ = now;
    return true;
}

Status Helper::finish(RenderFlags* flags, uint32_t frames, BufferList& list, Status* statuses) {
    const Pending pending = std::exchange(pending_, Pending::none);
    SharedBlock& b = *block_;
    rendered_ = 0;
    for (uint32_t i = 0; i < runLength_; ++i) statuses[i] = status::ok;
    const uint32_t channels = std::min<uint32_t>(list.count, 2);
    bool usable = list.buffers && channels > 0 && frames <= maxFrames;
    for (uint32_t c = 0; usable && c < channels; ++c)
        usable = !list.buffers[c].data || list.buffers[c].bytes >= frames * sizeof(float);
    if (pending == Pending::none) return status::illegalOperation;
    if (pending == Pending::failed) return failure_;
    if (!usable || pending == Pending::silence) {
        if (pending == Pending::waiting) {  // the block goes on without anyone waiting
            behind_ = true;
            behindSince_ = startedAt_;
        }
        return usable ? silence(channels, frames, list, flags) : status::paramError;
    }

    const bool offline = offline_.load();
    // The cycle's deadline, unless a test asked for a longer wait than the usual share.
    const double share = deadline_.load();
    const int64_t deadline = offline                                    ? startedAt_ + offlineLimitNs
                             : cycleDeadline_ > 0 && share <= deadlineShare ? cycleDeadline_
                                                                         : startedAt_ + int64_t(share * 1e9 * frames / rate_);
    // A helper on this processor cannot answer while this thread spins.
    if (!near_ && spin_.spin()) {
        const int64_t spinUntil = std::min(deadline, monotonicNanoseconds() + spinNs);
        while (b.done.load() != sent_ && monotonicNanoseconds() < spinUntil) cpuRelax();
        spin_.spun(b.done.load() == sent_);
    }
    if (!sleepFor(deadline)) {
        if (dead_.load()) return status::instanceInvalidated;
        if (offline) {
            endHung();
            return status::instanceInvalidated;
        }
        behind_ = true;
        behindSince_ = startedAt_;
        ++missedInRow_;  // late, not merely still on an earlier block: that is the hang limit's
        missed();
        return silence(channels, frames, list, flags);
    }

    missedInRow_ = 0;
    for (uint32_t i = 0; i < runLength_; ++i) statuses[i] = b.run[i].status;
    rendered_ = std::clamp<int64_t>(b.renderNanoseconds, 0, offlineLimitNs);
    if (flags) *flags |= b.flags & renderFlag::outputIsSilence;
    for (uint32_t c = 0; c < channels; ++c) {
        AudioBuffer& out = list.buffers[c];
        if (!out.data) out.data = output_[c];
        makeFinite(b.output[c], static_cast<float*>(out.data), frames);
        out.bytes = frames * sizeof(float);
    }
    return status::ok;
}

void Helper::resynchronize() {
    sent_ = block_->request.load();
    behind_ = block_->done.load() != sent_;
    behindSince_ = monotonicNanoseconds();
}

std::shared_ptr<Helper> SharedHelper::get(std::optional<Error>& error) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Helper> helper = helper_.lock();
    if (helper && helper->open()) return helper;
    helper = Helper::launch(error);
    helper_ = helper;
    return helper;
}

}  // namespace tb::platform::isolated
