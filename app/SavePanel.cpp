#include "app/SavePanel.h"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>

namespace tb {

namespace {

// Where music usually goes, or the home folder where there is none.
QString startingFolder() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    return folder.isEmpty() || !QDir(folder).exists() ? QDir::homePath() : folder;
}

std::optional<QString> chosenFile(QFileDialog& dialog) {
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty()) return std::nullopt;
    return chosen.first();
}

}  // namespace

std::optional<QString> runSavePanel(QWidget* parent, const SavePanel& panel) {
    const QString folder = startingFolder();
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(panel.nameFilter);
    dialog.setDefaultSuffix(panel.suffix);
    dialog.setDirectory(folder);
    dialog.selectFile(panel.defaultName);
    return chosenFile(dialog);
}

std::optional<QString> runOpenPanel(QWidget* parent, const OpenPanel& panel) {
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(panel.nameFilter);
    dialog.setDirectory(startingFolder());
    return chosenFile(dialog);
}

}  // namespace tb
