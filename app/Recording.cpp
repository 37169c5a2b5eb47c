// The Record control: the save panel, the check that the output is still the one
// the user saw, and the start and stop of a take.
#include <QFileInfo>
#include <algorithm>

#include "app/Mixer.h"
#include "devices/Enumeration.h"
#include "devices/Recorder.h"
#include "platform/tasks/Background.h"
#include "rack/Rack.h"
#include "rack/Text.h"

namespace tb {

void Mixer::toggleRecording() {
    if (rack->terminating || rack->finishing || checkingRecording) return;
    // A clean rack stays clean: with revision and savedRevision both at 7, both become 8. With
    // unsaved changes only the revision moves, and the mark stays.
    keepMarkAcross([this] { ++rack->revision; });
    if (rack->recording) {
        // The recorder was made on this engine, so the engine stops before the take is ended and
        // starts again after it.
        rack->engine->stop();
        rack->stopRecording();
        rack->startEngine();
        return;
    }
    // A copy of the output as it is before the save panel opens; the checks that follow compare
    // the output at that time with it.
    const std::optional<Device> snapshot = rack->output;
    if (!snapshot || !rack->running) return;
    const std::optional<QString> path =
        savePanel({tr("WAV audio (*.wav)"), QStringLiteral("wav"), QStringLiteral("Tonebench.wav"), recordingsFolder});
    if (!path) return;
    // Makes further calls return at the top until checkAndRecord() has finished.
    checkingRecording = true;
    refresh();
    recordingCheck_ = platform::spawn(checkAndRecord(*path, *snapshot));
}

platform::Task<void> Mixer::checkAndRecord(QString path, Device snapshot) {
    // Named, not made inside the co_await: GCC 12 would destroy it twice.
    auto scan = [&layer = host_.devices] { return scanDevices(layer, {}); };
    const auto list = co_await platform::runInBackground(platform::Priority::userInitiated, std::move(scan));
    // A rack that is closing or being configured drops the take without a message.
    if (!rack->terminating && !rack->configuring) {
        const bool listed = list && std::find(list->begin(), list->end(), snapshot) != list->end();
        if (!rack->output || !(*rack->output == snapshot) || !listed)
            rack->message = tr("Output changed · check routing before recording");
        else
            startRecording(path, snapshot);
    }
    // Cleared after a refusal too, or Record would stay blocked.
    checkingRecording = false;
    refresh();
}

void Mixer::startRecording(const QString& path, const Device& snapshot) {
    // Repeats the comparison with the snapshot and adds the test that the rack is running, which
    // checkAndRecord() does not make.
    if (!rack->running || !rack->output || !(*rack->output == snapshot)) {
        rack->message = tr("Output changed · check routing before recording");
    } else {
        QString error;
        if (auto recorder = Recorder::create(path, rack->output->rate, *rack->engine, error)) {
            rack->recording = std::move(recorder);
            rack->message = fill(tr("Recording %@"), {QFileInfo(path).fileName()});
        } else {
            rack->message = error;
        }
    }
    refresh();
}

}  // namespace tb
