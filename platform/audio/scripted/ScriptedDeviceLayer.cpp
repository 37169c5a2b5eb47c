/*
 * Plays the part of an audio device layer from plain data, so a test decides what queries answer
 * and when audio moves. Property queries are logged, counted against the device's vanish limit,
 * then answered from a script or from the device's fields. createOutput and createIOProc only set
 * up records; render and capture later invoke the stored callbacks on the calling thread. The
 * mutex is held while the tables are used here but released before a callback runs, so a callback
 * may call the layer again. The helpers find, vanished, computed and log expect the caller to hold
 * it.
 */
#include "platform/audio/scripted/ScriptedDeviceLayer.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "platform/audio/Formats.h"

namespace tb::platform::audio {

namespace {

// Length in frames of each output's left and right buffers, and so the largest cycle render
// accepts.
constexpr uint32_t renderCapacity = 8192;

// Writes each setup step into a record shared with the layer, so a test can still inspect it after
// the stream is destroyed. A setter asks failure first and leaves the record unchanged when that
// step is scripted to fail.
class Output : public OutputStream {
public:
    Output(std::shared_ptr<ScriptedOutput> record, ScriptedDeviceLayer& layer)
        : record_(std::move(record)), layer_(layer) {}
    ~Output() override { record_->alive = false; }

    Status setDevice(ObjectId device) override {
        if (Status s = failure("setDevice")) return s;
        record_->device = device;
        return status::ok;
    }
    Status deviceFormat(StreamFormat& format) override {
        if (Status s = failure("deviceFormat")) return s;
        if (!record_->device) return status::uninitialized;
        const ScriptedDevice& device = layer_.device(*record_->device);
        // The format counts channels over all the buffers: a device with output buffers {2, 2}
        // reports 4.
        uint32_t channels = std::accumulate(device.outputBuffers.begin(),
                                            device.outputBuffers.end(), 0u);
        format = floatStream(device.rate, channels, false);
        return status::ok;
    }
    Status setClientFormat(const StreamFormat& format) override {
        if (Status s = failure("setClientFormat")) return s;
        record_->clientFormat = format;
        return status::ok;
    }
    Status setChannelMap(const int32_t* map, uint32_t count) override {
        if (Status s = failure("setChannelMap")) return s;
        record_->channelMap.assign(map, map + count);
        return status::ok;
    }
    Status setRenderCallback(RenderCallback callback, void* context) override {
        if (Status s = failure("setRenderCallback")) return s;
        record_->callback = callback;
        record_->context = context;
        return status::ok;
    }
    Status setMaximumFrames(uint32_t frames) override {
        if (Status s = failure("setMaximumFrames")) return s;
        record_->maximumFrames = frames;
        return status::ok;
    }
    Status initialize() override {
        if (Status s = failure("initialize")) return s;
        record_->initialized = true;
        return status::ok;
    }
    Status start() override {
        if (Status s = failure("start")) return s;
        record_->started = true;
        return status::ok;
    }
    Status stop() override {
        // The state changes before the scripted status is returned, unlike in start, so a stop
        // that reports failure still ends rendering. uninitialize follows the same order.
        record_->started = false;
        return failure("stop");
    }
    Status uninitialize() override {
        record_->initialized = false;
        return failure("uninitialize");
    }

private:
    // Looks the step up by name without removing it, so a scripted step keeps failing until the
    // record's map is changed. The callers' tests of the result rely on status::ok being zero.
    Status failure(const std::string& step) {
        auto it = record_->failures.find(step);
        return it == record_->failures.end() ? status::ok : it->second;
    }

    std::shared_ptr<ScriptedOutput> record_;
    ScriptedDeviceLayer& layer_;
};

}  // namespace

void ScriptedDeviceLayer::add(ScriptedDevice device) {
    std::lock_guard lock(mutex_);
    devices_.push_back(std::move(device));
}

// Scripted answers, the read count and IO procs stay behind under the id, so a device added again
// with the same id goes on from the old count.
void ScriptedDeviceLayer::remove(ObjectId id) {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [id](const ScriptedDevice& d) { return d.id == id; });
}

// The id must belong to a device that is present. The reference points into devices_, so adding or
// removing devices can invalidate it.
ScriptedDevice& ScriptedDeviceLayer::device(ObjectId id) {
    std::lock_guard lock(mutex_);
    return *find(id);
}

