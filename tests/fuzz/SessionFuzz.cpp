// Session documents from hostile bytes: reading never crashes, and a document that
// is accepted comes back the same after it is written again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "session/Session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    tb::Session session;
    try {
        session = tb::decodeSession(text);
    } catch (const std::exception&) {
        return 0;
    }
    if (!(tb::decodeSession(tb::encodeSession(session)) == session)) std::abort();
    return 0;
}
