#pragma once
// A device layer whose devices, property answers, failures and streams a test scripts.
// Output streams and capture callbacks never run by themselves: the test drives them
// by calling `render` and `capture`, on whatever thread it chooses.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/audio/DeviceLayer.h"
#include "platform/audio/Formats.h"

namespace tb::platform::audio {

// One property's scripted answer, replacing what the device's fields would give.
struct ScriptedAnswer {
    Status sizeStatus = status::ok;  // status of the size query
    Status readStatus = status::ok;  // status of the data read
    std::optional<std::vector<uint8_t>> bytes;  // raw data instead of the computed data
    std::optional<uint32_t> reportedSize;  // size the size query gives instead of bytes.size()
    std::optional<uint32_t> writtenSize;   // byte count a read reports, whatever it copied
};

struct ScriptedDevice {
    ObjectId id = 0;
    std::optional<std::string> uid;  // nothing: an empty reference
    std::optional<std::string> name;
    double rate = 48000;
    uint32_t buffer = 256;
    std::vector<uint32_t> outputBuffers;  // channels per output buffer
    std::vector<uint32_t> inputBuffers;   // channels per input buffer
    std::vector<StreamFormat> inputStreams;
    // After this many property calls on the device it answers as a vanished device.
    std::optional<uint32_t> vanishAfter;
};

// What a test sees of an output stream the engine created.
struct ScriptedOutput {
    bool alive = true;  // false once the stream object is destroyed
    std::optional<ObjectId> device;
    std::optional<StreamFormat> clientFormat;
    std::vector<int32_t> channelMap;
    RenderCallback callback = nullptr;
    void* context = nullptr;
    uint32_t maximumFrames = 0;
    bool initialized = false;
    bool started = false;
    double sampleTime = 0;
    // Statuses the next calls of each step answer ("setDevice", "deviceFormat", ...).
    std::map<std::string, Status> failures;
    // The rendered samples of the last `render`, engine left and right.
    std::vector<float> left, right;
};

struct ScriptedIOProc {
    ObjectId device = 0;
    IOProc proc = nullptr;
    void* context = nullptr;
    bool started = false;
};

class ScriptedDeviceLayer : public DeviceLayer {
public:
    struct Call {
        std::string op;
        ObjectId object = 0;
        FourCC selector = 0;
        FourCC scope = 0;
    };

    // Devices answer in the order they were added.
    void add(ScriptedDevice device);
    void remove(ObjectId id);
    ScriptedDevice& device(ObjectId id);
    void script(ObjectId object, FourCC selector, FourCC scope, ScriptedAnswer answer);
    void setDefaultOutput(std::optional<ObjectId> id);  // nothing: the read fails
    // Statuses for writes of a selector; a write that succeeds updates the device.
    void rejectWrites(FourCC selector, Status status);
    // The stream id of input stream `index` of a device.
    static ObjectId streamId(ObjectId device, uint32_t index);

    void setOutputComponent(bool present) { outputComponent_ = present; }
    void setCreateStatus(Status status) { createStatus_ = status; }
    // Failures every output stream made from now on starts with (see ScriptedOutput).
    void setOutputFailures(std::map<std::string, Status> failures) { outputFailures_ = std::move(failures); }
    // Failures the IO calls answer ("create", "start", "stop", "destroy").
    void failIO(const std::string& op, Status status) { ioFailures_[op] = status; }

    // Streams: every output the layer has made, oldest first.
    const std::vector<std::shared_ptr<ScriptedOutput>>& outputs() const { return outputs_; }
    std::shared_ptr<ScriptedOutput> liveOutput() const;
    const std::map<IOProcId, ScriptedIOProc>& ioProcs() const { return procs_; }
    // One render cycle of the live, started output; its status, or nothing when no
    // stream runs. The rendered samples land in the stream's `left` and `right`.
    std::optional<Status> render(uint32_t frames);
    // One capture cycle on every started IO proc of the device; the number called.
    int capture(ObjectId device, const BufferList* input);

    std::vector<Call> calls() const;
    void clearCalls();

    Status propertySize(ObjectId object, const PropertyAddress& address,
                        uint32_t& size) override;
    Status property(ObjectId object, const PropertyAddress& address, uint32_t& size,
                    void* data) override;
    Status text(ObjectId object, const PropertyAddress& address,
                std::optional<std::string>& value) override;
    Status setProperty(ObjectId object, const PropertyAddress& address, uint32_t size,
                       const void* data) override;
    bool hasOutputComponent() override { return outputComponent_; }
    Status createOutput(std::unique_ptr<OutputStream>& stream) override;
    Status createIOProc(ObjectId device, IOProc proc, void* context, IOProcId& id) override;
    Status startIO(ObjectId device, IOProcId id) override;
    Status stopIO(ObjectId device, IOProcId id) override;
    Status destroyIOProc(ObjectId device, IOProcId id) override;

private:
    using Key = std::tuple<ObjectId, FourCC, FourCC>;
    ScriptedDevice* find(ObjectId id);
    bool vanished(ObjectId object);
    std::optional<std::vector<uint8_t>> computed(ObjectId object, const PropertyAddress& address);
    void log(const std::string& op, ObjectId object, const PropertyAddress& address);

    mutable std::mutex mutex_;
    std::vector<ScriptedDevice> devices_;
    std::map<ObjectId, uint32_t> reads_;
    std::map<Key, ScriptedAnswer> answers_;
    std::map<FourCC, Status> writeStatus_;
    std::optional<ObjectId> defaultOutput_ = 0;
    std::vector<Call> calls_;
    bool outputComponent_ = true;
    Status createStatus_ = status::ok;
    std::map<std::string, Status> outputFailures_;
    std::map<std::string, Status> ioFailures_;
    std::vector<std::shared_ptr<ScriptedOutput>> outputs_;
    std::map<IOProcId, ScriptedIOProc> procs_;
    IOProcId nextProc_ = 1;
};

}  // namespace tb::platform::audio
