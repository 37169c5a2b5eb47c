#pragma once
// Tasks bound to the main thread: lazily started C++20 coroutines that resume on the
// Qt event loop. A task awaited by another runs as part of it and shares its
// cancellation token; `spawn` starts an independent one.
//
// Cancellation is cooperative: every await checks the token before it waits and after
// it resumes, and fails with `Cancelled` when it is set. Sleeps and callback waits wake
// at once on cancellation. Awaiting a child task and a task group's children does not
// check: children end on their own, so no work outlives the task that started it.
//
// GCC 12 destroys temporaries without user-written constructors (aggregates, lambdas)
// twice when they are made inside a co_await expression: name them first.
#include <concepts>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/tasks/Cancellation.h"

namespace tb::platform {

template <typename T = void>
class Task;

// `co_await currentToken()` gives the running task's cancellation token.
struct CurrentToken {};
inline CurrentToken currentToken() { return {}; }

// `co_await checkCancellation()` fails with `Cancelled` when the task is cancelled.
struct CheckCancellation {
    bool await_ready() const noexcept { return true; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    void await_resume() const noexcept {}
};
inline CheckCancellation checkCancellation() { return {}; }

namespace detail {

template <typename A>
concept Awaiter = requires(A a) {
    { a.await_ready() } -> std::convertible_to<bool>;
    a.await_resume();
};

template <typename A>
concept HasCoAwait = requires(A&& a) { std::forward<A>(a).operator co_await(); };

// Awaiters that wait for structured children mark themselves so.
template <typename A>
concept WaitsForChildren = requires { A::waitsForChildren; };

struct PromiseBase;

template <typename A>
class Guarded {
public:
    Guarded(A inner, CancellationToken& token) : inner_(std::move(inner)), token_(token) {}
    bool await_ready() { return token_.cancelled() || inner_.await_ready(); }
    template <typename P>
    decltype(auto) await_suspend(std::coroutine_handle<P> h) { return inner_.await_suspend(h); }
    decltype(auto) await_resume() {
        if (token_.cancelled()) throw Cancelled();
        return inner_.await_resume();
    }

private:
    A inner_;
    CancellationToken& token_;
};

struct TokenAwaiter {
    std::shared_ptr<CancellationToken> token;
    bool await_ready() const noexcept { return true; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    std::shared_ptr<CancellationToken> await_resume() const { return token; }
};

struct PromiseBase {
    std::shared_ptr<CancellationToken> token;  // set when the task starts
    std::coroutine_handle<> continuation;
    std::exception_ptr error;

    void unhandled_exception() { error = std::current_exception(); }

    TokenAwaiter await_transform(CurrentToken) { return {token}; }

    template <typename U>
    Task<U>&& await_transform(Task<U>&& task) { return std::move(task); }
    template <typename U>
    Task<U>& await_transform(Task<U>& task) { return task; }

    template <typename A>
    auto await_transform(A&& awaitable) {
        if constexpr (HasCoAwait<A>) {
            using Inner = decltype(std::forward<A>(awaitable).operator co_await());
            return Guarded<Inner>(std::forward<A>(awaitable).operator co_await(), *token);
        } else if constexpr (WaitsForChildren<std::remove_cvref_t<A>>) {
            return std::remove_cvref_t<A>(std::forward<A>(awaitable));
        } else {
            static_assert(Awaiter<std::remove_cvref_t<A>>, "not awaitable");
            return Guarded<std::remove_cvref_t<A>>(std::forward<A>(awaitable), *token);
        }
    }
};

struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) const noexcept {
        if (auto next = h.promise().continuation) return next;
        return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
};

template <typename T>
struct TaskPromise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object();
    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    template <typename U>
    void return_value(U&& v) { value.emplace(std::forward<U>(v)); }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct TaskPromise<void> : PromiseBase {
    Task<void> get_return_object();
    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    void return_void() {}
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

// The token a task started from `caller` runs with.
template <typename P>
std::shared_ptr<CancellationToken> inheritedToken(std::coroutine_handle<P> caller) {
    if constexpr (std::is_base_of_v<PromiseBase, P>) return caller.promise().token;
    else return std::make_shared<CancellationToken>();
}

template <typename T>
struct TaskAwaiter {
    std::coroutine_handle<TaskPromise<T>> h;
    bool await_ready() const noexcept { return !h || h.done(); }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> caller) {
        h.promise().token = inheritedToken(caller);
        h.promise().continuation = caller;
        return h;
    }
    T await_resume() { return h.promise().take(); }
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;
    using value_type = T;

    Task() = default;
    explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    ~Task() {
        if (handle_) handle_.destroy();
    }

    bool valid() const { return bool(handle_); }

    // Starts the task as part of the awaiting one and resumes that one with its result.
    detail::TaskAwaiter<T> operator co_await() noexcept { return {handle_}; }

    // For the spawning machinery: start with a given token and no continuation.
    std::coroutine_handle<promise_type> release(std::shared_ptr<CancellationToken> token) {
        handle_.promise().token = std::move(token);
        return std::exchange(handle_, {});
    }

private:
    std::coroutine_handle<promise_type> handle_;
};

namespace detail {
template <typename T>
Task<T> TaskPromise<T>::get_return_object() {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
}  // namespace detail

}  // namespace tb::platform
