/*
 * Supplies plug-in units that behave as a test scripts them and record how the rack treats them. A
 * provider keeps one entry per added plug-in; instantiate finds it by subtype and then completes
 * at once, reports an error, or parks the request until release finishes it from another thread.
 * Each unit works from its own copy of the script, so later script changes reach only later
 * requests. One mutex guards the provider's lists, and it is unlocked before a completion runs,
 * because the completion may call back into the provider.
 */
#include "rack/ScriptedUnits.h"

#include <QCoreApplication>
#include <QThread>

namespace tb::test {

namespace {
// Needs a living QCoreApplication, whose thread counts as the main one.
bool onMainThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }
}  // namespace

// The base class is initialized before script_, so the bus counts are read before the script is
// moved from.
ScriptedUnit::ScriptedUnit(UnitScript script)
    : Unit(script.inputs, script.outputs), script_(std::move(script)) {}

platform::Status ScriptedUnit::render(platform::RenderFlags*, const platform::TimeStamp&, uint32_t,
                                      uint32_t frames, platform::BufferList& list) {
    // Counted before the scripted status is looked at, so failing renders count too.
    renders.fetch_add(1);
    if (script_.renderStatus) return script_.renderStatus;
    for (uint32_t b = 0; b < list.count; ++b) {
        auto* samples = static_cast<float*>(list.buffers[b].data);
        for (uint32_t i = 0; i < frames && samples; ++i) samples[i] = 0.25f;
    }
    return platform::status::ok;
}

std::optional<platform::Error> ScriptedUnit::setFullState(const platform::PropertyDict& state) {
    // Blocks the calling thread until the test makes the future ready, which holds a load in the
    // middle of its restore.
    if (script_.slowState) script_.slowState->wait();
    stateOnMain = onMainThread();
    restored = state;
    return std::nullopt;
}

std::optional<platform::Error> ScriptedUnit::acceptFormat(bool input, uint32_t bus, double rate,
                                                          uint32_t channels) {
    formatOnMain = onMainThread();
    // Only output formats are recorded, so an input bus does not add a second entry for the same
    // rate.
    if (!input) formatRates.push_back(rate);
    return Unit::acceptFormat(input, bus, rate, channels);
}

void ScriptedProvider::add(const Plugin& plugin, UnitScript script, Completion completion) {
    std::lock_guard lock(mutex_);
    entries_.push_back({plugin, std::move(script), completion});
}

// The caller must hold mutex_. The first match wins, so a second entry with the same subtype is
// never reached.
ScriptedProvider::Entry& ScriptedProvider::entry(platform::FourCC subtype) {
    for (auto& e : entries_)
        if (e.plugin.subtype == subtype) return e;
    throw std::logic_error("no such test plug-in");
}

UnitScript& ScriptedProvider::script(const Plugin& plugin) {
    std::lock_guard lock(mutex_);
    return entry(plugin.subtype).script;
}

void ScriptedProvider::setCompletion(const Plugin& plugin, Completion completion) {
    std::lock_guard lock(mutex_);
    entry(plugin.subtype).completion = completion;
}

std::vector<platform::Component> ScriptedProvider::components() {
    std::lock_guard lock(mutex_);
    std::vector<platform::Component> list;
    for (const auto& e : entries_)
        list.push_back({{e.plugin.type, e.plugin.subtype, e.plugin.maker, 0, 0},
                        e.plugin.brand + ": " + e.plugin.name, e.plugin.name, nullptr});
    return list;
}

void ScriptedProvider::instantiate(const platform::Component& component, const platform::Hosting&,
                                   platform::InstantiateCompletion completion) {
    std::unique_lock lock(mutex_);
    Entry& e = entry(component.description.subtype);
    switch (e.completion) {
    case Completion::held:
        held_.emplace_back(e.script, std::move(completion));
        return;
    case Completion::error:
        lock.unlock();
        completion(nullptr, platform::Error{"The plug-in could not be opened.", -3000});
        return;
    case Completion::atOnce: {
        auto unit = std::make_shared<ScriptedUnit>(e.script);
        // Kept as a weak pointer, so the provider does not prolong the unit's life and tests can
        // see when the rack lets go.
        made_.push_back(unit);
        lock.unlock();
        completion(unit, std::nullopt);
        return;
    }
    }
}

size_t ScriptedProvider::held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

std::weak_ptr<ScriptedUnit> ScriptedProvider::release() {
    std::unique_lock lock(mutex_);
    if (held_.empty()) return {};
    auto [script, completion] = std::move(held_.front());
    held_.erase(held_.begin());
    auto unit = std::make_shared<ScriptedUnit>(script);
    made_.push_back(unit);
    lock.unlock();
    std::weak_ptr<ScriptedUnit> weak = unit;
    // The thread takes over the only strong reference and hands it to the completion. The join
    // means the completion has returned before release does.
    std::thread([unit = std::move(unit), completion = std::move(completion)]() mutable {
        completion(std::move(unit), std::nullopt);
    }).join();
    return weak;
}

std::vector<std::weak_ptr<ScriptedUnit>> ScriptedProvider::made() const {
    std::lock_guard lock(mutex_);
    return made_;
}

Plugin testPlugin(const char* name, bool instrument) {
    std::string n = name;
    // Exactly four characters make the code: "Synth" becomes "Synt", and "Ab" would become "Ab__".
    // Names sharing their first four letters would collide in entry().
    n.resize(4, '_');
    platform::FourCC code = 0;
    for (char c : n) code = (code << 8) | uint8_t(c);
    return {instrument ? platform::kind::instrument : platform::kind::effect, code,
            platform::fourcc("Test"), "Test", name};
}

}  // namespace tb::test
