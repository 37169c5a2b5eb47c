/*
 * Waits for a condition by processing Qt events on the calling thread, with a time limit checked
 * between rounds.
 */
#include "support/EventLoop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <memory>

#include "platform/tasks/MainThread.h"

namespace tb::test {

namespace {
// Processes events until `stop` holds; a short heartbeat makes the wait end now and then.
bool spin(const std::function<bool()>& stop, std::chrono::milliseconds limit) {
    QTimer heartbeat;
    heartbeat.start(5);
    QElapsedTimer elapsed;
    elapsed.start();
    while (!stop()) {
        if (elapsed.elapsed() > limit.count()) return false;
        // This blocks until some event arrives; without the heartbeat, a flag set by another
        // thread or a passed limit could go unnoticed.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}
}  // namespace

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return spin(done, limit);
}

void runFor(std::chrono::milliseconds span) {
    QElapsedTimer elapsed;
    elapsed.start();
    // The condition is tested before the limit, so the extra second never ends the span early.
    spin([&] { return elapsed.elapsed() >= span.count(); }, span + std::chrono::seconds(1));
}

bool deliverPosted() {
    // The marker shares ownership of the flag because it may run after the wait has given up.
    auto reached = std::make_shared<std::atomic<bool>>(false);
    platform::postToMain([reached] { *reached = true; });
    return spin([&] { return reached->load(); }, std::chrono::seconds(20));
}

}  // namespace tb::test
