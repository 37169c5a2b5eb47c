// The Audio Setup menu: the sample rate and buffer size of the output and input
// devices, written to the device itself, then a short settle, a fresh scan and a
// restart of the engine on the re-read devices.
#include <QMenu>
#include <chrono>

#include "app/Mixer.h"
#include "devices/Enumeration.h"
#include "devices/Settings.h"
#include "platform/tasks/Background.h"
#include "platform/tasks/Sleep.h"
#include "rack/Rack.h"
#include "rack/Text.h"
#include "views/ActionItem.h"

namespace tb {

namespace {

constexpr auto settleTime = std::chrono::milliseconds(350);

QString setupHeading(const Device& device) {
    return QString::fromStdString(device.name) + " · " + QString::number(qint64(device.rate)) +
           " Hz · " + QString::number(device.buffer) + " frames";
}

}  // namespace

std::unique_ptr<QMenu> Mixer::audioSetupMenu() {
    auto menu = std::make_unique<QMenu>();
    QPointer<Mixer> self(this);
    for (const auto& device : {rack->output, rack->input}) {
        if (!device) continue;
        // A heading that cannot be chosen, showing the current values.
        QAction* heading = menu->addAction(setupHeading(*device));
        heading->setEnabled(false);
        QFont bold = heading->font();
        bold.setBold(true);
        heading->setFont(bold);
        for (double rate : offeredRates) {
            auto* item = new views::ActionItem(QString::number(qint64(rate)) + " Hz", menu.get());
            item->performAction = [self, d = *device, rate] {
                if (self) self->setDeviceRate(d, rate);
            };
            menu->addAction(item);
        }
        for (uint32_t frames : offeredBuffers) {
            auto* item = new views::ActionItem(QString::number(frames) + " frames", menu.get());
            item->performAction = [self, d = *device, frames] {
                if (self) self->setDeviceBuffer(d, frames);
            };
            menu->addAction(item);
        }
    }
    return menu;
}

void Mixer::showAudioSetup(QWidget* button) {
    QMenu* menu = audioSetupMenu().release();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(button->mapToGlobal(button->rect().bottomLeft()));
}

void Mixer::setDeviceRate(const Device& device, double rate) {
    changeDeviceSetting(device, platform::audio::selector::nominalRate, rate);
}

void Mixer::setDeviceBuffer(const Device& device, uint32_t frames) {
    changeDeviceSetting(device, platform::audio::selector::bufferSize, frames);
}

void Mixer::changeDeviceSetting(const Device& device, platform::FourCC selector, double value) {
    if (rack->terminating || rack->configuring) return;
    rack->engine->fadeOut();
    rack->engine->stop();
    rack->running = false;
    rack->stopRecording();
    // Written even when it equals the current value: the user asked for a fresh start.
    const platform::Status status = writeDeviceProperty(host_.devices, device.id, selector, value);
    if (status != platform::status::ok) {
        rack->startEngine();
        rack->message = fill(tr("Device rejected setting (%d)"), {QString::number(status)});
        refresh();
        return;
    }
    ++deviceScan;  // a poll still in flight read the old setting
    rack->configuring = true;
    settingTask_ = platform::spawn(settleAndRestart());
}

// Cancelled only when the application object goes away: it then ends with `Cancelled`
// at its next wait.
platform::Task<void> Mixer::settleAndRestart() {
    co_await platform::sleepUntil(host_.clock, host_.clock.now() + settleTime);
    if (rack->terminating) {
        rack->configuring = false;
        co_return;
    }
    std::vector<uint32_t> required = currentDeviceIds(rack->input, rack->output);
    // Named, not made inside the co_await: GCC 12 would destroy it twice.
    auto scan = [&layer = host_.devices, required] { return scanDevices(layer, required); };
    auto list = co_await platform::runInBackground(platform::Priority::userInitiated, std::move(scan));
    rack->configuring = false;
    if (rack->terminating) co_return;
    needsDeviceRestart = true;
    if (list) {
        applyDevices(*list);
        co_return;
    }
    rack->message = tr("Checking audio devices…");
    refresh();
}

}  // namespace tb
