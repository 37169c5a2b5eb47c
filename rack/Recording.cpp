// Ending a recording: the take stops at once, and a task finishes its file while the
// rack goes on.
#include "devices/Recorder.h"
#include "rack/Rack.h"
#include "rack/Text.h"

namespace tb {

void Rack::stopRecording() {
    if (!recording) return;
    recording->stopCapture();
    std::shared_ptr<Recorder> recorder = std::move(recording);
    recording.reset();
    finishing = platform::spawn(finishRecording(shared_from_this(), std::move(recorder), message));
    changed();
}

// Holds the rack strongly: the take is finished even if everything else lets go.
platform::Task<void> Rack::finishRecording(std::shared_ptr<Rack> rack, std::shared_ptr<Recorder> recorder,
                                           QString atStop) {
    const Recorder::Finished finished = co_await recorder->finish();
    recorder.reset();
    // A status posted meanwhile stays; a failure is added to it rather than lost.
    const bool untouched = rack->message == atStop;
    if (!finished.failure) {
        if (untouched) rack->message = fill(rackText("Saved %@"), {finished.fileName});
    } else {
        rack->message = untouched ? *finished.failure : rack->message + " · " + *finished.failure;
    }
    rack->finishing.reset();
    rack->changed();
}

}  // namespace tb
