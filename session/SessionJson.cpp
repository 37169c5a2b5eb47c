// The JSON form of a session: every record's keys and the widths of its values.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <limits>

#include "engine/Graph.h"
#include "rack/HostError.h"
#include "rack/Text.h"
#include "session/Base64.h"
#include "session/Session.h"

namespace tb {

using nlohmann::json;

namespace {

// Deeper than any document of ours; it keeps a hostile file from nesting without end.
constexpr int maximumDepth = 512;

// The readers below report through this, so a message carries the path of the value at fault: a
// document without a tempo gives "The session could not be read: session.tempo is missing." It
// never returns, which lets a caller use the value right after its check.
[[noreturn]] void unreadable(const std::string& where, const char* what) {
    throw SessionReadError("The session could not be read: " + where + " " + what + ".");
}

// The pointer leads into `object` and is good only as long as the parsed document lives. Null
// means the key is absent; a JSON null comes back as a value, which optionalMember then sorts out.
const json* member(const json& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A key that holds null passes here and is refused by the caller's type check, with "is not a
// number" or the like.
const json& required(const json& object, const char* key, const std::string& where) {
    const json* value = member(object, key);
    if (!value) unreadable(where + "." + key, "is missing");
    return *value;
}

const json& objectAt(const json& object, const char* key, const std::string& where) {
    const json& value = required(object, key, where);
    if (!value.is_object()) unreadable(where + "." + key, "is not an object");
    return value;
}

// An optional field: a missing key and null mean none.
const json* optionalMember(const json& object, const char* key) {
    const json* value = member(object, key);
    return value && !value->is_null() ? value : nullptr;
}

// The parser stores a number without a minus sign as unsigned and one with it as signed, so both
// branches are needed. For uint8_t, 255 is returned, while 256 fails the first branch's test and
// -1 the second's, and both end at the last line. 1.0 is stored as floating point and refused as
// no integer.
template <typename T>
T integer(const json& value, const std::string& where) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v <= uint64_t(std::numeric_limits<T>::max())) return T(v);
    } else if (value.is_number_integer()) {
        const auto v = value.get<int64_t>();
        // Testing `v < 0` first keeps a negative value from being cast to a huge unsigned one and
        // refused by the upper bound.
        if (v >= int64_t(std::numeric_limits<T>::min()) &&
            (v < 0 || uint64_t(v) <= uint64_t(std::numeric_limits<T>::max())))
            return T(v);
    } else {
        unreadable(where, "is not an integer");
    }
    unreadable(where, "does not fit its field");
}

template <typename T>
T integerAt(const json& object, const char* key, const std::string& where) {
    return integer<T>(required(object, key, where), where + "." + key);
}

// An integer is accepted as well: 120 reads as 120.0. The ranges are left to validateSession.
double numberAt(const json& object, const char* key, const std::string& where) {
    const json& value = required(object, key, where);
    if (!value.is_number()) unreadable(where + "." + key, "is not a number");
    return value.get<double>();
}

bool flagAt(const json& object, const char* key, const std::string& where) {
    const json& value = required(object, key, where);
    if (!value.is_boolean()) unreadable(where + "." + key, "is not true or false");
    return value.get<bool>();
}

std::string text(const json& value, const std::string& where) {
    if (!value.is_string()) unreadable(where, "is not a string");
    return value.get<std::string>();
}

const json& arrayAt(const json& object, const char* key, const std::string& where) {
    const json& value = required(object, key, where);
    if (!value.is_array()) unreadable(where + "." + key, "is not an array");
    return value;
}

std::string indexed(const std::string& where, size_t i) {
    return where + "[" + std::to_string(i) + "]";
}

Plugin readPlugin(const json& object, const std::string& where) {
    Plugin p;
    p.type = integerAt<uint32_t>(object, "type", where);
    p.subtype = integerAt<uint32_t>(object, "subtype", where);
    p.maker = integerAt<uint32_t>(object, "maker", where);
    p.brand = text(required(object, "brand", where), where + ".brand");
    p.name = text(required(object, "name", where), where + ".name");
    return p;
}

// Only "bypass" is required. The other three keys are read independently, so a slot may carry a
// state or a preset name without a plug-in.
Insert readInsert(const json& object, const std::string& where) {
    if (!object.is_object()) unreadable(where, "is not an object");
    Insert insert;
    if (const json* plugin = optionalMember(object, "plugin")) {
        if (!plugin->is_object()) unreadable(where + ".plugin", "is not an object");
        insert.plugin = readPlugin(*plugin, where + ".plugin");
    }
    if (const json* state = optionalMember(object, "state")) {
        insert.state = fromBase64(text(*state, where + ".state"));
        if (!insert.state) unreadable(where + ".state", "is not base64");
    }
    insert.bypass = flagAt(object, "bypass", where);
    if (const json* preset = optionalMember(object, "preset")) insert.preset = text(*preset, where + ".preset");
    return insert;
}

