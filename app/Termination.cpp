// Deactivation and quitting: held notes are let go when another application becomes
// active; a quit stops the audio at once but ends the program only once a session
// being saved and a take being finished are safe on disk.
#include <QEvent>
#include <QGuiApplication>
#include <QMainWindow>

#include "app/Mixer.h"
#include "rack/Rack.h"

namespace tb {

namespace {

// Closing the main window quits the program, whatever other windows are open. The
// window stays until the quit goes ahead: the user may still cancel it.
class CloseWatcher : public QObject {
public:
    CloseWatcher(Mixer& mixer, QObject* owner) : QObject(owner), mixer_(&mixer) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::Close || !mixer_) return false;
        event->ignore();
        QPointer<Mixer> mixer = mixer_;
        // Under a session manager the window is only hidden: the manager shows it again.
        QMetaObject::invokeMethod(mixer, [mixer] {
            if (mixer && mixer->managed()) mixer->showWindow(false);
            else if (mixer) mixer->quitAsking();
        }, Qt::QueuedConnection);
        return true;
    }

private:
    QPointer<Mixer> mixer_;
};

}  // namespace

void Mixer::watchForQuitting() {
    // The program decides when it ends, not the closing of its last window.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    window_->installEventFilter(new CloseWatcher(*this, this));
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive && active_) applicationDidResignActive();
        active_ = state == Qt::ApplicationActive;
    });
    active_ = QGuiApplication::applicationState() == Qt::ApplicationActive;
}

void Mixer::applicationDidResignActive() { releaseKeys(false); }

void Mixer::requestQuit() {
    if (quitRequested_) return;
    quitRequested_ = true;
    if (applicationShouldTerminate() == TerminateReply::now) terminate();
}

Mixer::TerminateReply Mixer::applicationShouldTerminate() {
    if (devicePolling) devicePolling->cancel();
    // An open may be given up; a save never is.
    if (openingSession && sessionTask) sessionTask->cancel();
    rack->terminating = true;
    for (const auto& slot : rack->slots)
        if (slot->loadTask) slot->loadTask->cancel();
    rack->engine->stop();
    rack->running = false;
    rack->stopRecording();
    if (!rack->finishing && !sessionTask) return TerminateReply::now;
    quitting_ = platform::spawn(awaitSavedWork());
    return TerminateReply::later;
}

platform::Task<void> Mixer::awaitSavedWork() {
    // The session first: its save may still be writing while the take finishes.
    if (auto session = sessionTask) co_await *session;
    if (auto finishing = rack->finishing) co_await *finishing;
    terminate();
}

void Mixer::terminate() {
    applicationWillTerminate();
    endEventLoop();
}

void Mixer::applicationWillTerminate() {
    // What still arrives from MIDI is dropped; the client goes with its port.
    midi->terminate();
    rack->engine->stop();
}

}  // namespace tb
