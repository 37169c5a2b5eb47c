#include "platform/audio/alsa/AlsaStreams.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <vector>

#include "platform/audio/AudioThread.h"

namespace tb::platform::audio::alsa {

namespace {

// Plug-in PCMs may claim thousands of channels; no interface needs more than this.
constexpr uint32_t maxChannels = 256;
constexpr int waitMilliseconds = 50;
// How long after its start a stream may show that it has no clock of its own.
constexpr uint64_t probation = 100'000'000;

struct Pcm {
    snd_pcm_t* handle = nullptr;
    ~Pcm() {
        if (handle) snd_pcm_close(handle);
    }
};

struct HwParams {
    snd_pcm_hw_params_t* params = nullptr;
    HwParams() { snd_pcm_hw_params_malloc(&params); }
    ~HwParams() { snd_pcm_hw_params_free(params); }
};

snd_pcm_stream_t direction(bool playback) {
    return playback ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
}

// Opens and configures interleaved float at exactly the rate and period.
Status configure(Pcm& pcm, const Settings& s, bool playback) {
    if (int r = snd_pcm_open(&pcm.handle, s.pcm.c_str(), direction(playback),
                             SND_PCM_NONBLOCK | SND_PCM_NO_AUTO_RESAMPLE);
        r < 0) {
        pcm.handle = nullptr;
        return r;
    }
    HwParams hw;
    snd_pcm_uframes_t period = s.period, buffer = snd_pcm_uframes_t(s.period) * 3;
    int r;
    if ((r = snd_pcm_hw_params_any(pcm.handle, hw.params)) < 0 ||
        (r = snd_pcm_hw_params_set_access(pcm.handle, hw.params, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (r = snd_pcm_hw_params_set_format(pcm.handle, hw.params, SND_PCM_FORMAT_FLOAT)) < 0 ||
        (r = snd_pcm_hw_params_set_channels(pcm.handle, hw.params, s.channels)) < 0 ||
        (r = snd_pcm_hw_params_set_rate(pcm.handle, hw.params, s.rate, 0)) < 0 ||
        (r = snd_pcm_hw_params_set_period_size(pcm.handle, hw.params, period, 0)) < 0 ||
        (r = snd_pcm_hw_params_set_buffer_size_near(pcm.handle, hw.params, &buffer)) < 0 ||
        (r = snd_pcm_hw_params(pcm.handle, hw.params)) < 0)
        return r;
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    if ((r = snd_pcm_sw_params_current(pcm.handle, sw)) < 0 ||
        (r = snd_pcm_sw_params_set_avail_min(pcm.handle, sw, period)) < 0 ||
        (r = snd_pcm_sw_params_set_start_threshold(pcm.handle, sw, playback ? period : 1)) < 0 ||
        (r = snd_pcm_sw_params(pcm.handle, sw)) < 0)
        return r;
    return status::ok;
}

// A stream thread: waits for a period to be ready, then moves it. Every buffer is
// made before the thread starts.
//
// Some PCMs have no clock of their own (ALSA's null device, and file or plug-in
// chains over it): they take or give any amount at once. A stream that, soon after
// it starts, moves a period more than its rate allows is one of them, and from then
// on this thread paces it at its nominal rate on the monotonic clock. A device with a
// clock cannot get ahead like that, and over so short a time its clock's error
// against ours is far below a period. Caught within two periods, the head start
// stays below the capture's fill target, so reading never outruns the input.
class Stream : public ThreadedStream {
public:
    Stream(const Settings& settings, std::shared_ptr<std::atomic<int>> inUse)
        : settings_(settings), inUse_(std::move(inUse)),
          frames_(size_t(settings.period) * settings.channels) {
        ++*inUse_;
    }
    ~Stream() override {
        stop();
        --*inUse_;
    }

    Pcm pcm;

protected:
    // Moves at most one period; the frames moved, or -1 when the device is gone.
    virtual long cycle() = 0;
    virtual void begin() {}
    // Frames the stream may be ahead of the clock: the playback buffer it fills first.
    virtual uint64_t lead() const { return 0; }

    // Recovers from an over- or underrun; false when the device cannot go on.
    bool recover(long error) { return snd_pcm_recover(pcm.handle, int(error), 1) >= 0; }

    Settings settings_;
    std::shared_ptr<std::atomic<int>> inUse_;
    std::vector<float> frames_;  // one interleaved period
    double sampleTime_ = 0;

private:
    uint64_t framesAt(uint64_t nanoseconds) const {
        return uint64_t(double(nanoseconds) * settings_.rate / 1e9);
    }
    uint64_t nanosecondsFor(uint64_t frames) const {
        return uint64_t(double(frames) * 1e9 / settings_.rate);
    }

    void run() override {
        snd_pcm_prepare(pcm.handle);
        begin();
        const uint64_t begun = hostNanoseconds();
        uint64_t moved = 0;
        bool paced = false;
        while (thread_.running().load()) {
            if (paced) {
                if (moved > lead()) sleepUntil(begun + nanosecondsFor(moved - lead()), thread_.running());
            } else {
                const int ready = snd_pcm_wait(pcm.handle, waitMilliseconds);
                if (ready < 0 && !recover(ready)) return;
                if (ready <= 0) continue;
            }
            const long n = cycle();
            if (n < 0) return;
            moved += uint64_t(n);
            const uint64_t elapsed = hostNanoseconds() - begun;
            if (!paced && elapsed < probation && moved > framesAt(elapsed) + lead() + settings_.period)
                paced = true;
        }
        snd_pcm_drop(pcm.handle);
    }
};

class Output : public Stream {
public:
    Output(const Settings& s, const OutputRoute& route, std::shared_ptr<std::atomic<int>> inUse)
        : Stream(s, std::move(inUse)), route_(route), left_(s.period), right_(s.period) {}
    ~Output() override { stop(); }

private:
    uint64_t lead() const override { return uint64_t(settings_.period) * 3; }

    long cycle() override {
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm.handle);
        if (avail < 0) return recover(avail) ? 0 : -1;
        const uint32_t period = settings_.period, channels = settings_.channels;
        if (avail < snd_pcm_sframes_t(period)) return 0;
        renderRoute(route_, left_.data(), right_.data(), period, sampleTime_, hostNanoseconds());
        std::fill(frames_.begin(), frames_.end(), 0.f);
        for (uint32_t i = 0; i < period; ++i) {
            frames_[size_t(i) * channels + route_.left] = left_[i];
            frames_[size_t(i) * channels + route_.right] = right_[i];
        }
        const snd_pcm_sframes_t written = snd_pcm_writei(pcm.handle, frames_.data(), period);
        if (written < 0) return written == -EAGAIN || recover(written) ? 0 : -1;
        return written;
    }

    OutputRoute route_;
    std::vector<float> left_, right_;
};

class Input : public Stream {
public:
    Input(const Settings& s, const InputRoute& route, std::shared_ptr<std::atomic<int>> inUse)
        : Stream(s, std::move(inUse)), route_(route) {}
    ~Input() override { stop(); }

private:
    void begin() override { snd_pcm_start(pcm.handle); }

    long cycle() override {
        const uint32_t channels = settings_.channels;
        const snd_pcm_sframes_t got = snd_pcm_readi(pcm.handle, frames_.data(), settings_.period);
        if (got == -EAGAIN || got == 0) return 0;
        if (got < 0) {
            if (!recover(got)) return -1;
            snd_pcm_start(pcm.handle);
            return 0;
        }
        AudioBuffer buffer{channels, uint32_t(got) * channels * 4, frames_.data()};
        BufferList list{1, &buffer};
        TimeStamp time{sampleTime_, hostNanoseconds(), 1};
        route_.proc(route_.device, &time, &list, &time, nullptr, &time, route_.context);
        sampleTime_ += double(got);
        return got;
    }

    InputRoute route_;
};

}  // namespace

std::optional<uint32_t> probeChannels(const std::string& name, bool playback) {
    Pcm pcm;
    if (snd_pcm_open(&pcm.handle, name.c_str(), direction(playback), SND_PCM_NONBLOCK) < 0) {
        pcm.handle = nullptr;
        return std::nullopt;
    }
    HwParams hw;
    unsigned channels = 0;
    if (snd_pcm_hw_params_any(pcm.handle, hw.params) < 0 ||
        snd_pcm_hw_params_get_channels_max(hw.params, &channels) < 0 || channels == 0)
        return std::nullopt;
    return std::min<uint32_t>(channels, maxChannels);
}

Status check(const std::string& name, bool playback, uint32_t rate, uint32_t period) {
    Pcm pcm;
    if (int r = snd_pcm_open(&pcm.handle, name.c_str(), direction(playback), SND_PCM_NONBLOCK);
        r < 0) {
        pcm.handle = nullptr;
        return r;
    }
    HwParams hw;
    int r;
    if ((r = snd_pcm_hw_params_any(pcm.handle, hw.params)) < 0 ||
        (r = snd_pcm_hw_params_set_rate(pcm.handle, hw.params, rate, 0)) < 0 ||
        (r = snd_pcm_hw_params_test_period_size(pcm.handle, hw.params, period, 0)) < 0)
        return status::paramError;
    return status::ok;
}

Status openOutput(const Settings& settings, const OutputRoute& route,
                  std::shared_ptr<std::atomic<int>> inUse, std::unique_ptr<BackendStream>& stream) {
    if (route.left >= settings.channels || route.right >= settings.channels) return status::paramError;
    auto output = std::make_unique<Output>(settings, route, std::move(inUse));
    if (Status s = configure(output->pcm, settings, true)) return s;
    stream = std::move(output);
    return status::ok;
}

Status openInput(const Settings& settings, const InputRoute& route,
                 std::shared_ptr<std::atomic<int>> inUse, std::unique_ptr<BackendStream>& stream) {
    auto input = std::make_unique<Input>(settings, route, std::move(inUse));
    if (Status s = configure(input->pcm, settings, false)) return s;
    stream = std::move(input);
    return status::ok;
}

}  // namespace tb::platform::audio::alsa
