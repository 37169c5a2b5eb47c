/*
 * Provides two clocks: one reads boot time and waits with Qt timers, the other moves its time by
 * hand or jumps from deadline to deadline. Both keep pending waits in a map by id, and a wait
 * leaves the map before its wake runs.
 */
#include "platform/tasks/Clock.h"

#include <time.h>

#include <QCoreApplication>
#include <QTimer>
#include <memory>

#include "platform/tasks/MainThread.h"

namespace tb::platform {

namespace {

class SystemClock : public Clock {
public:
    Instant now() const override {
        timespec ts{};
        clock_gettime(CLOCK_BOOTTIME, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }

    WakeId wakeAt(Instant deadline, std::function<void()> wake) override {
        WakeId id = nextId_++;
        auto* timer = new QTimer(QCoreApplication::instance());
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        timers_[id] = timer;
        QObject::connect(timer, &QTimer::timeout, timer, [this, id, deadline, wake = std::move(wake)] {
            // Qt's timers follow a clock that stops during suspend; wait out the rest.
            if (now() < deadline) return arm(id, deadline);
            cancelWake(id);
            wake();
        });
        arm(id, deadline);
        return id;
    }

    void cancelWake(WakeId id) override {
        auto it = timers_.find(id);
        if (it == timers_.end()) return;
        // Deletion is left to the event loop because the timer's own timeout handler calls this,
        // and its closure belongs to the timer.
        it->second->deleteLater();
        timers_.erase(it);
    }

private:
    void arm(WakeId id, Instant deadline) {
        // Rounds up, so 1.2 ms left waits 2 ms; rounding down would fire early and arm again. A
        // deadline already passed is clamped to 0.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
        timers_[id]->start(std::max<int64_t>(0, left.count()));
    }

    WakeId nextId_ = 1;
    std::map<WakeId, QTimer*> timers_;
};

}  // namespace

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

ManualClock::ManualClock(bool autoAdvance, Instant start) : autoAdvance_(autoAdvance), now_(start) {}

// A posted auto-advance can outlive the clock; it shares this flag and does nothing once it is
// false.
ManualClock::~ManualClock() { *alive_ = false; }

Clock::WakeId ManualClock::wakeAt(Instant deadline, std::function<void()> wake) {
    WakeId id = nextId_++;
    wakes_[id] = {deadline, std::move(wake)};
    // The wait is stored first, so one already due takes the same path and is posted, not called
    // inside wakeAt.
    if (deadline <= now_) fireDue();
    else if (autoAdvance_) scheduleAutoAdvance();
    return id;
}

void ManualClock::cancelWake(WakeId id) { wakes_.erase(id); }

void ManualClock::advance(Duration by) {
    now_ += by;
    fireDue();
}

void ManualClock::fireDue() {
    for (auto it = wakes_.begin(); it != wakes_.end();) {
        if (it->second.first <= now_) {
            // Posting keeps wakes from changing the map during this loop. Once posted, a wake is
            // out of reach of cancelWake.
            postToMain(std::move(it->second.second));
            it = wakes_.erase(it);
        } else {
            ++it;
        }
    }
}

void ManualClock::scheduleAutoAdvance() {
    if (advancePending_) return;
    advancePending_ = true;
    postToMain([this, alive = alive_] {
        if (!*alive) return;
        advancePending_ = false;
        if (wakes_.empty()) return;
        Instant earliest = wakes_.begin()->second.first;
        for (const auto& w : wakes_) earliest = std::min(earliest, w.second.first);
        // With waits at 5 s and 30 s, time jumps to 5 s. The maximum keeps it from going back.
        now_ = std::max(now_, earliest);
        fireDue();
        // This step queues behind the wakes just posted, so they run first and may add earlier
        // deadlines.
        if (!wakes_.empty()) scheduleAutoAdvance();
    });
}

}  // namespace tb::platform
