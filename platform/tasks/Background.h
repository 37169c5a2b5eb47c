#pragma once
// Work off the main thread: on the background pool with a priority, or on a serial
// queue. Awaiting it suspends the task until the work is done and resumes it on the
// main thread with the work's result or error.
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "platform/tasks/MainThread.h"
#include "platform/tasks/Spawn.h"

namespace tb::platform {

enum class Priority { background, utility, normal, userInitiated };

// Runs `job` on the shared background pool, higher priorities first.
void submitToPool(Priority priority, std::function<void()> job);

// Runs the jobs queued on the pool and ends its threads (a later job starts them again).
void finishBackgroundWork();

namespace detail {

template <typename R>
struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    std::exception_ptr error;

    void run(const std::function<R()>& work) {
        try {
            if constexpr (std::is_void_v<R>) work(), value.emplace(true);
            else value.emplace(work());
        } catch (...) {
            error = std::current_exception();
        }
    }
    R take() {
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<R>) return std::move(*value);
    }
};

}  // namespace detail

using Submit = std::function<void(std::function<void()>)>;

template <typename R>
class OffMain {
public:
    OffMain(Submit submit, std::function<R()> work)
        : submit_(std::move(submit)), work_(std::move(work)) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        submit_([out = outcome_, work = std::move(work_), h] {
            out->run(work);
            postToMain([h] { h.resume(); });
        });
    }
    R await_resume() { return outcome_->take(); }

private:
    Submit submit_;
    std::function<R()> work_;
    std::shared_ptr<detail::Outcome<R>> outcome_ = std::make_shared<detail::Outcome<R>>();
};

template <typename Fn>
auto runInBackground(Priority priority, Fn work) {
    using R = std::invoke_result_t<Fn&>;
    return OffMain<R>([priority](std::function<void()> job) { submitToPool(priority, std::move(job)); },
                      std::function<R()>(std::move(work)));
}

// A detached background task: starts at once on the pool; its handle is awaited on
// the main thread. Cancelling the handle only marks it.
template <typename Fn>
auto detach(Priority priority, Fn work) {
    using R = std::invoke_result_t<Fn&>;
    auto state = std::make_shared<detail::TaskState<R>>();
    submitToPool(priority, [state, work = std::function<R()>(std::move(work))] {
        auto out = std::make_shared<detail::Outcome<R>>();
        out->run(work);
        postToMain([state, out] {
            try {
                if constexpr (std::is_void_v<R>) out->take();
                else state->value.emplace(out->take());
            } catch (...) {
                state->error = std::current_exception();
            }
            state->finish();
        });
    });
    return TaskHandle<R>(state);
}

}  // namespace tb::platform
