// Session files: the size limit on reading and writing, and saves that replace a
// file atomically and durably, even when the saving process is killed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <fstream>
#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "rack/HostError.h"
#include "session/Documents.h"
#include "support/Syncs.h"

namespace tb::test {
namespace {

namespace fs = std::filesystem;

class SessionFile : public ::testing::Test {
protected:
    fs::path path(const char* name) const { return fs::path(dir.path().toStdString()) / name; }
    static void put(const fs::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    }
    static std::string contents(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Saves the sample session to `file`; the session a second save then replaces it with.
    static Session savedThenChanged(const fs::path& file) {
        writeSession(sampleSession(), file);
        Session changed = sampleSession();
        changed.tempo = 75;
        return changed;
    }
    size_t filesIn() const {
        return size_t(std::distance(fs::directory_iterator(dir.path().toStdString()), {}));
    }
    template <typename F>
    static std::string failureOf(F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return describe(std::current_exception()).toStdString();
        }
        return "no failure";
    }

    QTemporaryDir dir;
};

TEST_F(SessionFile, AFileAtTheLimitIsReadAndOneByteMoreIsRefusedUnparsed) {
    std::string text = encodeSession(sampleSession());
    text.resize(size_t(sessionLimit), ' ');  // JSON allows white space after the document
    put(path("limit.json"), text);
    EXPECT_EQ(readSession(path("limit.json")), sampleSession());

    // Not even JSON: only the size is looked at.
    put(path("over.json"), std::string(size_t(sessionLimit + 1), 'x'));
    EXPECT_EQ(failureOf([&] { readSession(path("over.json")); }), "Session exceeds 64 MiB");
}

TEST_F(SessionFile, AStreamLongerThanTheLimitIsRefusedAfterReadingOneByteMore) {
    // A pipe has no length to check beforehand.
    ASSERT_EQ(::mkfifo(path("pipe.json").c_str(), 0600), 0);
    std::thread writer([&] {
        const int fd = ::open(path("pipe.json").c_str(), O_WRONLY);
        std::string chunk(1 << 20, ' ');
        size_t left = size_t(sessionLimit + 1);
        while (left > 0) {
            const ssize_t n = ::write(fd, chunk.data(), std::min(left, chunk.size()));
            if (n <= 0) break;
            left -= size_t(n);
        }
        ::close(fd);
    });
    EXPECT_EQ(failureOf([&] { readSession(path("pipe.json")); }), "Session exceeds 64 MiB");
    writer.join();
}

TEST_F(SessionFile, FailuresOfTheFileSystemNameTheFileAndTheCause) {
    EXPECT_EQ(failureOf([&] { readSession(path("missing.json")); }), "missing.json: No such file or directory");
    EXPECT_TRUE(failureOf([&] { readSession(dir.path().toStdString()); }).ends_with(": Is a directory"));
    fs::create_directory(path("folder.json"));
    EXPECT_NE(failureOf([&] { writeSession(sampleSession(), path("folder.json")); }), "no failure");
    EXPECT_TRUE(fs::is_directory(path("folder.json")));
    EXPECT_NE(failureOf([&] { writeSession(sampleSession(), path("none") / "a.json"); }), "no failure");
    EXPECT_EQ(filesIn(), 1u) << "a failed save leaves no temporary file";
}

TEST_F(SessionFile, ASaveReplacesTheFileKeepingItsPermissionsAndLinks) {
    const fs::path file = path("Tonebench.json");
    put(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    writeSession(sampleSession(), file);
    EXPECT_EQ(readSession(file), sampleSession());
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(filesIn(), 1u);

    // Saving through a link writes the file it points to.
    fs::create_symlink(file, path("link.json"));
    Session changed = sampleSession();
    changed.tempo = 61;
    writeSession(changed, path("link.json"));
    EXPECT_TRUE(fs::is_symlink(path("link.json")));
    EXPECT_EQ(readSession(file), changed);
}

// A killed process cannot show this (the page cache outlives it): the new file reaches
// the disk before it replaces the old one, and the folder's entry after.
TEST_F(SessionFile, ASaveSyncsTheNewFileThenRenamesItThenSyncsTheFolder) {
    const fs::path file = path("Tonebench.json");
    const Session changed = savedThenChanged(file);
    logSyncs(true);
    writeSession(changed, file);
    logSyncs(false);
    const auto calls = loggedSyncs();
    const auto real = [](const fs::path& p) { return fs::weakly_canonical(p); };
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(calls[0].kind == SyncCall::Kind::fileSync || calls[0].kind == SyncCall::Kind::dataSync);
    EXPECT_EQ(calls[1].kind, SyncCall::Kind::rename);
    EXPECT_EQ(real(calls[1].path), real(calls[0].path)) << "the file synced is the one renamed";
    EXPECT_EQ(real(calls[1].to), real(file));
    EXPECT_EQ(calls[2].kind, SyncCall::Kind::folderSync);
    EXPECT_EQ(real(calls[2].path), real(dir.path().toStdString()));
    EXPECT_EQ(readSession(file), changed);
}

TEST_F(SessionFile, ARefusedSaveLeavesTheEarlierFileAsItWas) {
    const fs::path file = path("Tonebench.json");
    writeSession(sampleSession(), file);
    const std::string before = contents(file);
    Session tooLarge = sampleSession();
    tooLarge.units[2].state = platform::Bytes(size_t(sessionLimit));
    EXPECT_EQ(failureOf([&] { writeSession(tooLarge, file); }), "Session exceeds 64 MiB");
    EXPECT_EQ(contents(file), before);
    EXPECT_EQ(filesIn(), 1u);
}

// Once the new file has replaced the old one, a failing sync of the folder cannot undo
// that: the save says so rather than claiming the earlier file is still there.
TEST_F(SessionFile, AFolderThatCannotBeSyncedAfterTheRenameLeavesTheNewFileInPlace) {
    const fs::path file = path("Tonebench.json");
    const Session changed = savedThenChanged(file);
    failFolderSyncs(true);
    std::string cause;
    try {
        writeSession(changed, file);
    } catch (const UnsyncedSave& e) {
        cause = e.what();
    }
    failFolderSyncs(false);
    EXPECT_EQ(cause, dir.path().toStdString().substr(dir.path().lastIndexOf('/') + 1) + ": Input/output error");
    EXPECT_EQ(readSession(file), changed);
    EXPECT_EQ(filesIn(), 1u);
}

// The writer saves two sessions in turn; killed at any moment, it leaves one of them.
TEST_F(SessionFile, AWriterKilledAtAnyMomentLeavesTheOldFileOrTheNewOneWhole) {
    const fs::path file = path("Tonebench.json");
    writeSession(sampleSession(), file);
    std::mt19937 random(20261220);
    const auto written = writerSessions();
    std::set<int> seen;  // which of the two sessions each kill left
    for (int run = 0; run < 40; ++run) {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(out[1], 1);
            ::execl(SESSION_WRITER, SESSION_WRITER, file.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        // After one, two or three finished saves, somewhere in the next one.
        const int saves = 1 + run % 3;
        int finished = 0;
        char lines[256];
        while (finished < saves) {
            const ssize_t n = ::read(out[0], lines, sizeof lines);
            ASSERT_GT(n, 0) << "the writer ended";
            finished += int(std::count(lines, lines + n, '\n'));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ::kill(child, SIGKILL);
        ::close(out[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own";
        const Session found = readSession(file);
        // At least one save finished, so the earlier sample cannot be what is left.
        const bool first = found == written[0];
        EXPECT_TRUE(first || found == written[1]) << "run " << run << " left neither session whole";
        if (first || found == written[1]) seen.insert(first ? 0 : 1);
        // Temporary files of killed saves are left behind; they never replace the file.
        for (const auto& entry : fs::directory_iterator(dir.path().toStdString()))
            if (entry.path() != file) fs::remove(entry.path());
    }
    EXPECT_EQ(seen.size(), 2u) << "both sessions were left by some kill";
}

}  // namespace
}  // namespace tb::test
