/*
 * Keeps a flag and a list of callbacks under one mutex, and links a child token to its parent
 * through such a callback. Callbacks run after the mutex is released, on the thread that cancels
 * or, when it is already cancelled, on the one that registers.
 */
#include "platform/tasks/Cancellation.h"

namespace tb::platform {

CancellationToken::~CancellationToken() {
    if (auto parent = parent_.lock()) parent->removeCallback(parentCallback_);
}

void CancellationToken::cancel() {
    std::vector<std::pair<CallbackId, std::function<void()>>> callbacks;
    {
        std::lock_guard lock(mutex_);
        // Setting the flag under the lock means a callback is either in the list before the swap
        // or sees the flag in onCancel; none is lost between.
        if (cancelled_.exchange(true)) return;
        callbacks.swap(callbacks_);
    }
    for (auto& c : callbacks) c.second();
}

CancellationToken::CallbackId CancellationToken::onCancel(std::function<void()> callback) {
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_.load()) {
            callbacks_.emplace_back(nextId_, std::move(callback));
            return nextId_++;
        }
    }
    callback();
    return 0;
}

void CancellationToken::removeCallback(CallbackId id) {
    std::lock_guard lock(mutex_);
    std::erase_if(callbacks_, [id](const auto& c) { return c.first == id; });
}

std::shared_ptr<CancellationToken> CancellationToken::child() {
    auto token = std::make_shared<CancellationToken>();
    std::weak_ptr<CancellationToken> weak = token;
    token->parent_ = weak_from_this();
    // Held weakly, so the parent does not keep a finished child alive. If the parent is already
    // cancelled, the child is cancelled right here.
    token->parentCallback_ = onCancel([weak] {
        if (auto t = weak.lock()) t->cancel();
    });
    return token;
}

}  // namespace tb::platform
