// Crash recovery in the running application on scripted devices and built-in units:
// the copy kept while the rack is unsaved, and what a start does with one left by a
// run that did not quit cleanly.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QTemporaryDir>
#include <fstream>
#include <gtest/gtest.h>

#include "app/AppFixture.h"
#include "session/Recovery.h"
#include "session/Session.h"

namespace tb::test {
namespace {

namespace fs = std::filesystem;

std::string readerSays(const std::string& text) {
    try {
        decodeSession(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class RecoveryApp : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        beforeLaunch = [this](Mixer& m) {
            m.recoveryInterval = interval;
            m.keepRecovery(folder);
            m.askToRecover = [this](const QString& time) {
                asked << time;
                return answer;
            };
            m.savePanel = [this](const SavePanel&) { return saveAs; };
            m.endEventLoop = [this] { ++ended; };
        };
    }
    void relaunch() {
        mixer.reset();
        lines.clear();
        launch();
    }
    // The session documents in the recovery folder, by file name.
    QStringList copies() const {
        return QDir(QString::fromStdString(folder.string())).entryList({QStringLiteral("*.json")}, QDir::Files);
    }
    QStringList everything() const {
        return QDir(QString::fromStdString(folder.string())).entryList(QDir::Files | QDir::Hidden);
    }
    fs::path copy() const { return folder / copies().value(0).toStdString(); }
    void moveFader(int32_t strip, double dB) {
        mixer->strips[size_t(strip)]->fader()->setDoubleValue(dB);
        mixer->strips[size_t(strip)]->applyLevel();
    }
    // Runs the loop with the clock moving on (the loads of a restore poll it) until
    // the session operation has ended.
    void finish() {
        for (int i = 0; i < 4000 && mixer->sessionTask; ++i) {
            clock.advance(std::chrono::milliseconds(5));
            runFor(std::chrono::milliseconds(1));
        }
        ASSERT_FALSE(mixer->sessionTask);
    }
    std::string title() {
        runFor(std::chrono::milliseconds(300));
        return mixer->mainWindow()->windowTitle().toStdString();
    }
    // A copy as a run that was killed leaves it: no one holds its lock.
    void leave(const std::string& text, const std::optional<std::string>& origin) {
        fs::create_directories(folder);
        std::ofstream(folder / "4242-7.json") << text;
        if (origin) std::ofstream(folder / "4242-7.origin") << *origin;
        std::ofstream(folder / "4242-7.lock");
    }
    std::string savedRack() {
        // A rack as a save writes it: the synth on track A, a moved fader.
        mixer->askToSave = [](const QString&) { return SaveChoice::dontSave; };
        EXPECT_TRUE(loads(0, "Synth"));
        moveFader(2, -9);
        saveAs = dir.filePath("song.json");
        mixer->saveSession();
        finish();
        return encodeSession(readSession(saveAs->toStdString()));
    }

    QTemporaryDir dir;
    fs::path folder = fs::path(dir.path().toStdString()) / "recovery";
    std::chrono::milliseconds interval{20};
    QStringList asked;
    RecoveryChoice answer = RecoveryChoice::restore;
    std::optional<QString> saveAs;
    int ended = 0;
};

TEST_F(RecoveryApp, KeepsACopyWhileTheRackIsUnsavedAndNoneOnceItIsSavedOrQuit) {
    launch();
    runFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(copies().isEmpty()) << "a clean rack has nothing to recover";

    moveFader(1, -6);
    ASSERT_TRUE(runUntil([&] { return !copies().isEmpty(); }));
    ASSERT_TRUE(runUntil([&] { return readSession(copy()).levels[1].db == -6; }));

    saveAs = dir.filePath("song.json");
    mixer->saveSession();
    finish();
    EXPECT_TRUE(runUntil([&] { return copies().isEmpty(); })) << "the saved file holds it all";

    // Copies name the session the rack came from, for "Save" after a restore.
    moveFader(1, -12);
    ASSERT_TRUE(runUntil([&] { return !copies().isEmpty() && readSession(copy()).levels[1].db == -12; }));
    const fs::path origin = fs::path(copy()).replace_extension(".origin");
    EXPECT_EQ(QString::fromStdString(contents(origin)), QFileInfo(*saveAs).absoluteFilePath());
    EXPECT_EQ(readSession(saveAs->toStdString()).levels[1].db, -6) << "the player's file was written";

    // Quitting as the player decides ("Don't Save" here) leaves nothing behind.
    mixer->askToSave = [](const QString&) { return SaveChoice::dontSave; };
    mixer->quitAsking();
    ASSERT_TRUE(runUntil([&] { return ended > 0; }));
    mixer.reset();
    EXPECT_TRUE(everything().isEmpty()) << everything().join(' ').toStdString();
}

TEST_F(RecoveryApp, AQuitBySignalKeepsUnsavedChangesForTheNextStart) {
    launch();
    moveFader(3, -3);
    ASSERT_TRUE(runUntil([&] { return !copies().isEmpty(); }));
    mixer->requestQuit();  // what SIGTERM does: nobody was asked
    ASSERT_TRUE(runUntil([&] { return ended > 0; }));
    relaunch();
    EXPECT_EQ(asked.size(), 1);
    finish();
    EXPECT_EQ(mixer->strips[3]->fader()->doubleValue(), -3);
}

TEST_F(RecoveryApp, APluginThatHasLoadedIsCopiedAtOnce) {
    interval = std::chrono::hours(1);
    launch();
    ASSERT_TRUE(loads(0, "Synth"));
    ASSERT_TRUE(runUntil([&] { return !copies().isEmpty(); }));
    EXPECT_EQ(readSession(copy()).units[0].plugin->name, "Synth");
}

TEST_F(RecoveryApp, ALeftCopyIsOfferedAndRestoredAsItWasMarkedUnsaved) {
    launch();
    const std::string saved = savedRack();
    mixer.reset();
    leave(saved, QFileInfo(*saveAs).absoluteFilePath().toStdString());
    const QString written = QFileInfo(QString::fromStdString((folder / "4242-7.json").string()))
                                .lastModified().toString(QStringLiteral("HH:mm"));

    relaunch();
    EXPECT_EQ(asked, QStringList{written});
    finish();
    EXPECT_EQ(rack().slots[0]->plugin->name, "Synth");
    EXPECT_EQ(mixer->strips[2]->fader()->doubleValue(), -9);
    EXPECT_EQ(title(), "Tonebench · song *") << "restored, not saved";
    // The restored rack is this run's copy now, and Save goes to the session it came from.
    ASSERT_TRUE(runUntil([&] { return !fs::exists(folder / "4242-7.json"); }));
    EXPECT_FALSE(fs::exists(folder / "4242-7.lock"));
    ASSERT_EQ(copies().size(), 1);
    EXPECT_EQ(encodeSession(readSession(copy())), saved);
    mixer->saveToSessionFile();
    finish();
    EXPECT_EQ(title(), "Tonebench · song");
}

TEST_F(RecoveryApp, WhatAStartDoesWithACopy) {
    launch();
    const std::string saved = savedRack();
    const std::string song = QFileInfo(*saveAs).absoluteFilePath().toStdString();
    mixer.reset();
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> origin;
        RecoveryChoice answer;
        bool live;             // its program still runs
        bool offered, restored, kept;
        const char* title;
    };
    const Case cases[] = {
        {"a live program's copy", saved, song, RecoveryChoice::restore, true, false, false, true, "Tonebench"},
        {"discarded", saved, song, RecoveryChoice::discard, false, true, false, false, "Tonebench"},
        {"left for later", saved, song, RecoveryChoice::later, false, true, false, true, "Tonebench"},
        {"a damaged copy", "{\"version\": 1, \"units\"", song, RecoveryChoice::restore, false, true, false, true,
         "Tonebench"},
        {"an origin that is no session", saved, "/etc/passwd", RecoveryChoice::restore, false, true, true, false,
         "Tonebench *"},
        {"an origin that is gone", saved, "/nonexistent/song.json", RecoveryChoice::restore, false, true, true,
         false, "Tonebench *"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        leave(c.text, c.origin);
        FileLock held;
        if (c.live) {
            ASSERT_TRUE(held.take(folder / "4242-7.lock"));
        }
        asked.clear();
        answer = c.answer;
        relaunch();
        finish();
        EXPECT_EQ(!asked.isEmpty(), c.offered);
        EXPECT_EQ(bool(rack().slots[0]->plugin), c.restored);
        // A restored copy goes once this run's own holds the rack.
        if (c.kept) runFor(std::chrono::milliseconds(100));
        EXPECT_TRUE(runUntil([&] { return fs::exists(folder / "4242-7.json") == c.kept; }));
        EXPECT_EQ(title(), c.title);
        if (c.offered && !c.restored && c.answer == RecoveryChoice::restore) {
            EXPECT_EQ(rack().message.toStdString(), readerSays(c.text)) << "opened as Open… opens";
        }
    }
}

}  // namespace
}  // namespace tb::test
