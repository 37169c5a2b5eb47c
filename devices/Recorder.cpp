/*
 * Records the engine's tap to a WAV file through a worker queue. create opens the file, turns the
 * tap on and starts a timer whose ticks call drainToFile; stopCapture ends both, and finish queues
 * close behind the jobs already waiting. The file, the buffers and the first failure are used on
 * the worker while it runs, so they need no lock.
 */
#include "devices/Recorder.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <cmath>

#include "platform/Identity.h"

namespace tb {

namespace {

QString text(const char* english) { return QCoreApplication::translate("Recorder", english); }

// How often a take is flushed to the disk, so that a lost machine keeps all but this much.
constexpr std::chrono::seconds syncInterval{1};
constexpr double highestRate = 768000;

}  // namespace

std::shared_ptr<Recorder> Recorder::create(const QString& path, double rate, engine::Render& engine,
                                           QString& error) {
    // Checked before the file is created, so a bad rate leaves nothing on the disk. This also
    // keeps the rounded rate within an int.
    if (!std::isfinite(rate) || rate < 1 || rate > highestRate) {
        error = text("Invalid recording format");
        return nullptr;
    }
    std::string reason;
    auto file = platform::WavWriter::create(QFile::encodeName(path).toStdString(), int(std::lround(rate)), reason);
    if (!file) {
        error = QString::fromStdString(reason);
        return nullptr;
    }
    auto recorder = std::shared_ptr<Recorder>(new Recorder(std::move(file), QFileInfo(path).fileName(), engine));
    // The tap goes on only once the file exists, so a failed create has nothing to undo in the
    // engine.
    engine.setRecording(true);
    Recorder* self = recorder.get();
    // The worker ends before the recorder does, so a tick never outlives it.
    recorder->timer_ = recorder->worker_->startTimer(interval, [self] { self->tick(); });
    return recorder;
}

Recorder::Recorder(std::unique_ptr<platform::WavWriter> file, QString fileName, engine::Render& engine)
    : file_(std::move(file)),
      fileName_(std::move(fileName)),
      buffer_{std::make_unique<float[]>(bufferFrames), std::make_unique<float[]>(bufferFrames)},
      engine_(engine),
      synced_(std::chrono::steady_clock::now()),
      worker_(std::make_unique<platform::SerialQueue>(std::string(platform::applicationId) + ".capture")) {}

Recorder::~Recorder() {
    // A timer still set means stopCapture has not run; otherwise the tap is already off.
    if (timer_) stopCapture();
    worker_.reset();
}

void Recorder::stopCapture() {
    engine_.setRecording(false);
    if (timer_) worker_->cancelTimer(*timer_);
    timer_.reset();
}

void Recorder::tick() {
    // After the first failure, or once close has released the file, a tick that was already queued
    // does nothing.
    if (failure_ || !file_) return;
    if (auto failed = drainToFile()) {
        failure_ = std::move(failed);
        engine_.setRecording(false);
    }
}

std::optional<QString> Recorder::drainToFile() {
    std::string error;
    bool wrote = false;
    uint32_t n;
    do {
        // Drains until a chunk comes back short: two full chunks and 10 frames take three rounds.
        // When the waiting frames fill the last chunk exactly, the next round gets 0 and ends the
        // loop.
        n = engine_.drain(buffer_[0].get(), buffer_[1].get(), bufferFrames);
        if (n == 0) break;
        if (!file_->write(buffer_[0].get(), buffer_[1].get(), n, error))
            return QString::fromStdString(error);
        wrote = true;
    } while (n == bufferFrames);  // a full chunk: more may be waiting
    if (!wrote) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    // The header is updated after each drain that wrote something, but flushed to the disk at most
    // once per syncInterval.
    const bool durable = now - synced_ >= syncInterval;
    if (!file_->updateHeader(durable, error)) return QString::fromStdString(error);
    if (durable) synced_ = now;
    return std::nullopt;
}

// Needs the file still open and releases it, so it can run only once.
Recorder::Finished Recorder::close() {
    if (!failure_) {
        if (auto failed = drainToFile()) {
            failure_ = std::move(failed);
            engine_.setRecording(false);
        }
    }
    Finished finished{fileName_, std::nullopt};
    std::string error;
    // The close comes first in the condition, so it runs even after a failure, while an earlier
    // failure keeps its message.
    if (!file_->close(error) && !failure_) failure_ = QString::fromStdString(error);
    file_.reset();
    if (failure_) finished.failure = failure_;
    else if (engine_.overflow()) finished.failure = text("Recording stopped · audio buffer full");
    return finished;
}

platform::Task<Recorder::Finished> Recorder::finish() {
    auto work = [this] { return close(); };
    co_return co_await worker_->run(std::move(work));
}

}  // namespace tb
