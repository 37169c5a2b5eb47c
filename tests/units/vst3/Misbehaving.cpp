// VST3 modules of our own for the failures a real plug-in cannot be made to show on
// demand. Built plain, the factory offers "Refusing", whose component will not start,
// and "Crashing", an effect that passes its input through until a note makes it
// crash. Built with FAILING_ENTRY, the module's entry fails; with WITHOUT_FACTORY, it
// has no factory at all.
#include <travesty/audio_processor.h>
#include <travesty/component.h>
#include <travesty/factory.h>

#include <cstring>

#define EXPORT extern "C" __attribute__((visibility("default")))

#ifdef WITHOUT_FACTORY
EXPORT int notAPlugin() { return 0; }
#else

namespace {

constexpr v3_tuid refusingId = V3_ID(0x54427465, 0x73745265, 0x66757369, 0x6E670001);
constexpr v3_tuid crashingId = V3_ID(0x54427465, 0x73744372, 0x61736869, 0x6E670002);

bool is(const v3_tuid a, const v3_tuid b) { return std::memcmp(a, b, sizeof(v3_tuid)) == 0; }

// One instance: the component's table first, the processor's next.
struct Instance {
    const void* component;
    const void* processor;
    bool refuses;
    int refs = 1;
};

// The instance of an interface pointer: `field` tables into it.
template <int field>
Instance* of(void* self) {
    return reinterpret_cast<Instance*>(static_cast<const void**>(self) - field);
}

template <int field>
v3_result V3_API query(void* self, const v3_tuid iid, void** out) {
    Instance* i = of<field>(self);
    if (is(iid, v3_funknown_iid) || is(iid, v3_plugin_base_iid) || is(iid, v3_component_iid)) {
        *out = &i->component;
    } else if (is(iid, v3_audio_processor_iid)) {
        *out = &i->processor;
    } else {
        *out = nullptr;
        return V3_NO_INTERFACE;
    }
    ++i->refs;
    return V3_OK;
}
template <int field>
uint32_t V3_API ref(void* self) {
    return uint32_t(++of<field>(self)->refs);
}
template <int field>
uint32_t V3_API unref(void* self) {
    Instance* i = of<field>(self);
    int left = --i->refs;
    if (!left) delete i;
    return uint32_t(left);
}

v3_result V3_API initialize(void* self, v3_funknown**) { return of<0>(self)->refuses ? V3_INTERNAL_ERR : V3_OK; }
v3_result V3_API ok(void*) { return V3_OK; }
v3_result V3_API noController(void*, v3_tuid) { return V3_FALSE; }
v3_result V3_API ioMode(void*, int32_t) { return V3_OK; }
int32_t V3_API busCount(void*, int32_t, int32_t) { return 1; }
v3_result V3_API busInfo(void*, int32_t type, int32_t direction, int32_t index, v3_bus_info* info) {
    if (index != 0) return V3_INVALID_ARG;
    *info = {};
    info->media_type = type;
    info->direction = direction;
    info->channel_count = type == V3_AUDIO ? 2 : 1;
    info->flags = V3_DEFAULT_ACTIVE;
    return V3_OK;
}
v3_result V3_API routing(void*, v3_routing_info*, v3_routing_info*) { return V3_NOT_IMPLEMENTED; }
v3_result V3_API activateBus(void*, int32_t, int32_t, int32_t, v3_bool) { return V3_OK; }
v3_result V3_API flag(void*, v3_bool) { return V3_OK; }
v3_result V3_API stream(void*, v3_bstream**) { return V3_OK; }

struct ComponentTable {
    v3_funknown unknown;
    v3_plugin_base base;
    v3_component component;
};
constexpr ComponentTable componentCalls{{query<0>, ref<0>, unref<0>},
                                        {initialize, ok},
                                        {noController, ioMode, busCount, busInfo, routing, activateBus, flag, stream,
                                         stream}};

v3_result V3_API arrangements(void*, v3_speaker_arrangement*, int32_t, v3_speaker_arrangement*, int32_t) {
    return V3_OK;
}
v3_result V3_API arrangement(void*, int32_t, int32_t, v3_speaker_arrangement* a) {
    *a = V3_SPEAKER_L | V3_SPEAKER_R;
    return V3_OK;
}
v3_result V3_API sampleSize(void*, int32_t size) { return size == V3_SAMPLE_32 ? V3_OK : V3_NOT_IMPLEMENTED; }
uint32_t V3_API none(void*) { return 0; }
v3_result V3_API setup(void*, v3_process_setup*) { return V3_OK; }
v3_result V3_API process(void*, v3_process_data* data) {
    if (data->input_events && v3_cpp_obj(data->input_events)->get_event_count(data->input_events) > 0)
        __builtin_trap();
    for (int c = 0; c < 2; ++c)
        std::memcpy(data->outputs[0].channel_buffers_32[c], data->inputs[0].channel_buffers_32[c],
                    sizeof(float) * size_t(data->nframes));
    return V3_OK;
}

struct ProcessorTable {
    v3_funknown unknown;
    v3_audio_processor processor;
};
constexpr ProcessorTable processorCalls{{query<1>, ref<1>, unref<1>},
                                        {arrangements, arrangement, sampleSize, none, setup, flag, process, none}};
struct Factory {
    const void* table;
};

v3_result V3_API factoryQuery(void* self, const v3_tuid iid, void** out) {
    if (is(iid, v3_funknown_iid) || is(iid, v3_plugin_factory_iid)) {
        *out = self;
        return V3_OK;
    }
    *out = nullptr;
    return V3_NO_INTERFACE;
}
uint32_t V3_API factoryRef(void*) { return 1; }
v3_result V3_API factoryInfo(void*, v3_factory_info* info) {
    *info = {};
    std::strcpy(info->vendor, "Tonebench Tests");
    return V3_OK;
}
int32_t V3_API classCount(void*) { return 2; }
v3_result V3_API classInfo(void*, int32_t index, v3_class_info* info) {
    if (index < 0 || index > 1) return V3_INVALID_ARG;
    *info = {};
    std::memcpy(info->class_id, index ? crashingId : refusingId, sizeof(v3_tuid));
    info->cardinality = 0x7FFFFFFF;
    std::strcpy(info->category, "Audio Module Class");
    std::strcpy(info->name, index ? "Crashing" : "Refusing");
    return V3_OK;
}
v3_result V3_API createInstance(void*, const v3_tuid cid, const v3_tuid iid, void** out) {
    *out = nullptr;
    if ((!is(cid, refusingId) && !is(cid, crashingId)) || !is(iid, v3_component_iid)) return V3_NO_INTERFACE;
    *out = new Instance{&componentCalls, &processorCalls, is(cid, refusingId)};
    return V3_OK;
}

struct FactoryTable {
    v3_funknown unknown;
    v3_plugin_factory factory;
};
constexpr FactoryTable factoryCalls{{factoryQuery, factoryRef, factoryRef},
                                    {factoryInfo, classCount, classInfo, createInstance}};
Factory factory{&factoryCalls};

}  // namespace

EXPORT void* GetPluginFactory() { return &factory; }
EXPORT bool ModuleEntry(void*) {
#ifdef FAILING_ENTRY
    return false;
#else
    return true;
#endif
}
EXPORT bool ModuleExit() { return true; }
#endif
