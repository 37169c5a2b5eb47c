#pragma once
// Microphone permission whose answer a test chooses: given at once, or held until
// the test answers, from another thread as the real services may.
#include <functional>
#include <mutex>
#include <vector>

#include "platform/audio/MicrophoneAccess.h"

namespace tb::platform::audio {

class ScriptedMicrophoneAccess : public MicrophoneAccess {
public:
    // Answers every request at once with `granted`, or holds them when `hold` is set.
    void script(bool granted, bool hold = false);
    // Answers the held requests, oldest first, on a thread of their own.
    void answerHeld(bool granted);
    // Answers only the latest held request, as a service that overtakes itself may.
    void answerNewest(bool granted);
    int requests() const;
    int held() const;

    void request(std::function<void(bool)> answer) override;

private:
    mutable std::mutex mutex_;
    bool granted_ = true;
    bool hold_ = false;
    int requests_ = 0;
    std::vector<std::function<void(bool)>> held_;
};

}  // namespace tb::platform::audio