Level readLevel(const json& object, const std::string& where) {
    if (!object.is_object()) unreadable(where, "is not an object");
    // The braces are evaluated from left to right and fill Level by position, so this order has to
    // follow its fields; swapping two of the same type would still compile.
    return {numberAt(object, "db", where), numberAt(object, "pan", where),
            flagAt(object, "mute", where), flagAt(object, "sequence", where)};
}

// A null entry becomes an empty element instead of being dropped, so an element's index stays its
// track number. The channel numbers are checked later, in validateSession.
std::optional<Source> readSource(const json& value, const std::string& where) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_object()) unreadable(where, "is not an object or null");
    return Source{integerAt<int32_t>(value, "left", where), integerAt<int32_t>(value, "right", where)};
}

// The names of the controls a controller can move, by engine::ControlKind.
constexpr const char* controlNames[] = {"", "parameter", "fader", "pan", "mute"};

// Tests the upper end alone. With an unsigned T a negative number has already failed in integerAt;
// with int32_t it passes, and readController refuses it at its end.
template <typename T>
T bounded(const json& object, const char* key, const std::string& where, T limit) {
    const T value = integerAt<T>(object, key, where);
    if (value > limit) unreadable(where + "." + key, "does not fit its field");
    return value;
}

ControllerBinding readController(const json& object, const std::string& where) {
    if (!object.is_object()) unreadable(where, "is not an object");
    ControllerBinding b;
    // MIDI numbers its controllers 0 to 127 and, counted from zero, its channels 0 to 15. The
    // bindings' limits have to be enforced in this function, because validateSession does not look
    // at the controllers.
    b.controller.number = bounded<uint8_t>(object, "controller", where, 127);
    b.controller.channel = bounded<uint8_t>(object, "channel", where, 15);
    const std::string name = text(required(object, "control", where), where + ".control");
    // The search starts after the empty first name, so an empty text is not a control. The
    // position found is the enum's value: "fader" stands at 2 and becomes ControlKind(2), so the
    // table must keep the enum's order.
    const auto* found = std::find(std::begin(controlNames) + 1, std::end(controlNames), name);
    if (found == std::end(controlNames)) unreadable(where + ".control", "is not a control");
    b.control.kind = engine::ControlKind(found - std::begin(controlNames));
    if (b.control.kind == engine::ControlKind::parameter) {
        b.control.index = bounded<int32_t>(object, "slot", where, engine::slotCount - 1);
        b.control.parameter = integerAt<uint32_t>(object, "parameter", where);
    } else {
        // The master strip's fader can be bound but not its pan or mute, so for those two the last
        // strip is one lower. This agrees with validateSession, which wants the master unmuted and
        // its pan at 0.
        const int32_t last = b.control.kind == engine::ControlKind::fader ? engine::masterStrip : engine::masterStrip - 1;
        b.control.index = bounded<int32_t>(object, "strip", where, last);
    }
    if (b.control.index < 0) unreadable(where, "names no control");
    return b;
}

// Writes what readController reads: `index` goes out as "slot" for a parameter and as "strip" for
// the other kinds, since the one field serves both.
json controllerJson(const ControllerBinding& b) {
    json entry = {{"controller", b.controller.number},
                  {"channel", b.controller.channel},
                  {"control", controlNames[size_t(b.control.kind)]}};
    if (b.control.kind == engine::ControlKind::parameter) {
        entry["slot"] = b.control.index;
        entry["parameter"] = b.control.parameter;
    } else {
        entry["strip"] = b.control.index;
    }
    return entry;
}

// Hands `read` each element with its path, such as "session.levels[2]", for use in messages. An
// empty array gives an empty list; how many units, levels and sources there must be is checked in
// validateSession.
template <typename T, typename Read>
std::vector<T> readList(const json& object, const char* key, Read read) {
    const std::string where = std::string("session.") + key;
    std::vector<T> list;
    const json& array = arrayAt(object, key, "session");
    for (size_t i = 0; i < array.size(); ++i) list.push_back(read(array[i], indexed(where, i)));
    return list;
}

// Looks values up by key, so the order of keys does not matter and unknown ones are ignored. It
// runs outside decodeSession's try block: a reader must test a value's type before calling get, or
// a json::exception would escape in place of a SessionReadError.
Session readDocument(const json& root) {
    if (!root.is_object()) unreadable("session", "is not an object");
    Session s;
    // The version is judged only after the whole document has been read, so a document of another
    // version that lacks a required key fails with the message about that key.
    s.version = integerAt<int64_t>(root, "version", "session");
    s.units = readList<Insert>(root, "units", readInsert);
    s.levels = readList<Level>(root, "levels", readLevel);
    s.tempo = numberAt(root, "tempo", "session");
    const json& piano = objectAt(root, "piano", "session");
    s.piano.octave = integerAt<int64_t>(piano, "octave", "session.piano");
    s.piano.velocity = integerAt<uint8_t>(piano, "velocity", "session.piano");
    s.piano.channel = integerAt<uint8_t>(piano, "channel", "session.piano");
    s.focus = integerAt<int64_t>(root, "focus", "session");
    if (const json* output = optionalMember(root, "output")) s.output = text(*output, "session.output");
    if (const json* input = optionalMember(root, "input")) s.input = text(*input, "session.input");
    s.pair = integerAt<int64_t>(root, "pair", "session");
    s.sources = readList<std::optional<Source>>(root, "sources", readSource);
    // Older readers ignore the key, and older files lack it.
    if (optionalMember(root, "controllers")) s.controllers = readList<ControllerBinding>(root, "controllers", readController);
    return s;
}

