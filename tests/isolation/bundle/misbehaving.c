// Test plug-ins for isolation: three that behave (a steady tone, with the host clock's
// beat on its right channel; the same with its free-wheeling port's value on the left;
// and an effect that passes its input through), one too slow for real time, and four
// that fail the way real plug-ins do, three of them also as effects that pass their
// input through until a note comes.
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

// A descriptor's URI decides how its instance acts: instantiation turns it into a behaviour and an
// effect flag, and the flag then sets what each port number means. Each run call goes through the
// events first, then either copies the input or writes the tone, so a note strikes before its
// block has any output. Failures come at three points: while instantiating, on a note inside run,
// and in the worker callback that a note has scheduled. The host must connect the ports before it
// calls run, which reads and writes through them directly. The plain pass-through at the end has
// its own smaller state and handles no events.
#define PREFIX "urn:tonebench:test:"

enum Behaviour { tone, crashOnNote, hangOnNote, abortOnStart, dieInWorker, slow, freeWheel };

typedef struct {
    enum Behaviour behaviour;
    int effect;  // passes its input through instead of playing the tone
    const LV2_Atom_Sequence* events;
    const float* in[2];
    float* out[2];
    // Connected only on instances that are not effects, and read only by freeWheel.
    const float* freeWheeling;
    LV2_URID midiEvent, position, barBeat, beatsPerMinute, speed, object, blankObject;
    LV2_Worker_Schedule* schedule;
    double rate;
    // The beat runs on from block to block until a position event sets it; moving is the transport
    // speed, 0 until the host sends one, so the beat stands still at first.
    float beat, bpm, moving;
} Plugin;

static int isEffect(const char* uri) {
    const size_t length = strlen(uri);
    // "-effect" has 7 characters, so the length test keeps the pointer inside the string.
    return length > 7 && !strcmp(uri + length - 7, "-effect");
}

// Crash, hang and worker match by prefix so that "crash-effect" behaves like "crash"; the other
// names must match whole, and a URI that matches nothing plays the tone.
static enum Behaviour behaviourOf(const char* uri) {
    if (!strncmp(uri, PREFIX "crash", strlen(PREFIX "crash"))) return crashOnNote;
    if (!strncmp(uri, PREFIX "hang", strlen(PREFIX "hang"))) return hangOnNote;
    if (!strcmp(uri, PREFIX "abort")) return abortOnStart;
    if (!strncmp(uri, PREFIX "worker", strlen(PREFIX "worker"))) return dieInWorker;
    if (!strcmp(uri, PREFIX "slow")) return slow;
    if (!strcmp(uri, PREFIX "freewheel")) return freeWheel;
    return tone;
}

static LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char* bundle,
                              const LV2_Feature* const* features) {
    (void)bundle;
    Plugin* self = calloc(1, sizeof(Plugin));
    self->behaviour = behaviourOf(descriptor->URI);
    self->effect = isEffect(descriptor->URI);
    // Comes before the features are looked at, so the process dies whatever the host offers.
    if (self->behaviour == abortOnStart) abort();
    self->rate = rate;
    self->bpm = 120;
    LV2_URID_Map* map = NULL;
    for (int i = 0; features[i]; ++i) {
        if (!strcmp(features[i]->URI, LV2_URID__map)) map = features[i]->data;
        if (!strcmp(features[i]->URI, LV2_WORKER__schedule)) self->schedule = features[i]->data;
    }
    // Without the map no event type could be recognised; the schedule matters only to the one
    // behaviour that uses it. NULL tells the host that instantiation failed.
    if (!map || (self->behaviour == dieInWorker && !self->schedule)) {
        free(self);
        return NULL;
    }
    self->midiEvent = map->map(map->handle, LV2_MIDI__MidiEvent);
    self->position = map->map(map->handle, LV2_TIME__Position);
    self->barBeat = map->map(map->handle, LV2_TIME__barBeat);
    self->beatsPerMinute = map->map(map->handle, LV2_TIME__beatsPerMinute);
    self->speed = map->map(map->handle, LV2_TIME__speed);
    self->object = map->map(map->handle, LV2_ATOM__Object);
    self->blankObject = map->map(map->handle, LV2_ATOM__Blank);
    return self;
}

static void connect(LV2_Handle handle, uint32_t port, void* data) {
    Plugin* self = handle;
    // Port 0 is the events for both layouts. An effect has inputs on 1 and 2 and outputs on 3 and
    // 4; otherwise 1 and 2 are outputs and 3 is free-wheeling. Port 3 is thus out[0] on an effect,
    // which is why the effect tests come first.
    if (port == 0) self->events = data;
    else if (self->effect && port <= 2) self->in[port - 1] = data;
    else if (self->effect && port <= 4) self->out[port - 3] = data;
    else if (port <= 2) self->out[port - 1] = data;
    else if (port == 3) self->freeWheeling = data;
}

static void noteOn(Plugin* self) {
    switch (self->behaviour) {
    // Volatile makes the compiler keep the store to address 0.
    case crashOnNote: *(volatile int*)NULL = 1; break;
    case hangOnNote:
        // Reading a volatile keeps the endless loop from being optimised away.
        for (volatile int spin = 1; spin;) {
        }
        break;
    case dieInWorker: self->schedule->schedule_work(self->schedule->handle, 4, "die!"); break;
    default: break;
    }
}

