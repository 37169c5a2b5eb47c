#pragma once
// Awaiting an operation that reports through a completion callback, called once from
// any thread. Cancelling the task resumes it at once with `Cancelled`; a completion
// that comes after that is dropped on the main thread.
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>

#include "platform/tasks/MainThread.h"
#include "platform/tasks/Task.h"

namespace tb::platform {

template <typename T>
class CallbackAwaiter {
public:
    using Start = std::function<void(std::function<void(T)> done)>;
    explicit CallbackAwaiter(Start start) : start_(std::move(start)) {}

    bool await_ready() const noexcept { return false; }
    template <typename P>
    void await_suspend(std::coroutine_handle<P> h) {
        wait_->handle = h;
        wait_->token = detail::inheritedToken(h);
        std::weak_ptr<Wait> weak = wait_;
        wait_->onCancel = wait_->token->onCancel([weak] {
            postToMain([weak] {
                if (auto wait = weak.lock()) wait->resume();
            });
        });
        start_([wait = wait_](T value) {
            postToMain([wait, value = std::move(value)]() mutable {
                if (wait->resumed) return;
                wait->value.emplace(std::move(value));
                wait->resume();
            });
        });
    }
    T await_resume() { return std::move(*wait_->value); }

private:
    struct Wait {
        std::coroutine_handle<> handle;
        std::shared_ptr<CancellationToken> token;
        CancellationToken::CallbackId onCancel = 0;
        std::optional<T> value;
        bool resumed = false;
        void resume() {
            if (resumed) return;
            resumed = true;
            token->removeCallback(onCancel);
            handle.resume();
        }
    };
    Start start_;
    std::shared_ptr<Wait> wait_ = std::make_shared<Wait>();
};

template <typename T>
CallbackAwaiter<T> awaitCallback(typename CallbackAwaiter<T>::Start start) {
    return CallbackAwaiter<T>(std::move(start));
}

}  // namespace tb::platform
