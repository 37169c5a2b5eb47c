#pragma once
// The continuous clock (it keeps counting while the machine sleeps) and timed
// wake-ups on the main thread. Code that waits takes a Clock so that tests can use a
// manual one and let 30-second waits pass in an instant.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace tb::platform {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::nanoseconds;  // since an arbitrary start

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;

    // Calls `wake` from the main thread's event loop once now() has reached `deadline`.
    // Main thread only.
    using WakeId = uint64_t;
    virtual WakeId wakeAt(Instant deadline, std::function<void()> wake) = 0;
    virtual void cancelWake(WakeId id) = 0;
};

// CLOCK_BOOTTIME, with wake-ups from precise Qt timers.
Clock& systemClock();

// Time moves only by advance(), or, when auto-advancing, straight to the earliest
// deadline whenever something waits and the event loop has nothing else queued before.
class ManualClock : public Clock {
public:
    explicit ManualClock(bool autoAdvance = false, Instant start = std::chrono::hours(1));
    ~ManualClock() override;

    Instant now() const override { return now_; }
    WakeId wakeAt(Instant deadline, std::function<void()> wake) override;
    void cancelWake(WakeId id) override;

    void advance(Duration by);
    size_t sleepers() const { return wakes_.size(); }

private:
    void fireDue();
    void scheduleAutoAdvance();

    bool autoAdvance_;
    Instant now_;
    WakeId nextId_ = 1;
    std::map<WakeId, std::pair<Instant, std::function<void()>>> wakes_;
    bool advancePending_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tb::platform
