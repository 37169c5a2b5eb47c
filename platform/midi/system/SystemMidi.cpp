/*
 * Merges the MIDI outputs of JACK clients and the readable ports of the ALSA sequencer into one
 * numbered list, and connects a chosen entry to the program's own input. sourceCount() rebuilds
 * the list and source() reads what that last count left, so the count has to come first. Names and
 * connections go by endpoint number through known_, which outlasts a relisting. The jack flag of
 * an entry decides which of the two systems connects or disconnects it.
 */
#include "platform/midi/system/SystemMidi.h"

#include <jack/jack.h>
#include <jack/metadata.h>

#include <cerrno>

#include "platform/audio/jack/JackBackend.h"
#include "platform/audio/jack/JackClient.h"
#include "platform/midi/system/AlsaSequencer.h"

namespace tb::platform::midi {

namespace {

constexpr const char* clientName = "Tonebench";

// A port's pretty name where the server keeps one (PipeWire, a2j), else its full name.
std::string jackDisplayName(jack_client_t* client, const char* name) {
    std::string shown = name;
    if (jack_port_t* port = jack_port_by_name(client, name)) {
        char* value = nullptr;
        char* type = nullptr;
        if (jack_get_property(jack_port_uuid(port), JACK_METADATA_PRETTY_NAME, &value, &type) == 0) {
            if (value && *value) shown = value;
            // JACK allocates both strings, so they go back through jack_free; shown holds its own
            // copy by then.
            jack_free(value);
            jack_free(type);
        }
    }
    return shown;
}

}  // namespace

SystemMidi::SystemMidi(audio::JackBackend& jack) : jack_(jack) {}
SystemMidi::~SystemMidi() = default;

// Opened once on demand; a machine without a sequencer is asked only once.
AlsaSequencer* SystemMidi::sequencer() {
    // After disposeClient alsa_ is null but alsaTried_ is still set, so this returns null until
    // createClient clears the flag.
    if (!alsa_ && !alsaTried_) {
        alsaTried_ = true;
        alsa_ = AlsaSequencer::open(clientName);
    }
    return alsa_.get();
}

Status SystemMidi::createClient(const std::string&, uint32_t& client) {
    const bool jack = jack_.client() != nullptr;
    alsaTried_ = false;  // the sequencer may have appeared since
    // With JACK present the sequencer is not opened here but at its first later use. The call
    // fails when neither system can be reached.
    if (!jack && !sequencer()) return status::badDevice;
    client = 1;
    return status::ok;
}

Status SystemMidi::createInputPort(uint32_t, const std::string& name, Receive receive, uint32_t& port) {
    // JACK's Keys port lives as long as the program's JACK client.
    if (AlsaSequencer* seq = sequencer(); seq && !seq->createPort(name, std::move(receive)))
        return status::badDevice;
    // There is a single input, so the port number is a constant, and the calls that are handed one
    // ignore it.
    port = 1;
    return status::ok;
}

Endpoint SystemMidi::endpointFor(Source source) {
    // try_emplace keeps the number a key already has, so a source keeps its endpoint across
    // listings. If "alsa:20:0" got 1 and "alsa:24:0" got 2, listing them again gives 1 and 2, and
    // next_ stays at 3. Counting from 1 leaves 0 free for "no source".
    auto [it, added] = byKey_.try_emplace(source.key, next_);
    if (added) ++next_;
    // Replaces the stored record, so a port renamed since the last listing shows its new name.
    known_[it->second] = std::move(source);
    return it->second;
}

const SystemMidi::Source* SystemMidi::find(Endpoint endpoint) const {
    auto it = known_.find(endpoint);
    return it == known_.end() ? nullptr : &it->second;
}

uint32_t SystemMidi::sourceCount() {
    // Only the order is cleared; endpoints handed out earlier can still be looked up in known_.
    listed_.clear();
    if (auto client = jack_.client()) {
        jack_client_t* h = client->handle();
        // The colon ends the client part of a JACK port name, so a client called "Tonebench-2" is
        // not mistaken for our own "Tonebench".
        const std::string own = std::string(jack_get_client_name(h)) + ":";
        // Another client's output is what we can read from. JACK returns null when nothing
        // matches, otherwise an array ended by a null pointer.
        if (const char** ports = jack_get_ports(h, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput)) {
            for (const char** p = ports; *p; ++p) {
                if (std::string(*p).rfind(own, 0) == 0) continue;
                Source s;
                s.key = std::string("jack:") + *p;
                s.name = jackDisplayName(h, *p);
                s.jack = true;
                s.jackPort = *p;
                listed_.push_back(endpointFor(std::move(s)));
            }
            // Frees the array and its names together; each Source has copied the strings it needs.
            jack_free(ports);
        }
    }
    if (AlsaSequencer* seq = sequencer()) {
        for (const AlsaSequencer::Port& p : seq->readablePorts()) {
            Source s;
            s.key = "alsa:" + std::to_string(p.client) + ":" + std::to_string(p.port);
            s.name = p.name;
            s.client = p.client;
            s.port = p.port;
            listed_.push_back(endpointFor(std::move(s)));
        }
    }
    return uint32_t(listed_.size());
}

Endpoint SystemMidi::source(uint32_t index) { return index < listed_.size() ? listed_[index] : 0; }

std::optional<std::string> SystemMidi::displayName(Endpoint endpoint) {
    const Source* s = find(endpoint);
    if (!s || s->name.empty()) return std::nullopt;
    return s->name;
}

Status SystemMidi::connectSource(uint32_t, Endpoint endpoint, int64_t reference) {
    const Source* s = find(endpoint);
    if (!s) return status::badDevice;
    // Set before connecting, so a message that arrives right after the connection already finds
    // the new reference.
    setReference(reference);
    if (s->jack) {
        auto client = jack_.client();
        if (!client) return status::badDevice;
        const int r = client->connectToKeys(s->jackPort);
        // EEXIST means the two ports are already connected, which is the state asked for.
        return r == 0 || r == EEXIST ? status::ok : status::badDevice;
    }
    // Reads alsa_ directly, so connecting never opens the sequencer; after disposeClient an ALSA
    // endpoint gives badDevice.
    AlsaSequencer* seq = alsa_.get();
    return seq && seq->connect(s->client, s->port) ? status::ok : status::badDevice;
}

void SystemMidi::disconnectSource(uint32_t, Endpoint endpoint) {
    const Source* s = find(endpoint);
    if (!s) return;
    if (s->jack) {
        if (auto client = jack_.client())
            jack_disconnect(client->handle(), s->jackPort.c_str(), client->keysPortName().c_str());
    } else if (alsa_) {
        alsa_->disconnect(s->client, s->port);
    }
}

void SystemMidi::setReference(int64_t reference) {
    jack_.setKeysReference(reference);
    if (alsa_) alsa_->setReference(reference);
}

void SystemMidi::disposeClient(uint32_t) { alsa_.reset(); }

// Goes to JACK alone; sequencer messages use the Receive passed to createPort.
void SystemMidi::deliverTo(Delivery delivery) { jack_.deliverKeys(delivery); }

}  // namespace tb::platform::midi
