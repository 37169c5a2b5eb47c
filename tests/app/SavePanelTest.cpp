// The save panel itself, answered as a user would: a name typed and Save pressed.
#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/SavePanel.h"

namespace tb {
namespace {

// Drives the real save panel through its modal loop and checks the path it returns. typing()
// queues its clicks before it calls runSavePanel, because that call blocks until the panel closes;
// the queued steps then run inside the panel's own event loop. Paths lie in a temporary folder,
// and asked carries the text of a question out to the test.
class SavePanelTest : public ::testing::Test {
protected:
    // Shows the panel for sessions, types `name` and presses Save. A question the
    // panel asks then is kept in `asked` and answered No, and the panel cancelled.
    std::optional<QString> typing(const QString& name) {
        // Each nested timer is queued before the click that may open another modal loop, so the
        // next step can still run while that click is blocked.
        QTimer::singleShot(0, [this, name] {
            const QPointer<QFileDialog> dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(name);
            QTimer::singleShot(0, [this, dialog] {
                if (auto* question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    asked = question->text();
                    question->button(QMessageBox::No)->click();
                }
                // Queued rather than called directly, so the question can close first. The
                // QPointer is null if an accepted panel has already been destroyed.
                QTimer::singleShot(0, [dialog] {
                    if (dialog) dialog->reject();
                });
            });
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
        });
        return runSavePanel(nullptr, {QStringLiteral("Tonebench session (*.json)"), QStringLiteral("json"),
                                      QStringLiteral("Tonebench.json")});
    }
    QString file(const QString& name) const { return dir.filePath(name); }

    QTemporaryDir dir;
    QString asked;
};

TEST_F(SavePanelTest, ANameGetsTheSuffixUnlessItEndsInIt) {
    const std::pair<const char*, const char*> names[] = {
        {"mix", "mix.json"}, {"mix.v2", "mix.v2.json"}, {"mix.json", "mix.json"}, {"Mix.JSON", "Mix.JSON"},
        {"mix.json.bak", "mix.json.bak.json"}};
    // "mix" and "mix.json" lead to the same path, yet asked stays empty, since no file has been
    // created there.
    for (auto [typed, saved] : names) EXPECT_EQ(typing(file(typed)), file(saved)) << typed;
    EXPECT_TRUE(asked.isEmpty());
}

TEST_F(SavePanelTest, ReplacingTheFileTheSuffixLeadsToIsConfirmedFirst) {
    QFile existing(file("mix.v2.json"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();
    // The typed name mix.v2 matches no file; only the name with its suffix exists, so the question
    // has to be about the completed name.
    EXPECT_EQ(typing(file("mix.v2")), std::nullopt) << "declined";
    EXPECT_TRUE(asked.contains(QStringLiteral("mix.v2.json"))) << asked.toStdString();
}

}  // namespace
}  // namespace tb
