#pragma once
// The modal dialogs that ask where to save a file and which file to open. The Mixer runs it through a stored
// callback, so that tests answer it without a modal loop.
#include <QString>
#include <optional>

class QWidget;

namespace tb {

struct SavePanel {
    QString nameFilter;   // the one type offered, e.g. "WAV audio (*.wav)"
    QString suffix;       // added when the name does not end in it, e.g. "json"
    QString defaultName;  // the proposed name
    QString folder = {};  // where the dialog starts; empty: the music folder, else home
};

// Main thread. The chosen path, or nothing when the dialog was cancelled.
std::optional<QString> runSavePanel(QWidget* parent, const SavePanel& panel);

// The modal dialog that asks which existing file to open, offering one type.
struct OpenPanel {
    QString nameFilter;  // e.g. "Tonebench session (*.json)"
};

// Main thread. The chosen path, or nothing when the dialog was cancelled.
std::optional<QString> runOpenPanel(QWidget* parent, const OpenPanel& panel);

// Whether to save unsaved changes before they would be lost.
enum class SaveChoice { save, dontSave, cancel };

// Main thread. Asks about the changes to the named session (Save, Don't Save, Cancel).
SaveChoice runSaveQuestion(QWidget* parent, const QString& name);

// What to do with the rack a run that did not quit cleanly left: restore it, discard
// it, or keep it for the next start (the question closed unanswered).
enum class RecoveryChoice { restore, discard, later };

// Main thread. Asks whether to restore that rack, as it was at `time`.
RecoveryChoice runRecoveryQuestion(QWidget* parent, const QString& time);

}  // namespace tb
