/*
 * Keeps the list of databases on show and carries each change of it into the stored registry. A
 * change runs through stored() on the calling thread or through updateReferenceOffMain() on
 * another; afterwards the stored list is read back, published through the registrar and its rows
 * probed again. A change that cannot be saved becomes a message plus a counter for observers.
 * Background closures get copies and a shared result object, and the follow-up closure alone
 * touches the members, with alive_ telling late answers that the object is gone. The remaining
 * parts turn upload drains into callbacks and an alert, track the AutoFill state and word the
 * "last opened" text.
 */
#include "Tessaly/ui/databaselist/DatabaseListViewModel.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include "Tessaly/model/RelativeTime.hpp"
#include "Tessaly/model/SettingsService.hpp"
#include "Tessaly/storage/Bookmark.hpp"
#include "Tessaly/storage/FileLock.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/sync/CloudSyncCoordinator.hpp"

namespace tessaly {

// MARK: registry operations

void DatabaseListViewModel::Environment::defaultModifyStored(const Uuid& id,
                                                             const std::function<void(DatabaseReference&)>& change) {
    // Held from the load to the update, so another holder of this lock cannot change the list
    // between the two and have its change judged from an outdated copy.
    storage::StoreLockGuard lock;
    auto list = DatabaseListStore::load();
    auto found = std::find_if(list.begin(), list.end(), [&](const DatabaseReference& r) { return r.id == id; });
    // The row may have been removed since the caller looked: then the change is not run and
    // nothing is written.
    if (found == list.end()) return;
    DatabaseReference copy = *found;
    change(copy);
    DatabaseListStore::update(copy);
}

void DatabaseListViewModel::Environment::defaultMove(const std::vector<Uuid>& ids, const std::optional<Uuid>& before) {
    // Positions are worked out from the stored list, not from the one on screen, so the lock has
    // to cover both the load and the move. With A B C D stored, dragging D before B gives offsets
    // {3} and destination 1. Without `before`, or when that row is no longer listed, the
    // destination stays 4, the end.
    storage::StoreLockGuard lock;
    const auto list = DatabaseListStore::load();
    std::set<std::size_t> offsets;
    std::size_t destination = list.size();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (std::find(ids.begin(), ids.end(), list[i].id) != ids.end()) offsets.insert(i);
        if (before && list[i].id == *before) destination = i;
    }
    // None of the dragged rows is stored any more, so there is nothing to write.
    if (offsets.empty()) return;
    DatabaseListStore::move(offsets, destination);
}

void DatabaseListViewModel::Environment::defaultDiscardPendingUploads(const DatabaseReference& reference) {
    CloudSyncCoordinator::discardPendingUploads(reference);
}

// MARK: life

DatabaseListViewModel::DatabaseListViewModel() : DatabaseListViewModel(Environment{}) {}

DatabaseListViewModel::DatabaseListViewModel(Environment environment) : environment_(std::move(environment)) {
    isAutoFillTipDismissed_ = defaults()->boolValue(autoFillTipDismissedKey);
    // A list another program keeps locked shows as empty until the next reload.
    if (auto list = storage::unlessStoreLocked(environment_.load)) databases_ = std::move(*list);
    // Runs even for an empty list. Until the answer comes, rowStatus() gives each row the default
    // status.
    refreshRowStatuses();
}

// Follow-ups still waiting hold this flag or a weak pointer to it, and read false instead of
// touching a destroyed object.
DatabaseListViewModel::~DatabaseListViewModel() { *alive_ = false; }

std::shared_ptr<SettingsStore> DatabaseListViewModel::defaults() const {
    return environment_.defaults ? environment_.defaults : SettingsService::standardDefaults();
}

// `work` may outlast this object, so callers hand it copies and shared results; members are for
// `then`, which is passed along with the alive flag.
void DatabaseListViewModel::runOffMain(std::function<void()> work, std::function<void()> then) {
    tessaly::runOffMain(environment_.mainQueue, environment_.workers, alive_, std::move(work), std::move(then));
}

