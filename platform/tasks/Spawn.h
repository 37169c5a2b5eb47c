#pragma once
// Independent tasks: `spawn` starts a task on the main thread with a token of its own
// and returns a handle to cancel it or await its end.
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "platform/tasks/MainThread.h"
#include "platform/tasks/Task.h"

namespace tb::platform {

namespace detail {

// Main-thread bookkeeping of a started task.
struct TaskStateBase {
    std::shared_ptr<CancellationToken> token = std::make_shared<CancellationToken>();
    bool finished = false;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;

    void finish() {
        finished = true;
        for (auto waiter : waiters) postToMain([waiter] { waiter.resume(); });
        waiters.clear();
    }
};

template <typename T>
struct TaskState : TaskStateBase {
    std::optional<T> value;
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct TaskState<void> : TaskStateBase {
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

// A coroutine that nobody awaits: it frees itself when it ends.
struct Detached {
    struct promise_type : PromiseBase {
        Detached get_return_object() {
            return {std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;

    void startOnMain(std::shared_ptr<CancellationToken> token) {
        handle.promise().token = std::move(token);
        postToMain([h = handle] { h.resume(); });
    }
};

template <typename T>
Detached runToState(Task<T> task, std::shared_ptr<TaskState<T>> state) {
    try {
        if constexpr (std::is_void_v<T>) co_await std::move(task);
        else state->value.emplace(co_await std::move(task));
    } catch (...) {
        state->error = std::current_exception();
    }
    state->finish();
}

}  // namespace detail

// A handle that only cancels and waits; awaiting it never fails.
class AnyTaskHandle {
public:
    explicit AnyTaskHandle(std::shared_ptr<detail::TaskStateBase> state) : state_(std::move(state)) {}
    void cancel() const { state_->token->cancel(); }
    bool done() const { return state_->finished; }
    bool isCancelled() const { return state_->token->cancelled(); }
    bool operator==(const AnyTaskHandle& other) const { return state_ == other.state_; }

    auto operator co_await() const noexcept {
        struct Awaiter {
            std::shared_ptr<detail::TaskStateBase> state;
            bool await_ready() const noexcept { return state->finished; }
            void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
            void await_resume() const noexcept {}
        };
        return Awaiter{state_};
    }

protected:
    std::shared_ptr<detail::TaskStateBase> state_;
};

// Awaiting it gives the task's result or rethrows its error.
template <typename T>
class TaskHandle : public AnyTaskHandle {
public:
    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state)
        : AnyTaskHandle(state), typed_(std::move(state)) {}

    auto operator co_await() const noexcept {
        struct Awaiter {
            std::shared_ptr<detail::TaskState<T>> state;
            bool await_ready() const noexcept { return state->finished; }
            void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
            T await_resume() { return state->take(); }
        };
        return Awaiter{typed_};
    }

    // The result of a finished task, moved out (or its error rethrown).
    T take() const { return typed_->take(); }

private:
    std::shared_ptr<detail::TaskState<T>> typed_;
};

// Starts `task` from the main thread's event loop, not inside this call.
template <typename T>
TaskHandle<T> spawn(Task<T> task) {
    auto state = std::make_shared<detail::TaskState<T>>();
    detail::runToState(std::move(task), state).startOnMain(state->token);
    return TaskHandle<T>(state);
}

}  // namespace tb::platform
