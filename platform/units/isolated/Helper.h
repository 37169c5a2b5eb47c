#pragma once
// The host's side of one unit helper process (tonebench-unit-host): the units it holds
// for the host (a strip's, or a single plug-in's), the control connection they share,
// and the rendering of a run of them in one go per block.
//
// Control calls go over the socket one at a time and wait for the helper's answer. A
// block writes the run's request into shared memory, wakes the helper once and waits
// for its one wake-up, at most until the cycle's deadline inside the block period: a
// block the helper misses plays as silence and is counted to the unit that was at
// work, and the next blocks play silence without waiting until the helper has caught
// up. A helper that stays behind for `hangLimitNs`, or misses `missedLimit` blocks in
// a row, is ended as hung; that, or dying, fails the run with instanceInvalidated,
// and its exit is posted as an invalidation of every unit it holds. Nothing the helper
// sends is trusted: output is made finite, answers are bounded and must be in step.
// Rendering neither allocates nor locks.
#include <sched.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/units/ChainRenderer.h"
#include "platform/units/Unit.h"
#include "platform/units/isolated/Channel.h"
#include "platform/units/isolated/SharedBlock.h"
#include "platform/units/isolated/SpinPolicy.h"

namespace tb::platform::isolated {

class HelperProcess;
class IsolatedUnit;

class Helper final : public ChainRenderer {
public:
    // The share of the block period a run waits for the helper when no cycle
    // deadline is given.
    static constexpr double deadlineShare = cycleDeadlineShare;
    // How long a helper may stay behind before it counts as hung.
    static constexpr int64_t hangLimitNs = 500'000'000;
    // Blocks in a row that a helper finishes, each one late, after which it counts as
    // hung.
    static constexpr uint32_t missedLimit = 32;
    // Rendering offline (faster or slower than real time), every block is waited for,
    // up to this long before the helper counts as hung.
    static constexpr int64_t offlineLimitNs = 30'000'000'000;
    // How long a run waits awake, where that pays, before it sleeps on the wake-up.
    static constexpr int64_t spinNs = 50'000;

    // Starts a helper process and waits until it runs; null with `error` set when it
    // cannot. Any thread but the audio threads; blocks.
    static std::shared_ptr<Helper> launch(std::optional<Error>& error);
    // Ends the process: it quits when the connection closes, or is killed.
    ~Helper() override;
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // ---- Members: main thread or a background queue.
    // A place for `unit`, which the helper's exit will invalidate; none when every
    // place is taken or the helper is gone. Never blocks.
    std::optional<uint32_t> join(IsolatedUnit& unit);
    // Takes the unit out of the helper (blocks until the helper has let it go) and
    // frees its place.
    void leave(uint32_t member);
    // Whether another unit can join: the helper runs and has a place free.
    bool open() const;

    // One request for `member` and its answer, of at most `limit` bytes; nothing when
    // the helper failed to take the request or answer in time or in step, which ends
    // it, or when another call held the connection all the while. Blocks until the
    // answer or `timeoutMs`, waiting for the connection included.
    std::optional<Bytes> call(Op op, uint32_t member, const Bytes& payload, int timeoutMs,
                              size_t limit = controlLimit);

    // ---- Any thread; never block.
    const MemberSection& section(uint32_t member) const { return block_->members[member]; }
    uint64_t missedBlocks(uint32_t member) const { return missed_[member].load(); }
    // Takes what `member`'s plug-in asked of the host (hostRequest bits).
    uint32_t takeHostRequests(uint32_t member) { return block_->members[member].hostRequests.exchange(0); }
    // Whether `member` was at work when the helper failed; true for all while it is
    // not known who was (or before any failure).
    bool causedFailure(uint32_t member) const;
    bool alive() const { return !dead_.load(); }
    // How the process ended, once it has (waiting a little for that), for a message.
    // Any thread but the audio threads.
    std::string endDescription() const;
    // Whether the host ended the helper because it stopped keeping up.
    bool hung() const { return hung_.load(); }
    int pid() const;
    // Tests that compare output exactly on a busy machine wait longer.
    void setDeadlineShare(double share) { deadline_.store(share); }
    // Tests of misbehaving helpers bound every call's wait to this.
    void setLongestWait(int milliseconds) { longestWait_.store(milliseconds); }
    // Offline every block is waited for.
    void setOffline(bool offline) { offline_.store(offline); }

