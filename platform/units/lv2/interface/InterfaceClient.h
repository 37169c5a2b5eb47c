#pragma once
// The interface's side of a plug-in interface in a process of its own, or on the
// toolkit thread of the process holding the plug-in: loads the interface with suil, in
// its own toolkit, and speaks the LV2 interface protocol with the host over a socket. URIDs are the host's:
// the interface's map and unmap ask it. The toolkit's thread only.
#include <lv2/data-access/data-access.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/units/lv2/Lv2UiMessages.h"

struct SuilHostImpl;
struct SuilInstanceImpl;

namespace tb::platform::lv2::ui {

struct Arguments {
    std::string type;  // the UI class, also the container's: no wrapping
    std::string plugin;
    std::string ui;
    std::string bundle;
    std::string binary;
    uint64_t parent = 0;
    std::vector<std::string> ports;  // symbols, by index
    // The plug-in's instance, for an interface in the process that holds it; null elsewhere.
    void* instance = nullptr;
    const void* (*extensionData)(const char* uri) = nullptr;
};

// The host's connection, as the process starts with it.
constexpr int hostSocket = 3;

// Readies the process (it dies with the host; nothing it starts keeps the connection)
// and reads what the host passed: its pid (checked against the parent's), then the
// fields in order, then the port symbols. Nothing when they do not fit.
std::optional<Arguments> beginInterfaceProcess(int argc, char** argv);

class InterfaceClient {
public:
    InterfaceClient(int socket, Arguments arguments);
    ~InterfaceClient();
    InterfaceClient(const InterfaceClient&) = delete;
    InterfaceClient& operator=(const InterfaceClient&) = delete;

    const Arguments& arguments() const { return arguments_; }
    int socket() const { return socket_; }
    // Loads the interface; its widget is the toolkit's.
    bool instantiate(std::string& error);
    void* widget() const;
    // Hands the interface what the host sent; false once the host is gone.
    bool pump();
    // The interface's own idle callback; false when it asks to be closed.
    bool idle();

    void shown(uint64_t window, int width, int height);
    void resized(int width, int height);
    void fail(const std::string& what);

private:
    static void write(void* controller, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer);
    static uint32_t portIndex(void* controller, const char* symbol);
    static LV2_URID map(LV2_URID_Map_Handle handle, const char* uri);
    static const char* unmap(LV2_URID_Unmap_Handle handle, LV2_URID urid);
    static int resize(LV2UI_Feature_Handle handle, int width, int height);
    // Sends `header` and waits for the answer of kind `answer`, keeping what else comes
    // for pump(). False when the host is gone.
    bool ask(Header header, const void* bytes, size_t size, Kind answer, Header& got, std::string& text);
    void deliver(const Header& header, const uint8_t* bytes, size_t size);

    int socket_;
    Arguments arguments_;
    SuilHostImpl* host_ = nullptr;
    SuilInstanceImpl* instance_ = nullptr;
    const LV2UI_Idle_Interface* idle_ = nullptr;
    LV2_URID_Map map_{};
    LV2_URID_Unmap unmap_{};
    LV2UI_Resize resize_{};
    LV2_Extension_Data_Feature dataAccess_{};
    std::unordered_map<std::string, LV2_URID> ids_;
    std::unordered_map<LV2_URID, const char*> uris_;
    std::deque<std::string> texts_;               // deque: unmapped pointers stay valid
    std::deque<std::vector<uint8_t>> waiting_;    // port events that came during ask()
    std::vector<uint8_t> buffer_;
    bool gone_ = false;
};

}  // namespace tb::platform::lv2::ui
