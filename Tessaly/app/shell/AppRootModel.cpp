/*
 * Decides what the window shows by holding at most one session and reacting to changes in it and
 * in the list. Every change of session goes through setSession(), which moves the subscription,
 * notifies observers and, when the state kind differs, runs handleSessionStateChange(). Opening a
 * file means a check, then an add, on a worker if a main queue and scheduler are given, and ends
 * in finishOpeningFile(). Setup links move between pending_ and presented_ as the session locks
 * and unlocks, and expire by age. Timer and file-read callbacks test alive_ before touching the
 * object.
 */
#include "Tessaly/app/shell/AppRootModel.hpp"

#include <algorithm>
#include <stdexcept>

namespace tessaly {

namespace {
using Kind = DatabaseViewModel::State::Kind;
}

AppRootModel::AppRootModel(DatabaseListViewModel& list, Environment environment)
    : list_(list), environment_(std::move(environment)) {
    listSubscription_ = list_.registrar.observe([this](std::string_view property) {
        if (property == "databases") handleDatabaseListChange();
    });
}

// Late timers and file reads hold a weak pointer to this flag and do nothing once it is false or
// gone.
AppRootModel::~AppRootModel() { *alive_ = false; }

// MARK: session and route

void AppRootModel::setSession(std::shared_ptr<DatabaseViewModel> session) {
    if (session == session_) return;
    // The old session is cut off before it is replaced, so its later changes cannot be taken for
    // the new one's.
    sessionSubscription_.cancel();
    session_ = std::move(session);
    if (session_) {
        sessionSubscription_ = session_->registrar().observe([this](std::string_view property) {
            if (property != "state") return;
            auto kind = session_->state().kind;
            if (observedState_ == kind) return;
            observedState_ = kind;
            registrar.notify("route");
            handleSessionStateChange();
        });
    }
    std::optional<Kind> kind;
    if (session_) kind = session_->state().kind;
    // observedState_ still holds the previous session's kind, or none. Closing an unlocked session
    // compares none with unlocked and so puts a shown link back to pending; replacing one unlocked
    // session directly by another leaves the links alone.
    bool stateChanged = kind != observedState_;
    observedState_ = kind;
    registrar.notify("session");
    registrar.notify("route");
    if (stateChanged) handleSessionStateChange();
}

bool AppRootModel::isSessionUnlocked() const { return session_ && session_->state().kind == Kind::unlocked; }

AppRootModel::Route AppRootModel::route() const {
    if (!didResolveInitialRoute_) return Route::launching;
    return isSessionUnlocked() ? Route::workspace : Route::split;
}

AppRootModel::Detail AppRootModel::detail() const {
    if (!session_) return Detail::selectDatabase;
    // Every kind but unlocking gives unlock, even unlocked; route() picks the workspace in that
    // case, so the detail column is not on show.
    return session_->state().kind == Kind::unlocking ? Detail::opening : Detail::unlock;
}

void AppRootModel::resolveInitialRoute() {
    // Set ahead of the early return, so a repeated call installs the handler again even though the
    // route is resolved.
    list_.autoFillEnabledRefreshHandler = [this](const Uuid& id) { refreshAutoFillIfActive(id); };
    if (didResolveInitialRoute_) return;
    if (!session_) {
        auto release = environment_.whatsNewRelease ? environment_.whatsNewRelease() : std::nullopt;
        std::optional<DatabaseReference> reference;
        if (!list_.didConsumeInitialLaunchSelection()) {
            // Marked as consumed whether or not the lookup yields a reference, so a later model on
            // the same list gets no second quick launch.
            list_.setDidConsumeInitialLaunchSelection(true);
            reference = list_.quickLaunchReference();
        }
        if (release) {
            pendingAutoOpenReference_ = std::move(reference);
            whatsNewRelease_ = std::move(release);
            registrar.notify("whatsNewRelease");
        } else if (reference) {
            createSession(*reference);
        }
    }
    // Until this is set, route() answers launching. It comes after createSession(), so the first
    // real route already takes the session into account.
    didResolveInitialRoute_ = true;
    registrar.notify("didResolveInitialRoute");
    registrar.notify("route");
}

void AppRootModel::handleWhatsNewDismissed() {
    if (whatsNewRelease_) {
        whatsNewRelease_.reset();
        registrar.notify("whatsNewRelease");
    }
    if (pendingAutoOpenReference_) {
        // Moved out and cleared before createSession() notifies observers, so a second dismissal
        // from one of them cannot open it again.
        auto reference = std::move(*pendingAutoOpenReference_);
        pendingAutoOpenReference_.reset();
        createSession(reference);
    }
    presentPendingTOTPEnrollment();
}

void AppRootModel::openCreatedDatabase(const CreatedDatabase& created) {
    list_.reload();
    auto session = environment_.makeSession(created.reference);
    DatabaseViewModel::UnlockPayload payload;
    payload.rootGroup = created.rootGroup;
    payload.meta = created.meta;
    payload.formatVersion = created.formatVersion;
    payload.openTimeSHA512 = created.openTimeSHA512;
    // Unlocked before setSession() sees it, so observers go straight to the workspace with no
    // unlock screen between, and a pending link gets presented.
    session->installUnlockedDatabase(std::move(payload), std::make_shared<const SymmetricKey>(created.compositeKey),
                                     std::make_shared<const SymmetricKey>(created.sessionKey));
    setSession(std::move(session));
}

void AppRootModel::refreshAutoFillIfActive(const Uuid& id) {
    if (!session_ || session_->databaseReference().id != id) return;
    if (const auto& tree = session_->rootGroup()) session_->refreshAutoFillIdentities(*tree);
}

void AppRootModel::createSession(const DatabaseReference& reference) { setSession(environment_.makeSession(reference)); }

void AppRootModel::selectDatabase(const DatabaseReference& reference) { createSession(reference); }

void AppRootModel::returnToList() {
    setSession(nullptr);
    list_.reload();
}

void AppRootModel::handleDatabaseListChange() {
    if (!session_) return;
    const auto& databases = list_.databases();
    // A list that reads as empty (an unreadable list file) must not throw away an unlocked
    // database with everything done in it.
    if (databases.empty() && isSessionUnlocked()) return;
    const auto listed = std::find_if(databases.begin(), databases.end(),
                                     [&](const DatabaseReference& r) { return r.id == session_->databaseReference().id; });
    // With a non-empty list this closes an unlocked session as well; only the wholly empty list is
    // exempt above.
    if (listed == databases.end()) return setSession(nullptr);
    // A name or read-only mark given in the list while the unlock screen shows: the screen
    // names the database as the list does. An open or opening session keeps its own copy.
    const auto kind = session_->state().kind;
    if (kind == Kind::unlocked || kind == Kind::unlocking) return;
    const auto& current = session_->databaseReference();
    if (listed->nickname == current.nickname && listed->isReadOnly == current.isReadOnly) return;
    auto reference = current;
    reference.nickname = listed->nickname;
    reference.isReadOnly = listed->isReadOnly;
    session_->setDatabaseReference(std::move(reference));
}

bool AppRootModel::guardUnsavedEdits() {
    if (!isSessionUnlocked()) return false;
    const auto& draft = session_->draft();
    if (!draft || !draft->hasUnsavedChanges()) return false;
    // Only an unlocked session with a changed draft gets here; an untouched draft does not block.
    session_->requestLock(true);
    return true;
}

bool AppRootModel::openReference(const DatabaseReference& reference) {
    if (guardUnsavedEdits()) return false;
    if (session_) {
        // guardUnsavedEdits() has let this call through, so a draft found here has no unsaved
        // changes and can be dropped.
        if (isSessionUnlocked()) session_->discardDraft();
        // Locked while still observed: a state change reported now moves a shown link back to
        // pending, where it waits for the next unlock.
        session_->lock(true);
    }
    createSession(reference);
    return true;
}

// MARK: files and links from outside

void AppRootModel::handleOpenURL(const std::string& text) {
    if (isOTPAuthLink(text)) {
        handleOTPAuthURL(text);
        return;
    }
    openDatabaseFile(text);
}

void AppRootModel::openDatabaseFile(const std::filesystem::path& path) {
    if (guardUnsavedEdits()) return;
    // The check reads the file; none is stored unless it is a database. The add waits for
    // the list's lock, whose own limit says when the list is busy.
    std::function<bool()> check = [isDatabaseFile = environment_.isDatabaseFile, path] { return isDatabaseFile(path); };
    // check and add hold copies of the functions and the path, not the model, because a worker may
    // still be running after the model is gone.
    std::function<std::optional<DatabaseReference>(bool)> add = [addDatabase = environment_.addDatabase,
                                                                 path](bool isDatabase) {
        if (!isDatabase) return std::optional<DatabaseReference>();
        return std::optional<DatabaseReference>(addDatabase(path));
    };
    if (!environment_.mainQueue || !environment_.scheduler) {
        Outcome<std::optional<DatabaseReference>> outcome = std::exception_ptr();
        try {
            outcome = add(check());
        } catch (...) {
            outcome = std::current_exception();
        }
        finishOpeningFile(std::move(outcome));
        return;
    }
    // Counts overlapping opens and notifies only at the edges: two at once go 0, 1, 2, 1, 0, with
    // notices at the first and last step.
    if (openingFiles_++ == 0) registrar.notify("isOpeningFile");
    std::weak_ptr<bool> alive = alive_;
    CoordinatedFileReader::withTimeoutThen<bool, std::optional<DatabaseReference>>(
        environment_.readLimit, std::move(check), std::move(add), *environment_.mainQueue, *environment_.scheduler,
        [this, alive](Outcome<std::optional<DatabaseReference>> outcome) {
            auto living = alive.lock();
            if (!living || !*living) return;
            if (--openingFiles_ == 0) registrar.notify("isOpeningFile");
            finishOpeningFile(std::move(outcome));
        },
        environment_.startRead);
}

void AppRootModel::finishOpeningFile(Outcome<std::optional<DatabaseReference>> outcome) {
    std::optional<DatabaseReference> reference;
    try {
        reference = storage::valueOf(std::move(outcome));
    } catch (const DatabaseListStore::AddDatabaseError& error) {
        if (error.code() != DatabaseListStore::AddDatabaseErrorCode::duplicateFile) {
            presentOpenFailure(error);
            return;
        }
        // A file already in the list is not treated as a failure: its existing entry is opened.
        // Without an ID, or with one the list does not hold, the call ends with no alert.
        if (!error.existingReferenceID) return;
        if (const auto* listed = list_.reference(*error.existingReferenceID)) {
            // Copied since the pointer leads into the list, whose content may change while
            // openReference() swaps sessions.
            auto copy = *listed;
            openReference(copy);
        }
        return;
    } catch (const std::exception& error) {
        // Never a database of the same file name from elsewhere: say what went wrong.
        presentOpenFailure(error);
        return;
    }
    if (!reference) {
        presentOpenFailure(std::runtime_error("The file is not a KeePass .kdbx database."));
        return;
    }
    // Reloaded first so that the list knows the new reference: handleDatabaseListChange() closes a
    // session whose database it does not find there.
    list_.reload();
    openReference(*reference);
}

void AppRootModel::presentOpenFailure(const std::exception& error) {
    openFailure_ = OpenFailure{error.what()};
    registrar.notify("openFailure");
}

void AppRootModel::dismissOpenFailure() {
    if (!openFailure_) return;
    openFailure_.reset();
    registrar.notify("openFailure");
}

void AppRootModel::handleOTPAuthURL(const std::string& text) {
    std::optional<OTPAuthURI> uri;
    try {
        uri = OTPAuthURI::parse(text);
    } catch (const OTPAuthURIError& error) {
        setAlert(error.code() == OTPAuthURIErrorCode::unsupportedType ? TOTPEnrollmentAlert::unsupportedLink
                                                                      : TOTPEnrollmentAlert::invalidLink);
        return;
    }
    // The creation time is stamped on arrival and stays with the link through every move, so
    // locking and unlocking does not extend its life.
    PendingTOTPEnrollment link{Uuid::random(), std::move(*uri), environment_.clock->now()};
    if (isSessionUnlocked()) {
        setPresented(std::move(link));
        return;
    }
    setPending(std::move(link));
    setAlert(TOTPEnrollmentAlert::unlockNeeded);
}

void AppRootModel::handleSessionStateChange() {
    if (isSessionUnlocked()) {
        presentPendingTOTPEnrollment();
        return;
    }
    if (presented_) {
        auto link = std::move(presented_);
        setPresented(std::nullopt);
        setPending(std::move(link));
    }
}

void AppRootModel::presentPendingTOTPEnrollment() {
    if (expirePendingTOTPEnrollmentIfNeeded()) return;
    if (!pending_) return;
    // The session or link may change during the delay, so the conditions are tested again when the
    // timer fires. pending_ stays set until enrollmentSheetShown() clears it.
    after(totpEnrollmentPresentationDelay, [this] {
        if (!pending_ || !isSessionUnlocked()) return;
        double age = environment_.clock->now().secondsSinceReferenceDate - pending_->createdAt.secondsSinceReferenceDate;
        if (age > totpEnrollmentLifetimeSeconds) return;  // left for the expiry check
        setPresented(pending_);
    });
}

bool AppRootModel::expirePendingTOTPEnrollmentIfNeeded() {
    if (!pending_) return false;
    double age = environment_.clock->now().secondsSinceReferenceDate - pending_->createdAt.secondsSinceReferenceDate;
    // An age equal to the limit still counts as valid.
    if (!(age > totpEnrollmentLifetimeSeconds)) return false;
    setPending(std::nullopt);
    showTOTPEnrollmentAlertAfterDelay(TOTPEnrollmentAlert::linkExpired);
    return true;
}

void AppRootModel::showTOTPEnrollmentAlertAfterDelay(TOTPEnrollmentAlert alert) {
    after(totpEnrollmentPresentationDelay, [this, alert] { setAlert(alert); });
}

void AppRootModel::handleScenePhaseChange(bool active) {
    // Checked on both activation and deactivation, and with no session too.
    expirePendingTOTPEnrollmentIfNeeded();
    if (!active || !session_) return;
    session_->setDidManuallyLock(false);
    session_->handleAppActivityChange();
}

void AppRootModel::enrollmentSheetShown() { setPending(std::nullopt); }

void AppRootModel::finishTOTPEnrollment() {
    // Both are cleared: a link presented by the timer is still pending if enrollmentSheetShown()
    // was not called, and would come back at the next unlock.
    setPresented(std::nullopt);
    setPending(std::nullopt);
}

void AppRootModel::dismissTOTPEnrollmentAlert() { setAlert(std::nullopt); }

// MARK: helpers

void AppRootModel::setPending(std::optional<PendingTOTPEnrollment> value) {
    pending_ = std::move(value);
    registrar.notify("pendingTOTPEnrollment");
}

void AppRootModel::setPresented(std::optional<PendingTOTPEnrollment> value) {
    presented_ = std::move(value);
    registrar.notify("presentedTOTPEnrollment");
}

void AppRootModel::setAlert(std::optional<TOTPEnrollmentAlert> value) {
    setIfChanged(alert_, value, registrar, "totpEnrollmentAlert");
}

void AppRootModel::after(double seconds, std::function<void()> action) {
    // Finished timers are dropped at each new call, so the vector does not grow with every delayed
    // step.
    delayed_.erase(std::remove_if(delayed_.begin(), delayed_.end(), [](const auto& t) { return !t->isActive(); }),
                   delayed_.end());
    std::weak_ptr<bool> alive = alive_;
    auto timer = environment_.scheduler->schedule(seconds, [alive, action = std::move(action)] {
        if (alive.lock() && *alive.lock()) action();
    });
    delayed_.push_back(std::make_shared<Timer>(std::move(timer)));
}

}  // namespace tessaly
