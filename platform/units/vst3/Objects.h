#pragma once
// The host's side of the VST3 interfaces: objects a plug-in is handed, each a pointer
// to its table of calls followed by its state, counted by references as the ABI asks.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "platform/files/Property.h"
#include "platform/units/MidiQueue.h"
#include "platform/units/vst3/Abi.h"

namespace tb::platform::vst3 {

template <class Interface>
struct Table {
    v3_funknown unknown;
    Interface calls;
};

// The common part: one interface besides the unknown one. A heap object deletes
// itself with its last reference; a member of the host's lives as long as its owner,
// who must outlive the plug-in's uses of it.
template <class Self, class Interface>
struct Object {
    const Table<Interface>* table;
    std::atomic<uint32_t> refs{1};
    bool heap = false;

    explicit Object(const Table<Interface>* t, bool onHeap = false) : table(t), heap(onHeap) {}
    Interface** as() { return reinterpret_cast<Interface**>(this); }
    static Self* of(void* self) { return static_cast<Self*>(static_cast<Object*>(self)); }

    static v3_result V3_API query(void* self, const v3_tuid iid, void** out) {
        if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, Self::iid)) {
            ref(self);
            *out = self;
            return V3_OK;
        }
        *out = nullptr;
        return V3_NO_INTERFACE;
    }
    static uint32_t V3_API ref(void* self) { return ++of(self)->refs; }
    static uint32_t V3_API unref(void* self) {
        Self* object = of(self);
        uint32_t left = --object->refs;
        if (!left && object->heap) delete object;
        return left;
    }
    static constexpr v3_funknown unknownCalls{query, ref, unref};
};

// A stream in memory, for the plug-in's state. Not on the audio threads.
struct Stream : Object<Stream, v3_bstream> {
    static constexpr const uint8_t* iid = v3_bstream_iid;
    Stream();
    explicit Stream(Bytes data);
    Bytes data;
    int64_t position = 0;
};

// The block's notes and other events for the processor; never allocates.
struct EventList : Object<EventList, v3_event_list> {
    static constexpr const uint8_t* iid = v3_event_list_iid;
    EventList();
    std::array<v3_event, MidiQueue::capacity> events{};
    uint32_t count = 0;
};

// Parameter changes for one block, or those the processor reports; room for every
// parameter, a few points each, made before the first block so that none allocates.
struct ParameterQueue : Object<ParameterQueue, v3_param_value_queue> {
    static constexpr const uint8_t* iid = v3_param_value_queue_iid;
    static constexpr int32_t capacity = 16;
    ParameterQueue();
    v3_param_id id = 0;
    int32_t count = 0;
    std::array<std::pair<int32_t, double>, capacity> points{};
};

struct ParameterChanges : Object<ParameterChanges, v3_param_changes> {
    static constexpr const uint8_t* iid = v3_param_changes_iid;
    explicit ParameterChanges(size_t parameters);
    std::vector<ParameterQueue> queues;
    int32_t count = 0;
    // Adds a point to the queue of `id`, a new one when it has none; false when full.
    // Audio threads: never allocates.
    bool add(v3_param_id id, int32_t offset, double value);
    void clear() { count = 0; }
};

// Attributes of a message between a plug-in's component and controller. Main thread.
struct Attributes : Object<Attributes, v3_attribute_list> {
    static constexpr const uint8_t* iid = v3_attribute_list_iid;
    Attributes();
    std::map<std::string, std::variant<int64_t, double, std::u16string, Bytes>> values;
};

struct Message : Object<Message, v3_message> {
    static constexpr const uint8_t* iid = v3_message_iid;
    Message();
    ~Message();
    std::string id;
    Attributes* attributes;
};

// What the plug-in's controller tells the host; called on the thread the plug-in
// calls from (its editor's: the main one), never the audio threads.
struct EditSink {
    virtual ~EditSink() = default;
    virtual void beginEdit(v3_param_id id) = 0;
    virtual void performEdit(v3_param_id id, double normalised) = 0;
    virtual void endEdit(v3_param_id id) = 0;
    virtual void restart(int32_t flags) = 0;
};

struct ComponentHandler : Object<ComponentHandler, v3_component_handler> {
    static constexpr const uint8_t* iid = v3_component_handler_iid;
    explicit ComponentHandler(EditSink& sink);
    EditSink& sink;
};

// The host's name, and the messages and attribute lists a plug-in may ask it for.
struct HostApplication : Object<HostApplication, v3_host_application> {
    static constexpr const uint8_t* iid = v3_host_application_iid;
    HostApplication();
};

}  // namespace tb::platform::vst3
