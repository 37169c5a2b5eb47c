/* CLAP plug-ins that show what our own DPF-built ones cannot be made to: one file with
   several plug-ins; an instrument that prefers CLAP's note events, has a mono output,
   takes parameter changes at their frames, checks the threads it is called on, answers
   a callback and asks for its interface to be shown or hidden on keys 0 and 1; one that refuses to
   start; one that crashes as it processes; one with an X11 interface that asks, from
   its first timer tick, for another size. Built with WITHOUT_ENTRY, a library that is
   no CLAP plug-in at all. */
#include <clap/entry.h>
#include <X11/Xlib.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/gui.h>
#include <clap/ext/timer-support.h>
#include <clap/ext/note-ports.h>
#include <clap/ext/params.h>
#include <clap/ext/thread-check.h>
#include <clap/plugin-factory.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#ifdef WITHOUT_ENTRY
/* One set of callbacks serves four plug-ins, told apart by the descriptor's id and the crashes
   flag. The host reads clap_entry, asks getFactory for the factory, and create hands out a Fixture
   from a static array; init then fetches the host's extensions, which later callbacks use.
   Callbacks that check their thread add to wrongThread, and onMainThread sets calledBack; both are
   read back as parameters, so a test sees them through the host's ordinary parameter calls. Level
   changes reach the same field through process or paramFlush. The editor's interface runs from
   guiCreate through guiSetParent to guiDestroy, with onTimer in between. */
int not_a_plugin(void) { return 0; }
#else

/* Parameter ids, which differ from the indexes 0 to 2: paramInfo turns index 0 into id 7, and
   paramValue answers false when it is given an index instead. */
enum { LEVEL = 7, CALLED_BACK = 9, WRONG_THREAD = 11 };

typedef struct {
    /* What the host holds; its plugin_data points back at this Fixture, which is how of() finds
       it. */
    clap_plugin_t plugin;
    const clap_host_t* host;
    /* Stays NULL when the host has no thread check; nothing is counted then. */
    const clap_host_thread_check_t* threads;
    const clap_host_params_t* hostParams;
    const clap_host_gui_t* hostGui;
    /* Outlives a block: the value the last event left scales the notes of the next one. */
    double level;
    double calledBack;
    double wrongThread; /* calls made on a thread CLAP does not name for them */
    int crashes;
    /* The interface. */
    Display* display;
    /* Zero until guiSetParent makes it; guiGetSize and guiDestroy test for that. */
    Window window;
    clap_id timer;
    /* Not reset by guiDestroy, so an interface opened a second time does not ask for its size
       again. */
    int ticks;
} Fixture;

static Fixture* of(const clap_plugin_t* p) { return (Fixture*)p->plugin_data; }

/* Counts a call made off the main thread instead of failing, so the plug-in goes on and the total
   can be read as a parameter. */
static void expectMain(Fixture* f) {
    if (f->threads && !f->threads->is_main_thread(f->host)) f->wrongThread += 1;
}
static void expectAudio(Fixture* f) {
    if (f->threads && !f->threads->is_audio_thread(f->host)) f->wrongThread += 1;
}

/* CLAP lets a plug-in query host extensions from init on, not while it is being created, so the
   lookups sit here. The thread check must be fetched before expectMain can use it. */
static bool init(const clap_plugin_t* p) {
    Fixture* f = of(p);
    f->threads = f->host->get_extension(f->host, CLAP_EXT_THREAD_CHECK);
    f->hostParams = f->host->get_extension(f->host, CLAP_EXT_PARAMS);
    f->hostGui = f->host->get_extension(f->host, CLAP_EXT_GUI);
    expectMain(f);
    return strcmp(p->desc->id, "org.tonebench.fixture.refusing") != 0;
}
/* Frees nothing: the Fixture lives in the static array and its slot is not handed out again. */
static void destroy(const clap_plugin_t* p) { expectMain(of(p)); }
static bool activate(const clap_plugin_t* p, double rate, uint32_t min, uint32_t max) {
    (void)rate, (void)min, (void)max;
    expectMain(of(p));
    /* The host should answer this later by calling onMainThread. */
    of(p)->host->request_callback(of(p)->host);
    return true;
}
static void deactivate(const clap_plugin_t* p) { expectMain(of(p)); }
static bool startProcessing(const clap_plugin_t* p) {
    expectAudio(of(p));
    return true;
}
static void stopProcessing(const clap_plugin_t* p) { expectAudio(of(p)); }
static void reset(const clap_plugin_t* p) { (void)p; }

