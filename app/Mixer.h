#pragma once
// The application object: it owns the rack, the main window with its five strips,
// two control rows and status line, the launch tasks and the device polling, and it
// holds the user-interface state that lives in no view.
#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/SavePanel.h"
#include "catalog/Plugin.h"
#include "devices/Device.h"
#include "midi/MidiInput.h"
#include "midi/Piano.h"
#include "platform/audio/DeviceLayer.h"
#include "platform/audio/MicrophoneAccess.h"
#include "platform/audio/Transport.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/Spawn.h"
#include "platform/tasks/Task.h"
#include "platform/units/Registry.h"
#include "rack/Isolation.h"
#include "rack/Slot.h"
#include "rack/Source.h"
#include "views/Button.h"
#include "views/Console.h"
#include "views/ElidedLabel.h"
#include "views/Popover.h"
#include "views/StripView.h"

class QEventLoop;
class QKeyEvent;
class QSocketNotifier;
class QMenu;
class QMainWindow;
class QWidget;

namespace tb::views {
class PluginPicker;
}

namespace tb {

class Rack;
class Recovery;
struct LeftRecovery;
class NsmClient;
struct NsmOpen;

// Announces the program to the session manager and runs `waiting` until the manager
// asks to open a session; none when the manager refused the program (said on
// standard error) or `waiting` was ended otherwise (a quit signal).
std::optional<NsmOpen> awaitSessionManager(NsmClient& nsm, QEventLoop& waiting, const QString& executable);

// Shows a menu below the anchor's bottom-left corner; it deletes itself once closed.
void popUp(std::unique_ptr<QMenu> menu, QWidget& anchor);

using CatalogTask = platform::TaskHandle<std::vector<Plugin>>;
using DeviceScanTask = platform::TaskHandle<std::optional<std::vector<Device>>>;

// What the application runs on: the device layer, the plug-in registry, the clock
// that times the launch, the polls and the loads, and the MIDI services (none: a
// machine without MIDI).
struct Host {
    platform::audio::DeviceLayer& devices;
    platform::Registry& registry;
    platform::Clock& clock;
    // Asked before an input is monitored.
    platform::audio::MicrophoneAccess& microphone = platform::audio::systemMicrophoneAccess();
    platform::midi::Services* midi = nullptr;
    // JACK's shared transport (none: a program that cannot share it).
    platform::audio::SharedTransport* transport = nullptr;
};

class RackPresets;
// The dialogs behind "Save Preset…" and the questions before replacing or deleting one.
std::optional<QString> runPresetNameDialog(QWidget* parent);
bool runConfirmation(QWidget* parent, const QString& question);

class Mixer : public QObject, public views::Console {
    Q_OBJECT
public:
    Mixer(platform::Instant started, std::unique_ptr<engine::Render> engine, CatalogTask catalog,
          DeviceScanTask devices, Host host);
    ~Mixer() override;

    // Builds the menus and the window, shows it and starts the launch tasks.
    void applicationDidFinishLaunching();
    // Places the control rows, the strips and the status line.
    void layoutWindow();
    // Puts a button into control row 0 or 1 with its action.
    void addControl(views::Button* button, int row, std::function<void()> action);
    void refresh() override;
    // The 25 Hz work: the rack's poll, then the meters. The tick pauses while the rack
    // is at rest and goes on with the next refresh.
    void tick();
    bool ticking() const { return ticker_.isActive(); }
    void focusTrack(int32_t track) override;
    void toggleTransport() override;
    void returnToBarOne() override;

    // The Record control's action, and the last step of a start once its checks passed.
    void toggleRecording();
    void startRecording(const QString& path, const Device& snapshot);
    // Asks where to save a file; tests answer in its place.
    std::function<std::optional<QString>(const SavePanel&)> savePanel;
    // Asks which file to open; tests answer in its place.
    std::function<std::optional<QString>(const OpenPanel&)> openPanel;

