// Opening and closing the output stream and the input capture, and the capture
// callback that fills the rings from the input device's own buffers.
#include <chrono>
#include <cstring>
#include <thread>
#include <new>
#include <vector>

#include "engine/Render.h"
#include "engine/TrackThreads.h"

namespace tb::engine {
namespace {

namespace audio = platform::audio;
namespace status = platform::status;

constexpr uint32_t maxPropertyBytes = 1048576;
constexpr uint32_t maxChannels = 65536;

// Non-interleaved, so the byte counts describe one channel: 32 bits make 4 bytes per frame,
// although there are two channels.
audio::StreamFormat engineOutputFormat(double rate) {
    audio::StreamFormat f;
    f.sampleRate = rate;
    f.formatId = audio::format::linearPCM;
    f.formatFlags = audio::format::isFloat | audio::format::isPacked | audio::format::isNonInterleaved;
    f.bytesPerPacket = 4;
    f.framesPerPacket = 1;
    f.bytesPerFrame = 4;
    f.channelsPerFrame = 2;
    f.bitsPerChannel = 32;
    return f;
}

// captureInput reads the samples as native floats without converting, so anything else is refused
// here. A stereo frame must take 8 bytes when interleaved and 4 when each channel has its own
// buffer.
bool acceptedInputFormat(const audio::StreamFormat& f) {
    if (f.formatId != audio::format::linearPCM) return false;
    if (!(f.formatFlags & audio::format::isFloat)) return false;
    if (f.formatFlags & (audio::format::isBigEndian | audio::format::isSignedInteger)) return false;
    if (f.bitsPerChannel != 32) return false;
    if (f.channelsPerFrame < 1 || f.channelsPerFrame > maxChannels) return false;
    const bool nonInterleaved = f.formatFlags & audio::format::isNonInterleaved;
    return f.bytesPerFrame == (nonInterleaved ? 4 : 4 * f.channelsPerFrame);
}

}  // namespace

// Failures up to createOutput return directly; from then on they go through fail, whose stop call
// takes the half-built stream down again. The graph's fields are set before output_->start(),
// after which the render callback may read them.
Status Render::start(uint32_t device, uint32_t pair, double rate) {
    uint32_t frames = 0;
    uint32_t size = sizeof(frames);
    Status s = devices_.property(device, {audio::selector::bufferSize, audio::scope::global, 0}, size,
                                 &frames);
    if (s != status::ok) return s;
    if (frames < 1 || frames > maxFrames) return status::tooManyFramesToProcess;

    graph_->rendered.store(0);
    graph_->rate = rate;
    // After a fade-out the sound comes back rising, not with a step.
    FadeSection& fade = graph_->fade;
    // Copies the old flag before the next line clears it, so the rise happens only after a
    // fade-out.
    fade.in = fade.out.load();
    fade.out.store(false);
    fade.faded.store(false);
    // 512 frames at 48000 Hz give 10666666 ns; fadeOut takes its waiting time from this.
    blockNanoseconds_ = uint64_t(1e9 * frames / rate);

    if (!devices_.hasOutputComponent()) return status::paramError;
    s = devices_.createOutput(output_);
    if (s != status::ok) {
        output_.reset();
        return s;
    }

    auto fail = [this](Status failure) {
        stop();
        return failure;
    };
    if ((s = output_->setDevice(device)) != status::ok) return fail(s);
    audio::StreamFormat deviceFormat;
    if ((s = output_->deviceFormat(deviceFormat)) != status::ok) return fail(s);
    const uint32_t channels = deviceFormat.channelsPerFrame;
    // Testing for fewer than two channels first keeps channels - 2 from wrapping around. With 8
    // channels the highest pair is 6, which plays on channels 6 and 7.
    if (channels < 2 || pair > channels - 2) return fail(status::paramError);
    const audio::StreamFormat client = engineOutputFormat(rate);
    if ((s = output_->setClientFormat(client)) != status::ok) return fail(s);

    if (channels >= (1u << 30)) return fail(status::memFull);
    std::vector<int32_t> map;
    try {
        map.assign(channels, -1);
    } catch (const std::bad_alloc&) {
        return fail(status::memFull);
    }
    // The map has an entry per device channel that names the engine channel it plays, or -1 for
    // none. Pair 2 on a 4-channel device gives -1, -1, 0, 1.
    map[pair] = 0;
    map[pair + 1] = 1;
    if ((s = output_->setChannelMap(map.data(), channels)) != status::ok) return fail(s);
    map = {};

    if ((s = output_->setRenderCallback(&Render::renderOutput, graph_)) != status::ok) return fail(s);
    if ((s = output_->setMaximumFrames(maxFrames)) != status::ok) return fail(s);
    if ((s = output_->initialize()) != status::ok) return fail(s);
    graph_->transport.restart = true;  // time spent stopped does not move the beat
    if ((s = output_->start()) != status::ok) return fail(s);
    // The track threads keep up with the device's thread only at its priority; helpers
    // render just below it.
    graph_->priority.store(output_->realtimePriority());
    if (threads_ && !offline_) threads_->setPriority(graph_->priority.load());
    return status::ok;
}

// Both streams are stopped before the capture state is cleared, since captureInput writes to the
// rings. The two guards let it run on a stream that is only half set up, or not at all.
void Render::stop() {
    if (capturing_) {
        devices_.stopIO(device_, input_);
        devices_.destroyIOProc(device_, input_);
        capturing_ = false;
        input_ = 0;
    }
    if (output_) output_->stop();
    settleAhead(*graph_);

    CaptureSection& c = graph_->capture;
    std::memset(c.map, 0, sizeof(c.map));
    std::memset(graph_->captureRings, 0, sizeof(graph_->captureRings));
    // Equal counts mean an empty ring, so the next capture starts with nothing to read.
    c.written.store(0);
    c.consumed.store(0);
    c.dropouts.store(0);
    c.phase = 0;
    c.ratio = 0;
    c.drift = 0;
    c.target = 0;
    c.primed = false;

    if (output_) {
        output_->uninitialize();
        output_.reset();
    }
}

// Asks for the fade and sleeps in short steps until the renderer reports it done or the time is
// up; a timeout is not reported. With blocks of 512 frames at 48000 Hz the limit is about 2 *
// 10.67 + 2 = 23.3 ms. The request stays set until the next start.
void Render::fadeOut() {
    if (!output_) return;
    graph_->fade.out.store(true);
    // Two blocks' time for the device to ask for the falling one.
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(2 * blockNanoseconds_) +
                       std::chrono::milliseconds(2);
    while (!graph_->fade.faded.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(250));
}

// Checks the format of every input stream before it touches the capture state, so a device refused
// there leaves a running output alone. A failure to create or start the capture calls stop, which
// ends the output too.
Status Render::input(uint32_t device, double ratio, uint32_t target,
                     const std::array<int32_t, captureChannels>& map) {
    const audio::PropertyAddress streamsAddress{audio::selector::streams, audio::scope::input, 0};
    uint32_t size = 0;
    Status s = devices_.propertySize(device, streamsAddress, size);
    if (s != status::ok) return s;
    if (size == 0 || size > maxPropertyBytes || size % 4 != 0) return status::formatNotSupported;

    std::vector<uint32_t> streams;
    try {
        streams.assign(size / 4, 0);
    } catch (const std::bad_alloc&) {
        return status::memFull;
    }
    uint32_t got = size;
    s = devices_.property(device, streamsAddress, got, streams.data());
    if (s != status::ok) return s;
    // The list may have shrunk since its size was asked for, so the count comes from the bytes
    // that arrived.
    if (got < 1 || got > size || got % 4 != 0) return status::formatNotSupported;
    streams.resize(got / 4);

    for (uint32_t stream : streams) {
        audio::StreamFormat format;
        uint32_t bytes = sizeof(format);
        s = devices_.property(stream, {audio::selector::streamFormat, audio::scope::global, 0}, bytes,
                              &format);
        if (s != status::ok) return s;
        if (bytes < sizeof(format) || !acceptedInputFormat(format)) return status::formatNotSupported;
    }

    CaptureSection& c = graph_->capture;
    // Map, ratio and target must be in place before the IO proc starts, because captureInput reads
    // the map and the target from its first call.
    std::memcpy(c.map, map.data(), sizeof(c.map));
    c.ratio = ratio;
    c.target = target;
    device_ = device;

    s = devices_.createIOProc(device, &Render::captureInput, graph_, input_);
    if (s != status::ok) {
        stop();
        return s;
    }
    // Set before startIO, so that if starting fails, stop destroys the proc just created.
    capturing_ = true;
    s = devices_.startIO(device, input_);
    if (s != status::ok) {
        stop();
        return s;
    }
    return status::ok;
}

// The frame counts are running totals since the last stop, not positions in the ring.
uint64_t Render::inputFrames() const { return graph_->capture.written.load(); }
uint64_t Render::consumed() const { return graph_->capture.consumed.load(); }
uint32_t Render::dropouts() const { return graph_->capture.dropouts.load(); }

// Takes a block whole or not at all: whatever does not fit or make sense counts as a dropout and
// leaves the written total alone. It returns 0 in either case, so a loss shows only in dropouts().
Status Render::captureInput(audio::ObjectId, const platform::TimeStamp*,
                            const platform::BufferList* input, const platform::TimeStamp*,
                            platform::BufferList*, const platform::TimeStamp*, void* context) {
    Graph& g = *static_cast<Graph*>(context);
    CaptureSection& c = g.capture;
    if (!input || input->count == 0 || !input->buffers || input->buffers[0].channels == 0) return 0;
    auto dropout = [&c] {
        c.dropouts.fetch_add(1);
        return 0;
    };
    const platform::AudioBuffer& first = input->buffers[0];
    // The test on target also keeps the subtraction captureFrames - c.target below from wrapping.
    if (input->count > maxChannels || first.channels > maxChannels || c.target > captureFrames)
        return dropout();
    // Less than one whole frame: there is nothing to store, and it does not count as a dropout.
    if (first.channels > first.bytes / 4) return 0;
    // The first buffer sets the block's length: 4096 bytes of interleaved stereo are 1024 floats,
    // or 512 frames.
    const uint32_t m = (first.bytes / 4) / first.channels;
    if (m > captureFrames || m > captureFrames - c.target) return dropout();

    const uint64_t w = c.written.load();
    const uint64_t r = c.consumed.load();
    // w - r is the number of unread frames. With 100 unread and 512 arriving, the ring needs room
    // for 612.
    if (w + m - r > captureFrames) return dropout();  // would overtake unread frames

    for (uint32_t k = 0; k < captureChannels; ++k) {
        const int32_t channel = c.map[k];
        // A negative entry means no source channel, and that ring is left untouched.
        if (channel < 0) continue;
        uint32_t index = 0;
        uint32_t position = uint32_t(channel);
        // Finds the buffer that holds the channel by taking off the channels of those before it.
        // With buffers of 2 and 4 channels, channel 3 is at position 1 of the second buffer.
        for (; index < input->count; ++index) {
            const uint32_t inBuffer = input->buffers[index].channels;
            // Rejecting zero here also keeps the division by b->channels below valid.
            if (inBuffer == 0 || inBuffer > maxChannels) return dropout();
            if (position < inBuffer) break;
            position -= inBuffer;
        }
        float* ring = g.captureRings[k];
        const platform::AudioBuffer* b = index < input->count ? &input->buffers[index] : nullptr;
        // A channel past the last buffer, a buffer without data or one shorter than the first gets
        // silence, so that old samples in the ring are not played again.
        if (b && b->data && b->bytes / 4 / b->channels >= m) {
            const float* samples = static_cast<const float*>(b->data) + position;
            // Steps over the interleaved neighbours by the buffer's channel count. The mask wraps
            // the running total into the ring, which needs captureFrames to be a power of two.
            for (uint32_t j = 0; j < m; ++j)
                ring[(w + j) & (captureFrames - 1)] = samples[size_t(j) * b->channels];
        } else {
            for (uint32_t j = 0; j < m; ++j) ring[(w + j) & (captureFrames - 1)] = 0;
        }
    }
    // Stored last, so a reader that sees the new total finds the samples of all rings in place. A
    // dropout partway through the loop never gets here, and its samples stay unpublished.
    c.written.store(w + m);
    return 0;
}

}  // namespace tb::engine
