// VST3 modules of our own for what a real plug-in cannot be made to show on demand.
// Built plain, the factory offers "Refusing", whose component will not start, and
// "Crashing", an effect that scales its input by its parameter "Amount" (changed at
// the frames of its points) until a note makes it crash, and that asks its host for a
// restart, from the audio thread, with the flags a point of its "Restart" gives
// (times 1023; with the latency's, its latency becomes 32); its editor, once attached,
// watches a descriptor and starts a timer with the host's run loop, asks for a larger
// size when the descriptor is ready, and on the timer moves the parameter as a player
// would. "Programs" is that effect with a program list of three amounts in place of
// "Restart", chosen through a program-change parameter, and the classes after it
// misreport their program lists, each in its own way. Built with FAILING_ENTRY, the
// module's entry fails; with WITHOUT_FACTORY, it has no factory at all.
#include <travesty/audio_processor.h>
#include <travesty/component.h>
#include <travesty/edit_controller.h>
#include <travesty/factory.h>
#include <travesty/unit.h>
#include <travesty/view.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

// The module hands the host a static factory, which creates an Instance by class id. An Instance
// starts with four table pointers, and the address of each is one interface: component, processor,
// controller and unit information, sharing one reference count. The calls recover the object by
// stepping back from that address. The processor's amount and the controller's shown value are
// separate, so a change made in the editor reaches the sound only when the host passes it to
// process. The editor, a View built the same way, keeps its Instance alive and works through the
// frame and run loop the host gives it.
#define EXPORT extern "C" __attribute__((visibility("default")))

#ifdef WITHOUT_FACTORY
EXPORT int notAPlugin() { return 0; }
#else