ScriptedDevice* ScriptedDeviceLayer::find(ObjectId id) {
    for (ScriptedDevice& d : devices_)
        if (d.id == id) return &d;
    return nullptr;
}

void ScriptedDeviceLayer::script(ObjectId object, FourCC selector, FourCC scope,
                                 ScriptedAnswer answer) {
    std::lock_guard lock(mutex_);
    // Replaces the whole earlier answer for this object, selector and scope; the fields of the two
    // are not merged.
    answers_[{object, selector, scope}] = std::move(answer);
}

void ScriptedDeviceLayer::setDefaultOutput(std::optional<ObjectId> id) {
    std::lock_guard lock(mutex_);
    defaultOutput_ = id;
}

void ScriptedDeviceLayer::rejectWrites(FourCC selector, Status status) {
    std::lock_guard lock(mutex_);
    writeStatus_[selector] = status;
}

ObjectId ScriptedDeviceLayer::streamId(ObjectId device, uint32_t index) {
    // Device 3, index 1 gives 0x40000000 + 192 + 1 = 0x400000C1. Each device has 64 ids, so index
    // must stay below 64 or it runs into the ids of the next device.
    return 0x40000000u + device * 64 + index;
}

std::shared_ptr<ScriptedOutput> ScriptedDeviceLayer::liveOutput() const {
    std::lock_guard lock(mutex_);
    // Searches from the newest, so after a stream is replaced the latest one still alive is found.
    for (auto it = outputs_.rbegin(); it != outputs_.rend(); ++it)
        if ((*it)->alive) return *it;
    return nullptr;
}

std::optional<Status> ScriptedDeviceLayer::render(uint32_t frames) {
    std::shared_ptr<ScriptedOutput> out = liveOutput();
    if (!out || !out->started || !out->callback || frames > renderCapacity) return std::nullopt;
    // Clears the last cycle, so a callback that writes nothing leaves silence. Only the first
    // `frames` samples are touched; those beyond keep older data.
    std::fill_n(out->left.begin(), frames, 0.f);
    std::fill_n(out->right.begin(), frames, 0.f);
    AudioBuffer buffers[2] = {{1, frames * 4, out->left.data()}, {1, frames * 4, out->right.data()}};
    BufferList list{2, buffers};
    TimeStamp time{out->sampleTime, 0, 1};
    RenderFlags flags = 0;
    Status s = out->callback(out->context, &flags, &time, 0, frames, &list);
    // Time moves on even when the callback returns an error.
    out->sampleTime += frames;
    return s;
}

int ScriptedDeviceLayer::capture(ObjectId device, const BufferList* input) {
    // Copies the started procs so they can be called without the lock and may stop or destroy
    // themselves. A proc stopped by an earlier one in the same cycle is still called, because the
    // copy was made before.
    std::vector<ScriptedIOProc> running;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, p] : procs_)
            if (p.device == device && p.started) running.push_back(p);
    }
    TimeStamp now{0, 0, 1};
    for (const ScriptedIOProc& p : running)
        p.proc(device, &now, input, &now, nullptr, &now, p.context);
    return int(running.size());
}

std::vector<ScriptedDeviceLayer::Call> ScriptedDeviceLayer::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void ScriptedDeviceLayer::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

void ScriptedDeviceLayer::log(const std::string& op, ObjectId object,
                              const PropertyAddress& address) {
    calls_.push_back({op, object, address.selector, address.scope});
}

// Counts size, read, text and write calls together. With vanishAfter 3, calls 1 to 3 are answered
// and the fourth fails. Counting goes on without a limit too, so one set later includes the
// earlier calls. Ids that are not devices are not counted and never vanish here.
bool ScriptedDeviceLayer::vanished(ObjectId object) {
    ScriptedDevice* d = find(object);
    if (!d) return false;
    uint32_t reads = ++reads_[object];
    return d->vanishAfter && reads > *d->vanishAfter;
}

