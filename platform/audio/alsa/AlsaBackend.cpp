/*
 * Finds the sound cards' PCM devices, remembers each with a rate and a period, and opens streams
 * on them. A scan lists the PCMs, probes those that no stream of ours holds and updates a
 * remembered table; the other calls look devices up in that table, so a uid is unknown until a
 * scan has found it present. A new rate or period is tested on the hardware and then only stored,
 * so it reaches streams opened later, not one already running. Streams share a counter with their
 * table entry, which tells the next scan to leave the device alone. One mutex guards the table.
 */
#include "platform/audio/alsa/AlsaBackend.h"

#include <alsa/asoundlib.h>

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/audio/alsa/AlsaStreams.h"

namespace tb::platform::audio {

namespace {

constexpr uint32_t preferredRate = 48000;
constexpr uint32_t preferredBuffer = 256;

// The kernel's sound cards, from their control devices: one read of the folder,
// where asking ALSA card by card tries to open all 32 possible cards (twice each), every
// two seconds. Ascending.
std::vector<int> cardIndices() {
    std::vector<int> cards;
    if (DIR* dir = opendir("/dev/snd")) {
        while (const dirent* entry = readdir(dir)) {
            int index = -1;
            char rest = 0;
            // The trailing %c catches leftovers: "controlC0" converts one item and counts,
            // "controlC0x" converts two and is skipped.
            if (std::sscanf(entry->d_name, "controlC%d%c", &index, &rest) == 1 && index >= 0)
                cards.push_back(index);
        }
        closedir(dir);
    }
    // readdir promises no order, and defaultCardIndex takes the front as the lowest card.
    std::sort(cards.begin(), cards.end());
    return cards;
}

// The card ALSA's default device plays on: ALSA_CARD when set, else the first card.
int defaultCardIndex(const std::vector<int>& cards) {
    if (const char* card = std::getenv("ALSA_CARD")) {
        // Takes an index or a card id; a value that matches no card comes back negative and falls
        // through to the first card.
        const int index = snd_card_get_index(card);
        if (index >= 0) return index;
    }
    // -1 equals no card index, so no PCM gets marked as the default.
    return cards.empty() ? -1 : cards.front();
}

std::string pcmName(snd_ctl_t* ctl, int device) {
    snd_pcm_info_t* info;
    snd_pcm_info_alloca(&info);
    snd_pcm_info_set_device(info, unsigned(device));
    // A capture-only device fails the playback query and answers the second one; if neither
    // answers, the name is empty and the caller uses the card's name alone.
    for (auto stream : {SND_PCM_STREAM_PLAYBACK, SND_PCM_STREAM_CAPTURE}) {
        snd_pcm_info_set_stream(info, stream);
        if (snd_ctl_pcm_info(ctl, info) == 0) return snd_pcm_info_get_name(info);
    }
    return {};
}

std::vector<AlsaBackend::Pcm> hardwarePcms() {
    std::vector<AlsaBackend::Pcm> pcms;
    const std::vector<int> cards = cardIndices();
    const int preferred = defaultCardIndex(cards);
    for (const int card : cards) {
        snd_ctl_t* ctl = nullptr;
        if (snd_ctl_open(&ctl, ("hw:" + std::to_string(card)).c_str(), 0) < 0) continue;
        snd_ctl_card_info_t* info;
        snd_ctl_card_info_alloca(&info);
        if (snd_ctl_card_info(ctl, info) == 0) {
            const std::string id = snd_ctl_card_info_get_id(info);
            const std::string cardName = snd_ctl_card_info_get_name(info);
            // -1 asks for the first device, and ALSA sets -1 again after the last, which ends the
            // loop.
            for (int device = -1; snd_ctl_pcm_next_device(ctl, &device) == 0 && device >= 0;) {
                const std::string address = "CARD=" + id + ",DEV=" + std::to_string(device);
                const std::string name = pcmName(ctl, device);
                // The uid is built from the card's id, not its index, so it survives a renumbering
                // of the cards. Card "PCH", device 0 gives uid "alsa:PCH,0", probe
                // "hw:CARD=PCH,DEV=0" and stream "plughw:CARD=PCH,DEV=0".
                pcms.push_back({"alsa:" + id + "," + std::to_string(device),
                                name.empty() ? cardName : cardName + ": " + name,
                                "hw:" + address, "plughw:" + address, card == preferred});
            }
        }
        snd_ctl_close(ctl);
    }
    return pcms;
}

// The preferred value when the hardware takes it, else the first of the others it takes.
template <typename Accepts>
uint32_t firstAccepted(uint32_t preferred, std::initializer_list<uint32_t> others, Accepts accepts) {
    if (accepts(preferred)) return preferred;
    for (uint32_t v : others)
        if (accepts(v)) return v;
    // Nothing fitted: the result is still usable as a setting, but does not prove that the
    // hardware takes it.
    return preferred;
}

}  // namespace

// libasound reports every PCM it cannot open on stderr; an absent or busy device is an
// ordinary state here.
static void quietErrors(const char*, int, const char*, int, const char*, ...) {}

// The handler is process-wide, so it silences libasound for the whole program.
AlsaBackend::AlsaBackend() { snd_lib_error_set_handler(&quietErrors); }

AlsaBackend::AlsaBackend(std::vector<Pcm> pcms) : fixed_(std::move(pcms)) {
    snd_lib_error_set_handler(&quietErrors);
}

// The pointer leads into known_, which a scan may reallocate, so it must not outlive the lock.
AlsaBackend::Known* AlsaBackend::find(const std::string& uid) {
    for (Known& k : known_)
        if (k.present && k.info.uid == uid) return &k;
    return nullptr;
}

std::vector<DeviceInfo> AlsaBackend::scan() {
    const std::vector<Pcm> pcms = fixed_ ? *fixed_ : hardwarePcms();
    std::lock_guard lock(mutex_);
    for (Known& k : known_) k.present = false;
    std::vector<DeviceInfo> devices;
    for (const Pcm& pcm : pcms) {
        // Absent entries match too, which is how a replugged device gets its settings back.
        auto it = std::find_if(known_.begin(), known_.end(),
                               [&](const Known& k) { return k.pcm.uid == pcm.uid; });
        Known* k = it != known_.end() ? &*it : &known_.emplace_back(Known{pcm, {pcm.uid, pcm.name}});
        k->pcm = pcm;
        // Probing opens the hardware, which would fail as busy while our stream has it, and the
        // device would seem to vanish.
        if (k->inUse->load() > 0) {
            k->present = true;  // our own streams hold it: what we know stands
        } else {
            const auto outputs = alsa::probeChannels(pcm.probe, true);
            const auto inputs = alsa::probeChannels(pcm.probe, false);
            if (!outputs && !inputs) continue;  // gone, or held by another program
            // A rate of 0 means never probed successfully; later scans keep the chosen rate and
            // buffer.
            const bool first = k->info.rate == 0;
            k->info.name = pcm.name;
            k->info.outputs = outputs.value_or(0);
            k->info.inputs = inputs.value_or(0);
            k->info.interleaved = true;
            if (first) {
                // Playback and capture share one rate and period, so each direction that opened
                // must accept the pair.
                auto accepts = [&](uint32_t rate, uint32_t period) {
                    return (!outputs || alsa::check(pcm.probe, true, rate, period) == 0) &&
                           (!inputs || alsa::check(pcm.probe, false, rate, period) == 0);
                };
                // Trying 1024 as well keeps a good rate from failing over its period: hardware
                // that takes 48000 but refuses periods of 256 and 512 still gets 48000, then a
                // buffer of 1024.
                const uint32_t rate = firstAccepted(preferredRate, {44100, 96000, 88200, 192000},
                                                    [&](uint32_t r) { return accepts(r, preferredBuffer) || accepts(r, 1024); });
                k->info.rate = rate;
                k->info.buffer = firstAccepted(preferredBuffer, {512, 1024, 128, 2048, 64, 4096},
                                               [&](uint32_t p) { return accepts(rate, p); });
            }
            k->present = true;
        }
        devices.push_back(k->info);
    }
    return devices;
}

std::optional<DeviceInfo> AlsaBackend::info(const std::string& uid) {
    std::lock_guard lock(mutex_);
    if (Known* k = find(uid)) return k->info;
    return std::nullopt;
}

// Goes by the order in which devices were first seen, and passes over mono and capture-only PCMs
// of the default card.
std::optional<std::string> AlsaBackend::defaultOutput() {
    std::lock_guard lock(mutex_);
    for (const Known& k : known_)
        if (k.present && k.pcm.defaultCard && k.info.outputs >= 2) return k.info.uid;
    return std::nullopt;
}

Status AlsaBackend::setRate(const std::string& uid, double rate) {
    std::lock_guard lock(mutex_);
    Known* k = find(uid);
    if (!k) return status::badDevice;
    // Everything later casts the rate to uint32_t, so NaN, out-of-range values and fractions such
    // as 44100.5 are refused here.
    if (!std::isfinite(rate) || rate < 1 || rate > 4294967295.0 || rate != std::floor(rate))
        return status::paramError;
    for (bool playback : {true, false}) {
        if (!(playback ? k->info.outputs : k->info.inputs)) continue;
        // Tested together with the current buffer, so a rate that needs another period is refused
        // until setBuffer has changed it. Any refusal returns before the store, and the old rate
        // stands.
        if (Status s = alsa::check(k->pcm.probe, playback, uint32_t(rate), k->info.buffer)) return s;
    }
    k->info.rate = rate;
    return status::ok;
}

Status AlsaBackend::setBuffer(const std::string& uid, uint32_t frames) {
    std::lock_guard lock(mutex_);
    Known* k = find(uid);
    if (!k) return status::badDevice;
    if (frames == 0) return status::paramError;
    for (bool playback : {true, false}) {
        if (!(playback ? k->info.outputs : k->info.inputs)) continue;
        if (Status s = alsa::check(k->pcm.probe, playback, uint32_t(k->info.rate), frames)) return s;
    }
    k->info.buffer = frames;
    return status::ok;
}

Status AlsaBackend::openOutput(const std::string& uid, const OutputRoute& route,
                               std::unique_ptr<BackendStream>& stream) {
    std::lock_guard lock(mutex_);
    Known* k = find(uid);
    if (!k || k->info.outputs == 0) return status::badDevice;
    // The stream shares ownership of the counter, so it can still count itself out after the table
    // entry is gone.
    return alsa::openOutput({k->pcm.stream, k->info.outputs, uint32_t(k->info.rate), k->info.buffer},
                            route, k->inUse, stream);
}

Status AlsaBackend::openInput(const std::string& uid, const InputRoute& route,
                              std::unique_ptr<BackendStream>& stream) {
    std::lock_guard lock(mutex_);
    Known* k = find(uid);
    if (!k || k->info.inputs == 0) return status::badDevice;
    // Capture raises the same counter as playback, so either one keeps scans from probing the
    // device.
    return alsa::openInput({k->pcm.stream, k->info.inputs, uint32_t(k->info.rate), k->info.buffer},
                           route, k->inUse, stream);
}

}  // namespace tb::platform::audio
