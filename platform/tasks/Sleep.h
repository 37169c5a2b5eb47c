#pragma once
// Sleeping until a deadline of a clock; cancelling the task ends the sleep at once
// with `Cancelled`.
#include <coroutine>
#include <memory>

#include "platform/tasks/Clock.h"
#include "platform/tasks/Task.h"

namespace tb::platform {

class SleepAwaiter {
public:
    SleepAwaiter(Clock& clock, Instant deadline) : clock_(clock), deadline_(deadline) {}
    bool await_ready() const { return clock_.now() >= deadline_; }
    template <typename P>
    void await_suspend(std::coroutine_handle<P> h) {
        suspend(h, detail::inheritedToken(h));
    }
    void await_resume() const noexcept {}

private:
    void suspend(std::coroutine_handle<> h, std::shared_ptr<CancellationToken> token);

    Clock& clock_;
    Instant deadline_;
};

inline SleepAwaiter sleepUntil(Clock& clock, Instant deadline) { return {clock, deadline}; }

}  // namespace tb::platform