// Builds a property's raw bytes from the device fields; nothing means the property does not exist,
// which the callers turn into unknownProperty. An empty vector is different: it is a valid answer
// of size 0, as for a device list with no devices.
std::optional<std::vector<uint8_t>> ScriptedDeviceLayer::computed(ObjectId object,
                                                                  const PropertyAddress& a) {
    if (object == systemObject) {
        if (a.selector == selector::devices) {
            std::vector<uint32_t> ids;
            for (const ScriptedDevice& d : devices_) ids.push_back(d.id);
            std::vector<uint8_t> bytes(ids.size() * 4);
            if (!ids.empty()) std::memcpy(bytes.data(), ids.data(), bytes.size());
            return bytes;
        }
        if (a.selector == selector::defaultOutput && defaultOutput_) return bytesOf(*defaultOutput_);
        return std::nullopt;
    }
    if (const ScriptedDevice* d = find(object)) {
        switch (a.selector) {
        case selector::nominalRate: return bytesOf(d->rate);
        case selector::bufferSize: return bytesOf(d->buffer);
        case selector::streamConfiguration:
            if (a.scope == scope::output) return encodeBufferList(d->outputBuffers, d->buffer);
            if (a.scope == scope::input) return encodeBufferList(d->inputBuffers, d->buffer);
            return std::nullopt;
        case selector::streams: {
            // Only input streams are modelled, so asking for output streams gives nothing instead
            // of an empty list.
            if (a.scope != scope::input) return std::nullopt;
            std::vector<uint8_t> bytes;
            for (uint32_t i = 0; i < d->inputStreams.size(); ++i) {
                auto id = bytesOf(streamId(d->id, i));
                bytes.insert(bytes.end(), id.begin(), id.end());
            }
            return bytes;
        }
        default: return std::nullopt;
        }
    }
    // Reached only when the object is no device. Stream ids are not stored, so each is computed
    // again and compared with the object.
    for (const ScriptedDevice& d : devices_)
        for (uint32_t i = 0; i < d.inputStreams.size(); ++i)
            if (streamId(d.id, i) == object && a.selector == selector::streamFormat)
                return bytesOf(d.inputStreams[i]);
    return std::nullopt;
}

Status ScriptedDeviceLayer::propertySize(ObjectId object, const PropertyAddress& address,
                                         uint32_t& size) {
    std::lock_guard lock(mutex_);
    // Logged before any check, so calls that fail also show up in calls.
    log("size", object, address);
    if (vanished(object)) return status::badDevice;
    auto answer = answers_.find({object, address.selector, address.scope});
    if (answer != answers_.end()) {
        if (answer->second.sizeStatus) return answer->second.sizeStatus;
        // A scripted size is given without looking at the data, so it may disagree with what
        // property then delivers, or stand for a property that has no data.
        if (answer->second.reportedSize) {
            size = *answer->second.reportedSize;
            return status::ok;
        }
    }
    auto bytes = answer != answers_.end() && answer->second.bytes ? answer->second.bytes
                                                                   : computed(object, address);
    if (!bytes) return status::unknownProperty;
    size = uint32_t(bytes->size());
    return status::ok;
}

Status ScriptedDeviceLayer::property(ObjectId object, const PropertyAddress& address,
                                     uint32_t& size, void* data) {
    std::lock_guard lock(mutex_);
    log("read", object, address);
    if (vanished(object)) return status::badDevice;
    auto answer = answers_.find({object, address.selector, address.scope});
    if (answer != answers_.end() && answer->second.readStatus) return answer->second.readStatus;
    auto bytes = answer != answers_.end() && answer->second.bytes ? answer->second.bytes
                                                                   : computed(object, address);
    if (!bytes) return status::unknownProperty;
    // Never copies more than the caller's capacity. With three devices the list is 12 bytes; a
    // caller offering 4 gets the first id and a size of 4, unless writtenSize overrides the size.
    uint32_t copied = std::min<uint32_t>(size, uint32_t(bytes->size()));
    if (copied) std::memcpy(data, bytes->data(), copied);
    size = answer != answers_.end() && answer->second.writtenSize ? *answer->second.writtenSize
                                                                   : copied;
    return status::ok;
}