    // "Save As…" and "Open…": the whole rack to a session file and back.
    void saveSession();
    void openSession();
    // Opens that session file as "Open…" does once a file is chosen.
    void openSessionFile(const QString& path);
    // "Save": the session file again without asking, or "Save As…" without one.
    void saveToSessionFile();
    // The session file the rack was last opened from or saved to, and the revision of
    // the rack it holds: any later revision is an unsaved change.
    std::optional<QString> sessionFile;
    uint64_t savedRevision = 0;
    bool unsavedChanges() const;
    // Runs `proceed` at once without unsaved changes; otherwise asks first and runs
    // it after "Don't Save", or after a save that succeeded; "Cancel" drops it.
    void askBefore(std::function<void()> proceed);
    // Asks whether to save the changes to the named session; tests answer in its place.
    std::function<SaveChoice(const QString& name)> askToSave;
    // Quitting as the user asks for it (Ctrl+Q, closing the window): unsaved changes
    // are asked about first. Signals quit without asking.
    void quitAsking();
    // "Open Recent ›": the last ten sessions opened or saved, newest first, kept in
    // the settings. A file that is gone leaves the list with a message when chosen.
    QStringList recentSessions() const;
    void openRecent(const QString& path);
    void clearRecentSessions();
    // Crash recovery: while there are unsaved changes, a copy of the rack goes into
    // `folder` every `recoveryInterval` and right after a plug-in has loaded, without
    // holding up the window; a clean end removes it. A copy left by a run that did
    // not quit cleanly is offered once the first output is routed, and restored as
    // "Open…" opens a file. Main thread, before the event loop runs.
    void keepRecovery(const std::filesystem::path& folder);
    std::chrono::milliseconds recoveryInterval{30000};
    // Asks whether to restore the rack as it was at `time` (HH:MM); tests answer in
    // its place.
    std::function<RecoveryChoice(const QString& time)> askToRecover;
    // Under a session manager (NSM): the session and the recordings live in the
    // manager's instance path; the manager opens, saves, shows and hides the window,
    // and decides about unsaved changes; "Open…", "Open Recent" and "Save As…" are
    // off. `open` is the manager's first request. Main thread, before the event loop.
    void joinSessionManager(std::unique_ptr<NsmClient> nsm, const NsmOpen& open);
    bool managed() const { return bool(nsm_); }
    // Shows or hides the main window, and tells the manager.
    void showWindow(bool shown);
    // Where the recorder's dialog starts; empty: the music folder.
    QString recordingsFolder;
    // "Plug-in Isolation ›": where plug-ins run. A choice is kept in the settings and
    // reloads every plug-in with its state, as a session operation (none runs beside it).
    void chooseIsolation(Isolation isolation);
    // "JACK Transport ›": the rack's own transport, or JACK's followed or led. The
    // choice is kept in the settings and holds while the output is a JACK device.
    void chooseJackTransport(platform::audio::TransportMode mode);
    platform::audio::TransportMode jackTransportChoice = platform::audio::TransportMode::off;
    // A session to open once the first output is routed (the command line's).
    std::optional<QString> sessionAtLaunch;
    // Starts the transport once that session is open, or once the first output is
    // routed when there is none (the command line's --play).
    bool playAtLaunch = false;

    // Deactivation and quitting. Every quit request (Ctrl+Q, the main window closed,
    // SIGINT or SIGTERM) goes to requestQuit, which runs the orderly sequence once.
    enum class TerminateReply { cancel, now, later };
    void applicationDidResignActive();
    void requestQuit();
    TerminateReply applicationShouldTerminate();
    void applicationWillTerminate();
    // Ends the event loop once quitting may end; tests observe it instead.
    std::function<void()> endEventLoop = [] { QCoreApplication::exit(0); };

    // Device watching: one poll, and the application of a fresh device list.
    platform::Task<void> pollDevices();
    void applyDevices(const std::vector<Device>& list);

