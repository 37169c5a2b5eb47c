/*
 * Groups a JACK server's physical audio ports by owning client into devices, and plays or captures
 * through them by connecting this program's own ports. A scan opens the client and fills the
 * device list; the later calls look devices up there, so a uid is unknown until a scan has found
 * it. Opening a stream claims the client's single output or input slot, `start` publishes the
 * route and makes the connections, `stop` undoes both, and destruction gives the slot back.
 * Backend state is guarded by one mutex, which the private helpers expect to be held.
 */
#include "platform/audio/jack/JackBackend.h"

#include <algorithm>

#include <jack/jack.h>
#include <jack/thread.h>

#include "platform/audio/jack/JackClient.h"

namespace tb::platform::audio {

namespace {

// The rest of a uid is the owning client's name: port "system:playback_1" belongs to "system",
// giving "jack:system".
const std::string uidPrefix = "jack:";

// The output ports play into the pair's physical ports while the stream runs.
class JackOutput : public BackendStream {
public:
    // Expects the client's output slot to be claimed already, since the destructor releases it
    // unconditionally.
    JackOutput(std::shared_ptr<JackClient> client, const OutputRoute& route,
               std::string left, std::string right)
        : client_(std::move(client)), route_(route), targets_{std::move(left), std::move(right)} {}
    ~JackOutput() override {
        // Stopping comes first: once the slot is released another stream may claim it and publish
        // its own route, which a late withdrawal would remove.
        stop();
        client_->releaseOutput();
    }

    Status start() override {
        if (!client_->alive()) return status::badDevice;
        if (running_) return status::ok;
        // Published before connecting, so the ports already carry rendered sound when the first
        // connection takes effect.
        client_->publishOutput(route_);
        for (int c = 0; c < 2; ++c) {
            const int r = jack_connect(client_->handle(), client_->outputPortName(c).c_str(),
                                       targets_[c].c_str());
            // EEXIST means the two ports are connected already, which is the wanted state.
            if (r != 0 && r != EEXIST) {
                // `stop` returns early unless running, so the flag is set just to make it withdraw
                // the route and undo a left connection when the right one failed.
                running_ = true;
                stop();
                return status::badDevice;
            }
        }
        running_ = true;
        return status::ok;
    }

    int realtimePriority() const override {
        return client_->alive() && jack_is_realtime(client_->handle())
                   ? std::max(0, jack_client_real_time_priority(client_->handle()))
                   : 0;
    }

    Status stop() override {
        if (!running_) return status::ok;
        running_ = false;
        // Returns once no cycle uses the route. If the server died in mid-cycle the wait gives up
        // after 20000 sleeps of 50 µs, at least a second.
        client_->withdrawOutput();
        if (client_->alive())
            for (int c = 0; c < 2; ++c)
                jack_disconnect(client_->handle(), client_->outputPortName(c).c_str(),
                                targets_[c].c_str());
        return status::ok;
    }

private:
    // Shared ownership keeps this client object in existence for the stream even after the backend
    // has dropped it as dead.
    std::shared_ptr<JackClient> client_;
    OutputRoute route_;
    std::string targets_[2];
    bool running_ = false;
};

// Input port k takes the device's physical capture port k.
class JackInput : public BackendStream {
public:
    JackInput(std::shared_ptr<JackClient> client, const InputRoute& route,
              std::vector<std::string> sources)
        : client_(std::move(client)), route_(route), sources_(std::move(sources)) {}
    ~JackInput() override {
        stop();
        client_->releaseInput();
    }

    Status start() override {
        if (!client_->alive()) return status::badDevice;
        if (running_) return status::ok;
        // The ports must be registered before `inputPortName` can name them. A failure here
        // publishes nothing, so there is nothing to undo.
        if (!client_->publishInput(route_, uint32_t(sources_.size()))) return status::badDevice;
        // Set before connecting, so that a failed connection can use `stop` to take back the route
        // and the earlier connections.
        running_ = true;
        for (uint32_t i = 0; i < sources_.size(); ++i) {
            const int r = jack_connect(client_->handle(), sources_[i].c_str(),
                                       client_->inputPortName(i).c_str());
            if (r != 0 && r != EEXIST) {
                stop();
                return status::badDevice;
            }
        }
        return status::ok;
    }

