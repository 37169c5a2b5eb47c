// The Audio Setup menu on scripted devices: its sections and items, the writes, the
// settle and restart, refusals, and the states in which a choice does nothing.
#include <QMenu>
#include <QtEndian>
#include <QTemporaryDir>

#include "views/Colors.h"

#include "app/AppFixture.h"
#include "devices/Enumeration.h"
#include "devices/Recorder.h"

namespace tb::test {
namespace {

namespace audio = platform::audio;
using namespace std::chrono_literals;

class AudioSetupTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        layer.add(device(3, "mic", "Interface", 0, 4));
        launch();
    }

    // A take running as the Record control starts one, `blocks` of 256 frames in.
    static constexpr int blocks = 20;
    void startTake() {
        QString error;
        rack().recording = Recorder::create(dir.filePath("take.wav"), rack().output->rate,
                                            *rack().engine, error);
        ASSERT_TRUE(rack().recording) << error.toStdString();
        for (int b = 0; b < blocks; ++b) layer.render(256);
    }

    std::unique_ptr<QMenu> menu() { return mixer->audioSetupMenu(); }
    static QStringList titles(const QMenu& menu) {
        QStringList list;
        for (QAction* action : menu.actions()) list << action->text();
        return list;
    }
    // Chooses the first item with this title in a fresh menu, after the heading of
    // section `section`.
    void choose(const QString& title, int section = 0) {
        if (!rack().configuring) sleepersBefore = clock.sleepers();  // a choice that may start a settle
        auto built = menu();
        int seen = -1;
        for (QAction* action : built->actions()) {
            if (!action->isEnabled()) ++seen;
            else if (seen == section && action->text() == title) return action->trigger();
        }
        ADD_FAILURE() << "no item " << title.toStdString();
    }
    bool playing() const {
        auto live = layer.liveOutput();
        return live && live->started;
    }
    // The change's task starts its sleep once the loop runs: advanced before that, the
    // clock would leave it sleeping.
    void settle() {
        ASSERT_TRUE(runUntil([&] { return clock.sleepers() > sleepersBefore; }));
        clock.advance(350ms);
        ASSERT_TRUE(runUntil([&] { return !rack().configuring; }));
    }

    // The audio bytes of a finished WAV: its RIFF and data sizes match the file.
    std::optional<quint32> finishedWav(const QString& name) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
        const QByteArray bytes = file.readAll();
        const auto at = [&](qsizetype i) { return qFromLittleEndian<quint32>(bytes.constData() + i); };
        if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE" ||
            at(4) != quint32(bytes.size() - 8))
            return std::nullopt;
        for (qsizetype chunk = 12; chunk + 8 <= bytes.size(); chunk += 8 + at(chunk + 4) + (at(chunk + 4) & 1))
            if (bytes.mid(chunk, 4) == "data")
                return chunk + 8 + at(chunk + 4) == quint32(bytes.size()) ? std::optional(at(chunk + 4)) : std::nullopt;
        return std::nullopt;
    }

    QTemporaryDir dir;
    size_t sleepersBefore = 0;
};

TEST_F(AudioSetupTest, TheMenuHasASectionPerDeviceInUse) {
    EXPECT_EQ(titles(*menu()), QStringList({"Speakers · 48000 Hz · 256 frames", "44100 Hz", "48000 Hz",
                                             "88200 Hz", "96000 Hz", "192000 Hz", "32 frames",
                                             "64 frames", "128 frames", "256 frames", "512 frames",
                                             "1024 frames", "2048 frames"}));
    EXPECT_FALSE(menu()->actions().front()->isEnabled());

    // The input section follows the output's; the rate's fraction is dropped.
    layer.device(3).rate = 44100.75;
    rack().input = *readDevice(layer, 3);
    auto both = titles(*menu());
    ASSERT_EQ(both.size(), 26);
    EXPECT_EQ(both[13], "Interface · 44100 Hz · 256 frames");

    // The same device as output and input: two identical sections.
    rack().input = rack().output;
    both = titles(*menu());
    EXPECT_EQ(both.mid(0, 13), both.mid(13));

    rack().input.reset();
    rack().output.reset();
    EXPECT_TRUE(menu()->actions().isEmpty());
}

