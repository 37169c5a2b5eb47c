#pragma once
// The WAV recorder: switches the engine's recording tap on and drains its ring into a
// file on a worker queue every 20 ms, keeping the file's header up to date as it goes,
// so that a take survives a killed program with all but its last moments. Finishing
// drains the rest, closes the file and says how the take ended.
#include <QString>
#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include "engine/Render.h"
#include "platform/files/WavWriter.h"
#include "platform/tasks/SerialQueue.h"
#include "platform/tasks/Task.h"

namespace tb {

class Recorder {
public:
    static constexpr std::chrono::milliseconds interval{20};
    static constexpr uint32_t bufferFrames = platform::WavWriter::chunkFrames;

    // How a take ended: the file's name, or why it failed (the file is closed either way).
    struct Finished {
        QString fileName;
        std::optional<QString> failure;
    };

    // Main thread; allocates, and blocks while the file is created. Opens the file for
    // `rate`, switches the tap on and starts the drain. On failure gives nothing, says
    // why in `error` and leaves the engine alone. `engine` must outlive the recorder.
    static std::shared_ptr<Recorder> create(const QString& path, double rate, engine::Render& engine,
                                            QString& error);
    // Main thread; blocks until the worker's queued jobs are done. Closes the file if
    // `finish` did not.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Main thread, never blocks: the engine stops copying and no tick starts any more.
    void stopCapture();
    // Main thread, once, after `stopCapture`: on the worker, after every queued tick,
    // drains what is left, closes the file and reports. Awaiting it does not block the
    // main thread; the worker blocks on the disk.
    platform::Task<Finished> finish();

    // The worker queue; a job queued here runs between two ticks (tests hold it up).
    platform::SerialQueue& worker() { return *worker_; }

private:
    Recorder(std::unique_ptr<platform::WavWriter> file, QString fileName, engine::Render& engine);
    void tick();                                // worker
    std::optional<QString> drainToFile();       // worker
    Finished close();                           // worker

    std::unique_ptr<platform::WavWriter> file_;
    QString fileName_;  // the last component of the file's path, for the status line
    std::array<std::unique_ptr<float[]>, 2> buffer_;
    std::optional<platform::SerialQueue::TimerId> timer_;
    std::optional<QString> failure_;  // worker only: the first failure; nothing is written after it
    engine::Render& engine_;
    std::chrono::steady_clock::time_point synced_;  // worker only: the last flush to the disk
    // Declared last, so it ends, with every job it still holds, before the rest goes.
    std::unique_ptr<platform::SerialQueue> worker_;
};

}  // namespace tb