// MARK: list and statuses

void DatabaseListViewModel::setDatabases(List list) { setIfChanged(databases_, std::move(list), registrar, "databases"); }

void DatabaseListViewModel::reload() {
    // A list another program keeps locked keeps what is shown, and is not probed again.
    auto list = storage::unlessStoreLocked(environment_.load);
    if (!list) return;
    setDatabases(std::move(*list));
    // Started even when the list came back equal, because a row's status can change while its
    // entry does not.
    refreshRowStatuses();
}

// There are two layers of optional here: the outer is empty when the store is locked, the inner
// when no row is marked. Both come out as nullopt, so a caller cannot tell them apart.
std::optional<DatabaseReference> DatabaseListViewModel::quickLaunchReference() const {
    return storage::unlessStoreLocked(environment_.quickLaunchReference).value_or(std::nullopt);
}

void DatabaseListViewModel::refreshRowStatuses() {
    // Numbers this refresh so that its answer can be recognised as outdated. If refresh 2 starts
    // while 1 is still probing, the answer to 1 finds the counter at 2 and is dropped, whichever
    // finishes first.
    const std::uint64_t generation = ++refreshGeneration_;
    ++refreshesInFlight_;
    auto result = std::make_shared<DatabaseRowStatuses>();
    runOffMain(
        [result, snapshot = databases_, probes = environment_.probes] {
            // The probes answer with values; a failing one must not end the program.
            try {
                *result = computeRowStatuses(snapshot, probes);
            } catch (...) {
            }
        },
        [this, result, generation] {
            // Counted down before the generation check, so that a dropped answer also balances its
            // increment.
            --refreshesInFlight_;
            // A later refresh has started from a newer list: its answer counts.
            if (generation != refreshGeneration_) return;
            // If the probes threw, this is still the empty map, and the rows fall back to the
            // default status.
            publishRowStatuses(std::move(*result));
        });
}

void DatabaseListViewModel::publishRowStatuses(DatabaseRowStatuses statuses) {
    setIfChanged(rowStatuses_, std::move(statuses), registrar, "rowStatuses");
    // Takes in what the registry holds after the probes ran. It must not call reload(), which
    // would start the next refresh and so probe without end.
    if (auto list = storage::unlessStoreLocked(environment_.load)) setDatabases(std::move(*list));
}

DatabaseRowStatus DatabaseListViewModel::rowStatus(const Uuid& id) const {
    if (auto found = rowStatuses_.find(id); found != rowStatuses_.end()) return found->second;
    return {};
}

// The pointer leads into databases_ and holds only until the list is next replaced; copy what is
// needed before a reload.
const DatabaseReference* DatabaseListViewModel::reference(const Uuid& id) const {
    for (const auto& reference : databases_) {
        if (reference.id == id) return &reference;
    }
    return nullptr;
}

// Callers may hold a copy from before a rename or another change. The listed row wins, and the
// copy serves only when the row is gone.
DatabaseReference DatabaseListViewModel::currentReference(const DatabaseReference& reference) const {
    if (const auto* listed = this->reference(reference.id)) return *listed;
    return reference;
}

// MARK: store and reload

bool DatabaseListViewModel::stored(const std::function<void()>& change) {
    // The result says whether a reload makes sense, not whether the change was saved: a failed
    // save is reported and still gives true, and only an unavailable lock gives false.
    try {
        change();
    } catch (const DatabaseListStore::ListSaveError& error) {
        // The registry keeps what it held; the reload shows it.
        reportNotSaved(error);
    } catch (const storage::FileError& error) {
        // Other file errors are not about saving the list under its lock and go on to the caller.
        if (error.code() != storage::FileErrorCode::lockUnavailable) throw;
        // Nothing changed, and a reload would wait for the same lock again.
        reportNotSaved(error);
        return false;
    }
    return true;
}