TEST_F(AudioSetupTest, ARateChoiceWritesTheDeviceThenRestartsOnItAfterTheSettle) {
    ASSERT_TRUE(playing());
    const size_t streams = layer.outputs().size();
    const int64_t scans = mixer->deviceScan;
    startTake();
    choose("96000 Hz");
    EXPECT_EQ(layer.device(2).rate, 96000);
    EXPECT_FALSE(playing());
    EXPECT_FALSE(rack().running);
    EXPECT_FALSE(rack().recording);  // the take ended before the device changed
    // Closed once its worker is done: every frame in, the header saying so.
    ASSERT_TRUE(runUntil([&] { return !rack().finishing; }));
    EXPECT_EQ(finishedWav("take.wav"), std::optional<quint32>(blocks * 256 * 2 * sizeof(float)));
    EXPECT_TRUE(rack().configuring);
    EXPECT_EQ(mixer->deviceScan, scans + 1);

    // Within the settle a second choice and the polls are ignored.
    choose("44100 Hz");
    runTask(mixer->pollDevices());
    EXPECT_EQ(layer.device(2).rate, 96000);
    EXPECT_EQ(layer.outputs().size(), streams);

    settle();
    ASSERT_TRUE(playing());
    EXPECT_TRUE(rack().running);
    EXPECT_EQ(layer.liveOutput()->clientFormat->sampleRate, 96000);
    EXPECT_EQ(rack().output->rate, 96000);
    EXPECT_EQ(mixer->statusLine->text(), "Speakers · 96000 Hz");
    EXPECT_FALSE(mixer->needsDeviceRestart);
}

TEST_F(AudioSetupTest, TheCurrentValueStillRestartsAndTheInputSectionWritesTheInput) {
    rack().input = *readDevice(layer, 3);
    const size_t streams = layer.outputs().size();
    choose("48000 Hz");
    EXPECT_FALSE(playing());
    settle();
    EXPECT_TRUE(playing());
    EXPECT_EQ(layer.outputs().size(), streams + 1);

    choose("512 frames", 1);
    EXPECT_EQ(layer.device(3).buffer, 512u);
    EXPECT_EQ(layer.device(2).buffer, 256u);
    settle();
    EXPECT_TRUE(playing());
    EXPECT_EQ(rack().input->buffer, 512);
    EXPECT_EQ(layer.outputs().size(), streams + 2);
}

TEST_F(AudioSetupTest, ARefusedValueResumesTheOldSettingWithTheStatus) {
    layer.rejectWrites(audio::selector::nominalRate, -10851);
    choose("192000 Hz");
    EXPECT_FALSE(rack().configuring);
    EXPECT_TRUE(playing());
    EXPECT_EQ(layer.liveOutput()->clientFormat->sampleRate, 48000);
    EXPECT_EQ(mixer->statusLine->text(), "Device rejected setting (-10851)");
}

TEST_F(AudioSetupTest, ADeviceGoneBeforeTheClickOrUnreadableAfterTheWrite) {
    auto built = menu();
    layer.remove(2);
    built->actions()[4]->trigger();  // 96000 Hz
    EXPECT_EQ(mixer->statusLine->text(),
              QString("Device rejected setting (%1)").arg(platform::status::badDevice));
    EXPECT_FALSE(rack().configuring);

    // Back, but unreadable once the write has gone through: the engine waits for a
    // poll that can read it.
    layer.add(outputDevice(2, "speakers", "Speakers"));
    choose("1024 frames");
    layer.device(2).vanishAfter = 0;
    settle();
    EXPECT_EQ(mixer->statusLine->text(), "Checking audio devices…");
    EXPECT_FALSE(playing());
    EXPECT_TRUE(mixer->needsDeviceRestart);
    layer.device(2).vanishAfter.reset();
    runTask(mixer->pollDevices());
    EXPECT_TRUE(playing());
    EXPECT_EQ(rack().output->buffer, 1024);
}

TEST_F(AudioSetupTest, NothingHappensWhileTerminating) {
    rack().terminating = true;
    choose("96000 Hz");
    EXPECT_EQ(layer.device(2).rate, 48000);
    EXPECT_FALSE(rack().configuring);

    // Quitting during the settle ends the change without applying anything.
    rack().terminating = false;
    choose("96000 Hz");
    rack().terminating = true;
    const size_t streams = layer.outputs().size();
    settle();
    EXPECT_EQ(layer.outputs().size(), streams);
    EXPECT_FALSE(mixer->needsDeviceRestart);
}

TEST_F(AudioSetupTest, EveryMenuOfTheWindowHasTheDarkLook) {
    rack().input = *readDevice(layer, 3);
    std::vector<std::unique_ptr<QMenu>> menus;
    menus.push_back(mixer->audioSetupMenu());
    menus.push_back(mixer->outputMenu());
    menus.push_back(mixer->inputMenu(0));
    menus.push_back(mixer->makerMenu(1));
    for (auto& menu : menus) {
        menu->ensurePolished();  // as showing it does
        EXPECT_EQ(menu->palette().color(QPalette::Window), views::darkPalette().color(QPalette::Window));
        EXPECT_EQ(menu->palette().color(QPalette::Text), views::color::label());
    }
    // Painted: the background of a shown menu is dark.
    QMenu& shown = *menus.front();
    shown.popup({0, 0});
    ASSERT_TRUE(runUntil([&] { return shown.isVisible(); }));
    const QImage image = shown.grab().toImage();
    EXPECT_LT(QColor(image.pixel(image.width() - 3, image.height() / 2)).lightness(), 80);
    shown.close();
}

}  // namespace
}  // namespace tb::test
