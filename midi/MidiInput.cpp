/*
 * Keeps one MIDI source connected and hands its messages to `handle` on the main thread. Each
 * connect takes a new generation, which comes back with the messages as their reference, so a late
 * batch can be told from the current connection's. Client and port are made on first need and then
 * reused.
 */
#include "midi/MidiInput.h"

#include <QCoreApplication>

#include "engine/Render.h"
#include "platform/tasks/MainThread.h"

namespace tb::midi {

namespace {
QString text(const char* english) { return QCoreApplication::translate("MIDIInput", english); }
}  // namespace

MidiInput::MidiInput(platform::midi::Services& services, engine::Render& engine)
    : services_(services), engine_(engine) {}

// Messages stamped with an older generation are dropped from here on, both those
// posted to the main thread and those the engine still holds.
void MidiInput::advance() {
    ++generation;
    engine_.setMidiGeneration(generation);
}

std::optional<QString> MidiInput::connect(platform::midi::Endpoint next) {
    advance();
    if (source != 0) {
        services_.disconnectSource(port, source);
        source = 0;
    }
    services_.setReference(generation);
    if (next == 0) return std::nullopt;
    // A failed step leaves its handle at 0, so the next connect tries it again.
    if (client == 0 && services_.createClient("Tonebench", client) != platform::status::ok) {
        client = 0;
        return text("Cannot start MIDI");
    }
    if (port == 0) {
        // Held weakly, so neither the port's callback nor a posted batch keeps this object alive;
        // needs a shared_ptr to own it already.
        std::weak_ptr<MidiInput> weak = weak_from_this();
        auto receive = [weak](std::vector<platform::midi::Message> messages, int64_t reference) {
            if (reference == 0 || messages.empty()) return;
            platform::postToMain([weak, messages = std::move(messages), reference] {
                if (auto self = weak.lock()) self->deliver(messages, reference);
            });
        };
        if (services_.createInputPort(client, "Keys", receive, port) != platform::status::ok) {
            port = 0;
            return text("Cannot create MIDI port");
        }
    }
    if (services_.connectSource(port, next, generation) != platform::status::ok)
        return text("MIDI source unavailable");
    source = next;
    return std::nullopt;
}

void MidiInput::deliver(const std::vector<platform::midi::Message>& messages, int64_t reference) {
    // Compared when the batch runs, not when it arrived: one posted under generation 2 is dropped
    // if a connect has made it 3 meanwhile.
    if (reference != generation) return;
    for (const platform::midi::Message& m : messages) handle(m.status, m.data1, m.data2);
}

void MidiInput::terminate() {
    advance();
    if (client != 0) services_.disposeClient(client);
}

std::vector<MidiInput::Entry> MidiInput::sources() {
    std::vector<Entry> entries;
    const uint32_t count = services_.sourceCount();
    for (uint32_t i = 0; i < count; ++i) {
        const platform::midi::Endpoint endpoint = services_.source(i);
        // An endpoint of 0 still gets an entry, nameless, so entry i stays source i.
        entries.push_back({endpoint, endpoint ? services_.displayName(endpoint) : std::nullopt});
    }
    return entries;
}

}  // namespace tb::midi