void DatabaseListViewModel::updateReference(const Uuid& id, const std::function<void(DatabaseReference&)>& change) {
    if (!reference(id)) return;
    if (stored([&] { environment_.modifyStored(id, change); })) reload();
}

void DatabaseListViewModel::reportNotSaved(const std::exception& error) {
    // The message is set before the notification, so an observer reading it then finds the new
    // one. The counter makes the same error twice in a row count as two events.
    saveFailureMessage_ = error.what();
    ++saveFailureID_;
    registrar.notify("saveFailureID");
}

void DatabaseListViewModel::updateReferenceOffMain(const Uuid& id, std::function<void(DatabaseReference&)> change,
                                                   StoredCompletion done) {
    // An unlisted id is answered at once, before this call returns; otherwise `done` waits for the
    // follow-up.
    if (!reference(id)) {
        if (done) done(false);
        return;
    }
    struct Outcome {
        std::exception_ptr error;
        std::optional<List> list;
    };
    // Shared by both closures: the first fills it and is finished before the second reads it, so
    // it needs no lock of its own.
    auto outcome = std::make_shared<Outcome>();
    runOffMain(
        [modify = environment_.modifyStored, load = environment_.load, id, change = std::move(change), outcome] {
            try {
                modify(id, change);
            } catch (const storage::FileError& error) {
                // Kept as an exception pointer, since the message may only be reported from the
                // follow-up, where members can be touched.
                outcome->error = std::current_exception();
                // Nothing changed, and a load would wait for the same lock again.
                if (error.code() == storage::FileErrorCode::lockUnavailable) return;
            } catch (...) {
                // The change failed for another reason, but the list can still be read, so the
                // load below goes ahead.
                outcome->error = std::current_exception();
            }
            try {
                // The list as stored now; a lock that stayed taken keeps what is shown.
                outcome->list = storage::unlessStoreLocked(load);
            } catch (...) {
            }
        },
        [this, outcome, done = std::move(done)] {
            if (outcome->error) {
                try {
                    std::rethrow_exception(outcome->error);
                } catch (const std::exception& error) {
                    reportNotSaved(error);
                } catch (...) {
                }
            }
            // Without a list, the rows on show stay and no new probe starts.
            if (outcome->list) {
                setDatabases(std::move(*outcome->list));
                refreshRowStatuses();
            }
            // Comes last, so that the completion finds the new list and any failure message in
            // place. Its argument speaks for the change alone; a list that could not be read back
            // afterwards does not make it false.
            if (done) done(!outcome->error);
        });
}

void DatabaseListViewModel::setNickname(const Uuid& id, std::optional<std::string> nickname, StoredCompletion done) {
    updateReferenceOffMain(id, [nickname](DatabaseReference& r) { r.nickname = nickname; }, std::move(done));
}

void DatabaseListViewModel::setReadOnly(const Uuid& id, bool flag, StoredCompletion done) {
    updateReferenceOffMain(id, [flag](DatabaseReference& r) { r.isReadOnly = flag; }, std::move(done));
}

void DatabaseListViewModel::setQuickLaunch(const DatabaseReference& reference) {
    const auto* listed = this->reference(reference.id);
    // The passed reference may be an old copy, so the listed row decides which way the mark flips.
    const bool mark = listed ? listed->isQuickLaunch : reference.isQuickLaunch;
    const List before = databases_;
    bool cleared = false;
    const bool reached = stored([&] {
        // Old marks are cleared before the new one is set, so a write failing in between does not
        // leave two rows marked.
        for (const auto& other : before) {
            if (other.id == reference.id || !other.isQuickLaunch) continue;
            environment_.modifyStored(other.id, [](DatabaseReference& r) { r.isQuickLaunch = false; });
            cleared = true;
        }
        // Uses the mark read before any write. With A marked, choosing B clears A and marks B;
        // choosing B again finds its mark set and takes it off, leaving no row marked.
        if (listed) environment_.modifyStored(reference.id, [mark](DatabaseReference& r) { r.isQuickLaunch = !mark; });
    });
    // Unlisted, only a cleared mark elsewhere has something to show.
    if (reached && (listed || cleared)) reload();
}

