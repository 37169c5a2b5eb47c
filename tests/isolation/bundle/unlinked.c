// A plug-in library that needs a function nothing provides, as one built against
// another system's libraries does: the loader refuses to open it.
#include <lv2/core/lv2.h>

void tonebench_missing_function(void);

static LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char* bundle,
                              const LV2_Feature* const* features) {
    (void)descriptor, (void)rate, (void)bundle, (void)features;
    tonebench_missing_function();
    return 0;
}

static void connect(LV2_Handle handle, uint32_t port, void* data) { (void)handle, (void)port, (void)data; }
static void run(LV2_Handle handle, uint32_t frames) { (void)handle, (void)frames; }
static void cleanup(LV2_Handle handle) { (void)handle; }

static const LV2_Descriptor descriptor = {"urn:tonebench:test:unlinked", instantiate, connect, 0, run, 0, cleanup, 0};

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) { return index == 0 ? &descriptor : 0; }
