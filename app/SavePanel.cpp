#include "app/SavePanel.h"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>

namespace tb {

std::optional<QString> runSavePanel(QWidget* parent, const SavePanel& panel) {
    // Starts where music usually goes, or the home folder where there is none.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(panel.nameFilter);
    dialog.setDefaultSuffix(panel.suffix);
    dialog.setDirectory(folder);
    dialog.selectFile(panel.defaultName);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty()) return std::nullopt;
    return chosen.first();
}

}  // namespace tb