    // ---- Rendering.
    uint32_t longestRun() const override { return maxRun; }
    void start(Unit* const* units, uint32_t count, const TimeStamp& time, uint32_t frames,
               const RunPlacement& placement) override;
    Status finish(RenderFlags* flags, uint32_t frames, BufferList& list, Status* statuses) override;
    int64_t renderedNanoseconds() const override { return rendered_; }
    bool await(int64_t until) override;
    void moveAway() override;
    // After the units were (re)initialized with the output stopped: a block of an
    // earlier run that the helper is still on is waited for like a late one. Main
    // thread, with nothing rendering.
    void resynchronize();

private:
    Helper() = default;
    bool begin(std::optional<Error>& error);
    void exited();
    void blame(uint32_t member);
    // The member of the run entry the helper is at, or of the first when it is at none.
    uint32_t atWork() const;
    bool fail(Status status);
    // Ends a helper that stopped keeping up, blaming the unit at work.
    void endHung();
    // A block the helper did not render in time.
    void missed();
    // Sleeps on the block's answer until `until` at most; true when it has come.
    bool sleepFor(int64_t until);
    bool send(Unit* const* units, uint32_t count, const TimeStamp& time, uint32_t frames,
              const RunPlacement& placement);
    Status silence(uint32_t channels, uint32_t frames, BufferList& list, RenderFlags* flags);

    // Blocks a helper that missed one renders away from the host's processor.
    static constexpr uint32_t troubledBlocks = 200;

    int socket_ = -1;
    SharedBlock* block_ = nullptr;
    int32_t renderThread_ = 0;  // the helper's, once checked
    cpu_set_t anywhere_;        // where the helper may run
    std::unique_ptr<HelperProcess> process_;
    std::atomic<bool> dead_{false};
    std::atomic<int32_t> culprit_{-1};
    std::atomic<bool> hung_{false};
    std::timed_mutex callMutex_;
    uint32_t sequence_ = 0;  // of the last call, under callMutex_
    mutable std::mutex membersMutex_;
    IsolatedUnit* members_[maxMembers] = {};
    std::atomic<uint64_t> missed_[maxMembers] = {};
    std::atomic<double> deadline_{deadlineShare};
    std::atomic<bool> offline_{false};
    std::atomic<int> longestWait_{INT_MAX};

    // Render thread only.
    enum class Pending { none, waiting, silence, failed };
    Pending pending_ = Pending::none;  // what finish delivers
    Status failure_ = status::ok;
    uint32_t runLength_ = 0;
    int64_t rendered_ = 0;  // of the last run finished
    double rate_ = 48000;  // of the run's units, for its deadline
    int64_t startedAt_ = 0;
    int64_t cycleDeadline_ = 0;  // of the run set going, 0 for none
    uint32_t sent_ = 0;
    bool behind_ = false;  // the helper has not finished block `sent_`
    bool near_ = false;    // block `sent_` renders on this thread's processor
    bool hungReported_ = false;
    int64_t behindSince_ = 0;
    uint32_t troubled_ = 0;  // blocks left to render away from the host's processor
    uint32_t missedInRow_ = 0;
    SpinPolicy spin_;
    float silence_[maxFrames] = {};  // what a missed block hands back
    float output_[2][maxFrames] = {};  // the run's output, out of the helper's reach
};

// The helper the units of one strip share: started when a unit first needs it, and
// anew once it has gone or has no place left. It lives as long as a unit in it.
class SharedHelper {
public:
    // Null with `error` set when no helper can start. Any thread but the audio threads;
    // blocks while a helper starts (the strip's other loads wait for the same one).
    std::shared_ptr<Helper> get(std::optional<Error>& error);

private:
    std::mutex mutex_;
    std::weak_ptr<Helper> helper_;
};

}  // namespace tb::platform::isolated