    Rack& currentRack() override { return *rack; }
    // Focuses a track slot's track, then shows the picker for slot 0 to 18 below the
    // anchor, or the output menu for 19 at its bottom-left corner.
    void chooseSlot(int32_t index, QWidget* anchor) override;
    // One item per stereo pair of every device with two outputs or more.
    std::unique_ptr<QMenu> outputMenu();
    // The entries that fit the slot, in submenus by brand.
    std::unique_ptr<QMenu> makerMenu(int32_t index);
    // The Audio Setup menu: the rate and buffer choices of the output and the input
    // device, popped up at the button. A choice writes the device, stops the engine,
    // lets the device settle and restarts on the re-read devices.
    std::unique_ptr<QMenu> audioSetupMenu();
    void showAudioSetup(QWidget* button);
    void setDeviceRate(const Device& device, double rate);
    void setDeviceBuffer(const Device& device, uint32_t frames);
    // The input menu of a track's instrument slot, behind the picker's "Audio Input",
    // and its items' actions; they act only while the slot object is the one the
    // menu was made for.
    std::unique_ptr<QMenu> inputMenu(int32_t index);
    void chooseInput(const Device& device, Source source, int32_t index,
                     const std::weak_ptr<Slot>& slot);
    void removeInput(int32_t index, const std::weak_ptr<Slot>& slot);
    // Whether an input request still waits for its permission or its scan.
    bool inputRequestsPending() const;
    // Drops the picker when the popover closes, by any means.
    void popoverDidClose();
    // "Presets ›" of a loaded slot: the plug-in's own by bank, then the player's, then
    // "Save Preset…" and, over a player's preset, "Delete Preset…".
    std::unique_ptr<QMenu> presetMenu(int32_t index);
    void savePreset(int32_t index);
    void deletePreset(int32_t index, const platform::Preset& preset);
    // Asks for a preset's name (nothing: cancelled), and whether to go on with what
    // the question says; tests answer in their place.
    std::function<std::optional<QString>()> askPresetName;
    std::function<bool(const QString& question)> confirm;
    std::shared_ptr<RackPresets> presets;
    void openEditor(int32_t index) override;
    // Hides the editor windows while `sessionTask` is set, and brings back those that
    // were visible once it is cleared.
    void lockEditors();
    bool sessionRunning() const override { return bool(sessionTask); }

    // The keyboard piano. The key monitor hands every key event of the application to
    // handleKey, which plays the thirteen piano keys and reports them as used.
    bool handleKey(QKeyEvent& event);
    // Lets go of the held keys with note-offs, clears the pedal and sends sustain off and
    // all notes off on all channels: to the focused instrument quietly; with a panic to
    // every track's instrument, with all sound off, and the test sequences stop.
    void releaseKeys(bool panic);
    void sendToFocusedInstrument(uint8_t status, uint8_t data1, uint8_t data2);
    void toggleSustain();
    // Octave, velocity and channel submenus; every choice first releases the keys.
    std::unique_ptr<QMenu> pianoMenu();
    // "MIDI Off", then every source by its display name; rebuilt on every press.
    std::unique_ptr<QMenu> midiMenu();
    void selectMidiSource(platform::midi::Endpoint source, const QString& title);
    // Where the ready line goes: standard output.
    std::function<void(const std::string&)> announce;

    QMainWindow* mainWindow() const { return window_.get(); }
    QWidget* contentView() const { return content_; }