/* Takes the events in order and ignores their times, since a flush has no frames: values 0.2 then
   0.8 leave the level at 0.8. */
static void applyParams(Fixture* f, const clap_input_events_t* in) {
    for (uint32_t i = 0; i < in->size(in); ++i) {
        const clap_event_header_t* e = in->get(in, i);
        if (e->type != CLAP_EVENT_PARAM_VALUE) continue;
        const clap_event_param_value_t* v = (const clap_event_param_value_t*)e;
        if (v->param_id == LEVEL) f->level = v->value;
    }
}

/* Note on: the velocity times the level at its frame, which changes at the frames of
   its events; note off: minus a half. */
static clap_process_status process(const clap_plugin_t* p, const clap_process_t* process) {
    Fixture* f = of(p);
    expectAudio(f);
    /* Raised before any output is written, on the first block, whatever events it holds. */
    if (f->crashes) raise(SIGSEGV);
    float* out = process->audio_outputs[0].data32[0];
    /* The notes below add to the buffer, so it has to start at zero. */
    memset(out, 0, sizeof(float) * process->frames_count);
    /* One pass in the host's order, so a change affects the notes listed after it. With the level
       at 1, a note of velocity 0.8 at frame 10 writes 0.8; after a change to 0.5 at frame 20, the
       same note at frame 30 writes 0.4. */
    for (uint32_t i = 0; i < process->in_events->size(process->in_events); ++i) {
        const clap_event_header_t* e = process->in_events->get(process->in_events, i);
        /* Both casts are made before the type is known; their fields may be read only after the
           test of e->type. */
        const clap_event_note_t* n = (const clap_event_note_t*)e;
        const clap_event_param_value_t* v = (const clap_event_param_value_t*)e;
        if (e->type == CLAP_EVENT_PARAM_VALUE && v->param_id == LEVEL) f->level = v->value;
        /* Adding lets notes on the same frame sum. CLAP keeps event times inside the block, so the
           time serves directly as the index. */
        if (e->type == CLAP_EVENT_NOTE_ON) out[e->time] += (float)(n->velocity * f->level);
        /* Keys 0 and 1 ask for the interface to be shown and hidden, from this thread. */
        if (e->type == CLAP_EVENT_NOTE_ON && n->key == 0 && f->hostGui) f->hostGui->request_show(f->host);
        if (e->type == CLAP_EVENT_NOTE_ON && n->key == 1 && f->hostGui) f->hostGui->request_hide(f->host);
        if (e->type == CLAP_EVENT_NOTE_OFF) out[e->time] -= 0.5f;
    }
    /* Asks to be called again even after a silent block, so that later events still arrive. */
    return CLAP_PROCESS_CONTINUE;
}

static uint32_t audioCount(const clap_plugin_t* p, bool input) {
    (void)p;
    return input ? 0 : 1;
}
/* The sole port is output 0; any other index, and any input, is refused. */
static bool audioGet(const clap_plugin_t* p, uint32_t index, bool input, clap_audio_port_info_t* info) {
    (void)p;
    if (input || index) return false;
    memset(info, 0, sizeof *info);
    strcpy(info->name, "Out");
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    /* Count and type must agree, and process writes just this one channel. */
    info->channel_count = 1;
    info->port_type = CLAP_PORT_MONO;
    /* There is no input that the output could share a buffer with. */
    info->in_place_pair = CLAP_INVALID_ID;
    return true;
}
static const clap_plugin_audio_ports_t audioPorts = {audioCount, audioGet};

static uint32_t noteCount(const clap_plugin_t* p, bool input) {
    (void)p;
    return input ? 1 : 0;
}
static bool noteGet(const clap_plugin_t* p, uint32_t index, bool input, clap_note_port_info_t* info) {
    (void)p;
    if (!input || index) return false;
    memset(info, 0, sizeof *info);
    /* Both dialects are declared, but process acts on CLAP note events alone: a host that sends
       MIDI despite the preference gets silence. */
    info->supported_dialects = CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;
    info->preferred_dialect = CLAP_NOTE_DIALECT_CLAP;
    strcpy(info->name, "Notes");
    return true;
}
static const clap_plugin_note_ports_t notePorts = {noteCount, noteGet};

