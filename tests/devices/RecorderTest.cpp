// The WAV recorder on the real engine and libsndfile: a rack playing the built-in
// synth's test sequence is recorded frame for frame, the file stays whole while it
// grows, and overflow, failed writes and refused starts end a take as they should.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QTemporaryDir>
#include <atomic>
#include <csignal>
#include <cstring>
#include <future>
#include <thread>

#include "devices/Recorder.h"
#include "platform/audio/scripted/ScriptedDeviceLayer.h"
#include "platform/units/Registry.h"
#include "platform/units/builtin/BuiltinProvider.h"
#include "support/AllocationCounter.h"
#include "support/EventLoop.h"
#include "support/Syncs.h"

namespace tb::test {
namespace {

using platform::audio::ScriptedDevice;

struct Take {
    int rate = 0, channels = 0, format = 0;
    std::vector<float> left, right;
};

// Reads a WAV file with libsndfile, as any other program would.
std::optional<Take> readWav(const QString& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.toLocal8Bit().constData(), SFM_READ, &info);
    if (!file) return std::nullopt;
    Take take{info.samplerate, info.channels, info.format, {}, {}};
    std::vector<float> frames(size_t(info.frames) * size_t(info.channels));
    sf_count_t got = sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    if (got != info.frames || info.channels != 2) return take;
    for (sf_count_t i = 0; i < got; ++i) {
        take.left.push_back(frames[2 * i]);
        take.right.push_back(frames[2 * i + 1]);
    }
    return take;
}

// Bit for bit, so that a NaN or a signed zero would count too.
bool identical(const std::vector<float>& a, const std::vector<float>& b, size_t count) {
    return a.size() >= count && b.size() >= count && std::memcmp(a.data(), b.data(), count * sizeof(float)) == 0;
}

// The engine on a scripted stereo device at a rate, playing the built-in synth's test
// sequence on track 0 with the transport running; the test renders its blocks.
class RecorderTest : public ::testing::Test {
protected:
    void startAt(double rate) {
        ScriptedDevice d;
        d.id = 7;
        d.uid = "out";
        d.name = "Out";
        d.rate = rate;
        d.outputBuffers = {2};
        layer.add(d);
        engine = engine::Render::create(layer);
        ASSERT_TRUE(engine);
        platform::Registry registry({platform::builtin::provider()});
        const platform::Component* c = registry.findNext(nullptr, {0, platform::fourcc("syn1"), platform::builtin::maker});
        ASSERT_TRUE(c);
        registry.instantiate(c->description, {}, [&](std::shared_ptr<platform::Unit> u, std::optional<platform::Error>) {
            synth = std::move(u);
        });
        ASSERT_TRUE(synth);
        ASSERT_FALSE(synth->setOutputFormat(0, rate, 2));
        synth->setMaximumFramesToRender(4096);
        engine->bindClock(*synth);
        engine->install(synth.get(), 0);
        engine->sequence(true, 0);
        engine->setTempo(180);
        engine->setRun(1);
        ASSERT_EQ(engine->start(7, 0, rate), 0);
    }
    void TearDown() override {
        if (engine) engine->stop();
    }

