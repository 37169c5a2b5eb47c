// A recording program that is killed or told to quit, on a private JACK server: a
// killed one leaves a WAV holding all but the last second; SIGTERM finishes the take,
// then ends; a second signal while the quit waits ends at once.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <optional>

namespace tb::test {
namespace {

// Reads the file as another program would, after the child is gone. It gives nothing for a file
// libsndfile can't open, and also for one that is not stereo at 48 kHz, so a caller's check for a
// value covers the format too.
std::optional<int64_t> framesIn(const QString& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.toLocal8Bit().constData(), SFM_READ, &info);
    if (!file) return std::nullopt;
    sf_close(file);
    if (info.channels != 2 || info.samplerate != 48000) return std::nullopt;
    return info.frames;
}

class TakeProcess : public ::testing::Test {
protected:
    void start(QStringList extra = {}) {
        child.setProgram(QString::fromLocal8Bit(qgetenv("TB_TAKE_CHILD")));
        child.setArguments(QStringList{path} + extra);
        // Standard error goes straight to the test's own, which leaves only the child's report
        // lines for waitFor.
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start();
        ASSERT_TRUE(child.waitForStarted());
        ASSERT_TRUE(waitFor("recording")) << last.toStdString();
    }
    // Reads the child's lines until one starts with `prefix`.
    bool waitFor(const QString& prefix, int milliseconds = 20000) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < milliseconds) {
            while (child.canReadLine()) {
                last = QString::fromLocal8Bit(child.readLine()).trimmed();
                // Counts are noted whatever prefix is awaited, so `frames` is current when a wait
                // for another line, such as "saving", returns.
                if (last.startsWith("frames ")) frames = last.mid(7).toLongLong();
                if (last.startsWith(prefix)) return true;
            }
            // A quiet 100 ms only starts another round; the wait ends early just when the child is
            // no longer running.
            if (!child.waitForReadyRead(100) && child.state() == QProcess::NotRunning) return false;
        }
        return false;
    }
    // Lets the take run until the recorder was handed `count` frames.
    bool recordFor(int64_t count) {
        while (frames < count)
            if (!waitFor("frames ")) return false;
        return true;
    }
    // Only for a running child: otherwise processId() is 0, and kill() with 0 signals the test's
    // own process group.
    void signal(int number) { ::kill(pid_t(child.processId()), number); }
    void TearDown() override {
        // A failed assertion can leave the child running, and one started with "hold" would not
        // end by itself.
        if (child.state() != QProcess::NotRunning) {
            child.kill();
            child.waitForFinished();
        }
    }

    QTemporaryDir dir;
    // Built from `dir`, which must therefore be declared before it.
    QString path = dir.filePath("take.wav");
    QProcess child;
    QString last;
    int64_t frames = 0;
};

TEST_F(TakeProcess, AKilledProgramLeavesAWavWithAllButTheLastSecond) {
    start();
    ASSERT_TRUE(recordFor(48000 * 3));
    const int64_t handedOver = frames;
    signal(SIGKILL);
    ASSERT_TRUE(child.waitForFinished());
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
    const auto kept = framesIn(path);
    ASSERT_TRUE(kept) << "the file opens as a WAV";
    // If 144000 frames were handed over, at least 96000 must be in the file. The count was read
    // before the signal, so the recorder may have been given more.
    EXPECT_GE(*kept, handedOver - 48000);
}

TEST_F(TakeProcess, SigtermFinishesTheTakeThenEnds) {
    start();
    ASSERT_TRUE(recordFor(48000));
    const int64_t handedOver = frames;
    signal(SIGTERM);
    ASSERT_TRUE(waitFor("status: "));
    EXPECT_EQ(last, "status: Saved take.wav");
    ASSERT_TRUE(child.waitForFinished());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
    const auto kept = framesIn(path);
    ASSERT_TRUE(kept);
    // No second of slack here: an orderly end has to write the frames reported before the signal
    // in full.
    EXPECT_GE(*kept, handedOver);
}

TEST_F(TakeProcess, SigtermWhileSavingAndRecordingFinishesBothThenEnds) {
    const QString session = dir.filePath("rack.json");
    start({"save", session});
    ASSERT_TRUE(waitFor("saving"));
    const int64_t handedOver = frames;
    ASSERT_TRUE(waitFor("quit"));
    // The prefix "quit" fits both lines the child may print; this one shows that the session task
    // was still there when the signal was handled.
    EXPECT_EQ(last, "quit while saving");
    ASSERT_TRUE(waitFor("status: "));
    EXPECT_EQ(last, "status: Saved rack.json");
    ASSERT_TRUE(child.waitForFinished());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
    QFile saved(session);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(saved.readAll(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    EXPECT_EQ(document.object().value("units").toArray().size(), 19);
    const auto kept = framesIn(path);
    ASSERT_TRUE(kept);
    EXPECT_GE(*kept, handedOver);
}

TEST_F(TakeProcess, ASecondSignalWhileTheQuitWaitsEndsAtOnce) {
    start({"hold"});
    ASSERT_TRUE(waitFor("held"));
    signal(SIGTERM);
    // The first signal has reached the quit, which waits for the held take.
    ASSERT_TRUE(waitFor("quit")) << last.toStdString();
    // The held job waits on a promise that is never kept, so the quit cannot complete and the
    // child must still run after half a second.
    EXPECT_FALSE(child.waitForFinished(500));
    signal(SIGTERM);
    ASSERT_TRUE(child.waitForFinished(5000));
    // QProcess reports a death by signal as a crash, which tells it from a return out of main.
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
    EXPECT_TRUE(framesIn(path)) << "what was written before stays a WAV";
}

}  // namespace
}  // namespace tb::test