static uint32_t paramCount(const clap_plugin_t* p) {
    (void)p;
    /* Must match the table and the bound in paramInfo. */
    return 3;
}
static bool paramInfo(const clap_plugin_t* p, uint32_t index, clap_param_info_t* info) {
    expectMain(of(p));
    static const struct { clap_id id; const char* name; clap_param_info_flags flags; double def; } all[] = {
        {LEVEL, "Level", CLAP_PARAM_IS_AUTOMATABLE, 1.0},
        {CALLED_BACK, "Called Back", CLAP_PARAM_IS_READONLY, 0.0},
        {WRONG_THREAD, "Wrong Thread", CLAP_PARAM_IS_READONLY, 0.0}};
    if (index >= 3) return false;
    memset(info, 0, sizeof *info);
    info->id = all[index].id;
    info->flags = all[index].flags;
    snprintf(info->name, sizeof info->name, "%s", all[index].name);
    info->min_value = 0;
    /* Index 2 is the wrong-thread count, which can pass 1; the other two stay within 0 to 1. */
    info->max_value = index == 2 ? 1e6 : 1;
    info->default_value = all[index].def;
    return true;
}
/* An unknown id leaves the value untouched and returns false. */
static bool paramValue(const clap_plugin_t* p, clap_id id, double* value) {
    Fixture* f = of(p);
    if (id == LEVEL) *value = f->level;
    else if (id == CALLED_BACK) *value = f->calledBack;
    else if (id == WRONG_THREAD) *value = f->wrongThread;
    else return false;
    return true;
}
static void paramFlush(const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t* out) {
    (void)out;
    Fixture* f = of(p);
    /* CLAP flushes on the audio thread while the plug-in is active and on the main thread
       otherwise, so a call counts as wrong only when it is on neither. */
    if (f->threads && !f->threads->is_main_thread(f->host) && !f->threads->is_audio_thread(f->host))
        f->wrongThread += 1;
    applyParams(f, in);
}
/* The two NULLs are the conversions between value and text, which the host has to do without. */
static const clap_plugin_params_t params = {paramCount, paramInfo, paramValue, NULL, NULL, paramFlush};

static bool guiSupported(const clap_plugin_t* p, const char* api, bool floating) {
    (void)p;
    return !floating && !strcmp(api, CLAP_WINDOW_API_X11);
}
static bool guiCreate(const clap_plugin_t* p, const char* api, bool floating) {
    Fixture* f = of(p);
    expectMain(f);
    /* The API is tested first, so an unsupported one opens no display. The connection is the
       plug-in's own and is closed in guiDestroy. */
    if (!guiSupported(p, api, floating) || !(f->display = XOpenDisplay(NULL))) return false;
    const clap_host_timer_support_t* timers = f->host->get_extension(f->host, CLAP_EXT_TIMER_SUPPORT);
    /* Asks for a tick every 20 ms; the host fills in the id that onTimer compares. */
    if (timers) timers->register_timer(f->host, 20, &f->timer);
    return true;
}
/* Undoes guiCreate in order: the timer goes first, so no tick comes for a closed interface, then
   the window while its connection is still open. */
static void guiDestroy(const clap_plugin_t* p) {
    Fixture* f = of(p);
    expectMain(f);
    const clap_host_timer_support_t* timers = f->host->get_extension(f->host, CLAP_EXT_TIMER_SUPPORT);
    if (timers) timers->unregister_timer(f->host, f->timer);
    if (f->window) XDestroyWindow(f->display, f->window);
    XCloseDisplay(f->display);
    f->display = NULL;
    f->window = 0;
}
static bool guiSetParent(const clap_plugin_t* p, const clap_window_t* parent) {
    Fixture* f = of(p);
    expectMain(f);
    f->window = XCreateSimpleWindow(f->display, (Window)parent->x11, 0, 0, 200, 120, 0, 0, 0);
    XMapWindow(f->display, f->window);
    /* The host watches through another connection; syncing makes the window exist on the server
       before this returns. */
    XSync(f->display, False);
    return true;
}
/* Asks the X server rather than remembering a size, so it reports what guiSetSize or the host
   really made of the window. */
static bool guiGetSize(const clap_plugin_t* p, uint32_t* width, uint32_t* height) {
    XWindowAttributes a;
    if (!of(p)->window || !XGetWindowAttributes(of(p)->display, of(p)->window, &a)) return false;
    *width = (uint32_t)a.width;
    *height = (uint32_t)a.height;
    return true;
}
static bool guiSetSize(const clap_plugin_t* p, uint32_t width, uint32_t height) {
    Fixture* f = of(p);
    expectMain(f);
    XResizeWindow(f->display, f->window, width, height);
    XSync(f->display, False);
    return true;
}
/* Fills both the show and the hide slot of the table; the window stays mapped either way. */
static bool guiShow(const clap_plugin_t* p) {
    expectMain(of(p));
    return true;
}
static const clap_plugin_gui_t gui = {guiSupported, NULL, guiCreate, guiDestroy, NULL, guiGetSize, NULL, NULL,
                                      NULL, guiSetSize, guiSetParent, NULL, NULL, guiShow, guiShow};

