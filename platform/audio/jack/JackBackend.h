#pragma once
// JACK devices (jackd or PipeWire's JACK): every client that owns physical ports is a
// device. Tonebench is one JACK client; its two output ports play the chosen pair,
// its input ports take the device's capture ports, and capture runs before render in
// the same process cycle. Never starts a server; a server that dies takes its devices
// with it.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio/Backend.h"
#include "platform/audio/Transport.h"
#include "platform/midi/Delivery.h"

namespace tb::platform::audio {

class JackClient;

class JackBackend : public Backend, public SharedTransport {
public:
    static constexpr const char* clientName = "Tonebench";

    // `server`: the server to use; nothing: libjack's default (JACK_DEFAULT_SERVER).
    // `name`: the program's client name (a session manager gives one of its own).
    explicit JackBackend(std::optional<std::string> server = std::nullopt, std::string name = clientName);
    ~JackBackend() override;

    std::vector<DeviceInfo> scan() override;
    std::optional<DeviceInfo> info(const std::string& uid) override;
    std::optional<std::string> defaultOutput() override;
    Status setRate(const std::string& uid, double rate) override;
    Status setBuffer(const std::string& uid, uint32_t frames) override;
    Status openOutput(const std::string& uid, const OutputRoute& route,
                      std::unique_ptr<BackendStream>& stream) override;
    Status openInput(const std::string& uid, const InputRoute& route,
                     std::unique_ptr<BackendStream>& stream) override;

    // The program's JACK client, opened when none is alive; null when no server
    // answers. Main thread or a scan's thread; may block on the server.
    std::shared_ptr<JackClient> client();
    // Where the Keys port's messages go and the reference they carry, for the client
    // now and every one opened later. Main thread; waits for a running cycle to end.
    void deliverKeys(const midi::Delivery& delivery);
    void setKeysReference(int64_t reference);

    // The transport mode holds for the client now and every one opened later.
    bool share(TransportMode mode, const TransportLink& link) override;
    void startTransport() override;
    void stopTransport() override;
    void locateTransport(uint64_t frame) override;

private:
    struct Found {
        DeviceInfo info;
        std::vector<std::string> playback, capture;  // physical port names in server order
    };
    std::shared_ptr<JackClient> liveClient();  // holds mutex_
    std::shared_ptr<JackClient> openClient();  // holds mutex_
    const Found* find(const std::string& uid);  // holds mutex_

    std::optional<std::string> server_;
    std::string name_;
    std::mutex mutex_;
    std::shared_ptr<JackClient> client_;
    std::vector<Found> devices_;
    midi::Delivery keys_;
    int64_t keysReference_ = 1;
    TransportMode transportMode_ = TransportMode::off;
    TransportLink transportLink_;
};

}  // namespace tb::platform::audio