namespace {

// What a class does; the ones after `programs` have its program list, misreported.
enum class Kind { refusing, crashing, programs, miscounting, countless, nameless, unselectable };

// The factory lists these and createInstance looks them up by id; the kind is what then makes
// instances behave differently.
struct Class {
    v3_tuid id;
    const char* name;
    Kind kind;
};
constexpr Class classes[] = {
    {V3_ID(0x54427465, 0x73745265, 0x66757369, 0x6E670001), "Refusing", Kind::refusing},
    {V3_ID(0x54427465, 0x73744372, 0x61736869, 0x6E670002), "Crashing", Kind::crashing},
    {V3_ID(0x54427465, 0x73745072, 0x6F677261, 0x6D730003), "Programs", Kind::programs},
    // The list counts three programs, its program change two.
    {V3_ID(0x54427465, 0x73745072, 0x6F677261, 0x6D730004), "Miscounting Programs", Kind::miscounting},
    // The list counts more programs than there are.
    {V3_ID(0x54427465, 0x73745072, 0x6F677261, 0x6D730005), "Countless Programs", Kind::countless},
    // The second program has no name.
    {V3_ID(0x54427465, 0x73745072, 0x6F677261, 0x6D730006), "Nameless Programs", Kind::nameless},
    // No parameter is flagged as the program change.
    {V3_ID(0x54427465, 0x73745072, 0x6F677261, 0x6D730007), "Unselectable Programs", Kind::unselectable},
};

bool is(const v3_tuid a, const v3_tuid b) { return std::memcmp(a, b, sizeof(v3_tuid)) == 0; }

// An object's interface pointer: the address of its table's field.
template <class Interface>
Interface** as(const void*& field) {
    return reinterpret_cast<Interface**>(const_cast<void**>(&field));
}

// These ids differ from the parameter indexes 0 and 1, so a host must take them from
// parameterInfo.
constexpr v3_param_id amountId = 7;
constexpr v3_param_id restartId = 8;
constexpr v3_param_id programId = 9;
constexpr int32_t programListId = 5;
// The amount each program sets.
constexpr double programAmounts[] = {1, 0.5, 0.25};
// Runs parallel to programAmounts: index 1 is "Half" and sets 0.5.
constexpr const char16_t* programNames[] = {u"Full", u"Half", u"Quarter"};

// One instance: the component's table first, the processor's, the controller's and
// its unit information's next.
struct Instance {
    // These four pointers must stay first and in this order, because of<0> to of<3> count back
    // over them.
    const void* component;
    const void* processor;
    const void* controller;
    const void* units;
    Kind kind;
    // Starts with the creator's reference and counts those on all four interfaces together.
    int refs = 1;
    double amount = 1;   // the processor's
    uint32_t latency = 0;
    double shown = 1;    // the controller's
    double program = 0;  // the controller's, normalised
    // A counted reference, taken in setHandler and dropped there or with the last unref.
    v3_component_handler** handler = nullptr;
};

// Turns a normalised program into an index: 0 gives 0, 0.5 gives 1 and 1 gives 2, and 0.3 rounds
// to 1. The value must lie within 0 to 1, or the index leaves the table.
double amountOf(double program) { return programAmounts[std::lround(program * 2)]; }

template <size_t size>
void copy(const char16_t* text, int16_t (&out)[size]) {
    // Stops one short of the end and writes no terminator; callers clear the target first.
    for (size_t c = 0; c + 1 < size && text[c]; ++c) out[c] = int16_t(text[c]);
}

// The instance of an interface pointer: `field` tables into it.
template <int field>
Instance* of(void* self) {
    // The offset is counted in pointers: of<2> gets the address of the controller field and goes
    // back two, to the start of the Instance.
    return reinterpret_cast<Instance*>(static_cast<const void**>(self) - field);
}

// Answers alike from whichever interface it is called on; the base interface is always the
// component's pointer, so a host can compare identities. The refusing class has no controller, and
// the unit information starts at Kind::programs, which relies on the order of the enum.
template <int field>
v3_result V3_API query(void* self, const v3_tuid iid, void** out) {
    Instance* i = of<field>(self);
    if (is(iid, v3_funknown_iid) || is(iid, v3_plugin_base_iid) || is(iid, v3_component_iid)) {
        *out = &i->component;
    } else if (is(iid, v3_audio_processor_iid)) {
        *out = &i->processor;
    } else if (is(iid, v3_edit_controller_iid) && i->kind != Kind::refusing) {
        *out = &i->controller;
    } else if (is(iid, v3_unit_information_iid) && i->kind >= Kind::programs) {
        *out = &i->units;
    } else {
        *out = nullptr;
        return V3_NO_INTERFACE;
    }
    // Reached only on success: the caller owns one more reference and must release it.
    ++i->refs;
    return V3_OK;
}
template <int field>
uint32_t V3_API ref(void* self) {
    return uint32_t(++of<field>(self)->refs);
}
// The last release, through any of the four interfaces, gives back the handler and deletes the
// instance.
template <int field>
uint32_t V3_API unref(void* self) {
    Instance* i = of<field>(self);
    int left = --i->refs;
    if (!left) {
        if (i->handler) v3_cpp_obj_unref(i->handler);
        delete i;
    }
    return uint32_t(left);
}

// The refusing class can be created and queried; it fails here, when the host starts it.
v3_result V3_API initialize(void* self, v3_funknown**) {
    return of<0>(self)->kind == Kind::refusing ? V3_INTERNAL_ERR : V3_OK;
}
v3_result V3_API ok(void*) { return V3_OK; }
// Names no separate controller class, so the host has to query the component itself for the
// controller.
v3_result V3_API noController(void*, v3_tuid) { return V3_FALSE; }
v3_result V3_API ioMode(void*, int32_t) { return V3_OK; }
// One bus of each type in each direction; busInfo gives the audio ones two channels and the others
// one.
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
// Stands in the table for both activating the component and starting its processing.
v3_result V3_API flag(void*, v3_bool) { return V3_OK; }
// The state is the amount as one raw double. A short read is refused before the amount is touched.
v3_result V3_API setState(void* self, v3_bstream** stream) {
    double value = 0;
    int32_t read = 0;
    if (v3_cpp_obj(stream)->read(stream, &value, sizeof value, &read) != V3_OK || read != sizeof value)
        return V3_INVALID_ARG;
    of<0>(self)->amount = value;
    return V3_OK;
}
v3_result V3_API getState(void* self, v3_bstream** stream) {
    int32_t written = 0;
    return v3_cpp_obj(stream)->write(stream, &of<0>(self)->amount, sizeof(double), &written);
}

// The host calls by position, as through a C++ object's table: the base interface first, then what
// extends it, with nothing in between.
struct ComponentTable {
    v3_funknown unknown;
    v3_plugin_base base;
    v3_component component;
};
// The template argument must be the position of this table's field in Instance.
constexpr ComponentTable componentCalls{{query<0>, ref<0>, unref<0>},
                                        {initialize, ok},
                                        {noController, ioMode, busCount, busInfo, routing, activateBus, flag, setState,
                                         getState}};

v3_result V3_API arrangements(void*, v3_speaker_arrangement*, int32_t, v3_speaker_arrangement*, int32_t) {
    return V3_OK;
}
// Stereo whatever arrangements was given, since process handles exactly two channels.
v3_result V3_API arrangement(void*, int32_t, int32_t, v3_speaker_arrangement* a) {
    *a = V3_SPEAKER_L | V3_SPEAKER_R;
    return V3_OK;
}
// Refusing 64-bit samples is what lets process read the 32-bit buffers without asking.
v3_result V3_API sampleSize(void*, int32_t size) { return size == V3_SAMPLE_32 ? V3_OK : V3_NOT_IMPLEMENTED; }
uint32_t V3_API none(void*) { return 0; }
uint32_t V3_API latency(void* self) { return of<1>(self)->latency; }
v3_result V3_API setup(void*, v3_process_setup*) { return V3_OK; }
v3_result V3_API process(void* self, v3_process_data* data) {
    Instance* i = of<1>(self);
    // The other kinds ignore notes and go on playing.
    if (i->kind == Kind::crashing && data->input_events &&
        v3_cpp_obj(data->input_events)->get_event_count(data->input_events) > 0)
        __builtin_trap();
    v3_param_changes** changes = data->input_params;
    v3_param_value_queue** amount = nullptr;
    for (int32_t q = 0; changes && q < v3_cpp_obj(changes)->get_param_count(changes); ++q) {
        v3_param_value_queue** queue = v3_cpp_obj(changes)->get_param_data(changes, q);
        const v3_param_id id = v3_cpp_obj(queue)->get_param_id(queue);
        const int32_t points = v3_cpp_obj(queue)->get_point_count(queue);
        int32_t offset = 0;
        double value = 0;
        // Kept for the loop over the frames, which needs its points one by one.
        if (id == amountId) amount = queue;
        // Reads the first point alone, and does nothing until the host has set a handler.
        if (id == restartId && i->handler && v3_cpp_obj(queue)->get_point(queue, 0, &offset, &value) == V3_OK) {
            // Undoes the scaling by 1023; the added half keeps a value such as 8 / 1023 from being
            // cut down to 7.
            const int32_t flags = int32_t(value * 1023 + 0.5);
            // Set before the restart is asked for, so a host that reads the latency inside that
            // call already gets 32.
            if (flags & V3_RESTART_LATENCY_CHANGED) i->latency = 32;
            v3_cpp_obj(i->handler)->restart_component(i->handler, flags);
        }
        // The block's last program counts, and it applies from the first frame, before any point
        // of the amount.
        if (id == programId && points > 0 && v3_cpp_obj(queue)->get_point(queue, points - 1, &offset, &value) == V3_OK)
            i->amount = amountOf(value);
    }
    // The amount changes at the frame of each of its points.
    const int32_t points = amount ? v3_cpp_obj(amount)->get_point_count(amount) : 0;
    // Both carry on from frame to frame, so points are consumed once, in order.
    int32_t next = 0, at = 0;
    double value = 0;
    for (int32_t f = 0; f < data->nframes; ++f) {
        // Takes the points due by this frame before it is scaled. With points of 1 at frame 0 and
        // 0.5 at frame 64, frames 0 to 63 pass unchanged and the rest are halved; of two points on
        // one frame the later wins. The amount then lasts into the next block.
        for (; next < points && v3_cpp_obj(amount)->get_point(amount, next, &at, &value) == V3_OK && at <= f; ++next)
            i->amount = value;
        for (int c = 0; c < 2; ++c)
            data->outputs[0].channel_buffers_32[c][f] = float(data->inputs[0].channel_buffers_32[c][f] * i->amount);
    }
    return V3_OK;
}

struct ProcessorTable {
    v3_funknown unknown;
    v3_audio_processor processor;
};
constexpr ProcessorTable processorCalls{{query<1>, ref<1>, unref<1>},
                                        {arrangements, arrangement, sampleSize, latency, setup, flag, process, none}};

// ---- The editor: a view whose descriptor watch and timer are objects of their own.

struct View {
    // As in Instance, the three table pointers come first and in the order viewOf counts back
    // over.
    const void* view;
    const void* watch;
    const void* timer;
    int refs = 1;
    // Kept alive by the reference that createView takes on its controller.
    Instance* instance;
    // Borrowed: setFrame stores it without counting a reference.
    v3_plugin_frame** frame = nullptr;
    // Owned while attached; removed releases it, and null there means there is nothing to undo.
    v3_run_loop** loop = nullptr;
    int pipe[2] = {-1, -1};
    v3_view_rect size{0, 0, 200, 100};
    // Set by the first tick that finds a handler, so the edit happens once.
    bool edited = false;
};

template <int field>
View* viewOf(void* self) {
    return reinterpret_cast<View*>(static_cast<const void**>(self) - field);
}
// The watch and the timer are reached from the view this way and share its reference count.
template <int field>
v3_result V3_API viewQuery(void* self, const v3_tuid iid, void** out) {
    View* v = viewOf<field>(self);
    if (is(iid, v3_funknown_iid) || is(iid, v3_plugin_view_iid)) *out = &v->view;
    else if (is(iid, v3_event_handler_iid)) *out = &v->watch;
    else if (is(iid, v3_timer_handler_iid)) *out = &v->timer;
    else return *out = nullptr, V3_NO_INTERFACE;
    ++v->refs;
    return V3_OK;
}
template <int field>
uint32_t V3_API viewRef(void* self) {
    return uint32_t(++viewOf<field>(self)->refs);
}
template <int field>
uint32_t V3_API viewUnref(void* self) {
    View* v = viewOf<field>(self);
    int left = --v->refs;
    if (!left) {
        // Gives back the controller reference from createView. It must come before the delete,
        // which would lose the pointer, and may itself delete the instance.
        unref<2>(&v->instance->controller);
        delete v;
    }
    return uint32_t(left);
}

v3_result V3_API supported(void*, const char* type) {
    return std::strcmp(type, V3_VIEW_PLATFORM_TYPE_X11) == 0 ? V3_OK : V3_FALSE;
}
v3_result V3_API attached(void* self, void*, const char*) {
    View* v = viewOf<0>(self);
    // The run loop is queried from the frame, so the host has to call setFrame before it attaches
    // the view.
    if (!v->frame || v3_cpp_obj_query_interface(v->frame, v3_run_loop_iid, &v->loop) != V3_OK) return V3_FALSE;
    // The byte waits in the pipe before the host starts watching, so the descriptor is ready at
    // once.
    if (::pipe(v->pipe) != 0 || ::write(v->pipe[1], "x", 1) != 1) return V3_FALSE;
    v3_cpp_obj(v->loop)->register_event_handler(v->loop, as<v3_event_handler>(v->watch), v->pipe[0]);
    v3_cpp_obj(v->loop)->register_timer(v->loop, as<v3_timer_handler>(v->timer), 10);
    return V3_OK;
}
// A second call finds no loop and does nothing. Handlers are unregistered before the pipe is
// closed, so the host does not poll a closed descriptor.
v3_result V3_API removed(void* self) {
    View* v = viewOf<0>(self);
    if (!v->loop) return V3_OK;
    v3_cpp_obj(v->loop)->unregister_event_handler(v->loop, as<v3_event_handler>(v->watch));
    v3_cpp_obj(v->loop)->unregister_timer(v->loop, as<v3_timer_handler>(v->timer));
    v3_cpp_obj_unref(v->loop);
    v->loop = nullptr;
    ::close(v->pipe[0]);
    ::close(v->pipe[1]);
    return V3_OK;
}
v3_result V3_API wheel(void*, float) { return V3_FALSE; }
// Serves for both key down and key up.
v3_result V3_API key(void*, int16_t, int16_t, int16_t) { return V3_FALSE; }
v3_result V3_API getSize(void* self, v3_view_rect* rect) {
    *rect = viewOf<0>(self)->size;
    return V3_OK;
}
// The host's word on the new size; getSize reports it from then on.
v3_result V3_API onSize(void* self, v3_view_rect* rect) {
    viewOf<0>(self)->size = *rect;
    return V3_OK;
}
v3_result V3_API focus(void*, v3_bool) { return V3_OK; }
v3_result V3_API setFrame(void* self, v3_plugin_frame** frame) {
    viewOf<0>(self)->frame = frame;
    return V3_OK;
}
v3_result V3_API canResize(void*) { return V3_OK; }
v3_result V3_API constraint(void*, v3_view_rect*) { return V3_OK; }

// The descriptor is ready: a larger size, once.
void V3_API descriptorReady(void* self, int fd) {
    View* v = viewOf<1>(self);
    char byte;
    // Taking the only byte leaves the descriptor with nothing to read, which is why this happens
    // once.
    if (::read(fd, &byte, 1) != 1 || !v->frame) return;
    // The view's own size stays as it was until the host answers with onSize.
    v3_view_rect larger{0, 0, 320, 240};
    v3_cpp_obj(v->frame)->resize_view(v->frame, as<v3_plugin_view>(v->view), &larger);
}

// A player turning the knob to a quarter, once.
void V3_API timerFired(void* self) {
    View* v = viewOf<2>(self);
    v3_component_handler** h = v->instance->handler;
    // Without a handler the edit is not marked done, so a later tick tries again.
    if (v->edited || !h) return;
    v->edited = true;
    // Set before the host is told, so a host that reads the parameter during the edit gets the new
    // value.
    v->instance->shown = 0.25;
    // VST3 wants each change of a value enclosed by the begin and end of its edit.
    v3_cpp_obj(h)->begin_edit(h, amountId);
    v3_cpp_obj(h)->perform_edit(h, amountId, 0.25);
    v3_cpp_obj(h)->end_edit(h, amountId);
}

struct ViewTable {
    v3_funknown unknown;
    v3_plugin_view view;
};
constexpr ViewTable viewCalls{{viewQuery<0>, viewRef<0>, viewUnref<0>},
                              {supported, attached, removed, wheel, key, key, getSize, onSize, focus, setFrame,
                               canResize, constraint}};
struct WatchTable {
    v3_funknown unknown;
    v3_event_handler watch;
};
constexpr WatchTable watchCalls{{viewQuery<1>, viewRef<1>, viewUnref<1>}, {descriptorReady}};
struct TimerTable {
    v3_funknown unknown;
    v3_timer_handler timer;
};
constexpr TimerTable timerCalls{{viewQuery<2>, viewRef<2>, viewUnref<2>}, {timerFired}};

// ---- The controller: "Amount", its plain value its normalised one, then "Restart",
// or with programs "Program", their program change.

v3_result V3_API controllerInitialize(void*, v3_funknown**) { return V3_OK; }
// Reads the same double that getState writes, so the host can bring the controller in line with
// the processor.
v3_result V3_API componentState(void* self, v3_bstream** stream) {
    Instance* i = of<2>(self);
    int32_t read = 0;
    return v3_cpp_obj(stream)->read(stream, &i->shown, sizeof(double), &read);
}
v3_result V3_API controllerState(void*, v3_bstream**) { return V3_OK; }
int32_t V3_API parameterCount(void*) { return 2; }
v3_result V3_API parameterInfo(void* self, int32_t index, v3_param_info* info) {
    const Kind kind = of<2>(self)->kind;
    if (index < 0 || index >= parameterCount(self)) return V3_INVALID_ARG;
    *info = {};
    info->flags = V3_PARAM_CAN_AUTOMATE;
    if (index == 0) {
        info->param_id = amountId;
        copy(u"Amount", info->title);
        // Equals the starting value of both amount and shown.
        info->default_normalised_value = 1;
        return V3_OK;
    }
    if (kind < Kind::programs) {
        info->param_id = restartId;
        copy(u"Restart", info->title);
        return V3_OK;
    }
    info->param_id = programId;
    copy(u"Program", info->title);
    // Steps are one fewer than values: 2 stands for three programs, while 1 leaves just 0 and 1,
    // which amountOf maps to the first and the third.
    info->step_count = kind == Kind::miscounting ? 1 : 2;
    // Still a list when unselectable, but nothing links it to the programs.
    info->flags |= V3_PARAM_IS_LIST | (kind == Kind::unselectable ? 0 : V3_PARAM_PROGRAM_CHANGE);
    return V3_OK;
}
v3_result V3_API toText(void*, v3_param_id, double, v3_str_128 text) {
    text[0] = 0;
    return V3_OK;
}
v3_result V3_API fromText(void*, v3_param_id, int16_t*, double*) { return V3_FALSE; }
// Fills both conversion slots, normalised to plain and back.
double V3_API same(void*, v3_param_id, double value) { return value; }
double V3_API getNormalised(void* self, v3_param_id id) {
    Instance* i = of<2>(self);
    return id == amountId ? i->shown : id == programId ? i->program : 0;
}
// A program id on a class without programs falls through to the refusal. The restart parameter is
// accepted but not kept, so getNormalised goes on returning 0 for it.
v3_result V3_API setNormalised(void* self, v3_param_id id, double value) {
    Instance* i = of<2>(self);
    if (id == programId && i->kind >= Kind::programs) {
        // A program sets the amount, as the processor's does.
        i->program = value;
        i->shown = amountOf(value);
        return V3_OK;
    }
    if (id == restartId) return V3_OK;
    if (id != amountId) return V3_INVALID_ARG;
    i->shown = value;
    return V3_OK;
}
v3_result V3_API setHandler(void* self, v3_component_handler** handler) {
    Instance* i = of<2>(self);
    // The new handler is counted before the old one is released, so setting the same one again
    // cannot drop its last reference. Null just lets go of the old one.
    if (handler) v3_cpp_obj_ref(handler);
    if (i->handler) v3_cpp_obj_unref(i->handler);
    i->handler = handler;
    return V3_OK;
}
// The view starts with one reference, which belongs to the caller.
v3_plugin_view** V3_API createView(void* self, const char* name) {
    if (!name || std::strcmp(name, "editor") != 0) return nullptr;
    Instance* i = of<2>(self);
    ref<2>(self);  // the view keeps its controller
    return as<v3_plugin_view>((new View{&viewCalls, &watchCalls, &timerCalls, 1, i})->view);
}

struct ControllerTable {
    v3_funknown unknown;
    v3_plugin_base base;
    v3_edit_controller controller;
};
constexpr ControllerTable controllerCalls{{query<2>, ref<2>, unref<2>},
                                          {controllerInitialize, ok},
                                          {componentState, controllerState, controllerState, parameterCount,
                                           parameterInfo, toText, fromText, same, same, getNormalised,
                                           setNormalised, setHandler, createView}};
// ---- The unit information: the root unit and its program list.

int32_t V3_API unitCount(void*) { return 1; }
v3_result V3_API unitInfo(void*, int32_t index, v3_unit_info* info) {
    if (index != 0) return V3_INVALID_ARG;
    *info = {};
    // No parent: this is the root unit, whose id 0 comes from the clearing above.
    info->parent_unit_id = -1;
    copy(u"Root", info->name);
    // Must equal the id that listInfo reports, or the host cannot connect the unit with its
    // programs.
    info->program_list_id = programListId;
    return V3_OK;
}
int32_t V3_API listCount(void*) { return 1; }
v3_result V3_API listInfo(void* self, int32_t index, v3_program_list_info* info) {
    if (index != 0) return V3_INVALID_ARG;
    *info = {};
    info->id = programListId;
    copy(u"Factory", info->name);
    // Claims 1073741824 programs in the countless case, though programName refuses any index above
    // 2.
    info->programCount = of<3>(self)->kind == Kind::countless ? 1 << 30 : 3;
    return V3_OK;
}
v3_result V3_API programName(void* self, int32_t list, int32_t index, v3_str_128 name) {
    if (list != programListId || index < 0 || index > 2) return V3_INVALID_ARG;
    // Index 1 fails while 0 and 2 still have names, leaving a gap in the middle of the list.
    if (of<3>(self)->kind == Kind::nameless && index == 1) return V3_FALSE;
    // Also supplies the terminator, which the loop below does not write.
    std::memset(name, 0, sizeof(v3_str_128));
    for (size_t c = 0; programNames[index][c]; ++c) name[c] = int16_t(programNames[index][c]);
    return V3_OK;
}
v3_result V3_API programInfo(void*, int32_t, int32_t, const char*, v3_str_128) { return V3_NOT_IMPLEMENTED; }
v3_result V3_API pitchNames(void*, int32_t, int32_t) { return V3_FALSE; }
v3_result V3_API pitchName(void*, int32_t, int32_t, int16_t, v3_str_128) { return V3_FALSE; }
int32_t V3_API selectedUnit(void*) { return 0; }
v3_result V3_API selectUnit(void*, int32_t) { return V3_OK; }
// Assigns whatever bus is asked about to the root unit.
v3_result V3_API unitByBus(void*, int32_t, int32_t, int32_t, int32_t, int32_t* unit) {
    *unit = 0;
    return V3_OK;
}
v3_result V3_API programData(void*, int32_t, int32_t, v3_bstream**) { return V3_NOT_IMPLEMENTED; }

struct UnitsTable {
    v3_funknown unknown;
    v3_unit_information units;
};
constexpr UnitsTable unitsCalls{{query<3>, ref<3>, unref<3>},
                                {unitCount, unitInfo, listCount, listInfo, programName, programInfo, pitchNames,
                                 pitchName, selectedUnit, selectUnit, unitByBus, programData}};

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
// Fills both the ref and the unref slot: the factory is static, so nothing is counted or deleted.
uint32_t V3_API factoryRef(void*) { return 1; }
v3_result V3_API factoryInfo(void*, v3_factory_info* info) {
    *info = {};
    std::strcpy(info->vendor, "Tonebench Tests");
    return V3_OK;
}
constexpr int32_t classCount = int32_t(sizeof classes / sizeof classes[0]);
int32_t V3_API countClasses(void*) { return classCount; }
v3_result V3_API classInfo(void*, int32_t index, v3_class_info* info) {
    if (index < 0 || index >= classCount) return V3_INVALID_ARG;
    *info = {};
    std::memcpy(info->class_id, classes[index].id, sizeof(v3_tuid));
    // The largest 32-bit count, which in VST3 means any number of instances.
    info->cardinality = 0x7FFFFFFF;
    // Hosts pick out audio plug-ins by this exact category.
    std::strcpy(info->category, "Audio Module Class");
    std::strcpy(info->name, classes[index].name);
    return V3_OK;
}
v3_result V3_API createInstance(void*, const v3_tuid cid, const v3_tuid iid, void** out) {
    *out = nullptr;
    // Only the component interface can be asked for here; the others are reached by querying it.
    // The new instance's first reference goes to the caller.
    for (const Class& c : classes)
        if (is(cid, c.id) && is(iid, v3_component_iid)) {
            *out = new Instance{&componentCalls, &processorCalls, &controllerCalls, &unitsCalls, c.kind};
            return V3_OK;
        }
    return V3_NO_INTERFACE;
}

struct FactoryTable {
    v3_funknown unknown;
    v3_plugin_factory factory;
};
constexpr FactoryTable factoryCalls{{factoryQuery, factoryRef, factoryRef},
                                    {factoryInfo, countClasses, classInfo, createInstance}};
Factory factory{&factoryCalls};

}  // namespace

// The host looks this symbol up by name, so it must stay exported and unmangled.
EXPORT void* GetPluginFactory() { return &factory; }
EXPORT bool ModuleEntry(void*) {
#ifdef FAILING_ENTRY
    // The library loads and has its factory, but reports that it could not start.
    return false;
#else
    return true;
#endif
}
EXPORT bool ModuleExit() { return true; }
#endif
