/*
 * Holds the on/off setting and the paired browsers for the settings section, and turns each
 * pairing into display text. The constructor reads the stored switch and starts a first reload();
 * later reloads come from the pairing store's notification once startObserving() has run. remove()
 * leaves the list alone, so a removal shows up only through such a reload. A read has two halves:
 * the worker half fills a heap-held result and the main-queue half copies it into the model.
 * readGeneration_ decides which answer counts, and alive_ tells late callbacks that the model is
 * gone.
 */
#include "Tessaly/ui/settings/BrowserExtensionSettings.hpp"

#include <cmath>
#include <mutex>

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include "Tessaly/model/DateText.hpp"
#include "Tessaly/model/RelativeTime.hpp"
#include "Tessaly/model/SettingsService.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/keychain/SecretBackend.hpp"

namespace tessaly::ui {

namespace {
icu::Locale localeFor(const std::string& name) {
    return name.empty() ? icu::Locale::getDefault() : icu::Locale(name.c_str());
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Relative to now, named where the language has a word ("yesterday"), units written out.
std::string relativeText(Date date, Date now, const std::string& locale) {
    const double seconds = date.timeIntervalSince(now);  // negative for the past
    // The unit is chosen from the distance alone and the sign is put back when formatting: a date
    // 90 seconds ago gives seconds = -90 and magnitude = 90, and the amount found for 90 is then
    // negated.
    const double magnitude = std::fabs(seconds);
    const auto [amount, unit] = largestRelativeUnit(magnitude);
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(localeFor(locale), nullptr, UDAT_STYLE_LONG,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status)) return {};
    icu::UnicodeString text;
    // ICU's format() may answer with a word such as "yesterday" for -1 day, where formatNumeric()
    // would keep the number.
    formatter.format(seconds < 0 ? -amount : amount, unit, text, status);
    if (U_FAILURE(status)) return {};
    return utf8(text);
}
}  // namespace

BrowserExtensionSettingsModel::Environment BrowserExtensionSettingsModel::Environment::live(MainQueue* mainQueue,
                                                                                          WorkerPool* workers) {
    Environment environment;
    environment.makeStore = [] {
        return std::make_shared<BrowserBridgePairingStore>(std::make_shared<LibsecretBackend>());
    };
    environment.mainQueue = mainQueue;
    environment.workers = workers;
    return environment;
}

BrowserExtensionSettingsModel::BrowserExtensionSettingsModel(Environment environment)
    : environment_(std::move(environment)),
      isEnabled_(SettingsService::readBoolRuleA(*SettingsService::standardDefaults(),
                                                SettingsService::Keys::browserExtensionEnabled, false)) {
    reload();
}

BrowserExtensionSettingsModel::~BrowserExtensionSettingsModel() {
    // Cancelling ends the subscription; the flag covers reloads and read answers that are already
    // queued and still hold a pointer to this model.
    observation_.cancel();
    *alive_ = false;
}

void BrowserExtensionSettingsModel::setEnabled(bool value) {
    if (value == isEnabled_) return;
    // The new value is held and stored before anything is announced, so an observer that reads
    // either one sees the new state, and one that sets the same value again returns at the test
    // above.
    isEnabled_ = value;
    SettingsService::standardDefaults()->set(SettingsService::Keys::browserExtensionEnabled, value);
    if (environment_.notifications) {
        environment_.notifications->post(SettingsService::Keys::browserExtensionSettingDidChange);
    }
    registrar.notify("isEnabled");
}

void BrowserExtensionSettingsModel::reload() {
    if (!environment_.makeStore) {
        setIfChanged(loading_, Loading::loaded, registrar, "loading");
        return;
    }
    // Each read takes the next number. If read 1 is still running when read 2 starts,
    // readGeneration_ is 2, so the answer to 1 is dropped and the section stays in progress until
    // 2 answers.
    const std::uint64_t generation = ++readGeneration_;
    setIfChanged(loading_, Loading::inProgress, registrar, "loading");
    // Shared by both halves, because this call may return before either has run. It stays empty
    // when the store gives no list, which the second half reports as failed.
    auto read = std::make_shared<std::optional<std::vector<Pairing>>>();
    runOffMain(
        environment_.mainQueue, environment_.workers, alive_,
        [makeStore = environment_.makeStore, read] { *read = makeStore()->listedPairings(); },
        [this, read, generation] {
            // A later read started after a change: its answer counts.
            if (generation != readGeneration_) return;
            if (*read) setIfChanged(pairings_, std::move(**read), registrar, "pairings");
            setIfChanged(loading_, *read ? Loading::loaded : Loading::failed, registrar, "loading");
        });
}

void BrowserExtensionSettingsModel::remove(const std::string& id) {
    // The list follows the store's announcement.
    if (!environment_.makeStore) return;
    // The factory and the id are captured by value because the worker may run after this call, and
    // even the model, has ended.
    runOffMain(
        environment_.mainQueue, environment_.workers, alive_,
        [makeStore = environment_.makeStore, id] { makeStore()->removePairing(id, true); }, [] {});
}

void BrowserExtensionSettingsModel::startObserving() {
    if (!environment_.notifications) return;
    // The bridge and the workers announce from their own threads.
    std::weak_ptr<bool> alive = alive_;
    MainQueue* mainQueue = environment_.mainQueue;
    observation_ = environment_.notifications->addObserver(
        std::string(BrowserBridgePairingStore::didChangeNotification), [this, alive, mainQueue] {
            // The flag is tested where the reload runs, not where the announcement arrives, since
            // the model may be destroyed while the reload waits in the queue. Both tests count: a
            // running read may keep the flag itself alive after the destructor has set it to
            // false.
            auto reloadIfAlive = [this, alive] {
                if (auto living = alive.lock(); living && *living) reload();
            };
            if (mainQueue) {
                mainQueue->post(reloadIfAlive);
            } else {
                reloadIfAlive();
            }
        });
}

void BrowserExtensionSettingsModel::stopObserving() { observation_.cancel(); }

std::vector<BrowserExtensionSettingsModel::Row> BrowserExtensionSettingsModel::rows() const {
    std::vector<Row> out;
    // One moment serves all rows, so their relative times are measured from the same point.
    Date now = environment_.now ? environment_.now() : Date::now();
    for (const auto& pairing : pairings_) out.push_back(row(pairing, now, environment_.locale));
    return out;
}

BrowserExtensionSettingsModel::Row BrowserExtensionSettingsModel::row(const Pairing& pairing, Date now,
                                                                      const std::string& locale) {
    Row row;
    row.id = pairing.id;
    row.title = pairing.browserName.empty() ? "Browser" : pairing.browserName;
    // The first four characters, whole characters even if an id were not ASCII.
    auto ends = unicode::graphemeEnds(pairing.id, 4);
    // The last end is used as a byte count: for "a1b2c3d4" the ends are 1, 2, 3 and 4, so the
    // prefix is "a1b2" and the row shows "ID A1B2". An empty id has no ends and gives an empty
    // prefix.
    std::string prefix = pairing.id.substr(0, ends.empty() ? 0 : ends.back());
    row.detail = "ID " + unicode::uppercased(prefix) + " \u00B7 Connected " + dateTimeText(pairing.pairedAt, locale);
    if (pairing.lastUsedAt) row.lastUsed = "Last used " + relativeText(*pairing.lastUsedAt, now, locale);
    row.removeAccessibleName = "Remove " + row.title;
    return row;
}

}  // namespace tessaly::ui