    platform::Instant started;
    std::shared_ptr<Rack> rack;
    CatalogTask catalog;
    DeviceScanTask devices;
    std::array<std::vector<views::Button*>, 2> controlRows;
    bool checkingRecording = false;
    views::Button* record;
    views::ElidedLabel* statusLine;
    std::vector<views::StripView*> strips;
    bool openingSession = false;
    std::optional<platform::AnyTaskHandle> devicePolling;
    std::optional<platform::AnyTaskHandle> sessionTask;
    uint32_t runID = 0;
    std::unique_ptr<views::Popover> picker;
    std::vector<Plugin> plugins;
    bool catalogReady = false;
    std::vector<Device> availableDevices;
    int64_t deviceScan = 0;
    bool needsInitialRoute = true;
    bool needsDeviceRestart = false;
    std::optional<QString> requestedInput;
    int64_t inputGeneration = 0;
    views::Button* pianoButton;
    views::Button* sustain;
    views::Button* midiButton;
    std::shared_ptr<midi::MidiInput> midi;
    bool pedal = false;
    Piano piano;
    std::set<uint16_t> keys;

private:
    views::PluginPicker* makePicker(int32_t index);
    void buildMenus();
    void buildWindow();
    void buildControlRows();
    platform::Task<void> handOverCatalog();
    platform::Task<void> routeAndWatch(platform::AnyTaskHandle handOver);
    platform::Task<void> pollEveryTwoSeconds();
    void writeReadyLine();
    bool atRest() const;
    platform::Task<void> checkAndRecord(QString path, Device snapshot);
    std::optional<QString> chooseSessionFile();
    void startSave(const QString& path, std::function<void()> then);
    static platform::Task<void> saveTo(QPointer<Mixer> self, QString path, std::function<void()> then);
    void addSessionItems(QMenu* menu);
    void rememberRecent(const QString& path);
    // Keeps the rack marked clean across a change the session file does not hold
    // (the transport, a take, a device poll, a reload).
    void keepMarkAcross(const std::function<void()>& change);
    void updateTitle();
    // Brings the title's mark up to date four times a second: the revision is raised
    // in many places, not all of which refresh the window.
    void watchTitle();
    void startOpening(const QString& path, bool recovering);
    static platform::Task<void> openFrom(QPointer<Mixer> self, QString path, uint64_t revision, bool recovering);
    // Writes the copy for recovery when a plug-in has loaded, or removes it once the
    // rack is clean; every refresh checks.
    void followRecovery();
    void startRecoveryWrite();
    static platform::Task<void> writeRecovery(QPointer<Mixer> self);
    // The plug-ins' states are read by one capture at a time: a save waits for the copy.
    platform::Task<void> recoveryCaptured();
    // Offers the newest copy a run that did not quit cleanly left; true when it is
    // being restored.
    bool offerRecovery();
    void endRecovering(bool restored);
    void openForManager(const NsmOpen& open);
    static platform::Task<void> saveForManager(QPointer<Mixer> self);
    static platform::Task<void> reloadFor(QPointer<Mixer> self, Isolation isolation);
    void addIsolationMenu(QMenu* menu);
    void addJackTransportMenu(QMenu* menu);
    bool jackTransportAvailable() const;
    // Shares JACK's transport as chosen while the output is JACK's, else not; every
    // refresh checks it.
    void shareJackTransport();
    // The tick's look at JACK's transport: the master strip follows it, and a lost
    // timebase master is reported.
    void watchJackTransport();
    // MIDI learn: strips follow what controllers move, and parameters moved by them
    // mark the session changed.
    void followControllers();
    void pollControllers();
    uint64_t parameterMoves_ = 0;
    uint64_t learnRevision_ = 0;
    void endSessionTask();
    platform::midi::Services& midiServices();
    void watchForQuitting();
    platform::Task<void> awaitSavedWork();
    void terminate();
    void changeDeviceSetting(const Device& device, platform::FourCC selector, double value);
    platform::Task<void> settleAndRestart();
    platform::Task<void> monitorInput(Device device, Source source, int32_t index,
                                      std::weak_ptr<Slot> slot, int64_t generation,
                                      int64_t request);

    Host host_;
    std::unique_ptr<QMainWindow> window_;
    QWidget* content_;
    QTimer ticker_;
    QTimer titleWatch_;
    bool ticking_ = false;  // from launch on
    std::vector<platform::AnyTaskHandle> launchTasks_;
    std::optional<platform::AnyTaskHandle> recordingCheck_;
    bool active_ = false;
    bool quitRequested_ = false;
    std::optional<platform::AnyTaskHandle> quitting_;
    std::optional<platform::AnyTaskHandle> settingTask_;
    std::vector<platform::AnyTaskHandle> inputRequests_;
    std::unique_ptr<Recovery> recovery_;
    std::unique_ptr<LeftRecovery> restoring_;
    QTimer recoveryTimer_;
    std::optional<platform::AnyTaskHandle> recoveryWrite_;
    uint64_t recoveredRevision_ = 0;
    std::array<const void*, engine::slotCount> recoveredUnits_{};
    bool recoveryFailed_ = false;
    bool quitDecided_ = false;
    bool keepingMark_ = false;  // inside keepMarkAcross
    std::unique_ptr<NsmClient> nsm_;
    std::unique_ptr<QSocketNotifier> nsmNotifier_;
    // Told how the running save or opening ended (failure: its message); once.
    std::function<void(bool saved)> afterSave_;
    std::function<void(const std::optional<QString>& failure)> afterOpening_;  // the player chose to quit, with their changes saved or not
    bool jackRolling_ = false;
    bool timebaseLost_ = false;
};

}  // namespace tb
