#pragma once
// Cooperative cancellation: a task's token, shared by everything that runs as part of
// that task. Cancelling sets the flag and wakes the waits that registered for it; the
// task then fails with `Cancelled` at its next await.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tb::platform {

struct Cancelled : std::exception {
    const char* what() const noexcept override { return "The task was cancelled."; }
};

class CancellationToken : public std::enable_shared_from_this<CancellationToken> {
public:
    CancellationToken() = default;
    ~CancellationToken();
    CancellationToken(const CancellationToken&) = delete;
    CancellationToken& operator=(const CancellationToken&) = delete;

    bool cancelled() const { return cancelled_.load(); }
    // Safe from any thread; the callbacks run on the calling thread.
    void cancel();

    // Runs `callback` once on cancellation, at once when already cancelled (then 0 is
    // returned). Callbacks must be quick and must not re-enter the token.
    using CallbackId = uint64_t;
    CallbackId onCancel(std::function<void()> callback);
    void removeCallback(CallbackId id);

    // A token that is cancelled together with this one, and can be cancelled alone.
    std::shared_ptr<CancellationToken> child();

private:
    std::atomic<bool> cancelled_{false};
    mutable std::mutex mutex_;
    std::vector<std::pair<CallbackId, std::function<void()>>> callbacks_;
    CallbackId nextId_ = 1;
    std::weak_ptr<CancellationToken> parent_;
    CallbackId parentCallback_ = 0;
};

}  // namespace tb::platform
