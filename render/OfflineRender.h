#pragma once
// Rendering a session to a WAV file on the Offline Render device: the session is read
// and checked as "Open…" does, its plug-ins load with their saved states through the
// rack's own loading, and the engine's render cycle runs block by block on the
// device's virtual clock. Main thread; the loads need its event loop running.
#include <functional>
#include <string>

#include "platform/tasks/Task.h"
#include "platform/units/Registry.h"
#include "render/Arguments.h"

namespace tb::render {

struct Report {
    // A plug-in that could not load, named with the reason; the render goes on.
    std::function<void(const std::string&)> warning = [](const std::string&) {};
    // Share of the frames rendered so far, 0 to 1.
    std::function<void(double)> progress = [](double) {};
};

// The failure's text when the render fails (thrown as RenderFailure).
struct RenderFailure : std::exception {
    explicit RenderFailure(std::string text) : message(std::move(text)) {}
    const char* what() const noexcept override { return message.c_str(); }
    std::string message;
};

// Renders `options.session` into `options.output`. Throws RenderFailure.
platform::Task<void> renderSession(Options options, platform::Registry& registry, Report report);

}  // namespace tb::render