void DatabaseListViewModel::setAutoFillEnabled(bool enabled, const Uuid& id) {
    if (!stored([&] {
            storage::StoreLockGuard lock;
            environment_.setAutoFillEnabled(id, enabled);
        }))
        return;
    reload();
    // Called after the reload, and only when turning on, so the handler looks at a list already
    // read again.
    if (enabled && autoFillEnabledRefreshHandler) autoFillEnabledRefreshHandler(id);
}

// Changes only the reference it is given; storing it is up to the caller. Bookmark and file name
// are set or cleared together, so they always describe the same key file.
void DatabaseListViewModel::setKeyFile(DatabaseReference& reference, const std::optional<std::filesystem::path>& url) {
    if (!url) {
        reference.keyFileBookmarkData.reset();
        reference.keyFileFilename.reset();
        return;
    }
    Bytes bookmark = storage::Bookmark::create(*url);  // throws: nothing changes
    reference.keyFileBookmarkData = std::move(bookmark);
    reference.keyFileFilename = url->filename().string();
}

void DatabaseListViewModel::move(const std::vector<Uuid>& ids, const std::optional<Uuid>& before) {
    if (stored([&] { environment_.move(ids, before); })) reload();
}

void DatabaseListViewModel::remove(const Uuid& id) {
    // With the keyring daemon stopped a delete waits for its timeout: never on this thread,
    // and never under the list's lock (without workers they run once it is let go).
    std::vector<DatabaseListStore::Work> afterwards;
    // Holds `afterwards` by reference, so it may be called only while remove() is still running.
    auto runKeyringDeletes = [workers = environment_.workers, &afterwards](DatabaseListStore::Work work) {
        if (workers) workers->submit(std::move(work));
        else afterwards.push_back(std::move(work));
    };
    const bool reached = stored([&] {
        storage::StoreLockGuard lock;
        // A refusal is turned into the save error, so that stored() reports it and the list is
        // still read again.
        if (!environment_.remove(id, runKeyringDeletes)) throw DatabaseListStore::ListSaveError();
    });
    // Outside the closure, where the guard has already released the lock.
    for (auto& work : afterwards) work();
    if (reached) reload();
}

void DatabaseListViewModel::refreshStaleBookmarks() {
    // The closure returns true only to have a value to wrap: an empty result then means the store
    // was locked, and the reload is skipped.
    const auto refreshed = storage::unlessStoreLocked([this] {
        environment_.refreshStaleBookmarks();
        return true;
    });
    if (refreshed) reload();
}

// MARK: pending uploads

void DatabaseListViewModel::discardPendingUploads(const DatabaseReference& reference, std::function<void()> completion) {
    runOffMain([discard = environment_.discardPendingUploads, reference] { discard(reference); },
               [this, completion = std::move(completion)] {
                   // Reloaded first, so the completion sees the list without the discarded
                   // uploads' effects.
                   reload();
                   if (completion) completion();
               });
}