Status ScriptedDeviceLayer::text(ObjectId object, const PropertyAddress& address,
                                 std::optional<std::string>& value) {
    std::lock_guard lock(mutex_);
    log("text", object, address);
    if (vanished(object)) return status::badDevice;
    auto answer = answers_.find({object, address.selector, address.scope});
    // Only the read status of a scripted answer counts here; its bytes are ignored and the text
    // comes from the device.
    if (answer != answers_.end() && answer->second.readStatus) return answer->second.readStatus;
    const ScriptedDevice* d = find(object);
    if (!d) return status::badDevice;
    // A device without a uid or name still answers ok, with an empty value, so the caller must
    // check both.
    if (address.selector == selector::uid) value = d->uid;
    else if (address.selector == selector::name) value = d->name;
    else return status::unknownProperty;
    return status::ok;
}

Status ScriptedDeviceLayer::setProperty(ObjectId object, const PropertyAddress& address,
                                        uint32_t size, const void* data) {
    std::lock_guard lock(mutex_);
    log("write", object, address);
    if (vanished(object)) return status::badDevice;
    ScriptedDevice* d = find(object);
    if (!d) return status::badDevice;
    // A scripted status is returned before the size is checked and without changing the device.
    auto rejected = writeStatus_.find(address.selector);
    if (rejected != writeStatus_.end()) return rejected->second;
    // The size must match the field exactly; any other size falls through to propertyNotWritable.
    if (address.selector == selector::nominalRate && size == 8) {
        std::memcpy(&d->rate, data, 8);
        return status::ok;
    }
    if (address.selector == selector::bufferSize && size == 4) {
        std::memcpy(&d->buffer, data, 4);
        return status::ok;
    }
    return status::propertyNotWritable;
}

Status ScriptedDeviceLayer::createOutput(std::unique_ptr<OutputStream>& stream) {
    std::lock_guard lock(mutex_);
    calls_.push_back({"createOutput"});
    if (createStatus_) return createStatus_;
    auto record = std::make_shared<ScriptedOutput>();
    // Allocated here so that render only fills existing memory.
    record->left.resize(renderCapacity);
    record->right.resize(renderCapacity);
    // A copy, so a later setOutputFailures does not affect this stream.
    record->failures = outputFailures_;
    outputs_.push_back(record);
    stream = std::make_unique<Output>(record, *this);
    return status::ok;
}

Status ScriptedDeviceLayer::createIOProc(ObjectId device, IOProc proc, void* context,
                                         IOProcId& id) {
    std::lock_guard lock(mutex_);
    calls_.push_back({"createIOProc", device});
    if (auto it = ioFailures_.find("create"); it != ioFailures_.end()) return it->second;
    // Ids count up from 1 and are not reused after destroyIOProc.
    id = nextProc_++;
    procs_[id] = {device, proc, context, false};
    return status::ok;
}

Status ScriptedDeviceLayer::startIO(ObjectId device, IOProcId id) {
    std::lock_guard lock(mutex_);
    calls_.push_back({"startIO", device});
    // Checked before the proc is marked, so a scripted failure leaves it stopped.
    if (auto it = ioFailures_.find("start"); it != ioFailures_.end()) return it->second;
    auto p = procs_.find(id);
    if (p == procs_.end() || p->second.device != device) return status::badDevice;
    p->second.started = true;
    return status::ok;
}

Status ScriptedDeviceLayer::stopIO(ObjectId device, IOProcId id) {
    std::lock_guard lock(mutex_);
    calls_.push_back({"stopIO", device});
    auto p = procs_.find(id);
    // Looks only at the proc's own device id, not at devices_, so IO can still be stopped after
    // the device is removed.
    if (p == procs_.end() || p->second.device != device) return status::badDevice;
    p->second.started = false;
    if (auto it = ioFailures_.find("stop"); it != ioFailures_.end()) return it->second;
    return status::ok;
}

Status ScriptedDeviceLayer::destroyIOProc(ObjectId device, IOProcId id) {
    std::lock_guard lock(mutex_);
    calls_.push_back({"destroyIOProc", device});
    auto p = procs_.find(id);
    if (p == procs_.end() || p->second.device != device) return status::badDevice;
    // The proc is erased before a scripted failure is returned, so it is gone even when the call
    // reports an error.
    procs_.erase(p);
    if (auto it = ioFailures_.find("destroy"); it != ioFailures_.end()) return it->second;
    return status::ok;
}

}  // namespace tb::platform::audio
