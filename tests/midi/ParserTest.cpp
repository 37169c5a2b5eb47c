// The MIDI parser over byte streams (the sequencer's decoded bytes) and events (JACK).
#include <gtest/gtest.h>

#include <vector>

#include "platform/midi/Parser.h"

namespace tb::test {
namespace {

using platform::midi::Message;
using platform::midi::Parser;
using Bytes = std::vector<uint8_t>;

// Feeds one byte at a time to a single parser, so running status and half-read messages carry over
// from byte to byte. m is reused and copied out only when feed() returns true, which is why what
// it holds between messages doesn't matter here.
std::vector<Message> stream(const Bytes& bytes) {
    Parser parser;
    std::vector<Message> out;
    Message m;
    for (uint8_t b : bytes)
        if (parser.feed(b, m)) out.push_back(m);
    return out;
}

// Keeps one parser for the whole list, so anything an event leaves behind would show up in the
// events after it. Messages arrive through a callback because one event can hold several, or none.
std::vector<Message> events(const std::vector<Bytes>& list) {
    Parser parser;
    std::vector<Message> out;
    for (const Bytes& e : list) parser.event(e.data(), e.size(), [&](const Message& m) { out.push_back(m); });
    return out;
}

// length counts the payload only, so the result has length + 2 bytes: sysex(5) gives F0 0 1 2 3 4
// F7. The mask keeps each payload byte below 0x80, as a higher one would be read as a status and
// end the exclusive early.
Bytes sysex(size_t length) {
    Bytes b{0xF0};
    for (size_t i = 0; i < length; ++i) b.push_back(uint8_t(i & 0x7F));
    b.push_back(0xF7);
    return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Case {
    const char* name;
    Bytes bytes;
    std::vector<Message> expected;
};

TEST(MidiParser, ByteStreams) {
    // Expected messages have three bytes even where the wire has two, so a program change carries
    // 0 as its second data byte. In the long exclusive case the trailing 3, 4 would be a note-on
    // if 0x90 were still in force; expecting nothing shows that an exclusive ends running status.
    const std::vector<Case> cases{
        {"note on", {0x90, 60, 96}, {{0x90, 60, 96}}},
        {"velocity 0 stays a note-on", {0x93, 60, 0}, {{0x93, 60, 0}}},
        {"running status", {0x80, 60, 0, 62, 0, 64, 5}, {{0x80, 60, 0}, {0x80, 62, 0}, {0x80, 64, 5}}},
        {"real time between data bytes", {0x90, 0xF8, 60, 0xFE, 96, 0xFA, 61, 0xFF, 97},
         {{0x90, 60, 96}, {0x90, 61, 97}}},
        {"program change padded, with running status", {0xC5, 7, 8}, {{0xC5, 7, 0}, {0xC5, 8, 0}}},
        {"channel pressure padded", {0xDF, 100}, {{0xDF, 100, 0}}},
        {"pitch bend centre: low seven bits, then high", {0xE0, 0x00, 0x40}, {{0xE0, 0x00, 0x40}}},
        {"controller on channel 16", {0xBF, 64, 127}, {{0xBF, 64, 127}}},
        {"poly pressure", {0xA2, 60, 33}, {{0xA2, 60, 33}}},
        {"data without a status", {60, 96, 0x90, 60, 96}, {{0x90, 60, 96}}},
        {"system exclusive skipped", join({sysex(5), {0x90, 1, 2}}), {{0x90, 1, 2}}},
        {"long system exclusive skipped", join({{0x90, 1, 2}, sysex(100000), {3, 4}}), {{0x90, 1, 2}}},
        {"system exclusive broken off by a status", {0xF0, 1, 2, 0x91, 3, 4}, {{0x91, 3, 4}}},
        {"real time inside system exclusive", {0xF0, 1, 0xF8, 2, 0xF7, 0xB0, 1, 2}, {{0xB0, 1, 2}}},
        {"song position cancels running status", {0x90, 1, 2, 0xF2, 3, 4, 5, 6}, {{0x90, 1, 2}}},
        {"quarter frame and song select skip one byte", {0xF1, 9, 0xF3, 9, 0xC0, 1}, {{0xC0, 1, 0}}},
        {"tune request, undefined and a lone end of exclusive", {0x90, 1, 2, 0xF6, 3, 4, 0xF4, 5, 0xF7, 6, 7},
         {{0x90, 1, 2}}},
        {"a new status drops an incomplete message", {0x90, 60, 0x80, 60, 0}, {{0x80, 60, 0}}},
        {"a trailing incomplete message gives nothing", {0x90, 60, 96, 61}, {{0x90, 60, 96}}},
    };
    for (const Case& c : cases) EXPECT_EQ(stream(c.bytes), c.expected) << c.name;
}

TEST(MidiParser, Events) {
    struct EventCase {
        const char* name;
        std::vector<Bytes> events;
        std::vector<Message> expected;
    };
    // Running status still works within an event: 90 1 2 3 4 C0 5 gives two note-ons and a padded
    // program change. The empty entry calls event() with size 0, and a vector without elements may
    // pass a null pointer with it.
    const std::vector<EventCase> cases{
        {"one message per event", {{0x90, 60, 96}, {0x80, 60, 0}, {0xE3, 0x7F, 0x7F}},
         {{0x90, 60, 96}, {0x80, 60, 0}, {0xE3, 0x7F, 0x7F}}},
        {"an incomplete event is dropped, not joined to the next", {{0x90, 60}, {0x80, 61, 0}},
         {{0x80, 61, 0}}},
        {"system exclusive in one event, then a note", {sysex(300), {0x90, 1, 2}}, {{0x90, 1, 2}}},
        {"an unterminated exclusive ends with its event", {{0xF0, 1, 2}, {0x90, 1, 2}}, {{0x90, 1, 2}}},
        {"real-time and empty events", {{0xF8}, {}, {0xFC}, {0xB1, 123, 0}}, {{0xB1, 123, 0}}},
        {"several messages in one event", {{0x90, 1, 2, 3, 4, 0xC0, 5}}, {{0x90, 1, 2}, {0x90, 3, 4}, {0xC0, 5, 0}}},
    };
    for (const EventCase& c : cases) EXPECT_EQ(events(c.events), c.expected) << c.name;
}

}  // namespace
}  // namespace tb::test