json pluginJson(const Plugin& p) {
    return {{"type", p.type}, {"subtype", p.subtype}, {"maker", p.maker},
            {"brand", p.brand}, {"name", p.name}};
}

// Texts that are not UTF-8 (a device's name from a driver) must not fail a save.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

[[noreturn]] void tooLarge() { throw HostError(rackText("Session exceeds 64 MiB")); }

// The units array. States are the bulk of a document and base64 needs no escaping,
// so they go into the text as they are instead of through the JSON writer.
void appendUnits(std::string& text, const std::vector<Insert>& units) {
    text += '[';
    for (size_t i = 0; i < units.size(); ++i) {
        const Insert& insert = units[i];
        if (i > 0) text += ',';
        // "bypass" is written for every unit, so the object is not empty when the state is spliced
        // in and the comma before "state" is valid: {"bypass":false} becomes
        // {"bypass":false,"state":"..."}.
        json unit = {{"bypass", insert.bypass}};
        if (insert.plugin) unit["plugin"] = pluginJson(*insert.plugin);
        if (insert.preset) unit["preset"] = *insert.preset;
        std::string object = dump(unit);
        if (insert.state) {
            // The encoded length follows from the byte count, so an oversized state is refused
            // before its text is built.
            if (base64Length(int64_t(insert.state->size())) > sessionLimit) tooLarge();
            object.pop_back();  // its closing brace
            object += ",\"state\":\"" + toBase64(*insert.state) + "\"}";
        }
        text += object;
        // Checked after each unit, so states that fit singly but not together stop the save early.
        if (int64_t(text.size()) > sessionLimit) tooLarge();
    }
    text += ']';
}

// Every key but "units".
json documentJson(const Session& s) {
    // An explicit array matters for an empty list: a default json is null, which readList would
    // refuse.
    json levels = json::array();
    for (const Level& l : s.levels)
        levels.push_back({{"db", l.db}, {"pan", l.pan}, {"mute", l.mute}, {"sequence", l.sequence}});
    json sources = json::array();
    // A track without a source is written as null to hold its place, and readSource turns it back
    // into none.
    for (const auto& source : s.sources)
        sources.push_back(source ? json{{"left", source->left}, {"right", source->right}} : json(nullptr));
    json root = {{"version", s.version},
                 {"levels", std::move(levels)},
                 {"tempo", s.tempo},
                 {"piano", {{"octave", s.piano.octave},
                            {"velocity", s.piano.velocity},
                            {"channel", s.piano.channel}}},
                 {"focus", s.focus},
                 {"pair", s.pair},
                 {"sources", std::move(sources)}};
    // Absent values leave their key out, which optionalMember reads back as none; the same goes
    // for an empty list of controllers below.
    if (s.output) root["output"] = *s.output;
    if (s.input) root["input"] = *s.input;
    if (!s.controllers.empty()) {
        json controllers = json::array();
        for (const ControllerBinding& b : s.controllers) controllers.push_back(controllerJson(b));
        root["controllers"] = std::move(controllers);
    }
    return root;
}

}  // namespace

// Joins two texts into one object: the opening brace with the units, a comma, then the other keys,
// whose closing brace ends the document.
std::string encodeSession(const Session& session) {
    std::string text = "{\"units\":";
    appendUnits(text, session.units);
    const std::string rest = dump(documentJson(session));
    text += ',';
    text.append(rest, 1);  // without its opening brace
    // The checks in appendUnits do not cover the other keys. A text of exactly the limit passes,
    // as it does in readSession.
    if (int64_t(text.size()) > sessionLimit) tooLarge();
    return text;
}

Session decodeSession(const std::string& text) {
    json root;
    try {
        // The callback runs during parsing, so deep nesting stops the parse before the tree is
        // complete. What it throws is not a json::exception, so the catch below lets it through
        // with its own text. Returning true keeps the parsed value.
        auto nesting = [](int depth, json::parse_event_t, json&) {
            if (depth > maximumDepth) throw SessionReadError("The session could not be read: it nests too deeply.");
            return true;
        };
        root = json::parse(text, nesting);
    } catch (const json::exception& e) {
        throw SessionReadError(e.what());
    }
    Session session = readDocument(root);
    validateSession(session);
    return session;
}

}  // namespace tb
