#pragma once
// The binary interface of VST3 plug-ins: the C declarations Debian's dpf-source ships,
// and what they leave out, declared here from the published ABI.
#include <travesty/audio_processor.h>
#include <travesty/component.h>
#include <travesty/edit_controller.h>
#include <travesty/events.h>
#include <travesty/factory.h>
#include <travesty/host.h>
#include <travesty/message.h>
#include <travesty/unit.h>
#include <travesty/view.h>

#include <string>

namespace tb::platform::vst3 {

// The module's exports on Linux: the factory, and the entry and exit calls that come
// before the first and after the last use of it, given the module's dlopen handle.
constexpr const char* factoryEntry = "GetPluginFactory";
constexpr const char* moduleEntry = "ModuleEntry";
constexpr const char* moduleExit = "ModuleExit";
using FactoryFunction = v3_plugin_factory** (*)();
using EntryFunction = bool (*)(void* handle);
using ExitFunction = bool (*)();

// The category of the classes that are audio plug-ins.
constexpr const char* audioClassCategory = "Audio Module Class";

// A class id as 32 upper-case hex digits, the identity of a plug-in in the format;
// and back (false when `text` is no such id). Any thread.
std::string hexOf(const v3_tuid id);
bool parseId(const std::string& text, v3_tuid id);

// Texts of the interfaces: UTF-16 of a fixed length to UTF-8 and back. Any thread.
std::string utf8Of(const int16_t* text, size_t capacity);
void copyUtf16(const std::string& text, int16_t* out, size_t capacity);
// A fixed-length 8-bit text, which need not end in a zero.
std::string textOf(const char* text, size_t capacity);

}  // namespace tb::platform::vst3
