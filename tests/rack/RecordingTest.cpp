// Ending a take from the rack: the finishing task's status rules, and the rack's own
// callers of stopRecording (a rate change, the poll after the tap stopped itself).
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>
#include <future>

#include "devices/Recorder.h"
#include "rack/RackFixture.h"

namespace tb::test {
namespace {

class RackRecording : public RackTest {
protected:
    RackRecording() {
        rack->selectOutput(device(10), 0);
        EXPECT_TRUE(rack->running);
    }
    // Starts a take as the Record control does once its checks passed.
    void startTake(const QString& name = "take.wav") {
        QString error;
        rack->recording = Recorder::create(dir.filePath(name), rack->output->rate, *rack->engine, error);
        ASSERT_TRUE(rack->recording) << error.toStdString();
        rack->message = "Recording " + name;
    }
    void play(uint32_t blocks) {
        for (uint32_t b = 0; b < blocks; ++b) layer.render(512);
    }
    bool finished() { return runUntil([&] { return !rack->finishing; }); }

    QTemporaryDir dir;
};

TEST_F(RackRecording, StoppingFinishesTheFileAndSaysSo) {
    int changes = 0;
    rack->changed = [&] { ++changes; };
    const QString name = "Probe ü – 1.wav";  // any name a user may type
    startTake(name);
    play(40);
    rack->stopRecording();
    EXPECT_FALSE(rack->recording);
    EXPECT_TRUE(rack->finishing);
    EXPECT_FALSE(rack->engine->recording());
    EXPECT_EQ(changes, 1);
    ASSERT_TRUE(finished());
    EXPECT_EQ(rack->message, "Saved " + name);
    EXPECT_EQ(changes, 2);
    EXPECT_GT(QFileInfo(dir.filePath(name)).size(), 40 * 512 * 8);

    // Without a take there is nothing to stop.
    rack->stopRecording();
    EXPECT_FALSE(rack->finishing);
    EXPECT_EQ(changes, 2);
}

TEST_F(RackRecording, AStatusPostedWhileFinishingIsKept) {
    struct Case {
        const char* what;
        bool overflow;
        QString expected;
    };
    const Case cases[] = {
        {"a saved take", false, "Headphones · 44100 Hz"},
        {"a failed take", true, "Headphones · 44100 Hz · Recording stopped · audio buffer full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rack->selectOutput(device(10), 0);
        startTake();
        play(4);
        std::promise<void> release;
        std::shared_future<void> held = release.get_future().share();
        rack->recording->worker().async([held] { held.wait(); });
        if (c.overflow) play(engine::tapFrames / 512 + 2);
        // The rate change ends the take itself; its own status comes while finishing.
        rack->selectOutput(device(11), 0);
        EXPECT_FALSE(rack->recording);
        EXPECT_TRUE(rack->finishing);
        release.set_value();
        ASSERT_TRUE(finished());
        EXPECT_EQ(rack->message, c.expected);
    }
}

TEST_F(RackRecording, ThePollEndsATakeWhoseTapStoppedItself) {
    startTake();
    play(4);
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    rack->recording->worker().async([held] { held.wait(); });
    play(engine::tapFrames / 512 + 2);
    EXPECT_FALSE(rack->engine->recording());
    rack->poll();
    EXPECT_FALSE(rack->recording);
    release.set_value();
    ASSERT_TRUE(finished());
    EXPECT_EQ(rack->message, "Recording stopped · audio buffer full");
}

TEST_F(RackRecording, AnOutputOfTheSameRateKeepsTheTake) {
    layer.add({12, "spk2", "Monitors", 48000, 256, {2}, {}, {}, {}});
    startTake();
    rack->selectOutput(device(12), 0);
    EXPECT_TRUE(rack->recording);
    EXPECT_TRUE(rack->engine->recording());
    rack->stopRecording();
    ASSERT_TRUE(finished());
}

}  // namespace
}  // namespace tb::test
