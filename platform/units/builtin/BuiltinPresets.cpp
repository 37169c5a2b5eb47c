/*
 * Serves the presets of the built-in units from two sources: a constant table compiled into the
 * program and the player's own, kept by player_. Listing joins both for one component and gives
 * each table entry a location made from a scheme, the unit and the name. Reading goes by that
 * location: with the scheme it is looked up in the table and turned into a state dictionary,
 * otherwise player_ reads it. Saving and removing go straight to player_, since the table cannot
 * change at run time.
 */
#include "platform/units/builtin/BuiltinPresets.h"

#include <initializer_list>
#include <utility>

#include "platform/units/Registry.h"

namespace tb::platform::builtin {

namespace {

// One row of the table. The unit must be spelled exactly as the identifier in the provider's
// entries, because presets() compares the two strings; a row with another spelling is never
// listed.
struct Sound {
    const char* unit;  // the unit's identifier
    const char* name;
    // Keys are parameter names as in the unit's ParameterSpec table, such as Division, Feedback,
    // Tone and Mix for the delay. An initializer_list does not own its elements; these live as
    // long as the static table, but a Sound filled in elsewhere and copied out of its scope would
    // be left pointing at dead ones.
    std::initializer_list<std::pair<const char*, double>> values;  // the rest keep their defaults
};

// Delay divisions: 2 = 1/16, 4 = 1/8 triplet, 5 = 1/8, 6 = dotted 1/8, 8 = 1/4, 10 = 1/2.
const Sound sounds[] = {
    {"tonebench.synth", "Warm Pad",
     {{"Shape", 0}, {"Detune", 12}, {"Cutoff", 1200}, {"Resonance", 10}, {"Filter Envelope", 25},
      {"Filter Attack", 600}, {"Filter Decay", 1500}, {"Filter Sustain", 60}, {"Filter Release", 1500},
      {"Attack", 700}, {"Decay", 1200}, {"Sustain", 80}, {"Release", 1800}, {"Velocity", 40}, {"Volume", -4}}},
    {"tonebench.synth", "Square Lead",
     {{"Shape", 1}, {"Detune", 4}, {"Cutoff", 3500}, {"Resonance", 35}, {"Filter Envelope", 50},
      {"Filter Attack", 2}, {"Filter Decay", 250}, {"Filter Sustain", 40}, {"Filter Release", 200},
      {"Attack", 2}, {"Decay", 200}, {"Sustain", 85}, {"Release", 150}, {"Velocity", 60}, {"Volume", -6}}},
    {"tonebench.synth", "Pluck",
     {{"Shape", 0}, {"Detune", 6}, {"Cutoff", 600}, {"Resonance", 30}, {"Filter Envelope", 80},
      {"Filter Attack", 1}, {"Filter Decay", 180}, {"Filter Sustain", 0}, {"Filter Release", 200},
      {"Attack", 1}, {"Decay", 350}, {"Sustain", 0}, {"Release", 250}, {"Velocity", 80}, {"Volume", -2}}},
    {"tonebench.synth", "Soft Bass",
     {{"Shape", 2}, {"Detune", 3}, {"Cutoff", 500}, {"Resonance", 25}, {"Filter Envelope", 45},
      {"Filter Attack", 1}, {"Filter Decay", 220}, {"Filter Sustain", 20}, {"Filter Release", 120},
      {"Attack", 2}, {"Decay", 300}, {"Sustain", 70}, {"Release", 90}, {"Velocity", 50}, {"Key Track", 20}}},
    {"tonebench.synth", "Brass",
     {{"Shape", 0}, {"Detune", 9}, {"Cutoff", 900}, {"Resonance", 15}, {"Filter Envelope", 70},
      {"Filter Attack", 80}, {"Filter Decay", 600}, {"Filter Sustain", 50}, {"Filter Release", 300},
      {"Attack", 60}, {"Decay", 400}, {"Sustain", 75}, {"Release", 250}, {"Velocity", 70}, {"Volume", -5}}},
    {"tonebench.delay", "Eighth Echo", {{"Division", 5}, {"Feedback", 35}, {"Tone", 8000}, {"Mix", 30}}},
    {"tonebench.delay", "Dotted Eighth", {{"Division", 6}, {"Feedback", 45}, {"Tone", 6000}, {"Mix", 30}}},
    {"tonebench.delay", "Quarter Dub", {{"Division", 8}, {"Feedback", 65}, {"Tone", 2500}, {"Mix", 35}}},
    {"tonebench.delay", "Sixteenth Slap", {{"Division", 2}, {"Feedback", 5}, {"Tone", 12000}, {"Mix", 25}}},
    {"tonebench.delay", "Triplet Trail", {{"Division", 4}, {"Feedback", 55}, {"Tone", 14000}, {"Mix", 25}}},
    {"tonebench.delay", "Half Note Wash", {{"Division", 10}, {"Feedback", 75}, {"Tone", 4000}, {"Mix", 40}}},
    {"tonebench.reverb", "Small Room", {{"Size", 20}, {"Damping", 60}, {"Width", 80}, {"Mix", 18}}},
    {"tonebench.reverb", "Hall", {{"Size", 75}, {"Damping", 40}, {"Width", 100}, {"Mix", 30}}},
    {"tonebench.reverb", "Dark Plate", {{"Size", 55}, {"Damping", 80}, {"Width", 100}, {"Mix", 25}}},
    {"tonebench.reverb", "Huge Ambience", {{"Size", 95}, {"Damping", 30}, {"Width", 100}, {"Mix", 45}}},
    {"tonebench.filter", "Telephone",
     {{"Low Cut", 400}, {"High Cut", 3400}, {"Peak Frequency", 1500}, {"Peak Gain", 6}, {"Peak Q", 1.2}}},
    {"tonebench.filter", "Rumble Cut",
     {{"Low Cut", 80}, {"High Cut", 20000}, {"Peak Frequency", 1000}, {"Peak Gain", 0}, {"Peak Q", 0.7}}},
    {"tonebench.filter", "Presence",
     {{"Low Cut", 20}, {"High Cut", 20000}, {"Peak Frequency", 3500}, {"Peak Gain", 4}, {"Peak Q", 0.8}}},
    {"tonebench.filter", "Warm",
     {{"Low Cut", 30}, {"High Cut", 9000}, {"Peak Frequency", 250}, {"Peak Gain", 3}, {"Peak Q", 0.7}}},
    {"tonebench.compressor", "Gentle Glue",
     {{"Threshold", -20}, {"Ratio", 2}, {"Attack", 30}, {"Release", 300}, {"Makeup", 2}}},
    {"tonebench.compressor", "Vocal Level",
     {{"Threshold", -24}, {"Ratio", 4}, {"Attack", 5}, {"Release", 150}, {"Makeup", 5}}},
    {"tonebench.compressor", "Drum Smash",
     {{"Threshold", -35}, {"Ratio", 10}, {"Attack", 1}, {"Release", 80}, {"Makeup", 10}}},
    {"tonebench.compressor", "Limiter",
     {{"Threshold", -6}, {"Ratio", 20}, {"Attack", 0.1}, {"Release", 50}, {"Makeup", 0}}},
    {"tonebench.gain", "Unity", {{"Gain", 0}, {"Pan", 0}, {"Width", 100}}},
    {"tonebench.gain", "Mono", {{"Gain", 0}, {"Pan", 0}, {"Width", 0}}},
    {"tonebench.gain", "Wide", {{"Gain", 0}, {"Pan", 0}, {"Width", 160}}},
    {"tonebench.gain", "Down 6 dB", {{"Gain", -6}, {"Pan", 0}, {"Width", 100}}},
};

// Tells the table's presets from the player's in read(), so a location given out by player_ must
// not begin with it.
constexpr const char* scheme = "builtin:";

// The location is the preset's key: the delay's Quarter Dub becomes
// "builtin:tonebench.delay/Quarter Dub". Two rows with the same unit and name would share one
// location, and read() would find the first for both, so names must be unique within a unit.
std::string locationOf(const Sound& sound) { return std::string(scheme) + sound.unit + "/" + sound.name; }

}  // namespace

// The table's presets come first, in table order, then the player's in the order player_ gives
// them. A name found in both sources is listed twice, with nothing merged.
std::vector<Preset> BuiltinPresets::presets(const Component& component) {
    std::vector<Preset> list;
    for (const Sound& sound : sounds)
        if (component.identifier == sound.unit) list.push_back({sound.name, {}, locationOf(sound), false});
    for (Preset& preset : player_.presets(component)) list.push_back(std::move(preset));
    return list;
}

// On success returns nullopt with the state replaced as a whole. For a table preset the state is
// left untouched on failure, and the component is not consulted, since the location already names
// the unit.
std::optional<Error> BuiltinPresets::read(const Component& component, const Preset& preset, PropertyDict& state) {
    if (!preset.location.starts_with(scheme)) return player_.read(component, preset, state);
    for (const Sound& sound : sounds) {
        // Rebuilds each row's location and compares whole strings, so no parsing is needed and a
        // name may hold spaces or a slash. The table is short enough for a linear search.
        if (locationOf(sound) != preset.location) continue;
        PropertyDict values;
        for (const auto& [name, value] : sound.values) values[name] = value;
        // Wraps the values under "parameters". Parameters the row leaves out are absent here too:
        // Soft Bass has no Volume, so its state carries no entry for it.
        state = PropertyDict{{"parameters", std::move(values)}};
        return std::nullopt;
    }
    // Reached when the scheme matches but no row does, for example when a stored location names a
    // sound since renamed. The escapes are curly quotes in UTF-8; a hex escape runs on through
    // following hex digits, so the space before "cannot" is what ends the last one.
    return Error{"The preset \xE2\x80\x9C" + preset.name + "\xE2\x80\x9D cannot be read.", status::invalidProperty};
}

std::optional<Error> BuiltinPresets::save(const Component& component, const std::string& name,
                                          const PropertyDict& state) {
    return player_.save(component, name, state);
}

// Deleting is left to player_, as the rows of the table are constant.
std::optional<Error> BuiltinPresets::remove(const Component& component, const Preset& preset) {
    return player_.remove(component, preset);
}

}  // namespace tb::platform::builtin