    // Renders `frames` frames in blocks of varying size, keeping what the device got
    // when `keep` is set; paced a little, as a device would be.
    void play(uint32_t frames, bool keep = true) {
        static constexpr uint32_t sizes[] = {256, 64, 1024, 333, 4096, 128};
        for (uint32_t done = 0, b = 0; done < frames; ++b) {
            const uint32_t n = std::min(sizes[b % std::size(sizes)], frames - done);
            ASSERT_EQ(layer.render(n), std::optional<platform::Status>(0));
            auto out = layer.liveOutput();
            if (keep) {
                played[0].insert(played[0].end(), out->left.begin(), out->left.begin() + n);
                played[1].insert(played[1].end(), out->right.begin(), out->right.begin() + n);
            }
            done += n;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    std::shared_ptr<Recorder> record(double rate) {
        QString error;
        auto recorder = Recorder::create(path, rate, *engine, error);
        EXPECT_TRUE(recorder) << error.toStdString();
        return recorder;
    }

    Recorder::Finished finish(Recorder& recorder) {
        recorder.stopCapture();
        return runTask(recorder.finish());
    }

    platform::audio::ScriptedDeviceLayer layer;
    std::unique_ptr<engine::Render> engine;
    std::shared_ptr<platform::Unit> synth;
    QTemporaryDir dir;
    QString path = dir.filePath("take.wav");
    std::vector<float> played[2];
};

TEST_F(RecorderTest, RecordsTheMasterBitForBitAtTheOutputRate) {
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        SCOPED_TRACE(rate);
        startAt(rate);
        play(5000, false);  // before the take: not in the file
        auto recorder = record(rate);
        ASSERT_TRUE(recorder);
        play(uint32_t(rate * 2.5));
        const Recorder::Finished finished = finish(*recorder);
        play(3000, false);  // after the stop: not in the file either
        EXPECT_FALSE(finished.failure) << finished.failure->toStdString();
        EXPECT_EQ(finished.fileName, "take.wav");

        auto take = readWav(path);
        ASSERT_TRUE(take);
        EXPECT_EQ(take->rate, int(rate));
        EXPECT_EQ(take->format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        ASSERT_EQ(take->left.size(), played[0].size());
        EXPECT_TRUE(identical(take->left, played[0], played[0].size()));
        EXPECT_TRUE(identical(take->right, played[1], played[1].size()));
        float loudest = 0;
        for (float s : played[0]) loudest = std::max(loudest, std::fabs(s));
        EXPECT_GT(loudest, 0.01f) << "the sequence played";

        recorder.reset();
        engine->stop();
        engine.reset();
        synth.reset();
        layer.remove(7);
        played[0].clear();
        played[1].clear();
    }
}

TEST_F(RecorderTest, KeepsTheFileWholeWhileItGrows) {
    startAt(48000);
    auto recorder = record(48000);
    ASSERT_TRUE(recorder);
    for (int second = 1; second <= 3; ++second) {
        play(48000);
        // A reader opening the file now, as after a crash, finds every frame so far.
        ASSERT_TRUE(runUntil([&] {
            auto take = readWav(path);
            return take && take->left.size() == played[0].size();
        }));
        auto take = readWav(path);
        EXPECT_TRUE(identical(take->left, played[0], played[0].size())) << second;
    }
    EXPECT_FALSE(finish(*recorder).failure);
}

TEST_F(RecorderTest, AnEmptyTakeIsAValidFileWithNoFrames) {
    startAt(48000);
    auto recorder = record(48000);
    ASSERT_TRUE(recorder);
    const Recorder::Finished finished = finish(*recorder);
    EXPECT_FALSE(finished.failure);
    auto take = readWav(path);
    ASSERT_TRUE(take);
    EXPECT_EQ(take->channels, 2);
    EXPECT_EQ(take->left.size(), 0u);
}

TEST_F(RecorderTest, RefusesAStartItCannotRecordAndLeavesTheEngineAlone) {
    startAt(48000);
    struct Case {
        const char* what;
        QString path;
        double rate;
        QString message;
    };
    const Case cases[] = {
        {"no rate", path, 0, "Invalid recording format"},
        {"a rate that is no number", path, std::nan(""), "Invalid recording format"},
        {"a folder that is not there", dir.filePath("gone/take.wav"), 48000,
         "Cannot create “take.wav”: No such file or directory"},
        {"a folder in place of the file", dir.path(), 48000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QString error;
        EXPECT_FALSE(Recorder::create(c.path, c.rate, *engine, error));
        if (!c.message.isEmpty()) {
            EXPECT_EQ(error, c.message);
        }
        EXPECT_TRUE(error.startsWith("Invalid") || error.startsWith("Cannot create")) << error.toStdString();
        EXPECT_FALSE(engine->recording());
    }
}

TEST_F(RecorderTest, AWorkerThatFallsBehindEndsTheTakeWithWhatItHad) {
    startAt(48000);
    auto recorder = record(48000);
    ASSERT_TRUE(recorder);
    play(10000);
    ASSERT_TRUE(runUntil([&] { auto t = readWav(path); return t && t->left.size() == 10000; }));
    // Hold the worker up, as a stalled disk would, while more than the ring plays.
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    recorder->worker().async([held] { held.wait(); });
    play(engine::tapFrames + 8192, false);
    EXPECT_FALSE(engine->recording());
    EXPECT_TRUE(engine->overflow());
    release.set_value();
    const Recorder::Finished finished = finish(*recorder);
    ASSERT_TRUE(finished.failure);
    EXPECT_EQ(*finished.failure, "Recording stopped · audio buffer full");
    // The file keeps everything that fitted into the ring before the overflow.
    auto take = readWav(path);
    ASSERT_TRUE(take);
    EXPECT_GE(take->left.size(), 10000u);
    EXPECT_LE(take->left.size(), 10000u + engine::tapFrames);
    EXPECT_TRUE(identical(take->left, played[0], 10000));
}

TEST_F(RecorderTest, AFailedWriteEndsTheTakeAndKeepsWhatWasWritten) {
    startAt(48000);
    Recorder::Finished finished;
    {
        // The file system refuses to let the file grow past 1 MiB, as a full disk
        // would; the limit and the signal's handling are the whole process's, so they
        // come back however the block ends.
        struct FileSizeLimit {
            rlimit old{};
            void (*handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
            FileSizeLimit() { getrlimit(RLIMIT_FSIZE, &old); }
            ~FileSizeLimit() {
                setrlimit(RLIMIT_FSIZE, &old);
                std::signal(SIGXFSZ, handler);
            }
        } limit;
        rlimit small = limit.old;
        small.rlim_cur = 1 << 20;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        auto recorder = record(48000);
        ASSERT_TRUE(recorder);
        play(48000 * 4);  // 1.5 MiB of audio
        // The failure stops the tap; the rack's poll would now end the take.
        EXPECT_TRUE(runUntil([&] { return !engine->recording(); }));
        finished = finish(*recorder);
    }
    ASSERT_TRUE(finished.failure);
    EXPECT_EQ(*finished.failure, "Cannot write “take.wav”: File too large");
    EXPECT_FALSE(engine->overflow());
    auto take = readWav(path);
    ASSERT_TRUE(take);
    EXPECT_GT(take->left.size(), 100000u);
    EXPECT_LT(take->left.size(), 48000u * 4);
    EXPECT_TRUE(identical(take->left, played[0], take->left.size()));
}

// One span over every thread: the device's blocks, the worker's writes and header
// updates, and the once-a-second flush to the disk, which the span outlasts.
TEST_F(RecorderTest, NeitherTheAudioThreadNorTheWorkerAllocateWhileRecording) {
    startAt(48000);
    auto recorder = record(48000);
    ASSERT_TRUE(recorder);
    play(48000, false);  // the worker's first writes are behind us
    ASSERT_TRUE(runUntil([&] { auto t = readWav(path); return t && t->left.size() == 48000; }));
    const QByteArray file = path.toLocal8Bit();
    const auto size = [&] {
        struct stat info {};  // stat allocates nothing
        return ::stat(file.constData(), &info) == 0 ? info.st_size : off_t(-1);
    };
    const off_t frameBytes = 2 * sizeof(float);
    const off_t header = size() - 48000 * frameBytes;
    uint32_t frames = 48000;
    bool drained = true;
    uint64_t calls = 0;
    logSyncs(true);
    {
        AllocationCounter counter;
        const auto begun = std::chrono::steady_clock::now();
        while (drained && std::chrono::steady_clock::now() - begun < std::chrono::milliseconds(1500)) {
            play(4800, false);
            frames += 4800;
            drained = false;
            for (int wait = 0; wait < 5000 && !drained; ++wait) {
                drained = size() >= header + off_t(frames) * frameBytes;
                if (!drained) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        calls = counter.count();
    }
    logSyncs(false);
    ASSERT_TRUE(drained) << "the worker stopped writing the take";
    EXPECT_EQ(calls, 0u);
    const auto syncs = loggedSyncs();
    EXPECT_TRUE(std::any_of(syncs.begin(), syncs.end(), [](const SyncCall& c) {
        return c.kind == SyncCall::Kind::dataSync && c.path.ends_with("/take.wav");
    })) << "no flush to the disk while counting";
    EXPECT_FALSE(finish(*recorder).failure);
    auto take = readWav(path);
    ASSERT_TRUE(take);
    EXPECT_EQ(take->left.size(), frames);
}

}  // namespace
}  // namespace tb::test