    Status stop() override {
        if (!running_) return status::ok;
        running_ = false;
        client_->withdrawInput();
        if (client_->alive())
            for (uint32_t i = 0; i < sources_.size(); ++i)
                jack_disconnect(client_->handle(), sources_[i].c_str(),
                                client_->inputPortName(i).c_str());
        return status::ok;
    }

private:
    std::shared_ptr<JackClient> client_;
    InputRoute route_;
    std::vector<std::string> sources_;
    bool running_ = false;
};

}  // namespace

JackBackend::JackBackend(std::optional<std::string> server, std::string name)
    : server_(std::move(server)), name_(std::move(name)) {
    // libjack reports a missing server on stderr; for us that is an ordinary state.
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
}

JackBackend::~JackBackend() = default;

// Forgets a dead client together with its devices, as their port names came from the server that
// is gone.
std::shared_ptr<JackClient> JackBackend::liveClient() {
    if (client_ && client_->alive()) return client_;
    client_.reset();
    devices_.clear();
    return nullptr;
}

// A new client knows none of the backend's settings, so they are handed over here. The reference
// goes before the delivery, so no key message carries the client's initial 0.
std::shared_ptr<JackClient> JackBackend::openClient() {
    if (auto client = liveClient()) return client;
    client_ = JackClient::open(name_.c_str(), server_);
    if (client_) {
        client_->setKeysReference(keysReference_);
        client_->deliverKeys(keys_);
        // A refusal resets the remembered mode to off, which is also how `share` learns that it
        // failed.
        if (transportMode_ != TransportMode::off && !client_->shareTransport(transportMode_, transportLink_))
            transportMode_ = TransportMode::off;
    }
    return client_;
}

std::shared_ptr<JackClient> JackBackend::client() {
    std::lock_guard lock(mutex_);
    return openClient();
}

void JackBackend::deliverKeys(const midi::Delivery& delivery) {
    std::lock_guard lock(mutex_);
    keys_ = delivery;
    if (auto client = liveClient()) client->deliverKeys(delivery);
}

void JackBackend::setKeysReference(int64_t reference) {
    std::lock_guard lock(mutex_);
    keysReference_ = reference;
    if (auto client = liveClient()) client->setKeysReference(reference);
}

// Failure leaves the stored mode off, so the final comparison gives the result: asking to lead
// without a server returns false, while asking for off returns true and opens no client.
bool JackBackend::share(TransportMode mode, const TransportLink& link) {
    std::lock_guard lock(mutex_);
    transportMode_ = mode;
    transportLink_ = link;
    if (auto client = liveClient()) {
        if (!client->shareTransport(mode, link)) transportMode_ = TransportMode::off;
    } else if (mode != TransportMode::off && !openClient()) {
        transportMode_ = TransportMode::off;  // opening shares the transport itself
    }
    return transportMode_ == mode;
}

void JackBackend::startTransport() {
    std::lock_guard lock(mutex_);
    if (auto client = liveClient()) jack_transport_start(client->handle());
}

void JackBackend::stopTransport() {
    std::lock_guard lock(mutex_);
    if (auto client = liveClient()) jack_transport_stop(client->handle());
}

void JackBackend::locateTransport(uint64_t frame) {
    std::lock_guard lock(mutex_);
    if (auto client = liveClient()) jack_transport_locate(client->handle(), jack_nframes_t(frame));
}

// The pointer leads into `devices_` and holds only under the lock, until the list is replaced or
// cleared. A non-null result also means `client_` is set, which callers rely on.
const JackBackend::Found* JackBackend::find(const std::string& uid) {
    if (!liveClient()) return nullptr;
    for (const Found& f : devices_)
        if (f.info.uid == uid) return &f;
    return nullptr;
}

std::vector<DeviceInfo> JackBackend::scan() {
    std::lock_guard lock(mutex_);
    auto client = openClient();
    if (!client) return {};
    jack_client_t* h = client->handle();
    std::vector<Found> found;
    if (const char** ports = jack_get_ports(h, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical)) {
        for (const char** p = ports; *p; ++p) {
            const std::string name = *p;
            const std::string owner = name.substr(0, name.find(':'));
            jack_port_t* port = jack_port_by_name(h, *p);
            // A port can vanish between the listing and this lookup.
            if (!port) continue;
            // The direction is JACK's: a physical port that is an input receives sound from
            // clients, so it counts as playback, the others as capture.
            auto it = std::find_if(found.begin(), found.end(),
                                   [&](const Found& f) { return f.info.uid == uidPrefix + owner; });
            if (it == found.end()) {
                found.push_back({{uidPrefix + owner, owner + " (JACK)"}, {}, {}});
                // `push_back` may move the elements, so the iterator is taken anew.
                it = found.end() - 1;
            }
            (jack_port_flags(port) & JackPortIsInput ? it->playback : it->capture).push_back(name);
        }
        jack_free(ports);
    }
    std::vector<DeviceInfo> devices;
    for (Found& f : found) {
        // Rate and buffer size belong to the server, so every device gets the same values.
        f.info.rate = jack_get_sample_rate(h);
        f.info.buffer = jack_get_buffer_size(h);
        f.info.outputs = uint32_t(f.playback.size());
        f.info.inputs = uint32_t(f.capture.size());
        devices.push_back(f.info);
    }
    devices_ = std::move(found);
    return devices;
}

std::optional<DeviceInfo> JackBackend::info(const std::string& uid) {
    std::lock_guard lock(mutex_);
    const Found* f = find(uid);
    if (!f) return std::nullopt;
    DeviceInfo device = f->info;
    // Read afresh, because the buffer size may have changed since the scan.
    device.rate = jack_get_sample_rate(client_->handle());
    device.buffer = jack_get_buffer_size(client_->handle());
    return device;
}

std::optional<std::string> JackBackend::defaultOutput() {
    std::lock_guard lock(mutex_);
    if (!liveClient()) return std::nullopt;
    // The first device in scan order that can take a stereo pair; one with a single playback port
    // is passed over.
    for (const Found& f : devices_)
        if (f.playback.size() >= 2) return f.info.uid;
    return std::nullopt;
}

Status JackBackend::setRate(const std::string& uid, double rate) {
    std::lock_guard lock(mutex_);
    if (!find(uid)) return status::badDevice;
    // The server's rate is fixed while it runs; only the rate it has is accepted.
    return rate == double(jack_get_sample_rate(client_->handle())) ? status::ok
                                                                   : status::unsupportedOperation;
}

Status JackBackend::setBuffer(const std::string& uid, uint32_t frames) {
    std::lock_guard lock(mutex_);
    if (!find(uid)) return status::badDevice;
    if (frames == 0) return status::paramError;
    // This changes the period of the whole server, not just of the named device.
    return jack_set_buffer_size(client_->handle(), frames) == 0 ? status::ok : status::paramError;
}

Status JackBackend::openOutput(const std::string& uid, const OutputRoute& route,
                               std::unique_ptr<BackendStream>& stream) {
    std::lock_guard lock(mutex_);
    const Found* f = find(uid);
    if (!f) return status::badDevice;
    // Route channels count from 0: with two playback ports, 0 and 1 pass and 2 is refused.
    if (route.left >= f->playback.size() || route.right >= f->playback.size())
        return status::paramError;
    // Claimed after the other checks, so their early returns have nothing to release. The slot is
    // per client: an open output on one device blocks outputs on all others.
    if (!client_->claimOutput()) return status::illegalOperation;
    stream = std::make_unique<JackOutput>(client_, route, f->playback[route.left],
                                          f->playback[route.right]);
    return status::ok;
}

Status JackBackend::openInput(const std::string& uid, const InputRoute& route,
                              std::unique_ptr<BackendStream>& stream) {
    std::lock_guard lock(mutex_);
    const Found* f = find(uid);
    if (!f || f->capture.empty()) return status::badDevice;
    if (!client_->claimInput()) return status::illegalOperation;
    // Port names are copied, so a later scan cannot disturb the stream. The cap matches the
    // client's port array: of 72 capture ports the first 64 are used.
    std::vector<std::string> sources(f->capture.begin(),
                                     f->capture.begin() + std::min<size_t>(f->capture.size(), JackClient::maxInputs));
    stream = std::make_unique<JackInput>(client_, route, std::move(sources));
    return status::ok;
}

}  // namespace tb::platform::audio
