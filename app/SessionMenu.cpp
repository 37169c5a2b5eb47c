// The session items of the application menu, and "Open Recent ›" with the list of
// recent sessions it shows.
#include <QFileInfo>
#include <QMenu>
#include <QSettings>

#include "app/Mixer.h"
#include "rack/Rack.h"
#include "rack/Text.h"
#include "views/ActionItem.h"

namespace tb {

namespace {

constexpr qsizetype recentLimit = 10;

// Each call makes a new QSettings that lives for one statement, and its destructor writes out what
// was set. QSettings cannot be copied; returning it like this relies on C++17 building it in
// place.
QSettings settings() { return QSettings(QStringLiteral("Tonebench"), QStringLiteral("Tonebench")); }

const QString recentKey = QStringLiteral("recentSessions");

void storeRecent(const QStringList& list) { settings().setValue(recentKey, list); }

views::ActionItem* addItem(QMenu* menu, const QString& title, std::function<void()> action) {
    auto* item = new views::ActionItem(title, menu);
    item->performAction = std::move(action);
    menu->addAction(item);
    return item;
}

}  // namespace

void Mixer::addSessionItems(QMenu* menu) {
    QPointer<Mixer> self(this);
    // Wraps a member function so that the item does nothing once the Mixer is gone. QPointer has
    // no ->* operator, hence data().
    auto when = [self](void (Mixer::*action)()) {
        return [self, action] {
            if (self) (self.data()->*action)();
        };
    };
    auto* open = addItem(menu, tr("Open…"), when(&Mixer::openSession));
    open->setShortcut(Qt::CTRL | Qt::Key_O);
    QMenu* recent = menu->addMenu(tr("Open Recent"));
    // Made anew each time it opens, so that it shows what other windows saved too.
    connect(recent, &QMenu::aboutToShow, this, [self, recent, when] {
        if (!self) return;
        // Without this, each opening would add the whole list again below the old one.
        recent->clear();
        const QStringList list = self->recentSessions();
        for (const QString& path : list)
            addItem(recent, QFileInfo(path).fileName(), [self, path] {
                if (self) self->openRecent(path);
            })->setToolTip(path);
        if (!list.isEmpty()) recent->addSeparator();
        // With no recent sessions this is the only item, without a separator above it, and it is
        // disabled.
        addItem(recent, tr("Clear Menu"), when(&Mixer::clearRecentSessions))->setEnabled(!list.isEmpty());
    });
    addItem(menu, tr("Save"), when(&Mixer::saveToSessionFile))->setShortcut(Qt::CTRL | Qt::Key_S);
    auto* saveAs = addItem(menu, tr("Save As…"), when(&Mixer::saveSession));
    saveAs->setShortcut(Qt::CTRL | Qt::SHIFT | Qt::Key_S);
    // A session manager keeps the session where it says: only "Save" stays.
    for (QAction* item : {static_cast<QAction*>(open), recent->menuAction(), static_cast<QAction*>(saveAs)})
        item->setVisible(!managed());
}

QStringList Mixer::recentSessions() const { return settings().value(recentKey).toStringList(); }

void Mixer::rememberRecent(const QString& path) {
    // Paths are stored in absolute form, so that a session opened by a relative path matches its
    // earlier entry.
    const QString full = QFileInfo(path).absoluteFilePath();
    QStringList list = recentSessions();
    // Removing before prepending moves a known path to the front: b, a, c becomes a, b, c once a
    // is remembered. With ten entries, a new path pushes out the last.
    list.removeAll(full);
    list.prepend(full);
    storeRecent(list.mid(0, recentLimit));
}

void Mixer::clearRecentSessions() { storeRecent({}); }

void Mixer::openRecent(const QString& path) {
    // Returns while another save or opening is under way, and under a session manager, where the
    // submenu is hidden.
    if (sessionTask || rack->terminating || managed()) return;
    // A folder at that path counts as missing too. The entry is removed by the exact string the
    // menu read from the list.
    if (!QFileInfo(path).isFile()) {
        QStringList list = recentSessions();
        list.removeAll(path);
        storeRecent(list);
        rack->message = fill(tr("Cannot find %@ · removed from Open Recent"), {QFileInfo(path).fileName()});
        refresh();
        return;
    }
    QPointer<Mixer> self(this);
    // When the player chooses to save first, askBefore() hands this closure to startSave(), so it
    // may run after this call has returned. It therefore holds its own copy of the path and tests
    // that the Mixer still exists.
    askBefore([self, path] {
        if (self) self->openSessionFile(path);
    });
}

}  // namespace tb
