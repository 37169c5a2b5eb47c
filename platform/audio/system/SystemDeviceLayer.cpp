/*
 * Presents several backends as one set of numbered objects. A scan gives each device uid an id,
 * and later calls turn the id back into its backend and uid and ask that backend for the device's
 * current state, so no property is cached here. Playback goes through a SystemOutput, which opens
 * its stream when initialized; capture is registered with createIOProc and opened by the first
 * startIO. One mutex guards the ids, the device list and the captures, while the set of backends
 * stays fixed after construction.
 */
#include "platform/audio/system/SystemDeviceLayer.h"

#include <cmath>
#include <cstring>

#include "platform/audio/Formats.h"

namespace tb::platform::audio {

namespace {

// Packs the ids as raw 4-byte values in host order. An empty vector may hand out a null pointer,
// which memcpy must not be given even for zero bytes.
std::vector<uint8_t> idList(const std::vector<ObjectId>& ids) {
    std::vector<uint8_t> bytes(ids.size() * 4);
    if (!ids.empty()) std::memcpy(bytes.data(), ids.data(), bytes.size());
    return bytes;
}

// The stream configuration of one direction: one buffer per channel, or one for all.
std::vector<uint8_t> bufferList(uint32_t channels, bool interleaved, uint32_t frames) {
    // For two channels the list is {2} when interleaved and {1, 1} when not; a direction without
    // channels gets an empty list.
    if (channels == 0) return encodeBufferList({}, frames);
    if (interleaved) return encodeBufferList({channels}, frames);
    return encodeBufferList(std::vector<uint32_t>(channels, 1), frames);
}

// Properties that make sense only as a whole value. `property` refuses a buffer too small for
// them, whereas lists are cut to what fits.
bool fixedSize(FourCC selector) {
    return selector == selector::nominalRate || selector == selector::bufferSize ||
           selector == selector::defaultOutput || selector == selector::streamFormat;
}

// An output stream configured step by step, opened on the owning backend when it is
// initialized.
class SystemOutput : public OutputStream {
public:
    // Only a reference is kept, so the layer must outlive the output.
    explicit SystemOutput(SystemDeviceLayer& layer) : layer_(layer) {}
    ~SystemOutput() override { uninitialize(); }

