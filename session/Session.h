#pragma once
// The session document: the whole rack as a file stores it, its JSON form, the size
// limit and the checks a document must pass before it may replace the rack. None of
// this needs widgets: the program and the offline renderer read sessions alike.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/MidiLearn.h"
#include "midi/Piano.h"
#include "platform/files/Property.h"
#include "rack/Slot.h"
#include "rack/Source.h"

namespace tb {

// One strip's fader (dB), pan (-1 to +1), mute and test-sequence switches.
struct Level {
    double db = 0;
    double pan = 0;
    bool mute = false;
    bool sequence = false;
    bool operator==(const Level&) const = default;
};

// A controller bound to a control; a parameter's range comes from its plug-in.
struct ControllerBinding {
    engine::Controller controller;
    engine::Control control;
    bool operator==(const ControllerBinding&) const = default;
};

struct Session {
    int64_t version = 1;
    std::vector<Insert> units;   // one per slot, 19
    std::vector<Level> levels;   // one per strip, 5; the master last
    double tempo = 120;
    Piano piano;
    int64_t focus = 0;
    std::optional<std::string> output;  // the output device's uid
    std::optional<std::string> input;   // the input device's uid
    int64_t pair = 0;                   // left channel of the output pair
    std::vector<std::optional<Source>> sources;  // one per track, 4
    std::vector<ControllerBinding> controllers;  // none in files older than MIDI learn
    bool operator==(const Session&) const = default;
};

// A session file holds at most 64 MiB.
constexpr int64_t sessionLimit = 67108864;

// The document as JSON text; throws HostError "Session exceeds 64 MiB" when it is
// longer than the limit. Any thread.
std::string encodeSession(const Session& session);

// Parses and validates a document. Throws the JSON reader's description (a
// SessionReadError), the property-list reader's, or validation's HostError. Any
// thread; safe for hostile bytes.
Session decodeSession(const std::string& text);

// Reads the file with the size limit checked first, then decodes it. Any thread;
// blocks on the file system.
Session readSession(const std::filesystem::path& file);

// Encodes and replaces `destination` atomically and durably; on failure the earlier
// file is left as it was, except for an UnsyncedSave. Any thread; blocks on the file
// system.
void writeSession(const Session& session, const std::filesystem::path& destination);
// The same for any text.
void writeDurably(const std::string& text, const std::filesystem::path& destination);

// The checks of a parsed document, in their fixed order; throws the first failure.
void validateSession(const Session& session);

// The JSON reader's own description of a document it cannot read.
struct SessionReadError : std::exception {
    explicit SessionReadError(std::string text) : description(std::move(text)) {}
    const char* what() const noexcept override { return description.c_str(); }
    std::string description;
};

// A file-system failure with the system's description, naming the file.
struct FileError : std::exception {
    FileError(const std::filesystem::path& file, int error);
    const char* what() const noexcept override { return description.c_str(); }
    std::string description;
};

// A save whose new file has replaced the earlier one, but whose folder could not be
// synced: the session is in place, yet a power cut may still lose it. `cause`
// describes the failed sync.
struct UnsyncedSave : std::exception {
    explicit UnsyncedSave(FileError failure) : cause(std::move(failure)) {}
    const char* what() const noexcept override { return cause.what(); }
    FileError cause;
};

}  // namespace tb
