#pragma once
// The modal dialog that asks where to save a file. The Mixer runs it through a stored
// callback, so that tests answer it without a modal loop.
#include <QString>
#include <optional>

class QWidget;

namespace tb {

struct SavePanel {
    QString nameFilter;   // the one type offered, e.g. "WAV audio (*.wav)"
    QString suffix;       // added when the name has none
    QString defaultName;  // the proposed name
};

// Main thread. The chosen path, or nothing when the dialog was cancelled.
std::optional<QString> runSavePanel(QWidget* parent, const SavePanel& panel);

}  // namespace tb
