#pragma once
// A group of child tasks of the running task: children start at once, share a token
// that follows the parent's, and hand their results over in the order they finish.
// `withTaskGroup` awaits every child before it returns, also when its body fails.
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "platform/tasks/Spawn.h"

namespace tb::platform {

template <typename T>
class TaskGroup {
    struct Finished {
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        std::exception_ptr error;
    };
    struct State {
        std::shared_ptr<CancellationToken> token;
        std::deque<Finished> finished;
        int running = 0;
        std::coroutine_handle<> waiter;
        void done(Finished f) {
            finished.push_back(std::move(f));
            --running;
            if (auto w = std::exchange(waiter, {})) postToMain([w] { w.resume(); });
        }
    };

    static detail::Detached runChild(Task<T> child, std::shared_ptr<State> state) {
        Finished f;
        try {
            if constexpr (std::is_void_v<T>) co_await std::move(child), f.value.emplace(true);
            else f.value.emplace(co_await std::move(child));
        } catch (...) {
            f.error = std::current_exception();
        }
        state->done(std::move(f));
    }

    // Waits until a child has finished or none runs. Awaiters used as temporaries in
    // co_await have constructors: GCC 12 destroys aggregate temporaries there twice.
    struct NextAwaiter {
        static constexpr bool waitsForChildren = true;
        explicit NextAwaiter(std::shared_ptr<State> s) : state(std::move(s)) {}
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return !state->finished.empty() || state->running == 0; }
        void await_suspend(std::coroutine_handle<> h) { state->waiter = h; }
        void await_resume() const noexcept {}
    };

public:
    explicit TaskGroup(const std::shared_ptr<CancellationToken>& parent) {
        state_->token = parent->child();
    }

    void add(Task<T> child) {
        ++state_->running;
        runChild(std::move(child), state_).startOnMain(state_->token);
    }
    void cancelAll() { state_->token->cancel(); }
    bool empty() const { return state_->running == 0 && state_->finished.empty(); }

    // The next finished child's result, or nothing when no child is left; rethrows
    // the child's error.
    Task<std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>> next() {
        co_await NextAwaiter(state_);
        if (state_->finished.empty()) co_return std::nullopt;
        Finished f = std::move(state_->finished.front());
        state_->finished.pop_front();
        if (f.error) std::rethrow_exception(f.error);
        co_return std::move(f.value);
    }

    // Waits for every child; their results and errors are dropped.
    Task<void> waitAll() {
        while (!empty()) {
            co_await NextAwaiter(state_);
            state_->finished.clear();
        }
    }

private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs `body` with a new group. When the body fails, the children are cancelled; in
// every case they have all ended before this returns or rethrows.
template <typename T, typename R>
Task<R> withTaskGroup(std::function<Task<R>(TaskGroup<T>&)> body) {
    TaskGroup<T> group(co_await currentToken());
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    try {
        if constexpr (std::is_void_v<R>) co_await body(group), result.emplace(true);
        else result.emplace(co_await body(group));
    } catch (...) {
        failure = std::current_exception();
        group.cancelAll();
    }
    co_await group.waitAll();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace tb::platform
