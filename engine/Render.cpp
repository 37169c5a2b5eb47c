/*
 * Creates, configures and tears down the engine's state block, and gives the rest of the program
 * its controls over it. Most setters store into atomics that the render cycle picks up, while
 * units, track threads and the offline flag are plain state that must not change under a running
 * render. Render owns the block, both clocks and the track threads; the block itself holds only
 * raw pointers to them.
 */
#include "engine/Render.h"

#include "engine/TrackThreads.h"

#include <cstdlib>
#include <new>

namespace tb::engine {

// Returns null when any allocation fails. The allocator must hand out zero-filled memory that
// std::free accepts, since that is how the block is released here and in the destructor.
std::unique_ptr<Render> Render::create(platform::audio::DeviceLayer& devices, Allocator allocate) {
    void* memory = allocate(1, sizeof(Graph));
    if (!memory) return nullptr;
    std::shared_ptr<HostClock> clock;
    std::unique_ptr<HostClock> masterClock;
    try {
        clock = std::make_shared<HostClock>();
        masterClock = std::make_unique<HostClock>();
    } catch (const std::bad_alloc&) {
        std::free(memory);
        return nullptr;
    }
    // Value-initialisation keeps the zero fill and starts every atomic's lifetime.
    Graph* graph = new (memory) Graph();
    graph->clock = clock.get();
    graph->masterClock = masterClock.get();
    for (int32_t strip = 0; strip < stripCount; ++strip) graph->inputs[strip] = {graph, strip};
    clock->bpm.store(120.0);
    graph->tempo.store(120.0);
    // Zero would be silence; a gain of 1 matches the 0 dB that the zero-filled fader state stands
    // for.
    for (auto& strip : graph->strips) strip.level.store(1.0f);
    graph->inlet.generation.store(1);
    auto* render = new (std::nothrow) Render(devices, graph, std::move(clock), std::move(masterClock));
    if (!render) std::free(memory);
    return std::unique_ptr<Render>(render);
}

Render::Render(platform::audio::DeviceLayer& devices, Graph* graph, std::shared_ptr<HostClock> clock,
               std::unique_ptr<HostClock> masterClock)
    : devices_(devices), graph_(graph), clock_(std::move(clock)), masterClock_(std::move(masterClock)) {}

Render::~Render() {
    // The order matters: the output stops first, then the track threads end, and only then is the
    // block freed. Graph is trivially destructible, so no destructor call is needed.
    stop();
    graph_->threads = nullptr;
    threads_.reset();
    std::free(graph_);
}

void Render::setTrackThreads(uint32_t count) {
    // A round still rendering ahead must finish before its threads are destroyed. The block's
    // pointer is cleared before the reset, so it never refers to destroyed threads.
    settleAhead(*graph_);
    graph_->threads = nullptr;
    threads_.reset();
    // `count` includes the calling render thread: 4 creates three helpers, while 0 or 1 leaves the
    // tracks to render in turn. That is why setOffline adds 1 when it rebuilds them.
    if (count > 1) threads_ = std::make_unique<TrackThreads>(count - 1, offline_);
    graph_->threads = threads_.get();
}

void Render::setOffline(bool offline) {
    if (offline == offline_) return;
    offline_ = offline;
    graph_->offline = offline;
    // The threads wait for the next block in the way that suits it.
    if (threads_) setTrackThreads(threads_->count() + 1);
}

// Replaces the slot's unit, which stays owned by the caller; null empties the slot. The old unit
// is uninitialized first, and the result of setting up the new one is kept for failure().
void Render::install(platform::Unit* unit, int32_t slot) {
    SlotCell& cell = graph_->slots[slot];
    if (cell.unit) cell.unit->uninitialize();
    cell.unit = unit;
    if (unit && offline_) unit->setOffline(true);
    Status status = platform::status::ok;
    if (isInstrumentSlot(slot)) {
        graph_->strips[slot / 4].note = 0;  // the old unit is gone: no note-off to send
        if (unit) status = unit->initialize();
    } else if (unit) {
        // An effect gets its input before it is initialized, and a refused callback skips
        // initialization. Slot 6 reads strip 1, and slots 16 to 18 read the master, strip 4.
        status = unit->setInputCallback(&Render::renderEffectInput, &graph_->inputs[slot / 4]);
        if (status == platform::status::ok) status = unit->initialize();
    }
    cell.status.store(status);
}

void Render::bypass(bool on, int32_t slot) { graph_->slots[slot].bypass.store(on); }
int32_t Render::failure(int32_t slot) const { return graph_->slots[slot].status.load(); }

// Reading resets the peak, so each call reports the highest value since the previous one and a
// second reader would miss it.
float Render::peak(int32_t strip, int32_t channel) {
    return graph_->strips[strip].peaks[channel].exchange(0.0f);
}

void Render::level(float level, float pan, int32_t strip) {
    graph_->strips[strip].level.store(level);
    graph_->strips[strip].pan.store(pan);
}

void Render::sequence(bool on, int32_t strip) { graph_->strips[strip].sequence.store(on); }
double Render::tempo() const { return graph_->tempo.load(); }
void Render::setTempo(double tempo) { graph_->tempo.store(tempo); }
uint32_t Render::run() const { return graph_->run.load(); }
void Render::setRun(uint32_t run) { graph_->run.store(run); }
bool Render::moving() const { return (clock_->flags.load() & platform::transport::moving) != 0; }
bool Render::playing() const {
    // While JACK's transport is followed, the run token does not move the clock, so the answer
    // comes from the flags last published there.
    return jackTransport() == platform::audio::TransportMode::off ? run() != 0 : moving();
}
void Render::setJackTransport(platform::audio::TransportMode mode) {
    // Assumes a timebase until a followed block reports otherwise; it is set before the mode so
    // that, when following starts from off, it cannot overwrite that report.
    graph_->timebase.store(true);
    graph_->jack.store(mode);
}
platform::audio::TransportMode Render::jackTransport() const { return graph_->jack.load(); }
bool Render::hasTimebase() const { return graph_->timebase.load(); }

platform::audio::TransportLink Render::transportLink() {
    return {&Render::followTransport,
            [](void* context) { return static_cast<Graph*>(context)->tempo.load(); }, graph_};
}

// Position and flag are plain fields, so this must run in step with the render cycle, ahead of the
// block the position is for.
void Render::followTransport(void* context, const platform::audio::TransportPosition& position) {
    Graph& g = *static_cast<Graph*>(context);
    g.transport.position = position;
    g.transport.positioned = true;
}
bool Render::silent() const { return graph_->silent; }
void Render::setSilent(bool silent) { graph_->silent = silent; }
uint64_t Render::rendered() const { return graph_->rendered.load(); }

// The queries share ownership of the clock, so a unit may still call them after this Render is
// gone.
void Render::bindClock(platform::Unit& unit) {
    unit.setMusicalContextQuery(musicalContextQuery(clock_));
    unit.setTransportStateQuery(transportStateQuery(clock_));
}

}  // namespace tb::engine
