#pragma once
// Permission to capture audio input. Linux has no such gate outside sandboxes, so
// the system answer is always granted; tests script a refusal or a late answer.
#include <functional>

namespace tb::platform::audio {

class MicrophoneAccess {
public:
    virtual ~MicrophoneAccess() = default;
    // Main thread; never blocks. `answer` is called exactly once, on any thread,
    // possibly before `request` returns.
    virtual void request(std::function<void(bool granted)> answer) = 0;
};

class GrantedMicrophoneAccess : public MicrophoneAccess {
public:
    void request(std::function<void(bool)> answer) override { answer(true); }
};

// The program's answer: granted.
inline MicrophoneAccess& systemMicrophoneAccess() {
    static GrantedMicrophoneAccess access;
    return access;
}

}  // namespace tb::platform::audio
