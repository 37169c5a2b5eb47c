/*
 * Answers microphone permission requests as scripted: `request` either calls back at once on the
 * caller's thread or queues the callback, and the answering methods take callbacks out of the
 * queue and run them on a second thread. One mutex guards the settings, the counter and the queue.
 * It is released before a callback runs, so a callback may call into this object again.
 */
#include "platform/audio/scripted/ScriptedMicrophoneAccess.h"

#include <thread>

namespace tb::platform::audio {

void ScriptedMicrophoneAccess::script(bool granted, bool hold) {
    std::lock_guard lock(mutex_);
    granted_ = granted;
    hold_ = hold;
}

namespace {

void answerOnAThread(std::vector<std::function<void(bool)>> answers, bool granted) {
    // The join makes the answering method return only once its callbacks have finished, so a
    // callback must not wait for the thread that called it.
    std::thread([answers = std::move(answers), granted] {
        for (const auto& answer : answers) answer(granted);
    }).join();
}

}  // namespace

void ScriptedMicrophoneAccess::answerHeld(bool granted) {
    std::vector<std::function<void(bool)>> answers;
    {
        std::lock_guard lock(mutex_);
        // The swap empties the queue first: a request made from a callback and held again waits
        // for the next call.
        answers.swap(held_);
    }
    answerOnAThread(std::move(answers), granted);
}

void ScriptedMicrophoneAccess::answerNewest(bool granted) {
    std::vector<std::function<void(bool)>> answers;
    {
        std::lock_guard lock(mutex_);
        if (held_.empty()) return;
        answers.push_back(std::move(held_.back()));
        held_.pop_back();
    }
    answerOnAThread(std::move(answers), granted);
}

int ScriptedMicrophoneAccess::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

int ScriptedMicrophoneAccess::held() const {
    std::lock_guard lock(mutex_);
    return int(held_.size());
}

void ScriptedMicrophoneAccess::request(std::function<void(bool)> answer) {
    bool granted;
    {
        std::lock_guard lock(mutex_);
        ++requests_;
        if (hold_) {
            held_.push_back(std::move(answer));
            return;
        }
        granted = granted_;
    }
    answer(granted);
}

}  // namespace tb::platform::audio
