/*
 * Runs a GTK toolkit on a detached thread and shows plug-in interfaces on it. The main thread gets
 * that thread from forType(), then calls open(), which queues one end of a socket pair with the
 * arguments under a mutex and returns the other end. The thread's endless loop empties the queue,
 * instantiates each interface, gives it a plug and then gives every shown one a turn until turn()
 * returns false, when it is taken down and its socket closed.
 */
#include "platform/units/lv2/Lv2UiThread.h"

#include <lv2/ui/ui.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <list>
#include <memory>
#include <thread>

#include "platform/units/lv2/interface/GtkPlug.h"

namespace tb::platform::lv2 {

namespace {

// Off until allowToolkitHere() sets it; until then forType() returns null and starts no thread.
std::atomic<bool> toolkitAllowed{false};

struct Shown {
    int socket;
    std::unique_ptr<ui::InterfaceClient> client;
    std::unique_ptr<ui::GtkPlug> plug;
};

// The widget goes first, then the interface, then the connection: the editor waits
// for that last step to know the instance is no longer used.
void takeDown(Shown& shown) {
    shown.plug.reset();
    shown.client.reset();
    close(shown.socket);
}

}  // namespace

void allowToolkitHere() { toolkitAllowed.store(true); }

ToolkitThread* ToolkitThread::forType(const std::string& type, std::string& why) {
    static ToolkitThread* running = nullptr;  // main thread; never freed, like the toolkit
    if (!toolkitAllowed.load()) {
        why = "the program shows no toolkit of its own (plug-ins run in-process)";
        return nullptr;
    }
    if (type != LV2_UI__GtkUI && type != LV2_UI__Gtk3UI) {
        why = "only GTK interfaces are shown beside the plug-in";
        return nullptr;
    }
    // The first type asked for settles the toolkit for the life of the process: after a GTK 2
    // request a GTK 3 one is refused here, while a second GTK 2 one gets the same thread.
    if (running && running->type_ != type) {
        why = std::string("its helper already shows ") + (running->type_ == LV2_UI__GtkUI ? "GTK 2" : "GTK 3") +
              " interfaces";
        return nullptr;
    }
    if (!running) {
        setenv("GDK_BACKEND", "x11", 1);  // before the thread: setenv is not thread-safe
        running = new ToolkitThread(type);
        std::thread(&ToolkitThread::run, running).detach();
    }
    return running;
}

int ToolkitThread::open(ui::Arguments arguments) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    {
        std::lock_guard guard(mutex_);
        // The thread owns this end from here on and closes it in takeDown().
        waiting_.emplace_back(pair[1], std::move(arguments));
    }
    wake_.notify_one();
    return pair[0];
}

void ToolkitThread::run() {
    pthread_setname_np(pthread_self(), "interfaces");
    ui::Gtk gtk{};
    std::string failure;
    const bool started = gtk.start(type_, failure);
    std::list<Shown> shown;
    for (;;) {
        std::vector<std::pair<int, ui::Arguments>> opening;
        {
            std::unique_lock lock(mutex_);
            // With nothing shown, nothing to do until an interface is asked for.
            wake_.wait_for(lock, std::chrono::milliseconds(shown.empty() ? 1000 : 0),
                           [&] { return !waiting_.empty() || !shown.empty(); });
            // Swapped out so that instantiating runs without the mutex and open() need not wait
            // for it.
            opening.swap(waiting_);
        }
        for (auto& [socket, arguments] : opening) {
            Shown next{socket, std::make_unique<ui::InterfaceClient>(socket, std::move(arguments)), nullptr};
            std::string error = failure;
            // If the toolkit did not start, failure already holds the reason and instantiate() is
            // skipped.
            if (!started || !next.client->instantiate(error)) {
                next.client->fail(error);
                takeDown(next);
                continue;
            }
            next.plug = std::make_unique<ui::GtkPlug>(gtk, *next.client);
            shown.push_back(std::move(next));
        }
        if (shown.empty()) continue;
        std::vector<pollfd> sockets;
        for (const Shown& s : shown) sockets.push_back({s.socket, POLLIN, 0});
        // Waits 10 ms at most, less when a socket has input; each interface then gets its turn,
        // whether or not its own socket was ready.
        poll(sockets.data(), sockets.size(), 10);
        for (auto s = shown.begin(); s != shown.end();) {
            if (s->plug->turn()) {
                ++s;
                continue;
            }
            takeDown(*s);
            s = shown.erase(s);
        }
    }
}

}  // namespace tb::platform::lv2
