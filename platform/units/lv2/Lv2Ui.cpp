#include "platform/units/lv2/Lv2Ui.h"

#include <lv2/options/options.h>
#include <lv2/urid/urid.h>
#include <dlfcn.h>
#include <suil/suil.h>

#include <array>
#include <cmath>
#include <set>

#include "platform/units/lv2/Lv2Unit.h"

namespace tb::platform::lv2 {

namespace {

// What a UI may require: the features embed() gives, and those suil adds itself.
bool providedToUi(const std::string& uri) {
    static const std::set<std::string> provided = {
        LV2_UI__parent,   LV2_UI__resize,     LV2_UI__idleInterface, LV2_UI__portMap,
        LV2_UI__fixedSize, LV2_UI__noUserResize, LV2_URID__map,       LV2_URID__unmap,
        LV2_OPTIONS__options};
    return provided.count(uri) > 0;
}

std::string nodePath(const LilvNode* uri) {
    char* path = lilv_file_uri_parse(lilv_node_as_uri(uri), nullptr);
    std::string text = path ? path : "";
    lilv_free(path);
    return text;
}

}  // namespace

std::optional<UiInfo> findX11Ui(World& world, const PluginInfo& info) {
    LilvUIs* uis = lilv_plugin_get_uis(info.plugin);
    if (!uis) return std::nullopt;
    LilvNode* host = lilv_new_uri(world.lilv(), LV2_UI__X11UI);
    LilvNode* required = lilv_new_uri(world.lilv(), LV2_CORE__requiredFeature);
    std::optional<UiInfo> found;
    LILV_FOREACH (uis, i, uis) {
        const LilvUI* ui = lilv_uis_get(uis, i);
        const LilvNode* type = nullptr;
        if (!lilv_ui_is_supported(ui, suil_ui_supported, host, &type) || !type) continue;
        // Only direct embedding: wrapping another toolkit would pull it into the process.
        if (!lilv_node_equals(type, host)) continue;
        bool usable = true;
        LilvNodes* features = lilv_world_find_nodes(world.lilv(), lilv_ui_get_uri(ui), required, nullptr);
        LILV_FOREACH (nodes, f, features)
            usable = usable && providedToUi(lilv_node_as_uri(lilv_nodes_get(features, f)));
        lilv_nodes_free(features);
        if (!usable) continue;
        UiInfo candidate{lilv_node_as_uri(lilv_ui_get_uri(ui)), lilv_node_as_uri(type),
                         nodePath(lilv_ui_get_bundle_uri(ui)), nodePath(lilv_ui_get_binary_uri(ui))};
        if (candidate.bundlePath.empty() || candidate.binaryPath.empty()) continue;
        found = std::move(candidate);
        break;
    }
    lilv_node_free(required);
    lilv_node_free(host);
    lilv_uis_free(uis);
    return found;
}

Lv2Editor::Lv2Editor(std::shared_ptr<Lv2Unit> unit, UiInfo ui)
    : unit_(unit), world_(unit->world()), info_(unit->info()), ui_(std::move(ui)),
      shown_(info_.ports.size()),
      eventTransfer_(world_->urids.map(LV2_ATOM__eventTransfer)),
      event_(65536 / sizeof(uint64_t)) {}

Lv2Editor::~Lv2Editor() {
    if (instance_) {
        suil_instance_free(instance_);
        if (auto unit = unit_.lock()) unit->attachInterface(false);
    }
    if (host_) suil_host_free(host_);
}

std::optional<Error> Lv2Editor::embed(uint64_t parent) {
    if (instance_) return std::nullopt;
    if (!parent) return Error{"No window to show the plug-in's interface in.", status::paramError};
    // Interface libraries stay loaded once used: many register types with the GLib of
    // the process (through Pango or Cairo), and loading them again after an unload
    // crashes.
    if (void* binary = dlopen(ui_.binaryPath.c_str(), RTLD_NOW | RTLD_NODELETE)) dlclose(binary);
    if (!host_) host_ = suil_host_new(&Lv2Editor::write, &Lv2Editor::portIndex, nullptr, nullptr);
    resize_ = {this, &Lv2Editor::resize};
    auto unit = unit_.lock();
    if (!unit) return Error{"The plug-in is gone.", status::invalidProperty};
    unit->attachInterface(true);
    std::array<LV2_Feature, 5> data = {
        LV2_Feature{LV2_UI__parent, reinterpret_cast<void*>(uintptr_t(parent))},
        LV2_Feature{LV2_UI__resize, &resize_},
        LV2_Feature{LV2_UI__idleInterface, nullptr},
        LV2_Feature{LV2_URID__map, world_->urids.mapFeature()},
        LV2_Feature{LV2_URID__unmap, world_->urids.unmapFeature()}};
    std::array<const LV2_Feature*, data.size() + 1> features{};
    for (size_t i = 0; i < data.size(); ++i) features[i] = &data[i];
    instance_ = suil_instance_new(host_, this, LV2_UI__X11UI, info_.uri.c_str(), ui_.uri.c_str(),
                                  ui_.typeUri.c_str(), ui_.bundlePath.c_str(),
                                  ui_.binaryPath.c_str(), features.data());
    if (!instance_) unit->attachInterface(false);
    if (!instance_)
        return Error{"The interface of \xE2\x80\x9C" + info_.name + "\xE2\x80\x9D could not be opened.",
                     status::failedInitialization};
    idle_ = static_cast<const LV2UI_Idle_Interface*>(
        suil_instance_extension_data(instance_, LV2_UI__idleInterface));
    idle();
    return std::nullopt;
}

uint64_t Lv2Editor::widget() const {
    return instance_ ? uint64_t(uintptr_t(suil_instance_get_widget(instance_))) : 0;
}

bool Lv2Editor::idle() {
    if (!instance_) return false;
    if (auto unit = unit_.lock()) {
        for (const PortInfo& p : info_.ports) {
            if (p.kind != PortKind::controlIn && p.kind != PortKind::controlOut) continue;
            float value = unit->controlValue(p.index);
            const std::optional<float>& shown = shown_[p.index];
            if (!shown || (*shown != value && !(std::isnan(*shown) && std::isnan(value))))
                send(p.index, value);
        }
    }
    if (auto unit = unit_.lock()) {
        uint32_t port = 0;
        auto* atom = reinterpret_cast<LV2_Atom*>(event_.data());
        while (unit->receiveForInterface(port, atom, event_.size() * sizeof(uint64_t))) {
            suil_instance_port_event(instance_, port, uint32_t(sizeof(LV2_Atom) + atom->size),
                                     eventTransfer_, atom);
            ++delivered_;
        }
    }
    if (idle_ && idle_->idle(suil_instance_get_handle(instance_)) != 0) return false;
    return true;
}

void Lv2Editor::send(uint32_t port, float value) {
    shown_[port] = value;
    suil_instance_port_event(instance_, port, sizeof(float), 0, &value);
}

std::optional<float> Lv2Editor::shownValue(uint32_t port) const {
    return port < shown_.size() ? shown_[port] : std::nullopt;
}

void Lv2Editor::write(void* controller, uint32_t port, uint32_t size, uint32_t protocol,
                      const void* buffer) {
    auto* self = static_cast<Lv2Editor*>(controller);
    if (port >= self->info_.ports.size()) return;
    if (protocol == self->eventTransfer_) {
        const auto* atom = static_cast<const LV2_Atom*>(buffer);
        if (size >= sizeof(LV2_Atom) && size >= sizeof(LV2_Atom) + atom->size)
            if (auto unit = self->unit_.lock()) unit->sendToPlugin(port, *atom);
        return;
    }
    if (protocol != 0 || size != sizeof(float)) return;
    if (self->info_.ports[port].kind != PortKind::controlIn) return;
    float value = *static_cast<const float*>(buffer);
    if (auto unit = self->unit_.lock()) unit->setParameter(port, value);
    self->shown_[port] = value;  // the UI shows it already
}

uint32_t Lv2Editor::portIndex(void* controller, const char* symbol) {
    auto* self = static_cast<Lv2Editor*>(controller);
    for (const PortInfo& p : self->info_.ports)
        if (p.symbol == symbol) return p.index;
    return LV2UI_INVALID_PORT_INDEX;
}

int Lv2Editor::resize(LV2UI_Feature_Handle handle, int width, int height) {
    auto* self = static_cast<Lv2Editor*>(handle);
    if (width <= 0 || height <= 0) return 1;
    self->width_ = width;
    self->height_ = height;
    if (self->onResize) self->onResize(width, height);
    return 0;
}

}  // namespace tb::platform::lv2

namespace tb::platform::lv2 {

void Lv2Unit::requestEditor(std::function<void(std::shared_ptr<EditorView>)> answer) {
    std::optional<UiInfo> ui;
    {
        std::lock_guard guard(world_->lock);
        ui = findX11Ui(*world_, info_);
    }
    answer(ui ? std::make_shared<Lv2Editor>(shared_from_this(), std::move(*ui)) : nullptr);
}

}  // namespace tb::platform::lv2
