// What the application builds once it has finished launching, and the two launch
// tasks: the catalog hand-over and the first device routing.
#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenuBar>
#include <cstdio>

#include "app/Mixer.h"
#include "app/WindowFrame.h"
#include "platform/tasks/Background.h"
#include "rack/Rack.h"
#include "views/ActionItem.h"
#include "views/Colors.h"
#include "views/PluginPicker.h"

namespace tb {

namespace {

// An application-wide filter that offers every key press and release to `handle`.
class KeyMonitor : public QObject {
public:
    // The owner is the QObject parent and deletes the monitor with itself; the mixer is held
    // separately and may be gone earlier.
    KeyMonitor(QPointer<Mixer> mixer, QObject* owner) : QObject(owner), mixer_(mixer) {}

protected:
    // Returning true consumes the event, so a key that handleKey takes never reaches the focused
    // widget. Other events, and keys arriving after the mixer is gone, pass through.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
        return mixer_ && mixer_->handleKey(static_cast<QKeyEvent&>(*event));
    }

private:
    QPointer<Mixer> mixer_;
};

// Sends a standard editing action to the widget that has the keyboard focus.
void sendToFocus(const char* action) {
    // The action is looked up by name at run time, so a text field runs its own cut or paste, and
    // a widget without such a slot is left as it is. Without a focused widget nothing happens.
    if (QWidget* widget = QApplication::focusWidget())
        QMetaObject::invokeMethod(widget, action);
}

// Returns the item so that the caller can adjust it further, as Quit does with its shortcut
// context.
views::ActionItem* addItem(QMenu* menu, const QString& title, QKeySequence keys,
                           std::function<void()> action) {
    auto* item = new views::ActionItem(title, menu);
    item->setShortcut(keys);
    item->performAction = std::move(action);
    menu->addAction(item);
    return item;
}

}  // namespace

// popup() returns at once, while the menu is still open, so a unique_ptr held here would delete it
// too early. The menu is released and deletes itself on closing instead.
void popUp(std::unique_ptr<QMenu> menu, QWidget& anchor) {
    QMenu* shown = menu.release();
    shown->setAttribute(Qt::WA_DeleteOnClose);
    shown->popup(anchor.mapToGlobal(anchor.rect().bottomLeft()));
}

void Mixer::buildMenus() {
    views::useDarkMenus();
    QMenuBar* bar = window_->menuBar();
    QMenu* app = bar->addMenu(QStringLiteral("Tonebench"));
    // Quitting works from every window of the program, editors included.
    QPointer<Mixer> self(this);
    addItem(app, tr("Quit Tonebench"), Qt::CTRL | Qt::Key_Q, [self] { if (self) self->quitAsking(); })
        ->setShortcutContext(Qt::ApplicationShortcut);
    addSessionItems(app);
    addIsolationMenu(app);
    addJackTransportMenu(app);
    QMenu* edit = bar->addMenu(tr("Edit"));
    // The editing items have no target of their own; the focused widget is found when the item is
    // chosen, not when the menu is built.
    addItem(edit, tr("Cut"), Qt::CTRL | Qt::Key_X, [] { sendToFocus("cut"); });
    addItem(edit, tr("Copy"), Qt::CTRL | Qt::Key_C, [] { sendToFocus("copy"); });
    addItem(edit, tr("Paste"), Qt::CTRL | Qt::Key_V, [] { sendToFocus("paste"); });
    addItem(edit, tr("Select All"), Qt::CTRL | Qt::Key_A, [] { sendToFocus("selectAll"); });
}

void Mixer::buildWindow() {
    window_->setWindowTitle(QStringLiteral("Tonebench"));
    QPalette dark = window_->palette();
    dark.setColor(QPalette::Window, views::color::window());
    dark.setColor(QPalette::WindowText, views::color::label());
    window_->setPalette(dark);
    window_->setAutoFillBackground(true);
    content_->setMinimumSize(660, 510);
    content_->setPalette(dark);
    content_->setAutoFillBackground(true);
    // The content keeps its 760 x 558 points below the menu bar.
    window_->resize(760, 558 + window_->menuBar()->sizeHint().height());

    // The strips are stored in index order, and other code picks the master strip by its position
    // in this list, so the order must stay.
    for (int32_t i = 0; i < 5; ++i) {
        auto* strip = new views::StripView(i, *this, content_);
        strips.push_back(strip);
        strip->show();
    }

    statusLine->setFont(views::systemFont(11));
    QPalette status = statusLine->palette();
    status.setColor(QPalette::WindowText, views::color::secondaryLabel());
    statusLine->setPalette(status);
    statusLine->show();
}

