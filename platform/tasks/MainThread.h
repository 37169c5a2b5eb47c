#pragma once
// Hands work to the main thread's event loop; safe from any thread.
#include <functional>

namespace tb::platform {

// Runs `work` on the main thread from its event loop, never inside this call. Work
// posted after the application object is gone is dropped.
void postToMain(std::function<void()> work);

}  // namespace tb::platform