static void readPosition(Plugin* self, const LV2_Atom_Object* object) {
    const LV2_Atom *beat = NULL, *bpm = NULL, *speed = NULL;
    lv2_atom_object_get(object, self->barBeat, &beat, self->beatsPerMinute, &bpm, self->speed, &speed, 0);
    // A key that is absent leaves its pointer NULL and the old value stands; so does a value of
    // another size, such as an 8-byte double.
    if (beat && beat->size == sizeof(float)) self->beat = ((const LV2_Atom_Float*)beat)->body;
    if (bpm && bpm->size == sizeof(float)) self->bpm = ((const LV2_Atom_Float*)bpm)->body;
    if (speed && speed->size == sizeof(float)) self->moving = ((const LV2_Atom_Float*)speed)->body;
}

static void run(LV2_Handle handle, uint32_t frames) {
    Plugin* self = handle;
    if (self->behaviour == slow) {  // a block takes twice as long as it lasts
        // 512 frames at 48000 Hz last 10.7 ms and sleep 21.3 ms. The nanosecond field must stay
        // below one second, so a block has to be shorter than half a second.
        const struct timespec taking = {0, (long)(2e9 * frames / self->rate)};
        nanosleep(&taking, NULL);
    }
    LV2_ATOM_SEQUENCE_FOREACH (self->events, ev) {
        if (ev->body.type == self->midiEvent) {
            const uint8_t* msg = (const uint8_t*)(ev + 1);
            // The mask drops the channel, so 0x93 counts as well as 0x90; a note-on with velocity
            // 0 means note-off in MIDI.
            if ((msg[0] & 0xF0) == 0x90 && msg[2] > 0) noteOn(self);
        } else if (ev->body.type == self->object || ev->body.type == self->blankObject) {
            const LV2_Atom_Object* object = (const LV2_Atom_Object*)&ev->body;
            if (object->body.otype == self->position) readPosition(self, object);
        }
    }
    if (self->effect) {
        // The host may pass one buffer as both input and output, which memmove allows.
        for (int c = 0; c < 2; ++c) memmove(self->out[c], self->in[c], frames * sizeof(float));
        return;
    }
    // Beats per frame: at speed 1, 120 bpm and 48000 Hz this is 2 / 48000, so a block of 512
    // frames advances the beat by about 0.021.
    const float perFrame = (float)(self->moving * self->bpm / 60.0 / self->rate);
    for (uint32_t i = 0; i < frames; ++i) {
        self->out[0][i] = self->behaviour == freeWheel ? *self->freeWheeling : 0.25f;
        self->out[1][i] = self->beat;
        self->beat += perFrame;
    }
}

static void cleanup(LV2_Handle handle) { free(handle); }

static LV2_Worker_Status work(LV2_Handle handle, LV2_Worker_Respond_Function respond,
                              LV2_Worker_Respond_Handle responder, uint32_t size, const void* data) {
    (void)handle, (void)respond, (void)responder, (void)size, (void)data;
    abort();
}

static LV2_Worker_Status workResponse(LV2_Handle handle, uint32_t size, const void* body) {
    (void)handle, (void)size, (void)body;
    return LV2_WORKER_SUCCESS;
}

static const void* extensionData(const char* uri) {
    static const LV2_Worker_Interface worker = {work, workResponse, NULL};
    // strcmp gives 0 on a match, so any other URI gets NULL.
    return strcmp(uri, LV2_WORKER__interface) ? NULL : &worker;
}

typedef struct {
    const float* in[2];
    float* out[2];
} Thru;

static LV2_Handle instantiateThru(const LV2_Descriptor* d, double r, const char* b,
                                  const LV2_Feature* const* f) {
    (void)d, (void)r, (void)b, (void)f;
    return calloc(1, sizeof(Thru));
}

// There is no event port here, so audio starts at port 0: inputs on 0 and 1, outputs on 2 and 3.
static void connectThru(LV2_Handle handle, uint32_t port, void* data) {
    Thru* self = handle;
    if (port < 2) self->in[port] = data;
    else if (port < 4) self->out[port - 2] = data;
}

static void runThru(LV2_Handle handle, uint32_t frames) {
    Thru* self = handle;
    for (int c = 0; c < 2; ++c) memmove(self->out[c], self->in[c], frames * sizeof(float));
}

// The same cleanup also serves the pass-through, since each instance is a single calloc block.
#define DESCRIPTOR(name) {PREFIX name, instantiate, connect, NULL, run, NULL, cleanup, extensionData}

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    static const LV2_Descriptor descriptors[] = {DESCRIPTOR("tone"), DESCRIPTOR("slow"), DESCRIPTOR("crash"),
                                                 DESCRIPTOR("hang"), DESCRIPTOR("abort"),
                                                 DESCRIPTOR("worker"), DESCRIPTOR("freewheel"),
                                                 DESCRIPTOR("crash-effect"), DESCRIPTOR("hang-effect"),
                                                 DESCRIPTOR("worker-effect"),
                                                 {PREFIX "thru", instantiateThru, connectThru, NULL,
                                                  runThru, NULL, cleanup, NULL}};
    // The host counts up from 0 until it gets NULL; the static table keeps the returned pointers
    // valid after the call.
    return index < sizeof descriptors / sizeof descriptors[0] ? &descriptors[index] : NULL;
}
