#include "platform/tasks/MainThread.h"

#include <QCoreApplication>
#include <atomic>
#include <QEvent>
#include <QObject>

namespace tb::platform {

namespace {

// Work travels as an event: Qt's event queue hands it over under its lock, and the
// event is deleted on the main thread once delivered.
class WorkEvent : public QEvent {
public:
    static QEvent::Type type() {
        static const auto t = QEvent::Type(QEvent::registerEventType());
        return t;
    }
    explicit WorkEvent(std::function<void()> work) : QEvent(type()), work_(std::move(work)) {}
    void run() { work_(); }

private:
    std::function<void()> work_;
};

// Qt's queue lock already orders the poster's writes before the delivery, but a Qt
// built without the thread sanitizer hides that lock from it; this release/acquire
// pair states the same handover where the sanitizer can see it.
std::atomic<uint64_t> handovers{0};

class Dispatcher : public QObject {
public:
    bool event(QEvent* e) override {
        handovers.load(std::memory_order_acquire);
        if (e->type() != WorkEvent::type()) return QObject::event(e);
        static_cast<WorkEvent*>(e)->run();
        return true;
    }
};

QObject* dispatcher(QCoreApplication* app) {
    static QObject* instance = [app] {
        auto* d = new Dispatcher;
        d->moveToThread(app->thread());
        return d;
    }();
    return instance;
}

}  // namespace

void postToMain(std::function<void()> work) {
    if (auto* app = QCoreApplication::instance()) {
        auto* event = new WorkEvent(std::move(work));
        handovers.fetch_add(1, std::memory_order_release);
        QCoreApplication::postEvent(dispatcher(app), event);
    }
}

}  // namespace tb::platform