    Status setDevice(ObjectId device) override {
        // The device is fixed while a stream is open; uninitialize has to come first.
        if (stream_) return status::illegalOperation;
        auto owner = layer_.owner(device);
        // An id outlives its device, so finding an owner isn't enough: the backend must still know
        // the uid. On failure the earlier choice stays.
        if (!owner || !owner->backend->info(owner->uid)) return status::badDevice;
        owner_ = *owner;
        return status::ok;
    }
    Status deviceFormat(StreamFormat& format) override {
        auto device = current();
        if (!device) return status::badDevice;
        format = floatStream(device->rate, device->outputs, device->interleaved);
        return status::ok;
    }
    Status setClientFormat(const StreamFormat& f) override {
        // Checks the format without storing it, since only one layout is accepted: stereo 32-bit
        // float, one buffer per channel. That is why a frame is 4 bytes and not 8. Writing the
        // rate test as a negation refuses NaN too.
        const uint32_t flags = format::isFloat | format::isPacked | format::isNonInterleaved;
        if (f.formatId != format::linearPCM || f.formatFlags != flags ||
            f.channelsPerFrame != 2 || f.bitsPerChannel != 32 || f.bytesPerFrame != 4 ||
            !(f.sampleRate > 0))
            return status::formatNotSupported;
        return status::ok;
    }
    // Entry i of the map names the source channel that device output i plays, 0 for left and 1 for
    // right. With {-1, -1, 0, 1} on four outputs, left becomes 2 and right 3. The first match
    // wins, entries beyond the device's outputs are ignored, and the route changes only when both
    // sides are found. A device must have been set before.
    Status setChannelMap(const int32_t* map, uint32_t count) override {
        auto device = current();
        if (!device) return status::badDevice;
        std::optional<uint32_t> left, right;
        for (uint32_t i = 0; i < count && i < device->outputs; ++i) {
            if (map[i] == 0 && !left) left = i;
            if (map[i] == 1 && !right) right = i;
        }
        if (!left || !right) return status::paramError;
        route_.left = *left;
        route_.right = *right;
        return status::ok;
    }
    Status setRenderCallback(RenderCallback callback, void* context) override {
        route_.callback = callback;
        route_.context = context;
        return status::ok;
    }
    Status setMaximumFrames(uint32_t frames) override {
        if (frames == 0) return status::paramError;
        route_.maximumFrames = frames;
        return status::ok;
    }
    Status initialize() override {
        if (stream_) return status::ok;
        // Both setDevice and setRenderCallback must have succeeded before this point. Repeating
        // the call with a stream open changes nothing.
        if (!owner_.backend || !route_.callback) return status::uninitialized;
        return owner_.backend->openOutput(owner_.uid, route_, stream_);
    }
    Status start() override { return stream_ ? stream_->start() : status::uninitialized; }
    int realtimePriority() const override { return stream_ ? stream_->realtimePriority() : 0; }
    Status stop() override { return stream_ ? stream_->stop() : status::ok; }
    Status uninitialize() override {
        // Runs from the destructor as well, so it has to cope with a stream that was never opened.
        // The device and route are kept, and initialize can open a new stream from them.
        if (stream_) stream_->stop();
        stream_.reset();
        return status::ok;
    }

private:
    // Asks the backend afresh each time, so a device that has gone away since setDevice yields
    // nothing.
    std::optional<DeviceInfo> current() {
        if (!owner_.backend) return std::nullopt;
        return owner_.backend->info(owner_.uid);
    }

