/*
 * Implements the calls a plug-in makes on the host's objects. They are plain functions that get
 * the object as `self`, turn it back into its type with `of`, and sit in one constant table per
 * type, which the constructors install. Streams, event lists and parameter queues carry data both
 * ways, while edits pass straight through the component handler to the host's sink. Event and
 * parameter containers refuse what exceeds their fixed room. Messages and attribute lists live on
 * the heap and go with their last reference.
 */
#include "platform/units/vst3/Objects.h"

#include <algorithm>
#include <cstring>

namespace tb::platform::vst3 {

// ---- Stream.

namespace {

v3_result V3_API streamRead(void* self, void* buffer, int32_t bytes, int32_t* read) {
    Stream* s = Stream::of(self);
    // Cut to what is left after the position, and to zero for a negative request or a position
    // past the end. With 10 bytes held and the position at 8, a request for 4 gives 2; the next
    // gives 0, still with V3_OK, so only `read` shows the end.
    int64_t n = std::clamp<int64_t>(int64_t(s->data.size()) - s->position, 0, std::max(bytes, 0));
    if (n) std::memcpy(buffer, s->data.data() + s->position, size_t(n));
    s->position += n;
    if (read) *read = int32_t(n);
    return V3_OK;
}

v3_result V3_API streamWrite(void* self, void* buffer, int32_t bytes, int32_t* written) {
    Stream* s = Stream::of(self);
    if (bytes < 0 || !buffer) return V3_INVALID_ARG;
    const size_t end = size_t(s->position) + size_t(bytes);
    // Grows the data only when the write passes its end. After a seek beyond the end the gap
    // becomes zeros: two bytes written at position 5 of a 3-byte stream leave 7, with bytes 3 and
    // 4 zero.
    if (end > s->data.size()) s->data.resize(end);
    if (bytes) std::memcpy(s->data.data() + s->position, buffer, size_t(bytes));
    s->position = int64_t(end);
    if (written) *written = bytes;
    return V3_OK;
}

v3_result V3_API streamSeek(void* self, int64_t offset, int32_t mode, int64_t* result) {
    Stream* s = Stream::of(self);
    int64_t base = mode == V3_SEEK_SET ? 0 : mode == V3_SEEK_CUR ? s->position : int64_t(s->data.size());
    // Only a position before the start is refused; one past the end stands, and reading and
    // writing each cope with it.
    if (mode < V3_SEEK_SET || mode > V3_SEEK_END || base + offset < 0) return V3_INVALID_ARG;
    s->position = base + offset;
    if (result) *result = s->position;
    return V3_OK;
}

v3_result V3_API streamTell(void* self, int64_t* position) {
    if (!position) return V3_INVALID_ARG;
    *position = Stream::of(self)->position;
    return V3_OK;
}

// The plug-in calls by position in the table, so the functions must keep the order of the
// interface's members.
constexpr Table<v3_bstream> streamTable{Stream::unknownCalls, {streamRead, streamWrite, streamSeek, streamTell}};

}  // namespace

Stream::Stream() : Object(&streamTable) {}
Stream::Stream(Bytes bytes) : Object(&streamTable), data(std::move(bytes)) {}

// ---- Events.

namespace {

uint32_t V3_API eventCount(void* self) { return EventList::of(self)->count; }

v3_result V3_API eventAt(void* self, int32_t index, v3_event* event) {
    EventList* list = EventList::of(self);
    if (index < 0 || uint32_t(index) >= list->count || !event) return V3_INVALID_ARG;
    *event = list->events[size_t(index)];
    return V3_OK;
}

v3_result V3_API addEvent(void* self, v3_event* event) {
    EventList* list = EventList::of(self);
    // A full list keeps what it has and turns the new event away, as growing would allocate.
    if (!event || list->count >= list->events.size()) return V3_INVALID_ARG;
    list->events[list->count++] = *event;
    return V3_OK;
}

constexpr Table<v3_event_list> eventTable{EventList::unknownCalls, {eventCount, eventAt, addEvent}};

}  // namespace

EventList::EventList() : Object(&eventTable) {}

// ---- Parameter changes.

namespace {

v3_param_id V3_API queueId(void* self) { return ParameterQueue::of(self)->id; }
int32_t V3_API pointCount(void* self) { return ParameterQueue::of(self)->count; }

v3_result V3_API pointAt(void* self, int32_t index, int32_t* offset, double* value) {
    ParameterQueue* q = ParameterQueue::of(self);
    if (index < 0 || index >= q->count) return V3_INVALID_ARG;
    if (offset) *offset = q->points[size_t(index)].first;
    if (value) *value = q->points[size_t(index)].second;
    return V3_OK;
}

v3_result V3_API addPoint(void* self, int32_t offset, double value, int32_t* index) {
    ParameterQueue* q = ParameterQueue::of(self);
    // A point at the offset of the last one replaces it, as the ABI has it.
    if (q->count && q->points[size_t(q->count - 1)].first == offset) {
        // Done before the test for room, so a full queue can still change its last point. Offsets
        // 0, 64, 64 leave two points, the second with the newest value; 0, 64, 0 leave three, as
        // earlier points are not compared.
        q->points[size_t(q->count - 1)].second = value;
        if (index) *index = q->count - 1;
        return V3_OK;
    }
    if (q->count >= ParameterQueue::capacity) return V3_INVALID_ARG;
    q->points[size_t(q->count)] = {offset, value};
    if (index) *index = q->count;
    ++q->count;
    return V3_OK;
}

constexpr Table<v3_param_value_queue> queueTable{ParameterQueue::unknownCalls, {queueId, pointCount, pointAt, addPoint}};

int32_t V3_API changedCount(void* self) { return ParameterChanges::of(self)->count; }

v3_param_value_queue** V3_API changesAt(void* self, int32_t index) {
    ParameterChanges* c = ParameterChanges::of(self);
    if (index < 0 || index >= c->count) return nullptr;
    // Lent without adding a reference; the queues belong to the vector, which gets its size in the
    // constructor.
    return c->queues[size_t(index)].as();
}

v3_param_value_queue** V3_API addChanges(void* self, v3_param_id* id, int32_t* index) {
    ParameterChanges* c = ParameterChanges::of(self);
    if (!id) return nullptr;
    for (int32_t i = 0; i < c->count; ++i)
        if (c->queues[size_t(i)].id == *id) {
            if (index) *index = i;
            return c->queues[size_t(i)].as();
        }
    if (size_t(c->count) >= c->queues.size()) return nullptr;
    ParameterQueue& q = c->queues[size_t(c->count)];
    q.id = *id;
    // `clear` resets only the number of queues in use, so this one may still hold points of an
    // earlier block, which would otherwise be reported under the new id.
    q.count = 0;
    if (index) *index = c->count;
    ++c->count;
    return q.as();
}

constexpr Table<v3_param_changes> changesTable{ParameterChanges::unknownCalls, {changedCount, changesAt, addChanges}};

}  // namespace

ParameterQueue::ParameterQueue() : Object(&queueTable) {}

ParameterChanges::ParameterChanges(size_t parameters) : Object(&changesTable), queues(std::max<size_t>(parameters, 1)) {}

// Goes through the plug-in's own calls, so both sides share the rules for reuse and replacement.
// It fails when a new id finds every queue taken, or when the id's queue holds 16 points and the
// offset differs from the last.
bool ParameterChanges::add(v3_param_id id, int32_t offset, double value) {
    v3_param_value_queue** queue = addChanges(this, &id, nullptr);
    return queue && addPoint(queue, offset, value, nullptr) == V3_OK;
}

// ---- Messages and their attributes.

namespace {

// `T` picks the variant's alternative; an earlier value under the same id is replaced, whatever
// its type.
template <class T>
v3_result put(void* self, const char* id, T value) {
    if (!id) return V3_INVALID_ARG;
    Attributes::of(self)->values[id] = std::move(value);
    return V3_OK;
}

// Null also when the value was stored as another type: what `setInt` stored is not converted for
// `getFloat`, which then answers V3_FALSE.
template <class T>
const T* find(void* self, const char* id) {
    if (!id) return nullptr;
    auto& values = Attributes::of(self)->values;
    auto it = values.find(id);
    return it == values.end() ? nullptr : std::get_if<T>(&it->second);
}

v3_result V3_API setInt(void* self, const char* id, int64_t value) { return put(self, id, value); }
v3_result V3_API getInt(void* self, const char* id, int64_t* value) {
    const int64_t* found = find<int64_t>(self, id);
    if (!found || !value) return V3_FALSE;
    *value = *found;
    return V3_OK;
}
v3_result V3_API setFloat(void* self, const char* id, double value) { return put(self, id, value); }
v3_result V3_API getFloat(void* self, const char* id, double* value) {
    const double* found = find<double>(self, id);
    if (!found || !value) return V3_FALSE;
    *value = *found;
    return V3_OK;
}
v3_result V3_API setString(void* self, const char* id, const int16_t* text) {
    std::u16string value;
    for (size_t i = 0; text && text[i]; ++i) value += char16_t(text[i]);
    return put(self, id, std::move(value));
}
v3_result V3_API getString(void* self, const char* id, int16_t* text, uint32_t bytes) {
    const std::u16string* found = find<std::u16string>(self, id);
    // The size is in bytes: 10 bytes hold 5 units, so at most 4 of the text and the closing zero.
    // Longer text is cut and still answers V3_OK. No room for the zero is refused, which also
    // keeps `capacity - 1` from wrapping.
    const uint32_t capacity = bytes / 2;
    if (!found || !text || !capacity) return V3_FALSE;
    size_t n = std::min<size_t>(found->size(), capacity - 1);
    for (size_t i = 0; i < n; ++i) text[i] = int16_t((*found)[i]);
    text[n] = 0;
    return V3_OK;
}
v3_result V3_API setBinary(void* self, const char* id, const void* data, uint32_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    return put(self, id, Bytes(bytes, bytes + (data ? size : 0)));
}
// Hands out the stored bytes themselves, not a copy: the pointer lasts until the same id is set
// again or the list goes.
v3_result V3_API getBinary(void* self, const char* id, const void** data, uint32_t* size) {
    const Bytes* found = find<Bytes>(self, id);
    if (!found || !data || !size) return V3_FALSE;
    *data = found->data();
    *size = uint32_t(found->size());
    return V3_OK;
}

constexpr Table<v3_attribute_list> attributesTable{
    Attributes::unknownCalls, {setInt, getInt, setFloat, getFloat, setString, getString, setBinary, getBinary}};

const char* V3_API messageId(void* self) { return Message::of(self)->id.c_str(); }
void V3_API setMessageId(void* self, const char* id) { Message::of(self)->id = id ? id : ""; }
// Lent without a new reference; a plug-in that keeps the list beyond the message must add its own.
v3_attribute_list** V3_API messageAttributes(void* self) { return Message::of(self)->attributes->as(); }

constexpr Table<v3_message> messageTable{Message::unknownCalls, {messageId, setMessageId, messageAttributes}};

}  // namespace

// `true` lets the last `unref` delete the object, so it must be made with `new`.
Attributes::Attributes() : Object(&attributesTable, true) {}
Message::Message() : Object(&messageTable, true), attributes(new Attributes) {}
// Drops the reference the list was created with; a list the plug-in also holds lives on.
Message::~Message() { Attributes::unref(attributes); }

// ---- The component handler.

namespace {

v3_result V3_API beginEdit(void* self, v3_param_id id) {
    ComponentHandler::of(self)->sink.beginEdit(id);
    return V3_OK;
}
v3_result V3_API performEdit(void* self, v3_param_id id, double normalised) {
    ComponentHandler::of(self)->sink.performEdit(id, normalised);
    return V3_OK;
}
v3_result V3_API endEdit(void* self, v3_param_id id) {
    ComponentHandler::of(self)->sink.endEdit(id);
    return V3_OK;
}
v3_result V3_API restartComponent(void* self, int32_t flags) {
    ComponentHandler::of(self)->sink.restart(flags);
    return V3_OK;
}

constexpr Table<v3_component_handler> handlerTable{
    ComponentHandler::unknownCalls, {beginEdit, performEdit, endEdit, restartComponent}};

}  // namespace

ComponentHandler::ComponentHandler(EditSink& s) : Object(&handlerTable), sink(s) {}

// ---- The host application.

namespace {

v3_result V3_API hostName(void*, v3_str_128 name) {
    copyUtf16("Tonebench", name, 128);
    return V3_OK;
}

v3_result V3_API hostCreate(void*, v3_tuid cid, v3_tuid iid, void** out) {
    if (!out) return V3_INVALID_ARG;
    *out = nullptr;
    // The new object's first reference passes to the plug-in, whose `unref` ends it; the host
    // keeps no pointer.
    if (v3_tuid_match(cid, v3_message_iid) && v3_tuid_match(iid, v3_message_iid)) *out = new Message;
    else if (v3_tuid_match(cid, v3_attribute_list_iid) && v3_tuid_match(iid, v3_attribute_list_iid))
        *out = new Attributes;
    return *out ? V3_OK : V3_NO_INTERFACE;
}

constexpr Table<v3_host_application> hostTable{HostApplication::unknownCalls, {hostName, hostCreate}};

}  // namespace

HostApplication::HostApplication() : Object(&hostTable) {}

}  // namespace tb::platform::vst3
