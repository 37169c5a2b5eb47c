/*
 * Brings up the program so that slow work overlaps: the catalog and device scans go to the
 * background first, and the engine is created meanwhile. The Mixer takes over the engine and the
 * handles of both scans, then finishes launching from the event loop.
 */
#include "app/Startup.h"

#include <QApplication>
#include <QMessageBox>

#include "catalog/Catalog.h"
#include "devices/Enumeration.h"
#include "platform/tasks/Background.h"

namespace tb {

std::unique_ptr<Mixer> start(platform::Instant started, Host host, engine::Render::Allocator allocate) {
    using platform::Priority;
    // Both scans hold references into host, so the registry and device layer must outlive them.
    auto catalog = platform::detach(Priority::userInitiated,
                                    [&registry = host.registry] { return scanCatalog(registry); });
    auto devices = platform::detach(Priority::userInitiated,
                                    [&layer = host.devices] { return scanDevices(layer, {}); });
    auto engine = engine::Render::create(host.devices, allocate);
    if (!engine) {
        QMessageBox alert;
        alert.setText(QCoreApplication::translate("Mixer", "Insufficient memory for the audio mixer"));
        alert.exec();
        return nullptr;
    }
    auto mixer = std::make_unique<Mixer>(started, std::move(engine), std::move(catalog),
                                         std::move(devices), host);
    QMetaObject::invokeMethod(mixer.get(), &Mixer::applicationDidFinishLaunching, Qt::QueuedConnection);
    return mixer;
}

}  // namespace tb