void DatabaseListViewModel::drainPendingUploads(std::function<void()> completion) {
    // With no drainer, an empty outcome takes the same path: the list is reloaded and the
    // completion runs, here before the call returns.
    if (!environment_.drainer) {
        handleDrainOutcome({}, false, std::nullopt);
        if (completion) completion();
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    environment_.drainer->drain(std::nullopt, [this, alive, completion = std::move(completion)](auto outcome) {
        // The weak pointer is empty once nothing holds the flag; if a waiting closure still holds
        // it, the destructor has set it to false. Both cases have to be checked before `this` is
        // used.
        if (auto living = alive.lock(); !living || !*living) return;
        handleDrainOutcome(outcome, false, std::nullopt);
        if (completion) completion();
    });
}

void DatabaseListViewModel::pushPendingChanges(const Uuid& id, std::function<void()> completion) {
    if (!environment_.drainer) {
        // Passing true marks this as asked for by the user, which is what lets the outcome raise
        // an alert.
        handleDrainOutcome({}, true, id);
        if (completion) completion();
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    environment_.drainer->drain(id, [this, alive, id, completion = std::move(completion)](auto outcome) {
        if (auto living = alive.lock(); !living || !*living) return;
        handleDrainOutcome(outcome, true, id);
        if (completion) completion();
    });
}

void DatabaseListViewModel::handleDrainOutcome(const PendingUploadDrainer::DrainOutcome& outcome, bool isPush,
                                               const std::optional<Uuid>& pushedID) {
    // Comes first, so that the callbacks and the read-only lookup below work on the current list.
    reload();
    if (!outcome.drainedDatabaseIDs.empty() && onDatabasesDrained) onDatabasesDrained(outcome.drainedDatabaseIDs);
    if (!outcome.conflictDatabaseIDs.empty() && onDatabasesConflicted) onDatabasesConflicted(outcome.conflictDatabaseIDs);
    // A plain drain ends here: it reports through the callbacks but raises no alert.
    if (!isPush) return;
    // An issue takes precedence over conflicts, as there is one alert to fill.
    if (outcome.userIssue) {
        setPendingUploadAlert(PendingUploadAlert::fromIssue(*outcome.userIssue));
        return;
    }
    std::optional<Uuid> chosen;
    // The pushed database comes first if it is in conflict. Otherwise the smallest id as text is
    // taken, so the choice does not hang on the set's order: with b and a in conflict after
    // pushing c, the alert is about a.
    if (pushedID && outcome.conflictDatabaseIDs.count(*pushedID)) {
        chosen = pushedID;
    } else if (!outcome.conflictDatabaseIDs.empty()) {
        for (const auto& id : outcome.conflictDatabaseIDs)
            if (!chosen || id.string() < chosen->string()) chosen = id;
    }
    // A push without conflict leaves an alert already on show as it is.
    if (!chosen) return;
    const auto* listed = reference(*chosen);
    // A database no longer listed counts as not read-only.
    setPendingUploadAlert(PendingUploadAlert::conflict(*chosen, listed && listed->isReadOnly));
}

void DatabaseListViewModel::setPendingUploadAlert(std::optional<PendingUploadAlert> alert) {
    setIfChanged(pendingUploadAlert_, std::move(alert), registrar, "pendingUploadAlert");
}

// MARK: AutoFill

void DatabaseListViewModel::refreshAutoFillProviderState() {
    // The check reads the browsers' folders: off the main thread.
    auto state = std::make_shared<std::optional<bool>>();
    // The probe may answer nullopt for "cannot tell", which is why the shared value is an
    // optional.
    runOffMain([probe = environment_.autoFillProviderEnabled, state] { *state = probe(); },
               [this, state] {
                   // Once known, never unknown again.
                   if (*state) setIfChanged(isAutoFillProviderEnabled_, *state, registrar, "isAutoFillProviderEnabled");
               });
}

void DatabaseListViewModel::requestAutoFillEnable(std::function<void(std::optional<ui::Alert>)> completion) {
    // Writing into the browsers' folders blocks: off the main thread.
    struct Outcome {
        bool enabled = false;
        std::optional<std::string> failure;
    };
    auto outcome = std::make_shared<Outcome>();
    runOffMain(
        [request = environment_.requestAutoFillProviderOn, outcome] {
            try {
                outcome->enabled = request();
            } catch (const std::exception& error) {
                // Only a thrown error leads to an alert; a plain false reaches the completion as
                // nullopt, just as success does.
                outcome->failure = error.what();
            }
        },
        [this, outcome, completion = std::move(completion)] {
            if (outcome->enabled) {
                setIfChanged(isAutoFillProviderEnabled_, std::optional<bool>(true), registrar, "isAutoFillProviderEnabled");
            } else {
                // Neither false nor an error says what the state now is, so it is probed again;
                // that answer may arrive after the completion has run.
                refreshAutoFillProviderState();
            }
            if (!completion) return;
            if (outcome->failure) return completion(autoFillEnableFailureAlert(*outcome->failure));
            completion(std::nullopt);
        });
}

ui::Alert DatabaseListViewModel::autoFillEnableFailureAlert(std::string message) {
    ui::Alert alert;
    alert.id = "autofill.turn-on-failed";
    alert.title = "Couldn't Turn On AutoFill";
    alert.message = std::move(message);
    alert.buttons = {{"OK", ui::AlertButton::Role::normal, true, {}}};
    return alert;
}

bool DatabaseListViewModel::shouldShowAutoFillTip() const {
    // An unknown state is not the same as false, so the tip stays hidden until a probe has found
    // AutoFill off.
    return !databases_.empty() && isAutoFillProviderEnabled_ == std::optional<bool>(false) && !isAutoFillTipDismissed_;
}

void DatabaseListViewModel::dismissAutoFillTip() {
    // Written to the settings as well, where the constructor reads it, so the tip stays dismissed
    // for later instances.
    defaults()->set(autoFillTipDismissedKey, SettingsValue(true));
    setIfChanged(isAutoFillTipDismissed_, true, registrar, "isAutoFillTipDismissed");
}

// MARK: last opened

std::optional<std::string> DatabaseListViewModel::lastOpenedDescription(const DatabaseReference& reference,
                                                                         bool showUsageStats) const {
    if (!showUsageStats || !reference.lastOpenedAt) return std::nullopt;
    // A date in the future (a clock set back) reads as now.
    const double ago = std::max(0.0, environment_.now().timeIntervalSince(*reference.lastOpenedAt));
    const auto [amount, unit] = largestRelativeUnit(ago);
    // One formatter for the life of the process; ICU's formatters are not thread-safe.
    static std::mutex mutex;
    static std::unique_ptr<icu::RelativeDateTimeFormatter> formatter;
    std::lock_guard lock(mutex);
    UErrorCode status = U_ZERO_ERROR;
    if (!formatter) {
        // Takes the default locale at the first successful call; a later change of that default
        // does not reach the kept formatter.
        formatter = std::make_unique<icu::RelativeDateTimeFormatter>(icu::Locale::getDefault(), nullptr,
                                                                       UDAT_STYLE_LONG, UDISPCTX_CAPITALIZATION_NONE,
                                                                       status);
        if (U_FAILURE(status)) {
            // Dropped so that the next call tries to create it again instead of using a broken
            // one.
            formatter.reset();
            return std::nullopt;
        }
    }
    icu::UnicodeString text;
    status = U_ZERO_ERROR;
    // ICU reads the sign as direction: -3 with hours gives "3 hours ago", 3 gives "in 3 hours".
    // Zero needs the negative zero, or it would be worded as the future.
    formatter->formatNumeric(amount == 0 ? -0.0 : -amount, unit, text, status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out;
    text.toUTF8String(out);
    return "Last opened " + out;
}

// MARK: request values

void DatabaseListViewModel::setDidConsumeInitialLaunchSelection(bool value) {
    setIfChanged(didConsumeInitialLaunchSelection_, value, registrar, "didConsumeInitialLaunchSelection");
}

void DatabaseListViewModel::requestNewDatabase() {
    // A counter instead of a flag, so two requests in a row are two events and nobody has to reset
    // it.
    ++newDatabaseRequestID_;
    registrar.notify("newDatabaseRequestID");
}

// Asking again with an equal reference changes nothing and notifies nobody, so a request has to be
// cleared with nullopt before the same one can be made again.
void DatabaseListViewModel::setMergeOpenRequest(std::optional<DatabaseReference> reference) {
    setIfChanged(mergeOpenRequest_, std::move(reference), registrar, "mergeOpenRequest");
}

}  // namespace tessaly
