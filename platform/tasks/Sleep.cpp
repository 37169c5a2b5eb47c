/*
 * Suspends a coroutine until a clock's deadline or its token's cancellation. Both paths share one
 * Sleeper and resume on the main thread, so the plain resumed flag is enough to let just one of
 * them through.
 */
#include "platform/tasks/Sleep.h"

#include "platform/tasks/MainThread.h"

namespace tb::platform {

namespace {
// One sleep: whichever of the wake-up and the cancellation comes first resumes it.
struct Sleeper {
    std::coroutine_handle<> handle;
    std::shared_ptr<CancellationToken> token;
    Clock* clock = nullptr;
    Clock::WakeId wake = 0;
    CancellationToken::CallbackId onCancel = 0;
    bool resumed = false;
};
}  // namespace

void SleepAwaiter::suspend(std::coroutine_handle<> h, std::shared_ptr<CancellationToken> token) {
    auto sleeper = std::make_shared<Sleeper>();
    sleeper->handle = h;
    sleeper->token = token;
    sleeper->clock = &clock_;
    sleeper->wake = clock_.wakeAt(deadline_, [sleeper] {
        if (sleeper->resumed) return;
        sleeper->resumed = true;
        sleeper->token->removeCallback(sleeper->onCancel);
        sleeper->handle.resume();
    });
    std::weak_ptr<Sleeper> weak = sleeper;
    // The sleeper owns the token, so a strong reference here would form a cycle.
    sleeper->onCancel = token->onCancel([weak] {
        // Cancellation may come from another thread, or at once inside this call; posting resumes
        // on the main thread after suspend has returned.
        postToMain([weak] {
            // Held strongly, as cancelWake may destroy the wake closure and its reference.
            auto sleeper = weak.lock();
            if (!sleeper || sleeper->resumed) return;
            sleeper->resumed = true;
            sleeper->clock->cancelWake(sleeper->wake);
            sleeper->handle.resume();
        });
    });
}

}  // namespace tb::platform
