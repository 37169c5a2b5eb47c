// What the frameworks' wrappers need to know of the test instrument.
#pragma once

// Declares a synth without audio inputs or a UI but with two outputs, state and the host's time
// position, which the instrument's setState() and beatClick() depend on.
#define DISTRHO_PLUGIN_BRAND "Tonebench"
#define DISTRHO_PLUGIN_NAME "Tonebench Test Instrument"
#define DISTRHO_PLUGIN_URI "urn:tonebench:test-instrument"
#define DISTRHO_PLUGIN_CLAP_ID "org.tonebench.test-instrument"
#define DISTRHO_PLUGIN_CLAP_FEATURES "instrument", "synthesizer", "stereo"

#define DISTRHO_PLUGIN_HAS_UI 0
#define DISTRHO_PLUGIN_IS_RT_SAFE 1
#define DISTRHO_PLUGIN_IS_SYNTH 1
#define DISTRHO_PLUGIN_NUM_INPUTS 0
#define DISTRHO_PLUGIN_NUM_OUTPUTS 2
#define DISTRHO_PLUGIN_WANT_STATE 1
#define DISTRHO_PLUGIN_WANT_TIMEPOS 1
#define DISTRHO_NO_WARNINGS 1
