// What the frameworks' wrappers need to know of the test effect.
#pragma once

#define DISTRHO_PLUGIN_BRAND "Tonebench"
#define DISTRHO_PLUGIN_NAME "Tonebench Test Effect"
#define DISTRHO_PLUGIN_URI "urn:tonebench:test-effect"
#define DISTRHO_PLUGIN_CLAP_ID "org.tonebench.test-effect"
#define DISTRHO_PLUGIN_CLAP_FEATURES "audio-effect", "tremolo", "stereo"

#define DISTRHO_PLUGIN_HAS_UI 0
#define DISTRHO_PLUGIN_IS_RT_SAFE 1
#define DISTRHO_PLUGIN_NUM_INPUTS 2
#define DISTRHO_PLUGIN_NUM_OUTPUTS 2
#define DISTRHO_PLUGIN_WANT_LATENCY 1
#define DISTRHO_PLUGIN_WANT_TIMEPOS 1
#define DISTRHO_NO_WARNINGS 1
