/* A LADSPA plug-in that refuses every instance; built with WITHOUT_ENTRY, a library
   that is no LADSPA plug-in at all; with CRASHES or HANGS, one whose entry point
   crashes or never returns: the failures a real plug-in cannot be made to show on
   demand. */
#include <ladspa.h>
#include <signal.h>
#include <stddef.h>
#include <unistd.h>

#ifdef WITHOUT_ENTRY
int not_a_plugin(void) { return 0; }
#else
static LADSPA_Handle refuse(const LADSPA_Descriptor* d, unsigned long rate) {
    (void)d;
    (void)rate;
    return NULL;
}
static void connect(LADSPA_Handle h, unsigned long port, LADSPA_Data* data) {
    (void)h;
    (void)port;
    (void)data;
}
static void run(LADSPA_Handle h, unsigned long frames) {
    (void)h;
    (void)frames;
}

static const LADSPA_PortDescriptor ports[] = {LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO,
                                              LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO};
static const char* const names[] = {"In", "Out"};
static const LADSPA_PortRangeHint hints[] = {{0, 0, 0}, {0, 0, 0}};
static const LADSPA_Descriptor descriptor = {
    990001, "refusing", 0, "Refusing", "Tonebench Tests <tests@example.org>", "None", 2, ports, names,
    hints, NULL, refuse, connect, NULL, run, NULL, NULL, NULL, NULL};

const LADSPA_Descriptor* ladspa_descriptor(unsigned long index) {
#if defined(CRASHES)
    raise(SIGSEGV);
#elif defined(HANGS)
    for (;;) pause();
#endif
    return index == 0 ? &descriptor : NULL;
}
#endif
