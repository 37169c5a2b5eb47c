// The checks a parsed session must pass, in their fixed order.
#include <cmath>

#include "engine/Graph.h"
#include "platform/units/Types.h"
#include "rack/HostError.h"
#include "rack/Text.h"
#include "session/Session.h"
#include "session/StateBudget.h"

namespace tb {

namespace {

[[noreturn]] void invalid() { throw HostError(rackText("Invalid or incompatible Tonebench session")); }

// Every rule that goes through here fails with the same message; only an unreadable state reports
// a text of its own.
void check(bool holds) {
    if (!holds) invalid();
}

void checkPlugin(const Plugin& plugin, int32_t slot) {
    namespace kind = platform::kind;
    check(plugin.type == kind::instrument || plugin.type == kind::effect ||
          plugin.type == kind::musicEffect);
    check(plugin.subtype != 0 && plugin.maker != 0);
    // An instrument may stand only in an instrument slot, and an effect only in one of the others.
    check(plugin.isInstrument() == engine::isInstrumentSlot(slot));
}

void checkState(const platform::Bytes& state, StateBudget& budget) {
    std::string error = platform::unreadableListText;
    // The budget is asked first, so a state that exceeds it is not parsed, and `error` still holds
    // the text it was given above.
    auto parsed = budget.take(state) ? platform::parsePropertyList(state, error) : std::nullopt;
    if (!parsed) throw PlatformFailure(platform::Error{error, platform::status::paramError});
    check(parsed->get<platform::PropertyDict>() != nullptr);
}

}  // namespace

void validateSession(const Session& s) {
    check(s.version == 1);
    // Must come before the rest: the code below indexes levels, units and sources without further
    // tests.
    check(s.units.size() == size_t(engine::slotCount) && s.levels.size() == 5 && s.sources.size() == 4);
    const Level& master = s.levels[4];
    check(!master.mute && !master.sequence && master.pan == 0);  // -0 == 0
    check(s.output.has_value());
    check(s.focus >= 0 && s.focus <= 3);
    check(s.tempo >= 30 && s.tempo <= 300);
    // The pair's right channel is the next one, so 65534 leaves room for 65535.
    check(s.pair >= 0 && s.pair <= 65534);
    check(s.piano.octave >= -1 && s.piano.octave <= 8);
    check(s.piano.channel <= 15);
    check(s.piano.velocity >= 1 && s.piano.velocity <= 127);
    for (const Level& level : s.levels)
        check(level.db >= -60 && level.db <= 6 && std::fabs(level.pan) <= 1);
    // One budget serves all slots, so the states are limited by their sum.
    StateBudget budget;
    for (int32_t i = 0; i < engine::slotCount; ++i) {
        const Insert& insert = s.units[size_t(i)];
        if (insert.plugin) checkPlugin(*insert.plugin, i);
        if (insert.state) checkState(*insert.state, budget);
    }
    for (size_t t = 0; t < 4; ++t) {
        const auto& source = s.sources[t];
        if (!source) continue;
        // Track t's source excludes a plug-in in unit 4 * t: for track 2 that is unit 8.
        check(!s.units[4 * t].plugin);
        // A source is mono or two neighbouring channels: left 2 allows right 2 or 3. The 64-bit
        // sum keeps left + 1 from overflowing.
        check(source->left >= 0 && source->right >= source->left &&
              int64_t(source->right) <= int64_t(source->left) + 1 && source->right <= 65535);
    }
}

}  // namespace tb
