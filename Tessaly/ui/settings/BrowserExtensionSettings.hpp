#pragma once

// The browser-extension section: the switch that lets the bridge listen, and the paired
// browsers. The switch stores its value and then announces it; the shell starts or stops
// the bridge on that announcement. The rows follow the pairing store's announcements while
// the section is shown. The keyring is read and changed on a worker: a stopped keyring
// daemon answers only after its timeout. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/bridge/BrowserBridgePairingStore.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/NotificationCenter.hpp"
#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"

namespace tessaly::ui {

class BrowserExtensionSettingsModel {
public:
    using Pairing = BrowserBridgePairingStore::Pairing;

    struct Environment {
        // A store made on the spot for each read and removal.
        std::function<std::shared_ptr<BrowserBridgePairingStore>()> makeStore;
        NotificationCenter* notifications = &NotificationCenter::defaultCenter();
        std::function<Date()> now = [] { return Date::now(); };
        // ICU locale name for the dates; empty: the process locale.
        std::string locale;
        // The store's reads and removals run on the workers and answer on the main queue;
        // without them they run at once.
        MainQueue* mainQueue = nullptr;
        WorkerPool* workers = nullptr;

        // The desktop keyring under the application's pairing service.
        static Environment live(MainQueue* mainQueue, WorkerPool* workers);
    };

    enum class Loading { inProgress, loaded, failed };

    struct Row {
        std::string id;
        std::string title;            // the browser's name, or "Browser"
        std::string detail;           // "ID A1B2 · Connected <date, time>"
        std::optional<std::string> lastUsed;  // "Last used <relative time>"
        std::string removeAccessibleName;     // "Remove <title>"
    };

    static constexpr std::string_view loadingText = "Loading paired browsers\u2026";
    static constexpr std::string_view failedText =
        "Calvento couldn\u2019t read the paired browsers from the keyring. Make sure the keyring is unlocked, then "
        "open Settings again.";
    static constexpr std::string_view footer =
        "Lets the Calvento extension for Brave and Chrome connect while Calvento is running. The first time, Calvento "
        "shows a code that must match the one in the browser before you allow it. When this is off, Calvento does not "
        "listen for the extension at all.";

    // Starts reading the pairings; the rows follow once the keyring answered.
    explicit BrowserExtensionSettingsModel(Environment environment);
    ~BrowserExtensionSettingsModel();
    BrowserExtensionSettingsModel(const BrowserExtensionSettingsModel&) = delete;
    BrowserExtensionSettingsModel& operator=(const BrowserExtensionSettingsModel&) = delete;

    // Properties: "isEnabled", "pairings", "loading".
    ObservationRegistrar registrar;

    bool isEnabled() const { return isEnabled_; }
    // A real change stores the value, then posts the setting's notification once.
    void setEnabled(bool value);
    const std::vector<Pairing>& pairings() const { return pairings_; }
    // Whether the last read is still running, answered, or found no keyring; a failed read
    // keeps the pairings shown before.
    Loading loading() const { return loading_; }
    std::vector<Row> rows() const;
    // Asks the store to remove and announce; the list changes through the announcement.
    void remove(const std::string& id);

    // While shown: reload on every pairing announcement (posted from any thread).
    void startObserving();
    void stopObserving();
    // Reads the pairings again; an answer to an earlier read that comes later is dropped.
    void reload();

    static Row row(const Pairing& pairing, Date now, const std::string& locale);

private:
    Environment environment_;
    bool isEnabled_;
    std::vector<Pairing> pairings_;
    Loading loading_ = Loading::inProgress;
    std::uint64_t readGeneration_ = 0;
    NotificationCenter::Token observation_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessaly::ui
