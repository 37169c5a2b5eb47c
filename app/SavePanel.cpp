/*
 * Runs the modal dialogs and turns their outcomes into plain values: a path or nothing for the
 * file panels, an enum value for the questions. Both file panels read their result through
 * chosenFile(). The save panel applies the suffix in two places, in accept() while the dialog is
 * open and again on the path it returns, and withSuffix() leaves a name that already has it
 * unchanged.
 */
#include "app/SavePanel.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>

#include "rack/Text.h"

namespace tb {

namespace {

// Where music usually goes, or the home folder where there is none.
QString startingFolder() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    // The location can be empty or name a folder that was never made. Emptiness is tested apart,
    // because QDir takes an empty path as the working directory.
    return folder.isEmpty() || !QDir(folder).exists() ? QDir::homePath() : folder;
}

// A cancelled dialog, an empty selection and an empty first name all give nullopt, so callers have
// a single case to test.
std::optional<QString> chosenFile(QFileDialog& dialog) {
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty()) return std::nullopt;
    return chosen.first();
}

// "mix.v2" becomes "mix.v2.json": the Open panel lists only names that end in the
// suffix. Folders are left alone, so that typing one's name still goes into it.
QString withSuffix(const QString& path, const QString& suffix) {
    const QString ending = QLatin1Char('.') + suffix;
    // Case is ignored, so "Take.WAV" with the suffix "wav" does not become "Take.WAV.wav".
    if (path.endsWith(ending, Qt::CaseInsensitive) || QFileInfo(path).isDir()) return path;
    return path + ending;
}

// Gives the typed name its suffix before the dialog looks whether that file exists,
// so that replacing one is still confirmed.
class SuffixedSaveDialog : public QFileDialog {
public:
    SuffixedSaveDialog(QWidget* parent, QString suffix) : QFileDialog(parent), suffix_(std::move(suffix)) {}

    void accept() override {
        const QStringList typed = selectedFiles();
        // The selection must change before the base accept(), which reads it again: "take" is then
        // looked up as "take.wav". With nothing typed, the base class decides alone.
        if (!typed.isEmpty() && !typed.first().isEmpty()) selectFile(withSuffix(typed.first(), suffix_));
        QFileDialog::accept();
    }

private:
    QString suffix_;
};

}  // namespace

std::optional<QString> runSavePanel(QWidget* parent, const SavePanel& panel) {
    const QString folder = panel.folder.isEmpty() ? startingFolder() : panel.folder;
    SuffixedSaveDialog dialog(parent, panel.suffix);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(panel.nameFilter);
    dialog.setDefaultSuffix(panel.suffix);
    // The folder is set before the proposed name, which is relative to it.
    dialog.setDirectory(folder);
    dialog.selectFile(panel.defaultName);
    // A platform's own dialog may answer without asking ours.
    const std::optional<QString> chosen = chosenFile(dialog);
    if (!chosen) return std::nullopt;
    // Covers a dialog that returned without passing through accept() above. After our own dialog
    // this changes nothing.
    return withSuffix(*chosen, panel.suffix);
}

// Only an existing file can be chosen, so no suffix is added. OpenPanel has no folder field, and
// the dialog starts in the music or home folder.
std::optional<QString> runOpenPanel(QWidget* parent, const OpenPanel& panel) {
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(panel.nameFilter);
    dialog.setDirectory(startingFolder());
    return chosenFile(dialog);
}

SaveChoice runSaveQuestion(QWidget* parent, const QString& name) {
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    box.setText(QObject::tr("Do you want to save the changes to %1?").arg(name));
    box.setInformativeText(QObject::tr("Your changes will be lost if you don't save them."));
    QPushButton* save = box.addButton(QObject::tr("Save"), QMessageBox::AcceptRole);
    QPushButton* dontSave = box.addButton(QObject::tr("Don't Save"), QMessageBox::DestructiveRole);
    box.addButton(QObject::tr("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(save);
    // With buttons added by hand, the value exec() returns does not identify the choice, so
    // clickedButton() is compared instead.
    box.exec();
    if (box.clickedButton() == save) return SaveChoice::save;
    if (box.clickedButton() == dontSave) return SaveChoice::dontSave;
    // Cancel, Escape and closing the box all end here, and Mixer::askBefore() then neither saves
    // nor proceeds.
    return SaveChoice::cancel;
}

RecoveryChoice runRecoveryQuestion(QWidget* parent, const QString& time) {
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Question);
    // The time is shown as given; Mixer::offerRecovery() formats it as hours and minutes, such as
    // 14:05.
    box.setText(fill(QObject::tr("Tonebench did not quit normally. Restore the rack as it was at %@?"), {time}));
    QPushButton* restore = box.addButton(QObject::tr("Restore"), QMessageBox::AcceptRole);
    QPushButton* discard = box.addButton(QObject::tr("Discard"), QMessageBox::DestructiveRole);
    box.setDefaultButton(restore);
    box.exec();
    if (box.clickedButton() == restore) return RecoveryChoice::restore;
    if (box.clickedButton() == discard) return RecoveryChoice::discard;
    return RecoveryChoice::later;
}

}  // namespace tb