/* The first tick asks for another size. */
static void onTimer(const clap_plugin_t* p, clap_id timer) {
    Fixture* f = of(p);
    expectMain(f);
    const clap_host_gui_t* host = f->host->get_extension(f->host, CLAP_EXT_GUI);
    /* Another timer's id does not use up the first tick. The request alone leaves the window at
       200 by 120; its size changes in guiSetSize. */
    if (timer == f->timer && f->ticks++ == 0 && host) host->request_resize(f->host, 320, 160);
}
static const clap_plugin_timer_support_t timerSupport = {onTimer};

/* The interface and its timer are offered by the editor alone; the other extensions are common to
   the four. */
static const void* extension(const clap_plugin_t* p, const char* id) {
    if (!strcmp(p->desc->id, "org.tonebench.fixture.editor")) {
        if (!strcmp(id, CLAP_EXT_GUI)) return &gui;
        if (!strcmp(id, CLAP_EXT_TIMER_SUPPORT)) return &timerSupport;
    }
    if (!strcmp(id, CLAP_EXT_AUDIO_PORTS)) return &audioPorts;
    if (!strcmp(id, CLAP_EXT_NOTE_PORTS)) return &notePorts;
    if (!strcmp(id, CLAP_EXT_PARAMS)) return &params;
    (void)p;
    return NULL;
}

/* The callback asked for in activate: the host must make it on the main thread. */
static void onMainThread(const clap_plugin_t* p) {
    Fixture* f = of(p);
    expectMain(f);
    f->calledBack = 1;
    /* Tells the host to read the values again, as calledBack changed without an event. */
    if (f->hostParams) f->hostParams->rescan(f->host, CLAP_PARAM_RESCAN_VALUES);
}

static const char* instrument[] = {CLAP_PLUGIN_FEATURE_INSTRUMENT, NULL};
static const char* effect[] = {CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, NULL};
/* The order matters: create marks index 2 as the crashing one. The ids are compared again in init
   and extension. */
static const clap_plugin_descriptor_t descriptors[] = {
    {CLAP_VERSION_INIT, "org.tonebench.fixture.notes", "Note Impulses", "Tonebench Tests", "", "", "", "1",
     "", instrument},
    {CLAP_VERSION_INIT, "org.tonebench.fixture.refusing", "Refusing", "Tonebench Tests", "", "", "", "1", "",
     instrument},
    {CLAP_VERSION_INIT, "org.tonebench.fixture.crashing", "Crashing", "Tonebench Tests", "", "", "", "1", "",
     effect},
    {CLAP_VERSION_INIT, "org.tonebench.fixture.editor", "Editor", "Tonebench Tests", "", "", "", "1", "",
     instrument}};
#define COUNT (sizeof descriptors / sizeof descriptors[0])

/* Slots are used once, in order, for as long as the library is loaded; after 64 instances create
   returns NULL. */
static Fixture fixtures[64];
static unsigned made;

static uint32_t count(const clap_plugin_factory_t* factory) {
    (void)factory;
    return COUNT;
}
static const clap_plugin_descriptor_t* descriptor(const clap_plugin_factory_t* factory, uint32_t index) {
    (void)factory;
    return index < COUNT ? &descriptors[index] : NULL;
}
static const clap_plugin_t* create(const clap_plugin_factory_t* factory, const clap_host_t* host, const char* id) {
    (void)factory;
    for (unsigned i = 0; i < COUNT; ++i) {
        if (strcmp(id, descriptors[i].id) || made >= 64) continue;
        Fixture* f = &fixtures[made++];
        memset(f, 0, sizeof *f);
        f->host = host;
        /* The same as the default that paramInfo reports. */
        f->level = 1;
        f->crashes = i == 2;
        f->plugin = (clap_plugin_t){&descriptors[i], f, init, destroy, activate, deactivate, startProcessing,
                                    stopProcessing, reset, process, extension, onMainThread};
        return &f->plugin;
    }
    return NULL;
}
static const clap_plugin_factory_t factory = {count, descriptor, create};

static bool entryInit(const char* path) {
    (void)path;
    return true;
}
static void entryDeinit(void) {}
static const void* getFactory(const char* id) { return strcmp(id, CLAP_PLUGIN_FACTORY_ID) ? NULL : &factory; }

CLAP_EXPORT const clap_plugin_entry_t clap_entry = {CLAP_VERSION_INIT, entryInit, entryDeinit, getFactory};
#endif