void Mixer::buildControlRows() {
    // Their actions come with the keyboard piano, MIDI, sessions, Audio Setup and the
    // recorder; their places are fixed here.
    QPointer<Mixer> self(this);
    pianoButton->setToolTip(tr("QWERTZ · A W S E D F T G Z H U J K"));
    addControl(pianoButton, 0, [self] {
        if (self) popUp(self->pianoMenu(), *self->pianoButton);
    });
    addControl(sustain, 0, [self] {
        if (self) self->toggleSustain();
    });
    addControl(new views::Button(tr("Panic")), 0, [self] {
        if (self) self->releaseKeys(true);
    });
    addControl(midiButton, 0, [self] {
        if (self) popUp(self->midiMenu(), *self->midiButton);
    });
    // A controller being learned sees the message first. Only what it does not take is played on
    // the focused instrument.
    midi->handle = [self](uint8_t status, uint8_t data1, uint8_t data2) {
        if (self && !self->rack->learn.take(status, data1, data2)) self->sendToFocusedInstrument(status, data1, data2);
    };
    auto* open = new views::Button(tr("Open…"));
    addControl(open, 1, [self] {
        if (self) self->openSession();
    });
    addControl(new views::Button(tr("Save")), 1, [self] {
        if (self) self->saveToSessionFile();
    });
    auto* saveAs = new views::Button(tr("Save As…"));
    addControl(saveAs, 1, [self] {
        if (self) self->saveSession();
    });
    // In a managed session Open and Save As are disabled, while Save stays available.
    for (auto* button : {open, saveAs}) button->setEnabled(!managed());
    auto* setup = new views::Button(tr("Audio Setup"));
    QPointer<views::Button> button(setup);
    addControl(setup, 1, [self, button] {
        if (self && button) self->showAudioSetup(button);
    });
    addControl(record, 1, [this] { toggleRecording(); });
}

void Mixer::applicationDidFinishLaunching() {
    // The menus come first because buildWindow adds the height of the menu bar to the size of the
    // window.
    buildMenus();
    buildWindow();
    buildControlRows();
    // The strips' first levels are no change: a fresh rack has nothing to save.
    savedRevision = rack->revision;
    watchTitle();
    layoutWindow();
    QPointer<Mixer> self(this);
    // The rack reports back through these two hooks. Both check the mixer first, since the rack is
    // shared and could outlast it.
    rack->changed = [self] {
        if (self) self->refresh();
    };
    rack->showEditor = [self](int32_t index) {
        if (self) self->openEditor(index);
    };
    followControllers();
    refresh();

    bool silent = rack->engine->silent();
    // With a silent engine the stored frame is neither read nor, below, written: the window is
    // simply centred. It is also centred when no stored frame can be restored.
    if (silent || !restoreFrame(*window_, frameName)) centre(*window_);
    if (!silent) autosaveFrame(*window_, frameName);
    window_->show();
    window_->raise();
    window_->activateWindow();

    // Installed on the application, not on the window, so that keys pressed in editor windows are
    // seen too.
    qApp->installEventFilter(new KeyMonitor(self, this));
    watchForQuitting();

    // At 40 ms the tick runs 25 times a second; Qt's default coarse timer may stray by some
    // percent from that.
    ticker_.setTimerType(Qt::PreciseTimer);
    ticker_.setInterval(40);
    connect(&ticker_, &QTimer::timeout, this, &Mixer::tick);
    ticking_ = true;
    ticker_.start();

    // The same handle goes to both places: launchTasks_ keeps it, and routeAndWatch waits for it
    // before reporting that the mixer is ready.
    auto handOver = platform::spawn(handOverCatalog());
    launchTasks_.push_back(handOver);
    launchTasks_.push_back(platform::spawn(routeAndWatch(handOver)));
}

platform::Task<void> Mixer::handOverCatalog() {
    plugins = co_await catalog;
    catalogReady = true;
    // A picker opened before the catalog was there is brought up to date in place. The cast gives
    // null when the popover is empty or shows something else, and then there is nothing to do.
    if (auto* shown = qobject_cast<views::PluginPicker*>(picker->content()))
        shown->catalogArrived(plugins);
}

// Routes the devices first, then deals with recovery, a session or playback, then starts the
// polling, and waits for the catalog last, so a slow catalog delays only the ready line.
platform::Task<void> Mixer::routeAndWatch(platform::AnyTaskHandle handOver) {
    std::optional<std::vector<Device>> list = co_await devices;
    if (rack->terminating) co_return;
    // The list scanned at launch is used only if nothing has happened since: no list applied, no
    // device chosen, no setting being changed. Otherwise it may be out of date, and a fresh poll
    // takes its place.
    if (list && deviceScan == 0 && !rack->output && !rack->input && !rack->configuring) {
        applyDevices(*list);
    } else {
        co_await pollDevices();
        // Checked again because the poll waits too, and the application may have begun to quit
        // meanwhile.
        if (rack->terminating) co_return;
    }
    // A restored rack takes the place of the command line's session.
    if (offerRecovery()) sessionAtLaunch.reset();
    else if (sessionAtLaunch)
        askBefore([this, path = *std::exchange(sessionAtLaunch, std::nullopt)] { openSessionFile(path); });
    else if (std::exchange(playAtLaunch, false)) toggleTransport();
    // Started only after the first routing, so the two do not overlap; the loop sleeps before its
    // first poll, which comes two seconds from here.
    devicePolling = platform::spawn(pollEveryTwoSeconds());
    co_await handOver;
    writeReadyLine();
}

// The time runs from started to this call and is written with six decimals, so one and a half
// seconds reads 1.500000. The count is right only once handOverCatalog has filled plugins.
void Mixer::writeReadyLine() {
    double seconds = std::chrono::duration<double>(host_.clock.now() - started).count();
    std::string line = "Mixer ready: " + std::to_string(plugins.size()) + " AUs in " +
                       QString::number(seconds, 'f', 6).toStdString() + " seconds\n";
    // If announce is set it receives the line in place of standard output.
    if (announce) {
        announce(line);
    } else {
        std::fputs(line.c_str(), stdout);
        // Standard output into a pipe is buffered in blocks, so without the flush a waiting
        // program might not see the line until much later.
        std::fflush(stdout);
    }
}

}  // namespace tb