    SystemDeviceLayer& layer_;
    SystemDeviceLayer::Owner owner_;
    OutputRoute route_;
    std::unique_ptr<BackendStream> stream_;
};

}  // namespace

SystemDeviceLayer::SystemDeviceLayer(std::vector<std::unique_ptr<Backend>> backends)
    : backends_(std::move(backends)) {}

SystemDeviceLayer::~SystemDeviceLayer() {
    // Stops running captures before members are destroyed. `captures_` is declared after
    // `backends_`, so the streams are also destroyed before the backends that opened them.
    for (auto& [id, capture] : captures_)
        if (capture.stream) capture.stream->stop();
}

ObjectId SystemDeviceLayer::idFor(Backend* backend, const std::string& uid) {
    // An id belongs to its uid for the layer's lifetime. The first two devices get 2 and 3, and if
    // a later scan finds only the second, it is still 3. A uid seen before also keeps the backend
    // it was first found on.
    auto [it, added] = ids_.try_emplace(uid, next_);
    if (added) {
        ++next_;
        owners_[it->second] = {backend, uid};
    }
    return it->second;
}

// Returns a copy, so callers can talk to the backend after the lock is released. Devices missing
// from the latest scan are still found here.
std::optional<SystemDeviceLayer::Owner> SystemDeviceLayer::owner(ObjectId device) {
    std::lock_guard lock(mutex_);
    auto it = owners_.find(device);
    if (it == owners_.end()) return std::nullopt;
    return it->second;
}

std::vector<ObjectId> SystemDeviceLayer::refresh() {
    std::vector<std::pair<Backend*, std::vector<DeviceInfo>>> found;
    // Scanning happens before the lock is taken, so other threads can look up owners meanwhile.
    // Only the finished results are merged under it.
    for (auto& backend : backends_) found.emplace_back(backend.get(), backend->scan());
    std::lock_guard lock(mutex_);
    listed_.clear();
    for (auto& [backend, devices] : found)
        for (const DeviceInfo& d : devices) listed_.push_back(idFor(backend, d.uid));
    scanned_ = true;
    return listed_;
}

// Builds the bytes of one property for both `propertySize` and `property`, so the two agree on
// layout. Returns nothing exactly when `s` is set to an error.
std::optional<std::vector<uint8_t>> SystemDeviceLayer::answer(ObjectId object,
                                                             const PropertyAddress& a,
                                                             Status& s) {
    s = status::ok;
    if (object == systemObject) {
        if (a.selector == selector::devices) {
            std::lock_guard lock(mutex_);
            return idList(listed_);
        }
        if (a.selector == selector::defaultOutput) {
            for (auto& backend : backends_) {
                auto uid = backend->defaultOutput();
                if (!uid) continue;
                auto device = backend->info(*uid);
                // Stereo output needs two channels, so a backend whose default has fewer is passed
                // over for the next one. The lock is taken only for idFor, which also gives an id
                // to a device no scan has listed yet.
                if (!device || device->outputs < 2) continue;
                std::lock_guard lock(mutex_);
                return bytesOf(idFor(backend.get(), *uid));
            }
            s = status::unknownProperty;
            return std::nullopt;
        }
        s = status::unknownProperty;
        return std::nullopt;
    }
    // A stream id is the device id with the top bit set: 0x80000005 is the input stream of device
    // 5. Clearing the bit leads back to the owner, and a device without inputs has no such stream.
    const bool stream = object & streamBit;
    auto who = owner(stream ? object & ~streamBit : object);
    std::optional<DeviceInfo> device = who ? who->backend->info(who->uid) : std::nullopt;
    if (!device || (stream && device->inputs == 0)) {
        s = status::badDevice;
        return std::nullopt;
    }
    if (stream) {
        if (a.selector == selector::streamFormat)
            return bytesOf(floatStream(device->rate, device->inputs, device->interleaved));
        s = status::unknownProperty;
        return std::nullopt;
    }
    const bool input = a.scope == scope::input, output = a.scope == scope::output;
    switch (a.selector) {
    case selector::nominalRate: return bytesOf(device->rate);
    case selector::bufferSize: return bytesOf(device->buffer);
    // A configuration belongs to a direction, so other scopes end in unknownProperty below.
    case selector::streamConfiguration:
        if (input || output)
            return bufferList(input ? device->inputs : device->outputs, device->interleaved,
                              device->buffer);
        break;
    case selector::streams:
        // An input device has exactly one stream; one without inputs answers with an empty list,
        // not an error.
        if (input) return idList(device->inputs ? std::vector{inputStream(object)} : std::vector<ObjectId>{});
        break;
    default: break;
    }
    s = status::unknownProperty;
    return std::nullopt;
}

Status SystemDeviceLayer::propertySize(ObjectId object, const PropertyAddress& address,
                                       uint32_t& size) {
    // Asking for the size of the device list is what triggers a new scan. `property` then copies
    // the list found here, so the usual pair of calls, size and then data, sees the same devices
    // unless another scan comes between.
    if (object == systemObject && address.selector == selector::devices) refresh();
    Status s;
    auto bytes = answer(object, address, s);
    if (!bytes) return s;
    size = uint32_t(bytes->size());
    return status::ok;
}

Status SystemDeviceLayer::property(ObjectId object, const PropertyAddress& address,
                                   uint32_t& size, void* data) {
    if (object == systemObject && address.selector == selector::devices) {
        bool scanned;
        {
            std::lock_guard lock(mutex_);
            scanned = scanned_;
        }
        // Covers a caller that reads the list without asking for its size first; later reads reuse
        // the last scan.
        if (!scanned) refresh();
    }
    Status s;
    auto bytes = answer(object, address, s);
    if (!bytes) return s;
    // With three devices the list is 12 bytes: a caller offering 8 gets two ids and `size` set to
    // 8. A single value cut short would be meaningless, so it is an error.
    if (fixedSize(address.selector) && size < bytes->size()) return status::paramError;
    const uint32_t copied = std::min<uint32_t>(size, uint32_t(bytes->size()));
    if (copied) std::memcpy(data, bytes->data(), copied);
    size = copied;
    return status::ok;
}

Status SystemDeviceLayer::text(ObjectId object, const PropertyAddress& address,
                               std::optional<std::string>& value) {
    // The stream bit isn't cleared here, so a stream id is a bad device. `value` is written only
    // on success.
    auto who = owner(object);
    std::optional<DeviceInfo> device = who ? who->backend->info(who->uid) : std::nullopt;
    if (!device) return status::badDevice;
    if (address.selector == selector::uid) value = device->uid;
    else if (address.selector == selector::name) value = device->name;
    else return status::unknownProperty;
    return status::ok;
}

Status SystemDeviceLayer::setProperty(ObjectId object, const PropertyAddress& address,
                                      uint32_t size, const void* data) {
    auto who = owner(object);
    if (!who || !who->backend->info(who->uid)) return status::badDevice;
    if (address.selector == selector::nominalRate) {
        // The size must match exactly. The value is then copied out with memcpy, as `data` needn't
        // be aligned for its type.
        if (size != sizeof(double)) return status::paramError;
        double rate;
        std::memcpy(&rate, data, sizeof rate);
        return who->backend->setRate(who->uid, rate);
    }
    if (address.selector == selector::bufferSize) {
        if (size != sizeof(uint32_t)) return status::paramError;
        uint32_t frames;
        std::memcpy(&frames, data, sizeof frames);
        return who->backend->setBuffer(who->uid, frames);
    }
    return status::propertyNotWritable;
}

Status SystemDeviceLayer::createOutput(std::unique_ptr<OutputStream>& stream) {
    stream = std::make_unique<SystemOutput>(*this);
    return status::ok;
}

// Only registers the callback and hands out its id; nothing is opened on the backend until
// startIO. The device must have inputs at this moment, and a null `proc` is refused as a bad
// device.
Status SystemDeviceLayer::createIOProc(ObjectId device, IOProc proc, void* context,
                                       IOProcId& id) {
    auto who = owner(device);
    if (!who || !proc) return status::badDevice;
    auto info = who->backend->info(who->uid);
    if (!info || info->inputs == 0) return status::badDevice;
    std::lock_guard lock(mutex_);
    id = nextCapture_++;
    captures_[id] = {device, *who, {device, proc, context}, nullptr};
    return status::ok;
}

Status SystemDeviceLayer::startIO(ObjectId device, IOProcId id) {
    std::lock_guard lock(mutex_);
    auto it = captures_.find(id);
    // The id must belong to the device it is used with, a rule stopIO and destroyIOProc keep too.
    if (it == captures_.end() || it->second.device != device) return status::badDevice;
    Capture& c = it->second;
    // The stream is opened on the first start and kept through stopIO, so a later start reuses it.
    // A nonzero Status from opening is returned before `start` is reached.
    if (!c.stream) {
        if (Status s = c.owner.backend->openInput(c.owner.uid, c.route, c.stream)) return s;
    }
    return c.stream->start();
}

Status SystemDeviceLayer::stopIO(ObjectId device, IOProcId id) {
    std::lock_guard lock(mutex_);
    auto it = captures_.find(id);
    if (it == captures_.end() || it->second.device != device) return status::badDevice;
    // Stopping a capture that was never started succeeds.
    return it->second.stream ? it->second.stream->stop() : status::ok;
}

Status SystemDeviceLayer::destroyIOProc(ObjectId device, IOProcId id) {
    std::unique_ptr<BackendStream> stream;
    {
        std::lock_guard lock(mutex_);
        auto it = captures_.find(id);
        if (it == captures_.end() || it->second.device != device) return status::badDevice;
        // The entry is erased under the lock, so the id is invalid from then on, but the stream is
        // stopped after the lock is released and other calls needn't wait for it.
        stream = std::move(it->second.stream);
        captures_.erase(it);
    }
    if (stream) stream->stop();
    return status::ok;
}

}  // namespace tb::platform::audio
