// Crash recovery across processes on a private JACK server: a program killed after a
// change leaves its rack behind, another one running beside it does not take it for
// left, the next start offers it and restores it exactly, and a clean quit leaves
// nothing in the recovery folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QTemporaryDir>
#include <sys/prctl.h>

#include <csignal>
#include <filesystem>

#include "session/Recovery.h"
#include "session/Session.h"

namespace tb::test {
namespace {

namespace fs = std::filesystem;

class Child {
public:
    explicit Child(QStringList arguments) {
        process_.setProgram(QString::fromLocal8Bit(qgetenv("TB_RECOVERY_CHILD")));
        process_.setArguments(arguments);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // A test that dies takes the program with it.
        process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process_.start();
    }
    ~Child() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    // Reads the child's lines until one starts with `prefix`.
    bool waitFor(const QString& prefix, int milliseconds = 30000) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < milliseconds) {
            while (process_.canReadLine()) {
                last = QString::fromLocal8Bit(process_.readLine()).trimmed();
                if (last.startsWith(prefix)) return true;
            }
            if (!process_.waitForReadyRead(100) && process_.state() == QProcess::NotRunning) return false;
        }
        return false;
    }
    void kill() {
        ::kill(pid_t(process_.processId()), SIGKILL);
        process_.waitForFinished();
    }
    bool endedInOrder() {
        return process_.waitForFinished(30000) && process_.exitStatus() == QProcess::NormalExit &&
               process_.exitCode() == 0;
    }
    QString last;

private:
    QProcess process_;
};

QStringList inFolder(const fs::path& folder) {
    return QDir(QString::fromStdString(folder.string())).entryList(QDir::Files | QDir::Hidden);
}

// The rack as the killed program changed it, once its copy holds it all.
std::optional<Session> changedCopy(const fs::path& folder) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() != ".json") continue;
        try {
            Session s = readSession(entry.path());
            if (s.units[0].plugin && s.units[0].plugin->name == "Synth" && s.units[0].state &&
                s.levels[1].db == -7.5 && s.focus == 2)
                return s;
        } catch (...) {
        }
    }
    return std::nullopt;
}

TEST(RecoveryProcess, AKilledRunLeavesItsRackAndTheNextStartRestoresItExactly) {
    const fs::path folder = recoveryFolder();
    ASSERT_FALSE(folder.empty());
    fs::remove_all(folder);
    QTemporaryDir dir;

    std::optional<Session> copy;
    {
        Child changed({"change"});
        ASSERT_TRUE(changed.waitFor("changed")) << changed.last.toStdString();
        QElapsedTimer timer;
        timer.start();
        while (!(copy = changedCopy(folder)) && timer.elapsed() < 30000) QThread::msleep(20);
        ASSERT_TRUE(copy) << "no copy after a plug-in loaded";

        // A program started beside a live one leaves its copy alone.
        Child beside({"restore", dir.filePath("beside.json")});
        ASSERT_TRUE(beside.waitFor("not offered")) << beside.last.toStdString();
        EXPECT_TRUE(beside.endedInOrder());

        changed.kill();
    }
    EXPECT_TRUE(changedCopy(folder)) << "the killed program's copy stays";

    const QString saved = dir.filePath("restored.json");
    Child next({"restore", saved});
    ASSERT_TRUE(next.waitFor("offered ")) << next.last.toStdString();
    EXPECT_EQ(next.last.size(), QString("offered HH:MM").size());
    ASSERT_TRUE(next.waitFor("saved: ")) << next.last.toStdString();
    EXPECT_EQ(next.last, "saved: Saved restored.json");
    ASSERT_TRUE(next.endedInOrder());
    EXPECT_EQ(encodeSession(readSession(saved.toStdString())), encodeSession(*copy));
    EXPECT_TRUE(inFolder(folder).isEmpty()) << inFolder(folder).join(' ').toStdString();
}

}  // namespace
}  // namespace tb::test
