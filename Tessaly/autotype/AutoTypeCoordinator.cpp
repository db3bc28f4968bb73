/*
 * Takes one entry from lookup to typed keystrokes as a chain of continuations: the entry is
 * checked, the user authenticated if needed, the plan resolved on a worker, the target brought
 * forward, and a typing run then posts the keys on timer ticks. One Run object carries the data
 * along that chain. The running flag is raised when the checks begin and falls when the run ends,
 * which after a failure means once the alert is closed. Callbacks hold the coordinator weakly, so
 * its destruction ends the chain, while the typing run borrows the coordinator's environment by
 * reference and must not be used after it.
 */
#include "Tessaly/autotype/AutoTypeCoordinator.hpp"

namespace tessaly {

// State handed from one continuation to the next; the callbacks' shared pointers keep it alive.
// tokens and target are filled in by start(), and entry is a copy that
// continueAfterAuthentication() replaces.
struct AutoTypeCoordinator::Run {
    Uuid entryID;
    std::shared_ptr<AutoTypeSession> session;
    std::optional<std::string> sequence;
    std::optional<AutoTypeTarget> requestedTarget;
    KPEntry entry;
    std::vector<KPGroupPtr> chain;
    std::vector<AutoTypeToken> tokens;
    AutoTypeTarget target;
};

namespace {

// The entry and its group chain in the session's current tree.
std::optional<std::pair<KPEntry, std::vector<KPGroupPtr>>> findEntry(AutoTypeSession& session, const Uuid& entryID) {
    KPGroupPtr root = session.currentRootGroup();
    if (!root) return std::nullopt;
    auto chain = KPGroup::groupPath(root, entryID);
    if (!chain || chain->empty()) return std::nullopt;
    // The last group of the chain is the one searched for the entry, so the chain runs from the
    // root inward. start() relies on that order.
    for (const auto& entry : chain->back()->entries) {
        if (entry.id == entryID) return std::pair{entry, *chain};
    }
    return std::nullopt;
}

}  // namespace

std::function<void(const std::string&, std::function<void(bool)>)> AutoTypeCoordinator::authenticateWithFallback(
    std::function<bool()> canAuthenticateDeviceOwner,
    std::function<void(const std::string&, std::function<void(bool)>)> authenticateDeviceOwner,
    std::function<void(const std::string&, std::function<void(bool)>)> confirmMasterPassword) {
    // Captures by value, so the returned function can outlive this call. Whether the device owner
    // can be checked is asked anew at each authentication.
    return [=](const std::string& reason, std::function<void(bool)> done) {
        if (canAuthenticateDeviceOwner && canAuthenticateDeviceOwner() && authenticateDeviceOwner) {
            authenticateDeviceOwner(reason, std::move(done));
        } else if (confirmMasterPassword) {
            confirmMasterPassword(reason, std::move(done));
        } else {
            // With no way to ask, the answer is a refusal, and start() then ends the run without
            // typing.
            done(false);
        }
    };
}

std::shared_ptr<AutoTypeCoordinator> AutoTypeCoordinator::make(Environment environment) {
    // The constructor is private, which rules out std::make_shared. A shared pointer has to own
    // the object because weak_from_this() is used throughout.
    return std::shared_ptr<AutoTypeCoordinator>(new AutoTypeCoordinator(std::move(environment)));
}

AutoTypeCoordinator::~AutoTypeCoordinator() {
    // Cancelling here wipes the plan and closes the poster's run while environment_, which the
    // typing run refers to, still exists. The completion cannot lock its weak pointer any more and
    // so does nothing.
    if (auto run = std::move(typingRun_)) run->cancel();
}

void AutoTypeCoordinator::setRunning(bool running) {
    setIfChanged(isRunning_, running, registrar_, "isRunning");
}

void AutoTypeCoordinator::setShowingPermissionPrompt(bool showing) {
    setIfChanged(isShowingPermissionPrompt_, showing, registrar_, "isShowingPermissionPrompt");
}

// Covers the two phases that can be stopped, the wait for the target and the typing. During
// authentication or plan resolution neither is in progress and the call has no effect.
void AutoTypeCoordinator::cancelTyping() {
    if (isActivating_) {
        // The activation's answer finds the run gone and types nothing.
        isActivating_ = false;
        return end();
    }
    // The local copy keeps the typing run alive, since its completion resets typingRun_ while
    // cancel() is still executing.
    if (auto run = typingRun_) run->cancel();
}

// With both values the result is username, Tab, password, Enter; with only a password it is
// password, Enter. With neither it is empty, which start() reports as nothing to type.
std::vector<AutoTypeToken> AutoTypeCoordinator::builtInTokens(const KPEntry& entry) {
    using F = AutoTypeField::Kind;
    using K = AutoTypeKey::Kind;
    bool hasUsername = !entry.username.empty();
    bool hasPassword = entry.password.hasValue();
    std::vector<AutoTypeToken> tokens;
    if (hasUsername) tokens.push_back(AutoTypeToken::field(AutoTypeField::standard(F::username)));
    if (hasUsername && hasPassword) tokens.push_back(AutoTypeToken::key(AutoTypeKey::named(K::tab)));
    if (hasPassword) tokens.push_back(AutoTypeToken::field(AutoTypeField::standard(F::password)));
    if (hasUsername || hasPassword) tokens.push_back(AutoTypeToken::key(AutoTypeKey::named(K::enter)));
    return tokens;
}

void AutoTypeCoordinator::perform(const Uuid& entryID, std::shared_ptr<AutoTypeSession> session,
                                  std::optional<std::string> sequence, std::optional<AutoTypeTarget> target) {
    // A null session, a locked one or an unknown entry ends the request silently: no run has
    // begun, so there is nothing to report or end.
    if (!session) return;
    auto found = findEntry(*session, entryID);
    if (!found) return;
    auto run = std::make_shared<Run>();
    run->entryID = entryID;
    run->session = std::move(session);
    run->sequence = std::move(sequence);
    run->requestedTarget = std::move(target);
    run->entry = std::move(found->first);
    run->chain = std::move(found->second);
    std::weak_ptr<AutoTypeCoordinator> weak = weak_from_this();
    environment_.mainQueue->post([weak, run] {
        if (auto self = weak.lock()) self->start(run);
    });
}

// A path that stops without reaching this, directly or through fail(), leaves isRunning_ set, and
// start() then refuses later runs.
void AutoTypeCoordinator::end() {
    setRunning(false);
}

// The run ends only when the alert is closed, so a request made while it is showing is dropped.
// Failures of the typing run pass true for showProgram, because this program may have been hidden
// by then.
void AutoTypeCoordinator::fail(const AutoTypeFailure& failure, bool showProgram) {
    if (showProgram && environment_.showProgram) environment_.showProgram();
    std::weak_ptr<AutoTypeCoordinator> weak = weak_from_this();
    environment_.presentFailure(failure, [weak] {
        if (auto self = weak.lock()) self->end();
    });
}

void AutoTypeCoordinator::start(std::shared_ptr<Run> run) {
    // Tested on the queue and not in perform(): of two requests posted together, the first sets
    // the flag and the second stops here.
    if (isRunning_) return;
    setRunning(true);

    const KPEntry& entry = run->entry;
    if (entry.autoType && !entry.autoType->enabled) return fail(AutoTypeFailure::disabled(), false);
    // Goes from the entry's own group out to the root, and the first explicit setting wins. With a
    // disabled root and an enabled subgroup, an entry in the subgroup is typed. If no group
    // decides, typing is allowed.
    for (auto it = run->chain.rbegin(); it != run->chain.rend(); ++it) {
        auto setting = (*it)->autoTypeEnabled;
        if (setting == KPInheritableBool::enabled) break;
        if (setting == KPInheritableBool::disabled) return fail(AutoTypeFailure::disabled(), false);
    }

    try {
        // An empty requested sequence counts as none given. The inherited sequence comes next, and
        // the built-in tokens are the last resort.
        if (run->sequence && !run->sequence->empty()) {
            run->tokens = AutoTypeSequence::parse(*run->sequence).tokens;
        } else if (auto inherited = KPGroup::inheritedAutoTypeSequence(entry, run->chain)) {
            run->tokens = AutoTypeSequence::parse(*inherited).tokens;
        } else {
            run->tokens = builtInTokens(entry);
        }
    } catch (const AutoTypeSequenceError& error) {
        return fail(AutoTypeFailure::invalidSequence(error), false);
    }
    // Done before the authentication, so the user is not prompted for a run that cannot succeed.
    if (auto missing = AutoTypeTokens::firstMissingCustomField(run->tokens, entry)) {
        return fail(AutoTypeFailure::missingField(*missing), false);
    }
    if (run->tokens.empty()) return fail(AutoTypeFailure::nothingToType(), false);

    auto target = run->requestedTarget ? run->requestedTarget : environment_.workspace->target();
    // This program itself is refused as a target, or the keystrokes would land in its own windows.
    if (!target || target->processIdentifier == environment_.ownProcessIdentifier) {
        return fail(AutoTypeFailure::noTargetApplication(), false);
    }
    run->target = *target;

    // The run ends here instead of waiting for the permission, so isRunning_ is false while the
    // prompt flag is true. Typing after the grant takes a new perform().
    if (!environment_.permission->isGranted()) {
        if (environment_.showProgram) environment_.showProgram();
        setShowingPermissionPrompt(true);
        return end();
    }

    // The prompt needs both tokens that call for it and the setting turned on. An environment
    // without the requiresAuthentication function counts as turned off.
    if (AutoTypeTokens::requiresAuthentication(run->tokens, entry) && environment_.requiresAuthentication &&
        environment_.requiresAuthentication()) {
        std::weak_ptr<AutoTypeCoordinator> weak = weak_from_this();
        environment_.authenticate("Auto-Type password", [weak, run](bool granted) {
            auto self = weak.lock();
            if (!self) return;
            if (!granted) return self->end();
            self->continueAfterAuthentication(run);
        });
        return;
    }
    continueAfterAuthentication(run);
}

void AutoTypeCoordinator::continueAfterAuthentication(std::shared_ptr<Run> run) {
    auto sessionKey = run->session->sessionKey();
    // No key means the session is locked now; the run ends without a message, as it does below
    // when the entry has gone.
    if (!sessionKey) return end();
    // A lock, unlock or reload during the prompt seals the values under a new key: take the
    // entry again from the tree that goes with the key of this moment.
    auto found = findEntry(*run->session, run->entryID);
    if (!found) return end();
    // Only the entry is refreshed. The tokens stay as start() parsed them, so a sequence edited
    // during the prompt does not affect this run.
    run->entry = std::move(found->first);

    auto resolver = std::make_shared<AutoTypeFieldResolver>(std::move(*sessionKey), run->session->referenceResolver());
    std::weak_ptr<AutoTypeCoordinator> weak = weak_from_this();
    auto mainQueue = environment_.mainQueue;
    Date now = environment_.now ? environment_.now() : Date::now();
    // The worker reads run without a lock. That holds only as long as the main thread leaves run
    // alone until the result is posted back.
    environment_.workers->submit([weak, run, resolver, mainQueue, now] {
        std::optional<AutoTypePlan> plan;
        std::optional<AutoTypeFailure> failure;
        try {
            plan = resolver->plan(run->tokens, run->entry, now);
        } catch (const AutoTypeFailure& error) {
            failure = error;
        } catch (...) {
        }
        mainQueue->post([weak, run, plan = std::move(plan), failure = std::move(failure)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            if (failure) return self->fail(*failure, false);
            if (!plan) return self->end();
            self->continueWithPlan(run, std::move(*plan));
        });
    });
}

void AutoTypeCoordinator::continueWithPlan(std::shared_ptr<Run> run, AutoTypePlan plan) {
    // start() has already refused an empty token list, but tokens can still resolve to a plan that
    // presses no key.
    if (!plan.hasKeystrokes()) return fail(AutoTypeFailure::nothingToType(), false);

    // A target that is no longer running cannot be activated, so this step is skipped and the
    // typing run's own front-window check decides.
    if (!environment_.workspace->isRunning(run->target)) return startTyping(run, std::move(plan));
    // The window manager answers in its own time: the main thread goes on meanwhile, and the
    // typing starts once the target is in front or the workspace gives up on it. The typing
    // run checks the front window itself after its start delay.
    auto pending = std::make_shared<AutoTypePlan>(std::move(plan));
    std::weak_ptr<AutoTypeCoordinator> weak = weak_from_this();
    isActivating_ = true;
    // Tells a late answer from the current one. If wait 1 is cancelled and a new run starts wait
    // 2, isActivating_ is true again when answer 1 arrives, but 1 differs from 2 and the old plan
    // is wiped.
    auto activation = ++activation_;
    auto mainQueue = environment_.mainQueue;
    // The answer's bool is ignored: a failed activation shows up when the typing run looks at the
    // front window.
    environment_.workspace->activate(run->target, [weak, run, pending, activation, mainQueue](bool) {
        // The answer may come from inside the workspace's event handling: go on from the queue.
        mainQueue->post([weak, run, pending, activation] {
            auto self = weak.lock();
            // A cancelled wait (and any run after it) must not type this plan.
            if (!self || !self->isActivating_ || self->activation_ != activation) return pending->wipe();
            self->isActivating_ = false;
            if (self->environment_.hideProgram) self->environment_.hideProgram();
            self->startTyping(run, std::move(*pending));
        });
    });
}

void AutoTypeCoordinator::startTyping(std::shared_ptr<Run> run, AutoTypePlan plan) {
    std::weak_ptr<AutoTypeCoordinator> weak = weak_from_this();
    auto typing = std::make_shared<AutoTypeTypingRun>(
        environment_, std::move(plan), run->target,
        [weak](AutoTypeTypingRun::Outcome outcome, std::optional<AutoTypeFailure> failure) {
            auto self = weak.lock();
            if (!self) return;
            // Cleared before fail() or end(), so isTyping() is already false when the alert
            // appears or observers hear of the end. The typing run survives this because its
            // running method holds a pointer to itself.
            self->typingRun_.reset();
            if (outcome == AutoTypeTypingRun::Outcome::failed && failure) return self->fail(*failure, true);
            self->end();
        });
    typingRun_ = typing;
    typing->start();
}

// MARK: typing run

AutoTypeTypingRun::AutoTypeTypingRun(const AutoTypeCoordinator::Environment& environment, AutoTypePlan plan,
                                     AutoTypeTarget target, Completion completion)
    : environment_(environment), plan_(std::move(plan)), target_(std::move(target)), completion_(std::move(completion)) {}

AutoTypeTypingRun::~AutoTypeTypingRun() {
    timer_.cancel();
    // Only for a run dropped before finish(), which otherwise has made this call already;
    // beginRun() and endRun() stay paired.
    if (began_ && !done_) environment_.poster->endRun();
    for (auto& character : pendingCharacters_) wipe(character);
}

void AutoTypeTypingRun::start() {
    wait(startDelayMilliseconds, &AutoTypeTypingRun::afterStartDelay);
}

void AutoTypeTypingRun::cancel() {
    if (done_) return;
    // The completion releases the coordinator's pointer, so this one keeps the object alive until
    // finish() returns.
    auto self = shared_from_this();
    finish(Outcome::cancelled);
}

// Stores the one pending timer, so a run has a single next step at a time. The timer holds the run
// weakly and the callback checks done_, so a finished run is not resumed. 25 milliseconds become
// 0.025 seconds.
void AutoTypeTypingRun::wait(std::int64_t milliseconds, void (AutoTypeTypingRun::*next)()) {
    std::weak_ptr<AutoTypeTypingRun> weak = weak_from_this();
    timer_ = environment_.scheduler->schedule(static_cast<double>(milliseconds) / 1000.0, [weak, next] {
        auto self = weak.lock();
        if (self && !self->done_) ((*self).*next)();
    });
}

// The single exit of a run. done_ is set first, so a second call, even from within the completion,
// does nothing. The completion goes last, after the secrets are wiped and the poster is released,
// because it may drop the coordinator's pointer to this run.
void AutoTypeTypingRun::finish(Outcome outcome, std::optional<AutoTypeFailure> failure) {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    if (began_) environment_.poster->endRun();
    for (auto& character : pendingCharacters_) wipe(character);
    pendingCharacters_.clear();
    plan_.wipe();
    auto completion = std::move(completion_);
    if (completion) completion(outcome, std::move(failure));
}

bool AutoTypeTypingRun::targetInFront() const {
    auto front = environment_.workspace->frontmost();
    // No front window counts as a changed target.
    return front && front->isSameTarget(target_);
}

void AutoTypeTypingRun::afterStartDelay() {
    auto self = shared_from_this();
    if (!targetInFront()) return finish(Outcome::failed, AutoTypeFailure::targetChanged());
    if (environment_.isSecureInputEnabled && environment_.isSecureInputEnabled()) {
        return finish(Outcome::failed, AutoTypeFailure::secureInputEnabled());
    }
    // Read once and kept for the whole run, so the checks below and the later keystrokes use the
    // same mapping.
    if (environment_.keyboardLayout) layout_ = environment_.keyboardLayout();
    // typeKey() posts nothing for a character key the layout lacks, so such a shortcut has to be
    // refused here.
    if (auto unmapped = firstUnmappedCharacter(layout_, plan_)) {
        return finish(Outcome::failed, AutoTypeFailure::shortcutUnavailable(*unmapped));
    }
    // Every character must be typeable before the first key goes out.
    for (const auto& step : plan_.steps) {
        const auto* text = step.as<AutoTypeStep::Text>();
        if (!text) continue;
        for (auto& character : autoTypeCharacters(text->text)) {
            bool typeable = layout_.find(character) || environment_.poster->canTypeUnmapped(character);
            if (!typeable) return finish(Outcome::failed, AutoTypeFailure::characterUnavailable(character));
            wipe(character);
        }
    }
    waitForModifiers();
}

void AutoTypeTypingRun::waitForModifiers() {
    // At most 20 polls of 25 ms, about half a second. After that the typing begins even if a
    // modifier is still held.
    if (modifierPolls_ < modifierWaitPolls && environment_.poster->modifiersHeld()) {
        ++modifierPolls_;
        return wait(initialKeyDelayMilliseconds, &AutoTypeTypingRun::waitForModifiers);
    }
    beginTyping();
}

void AutoTypeTypingRun::beginTyping() {
    auto self = shared_from_this();
    // Set before the call, so that finish() also calls endRun() when beginRun() throws halfway.
    began_ = true;
    try {
        environment_.poster->beginRun();
    } catch (...) {
        return finish(Outcome::failed, AutoTypeFailure::postingFailed());
    }
    keyDelay_ = initialKeyDelayMilliseconds;
    nextStep();
}

// Posts at most one keystroke per call, then returns to the timer; steps that press nothing are
// handled in the same pass. For the text "ab" followed by Enter, the calls type a, b and Enter 25
// ms apart, and a fourth call finishes the run.
void AutoTypeTypingRun::nextStep() {
    auto self = shared_from_this();
    try {
        while (true) {
            if (characterIndex_ < pendingCharacters_.size()) {
                std::string& character = pendingCharacters_[characterIndex_];
                // Repeated before each character, so that the rest of a secret does not go to a
                // window that came forward midway.
                if (!targetInFront()) return finish(Outcome::failed, AutoTypeFailure::targetChanged());
                // A key code lent to another character a moment ago is still being read by
                // the target: wait on the timer (once), never in the poster.
                if (!waitedForCharacter_ && !layout_.find(character)) {
                    if (auto before = environment_.poster->millisecondsBeforeUnmapped(character); before > 0) {
                        waitedForCharacter_ = true;
                        return wait(before, &AutoTypeTypingRun::nextStep);
                    }
                }
                waitedForCharacter_ = false;
                // Advanced before the wait, so the next tick takes the following character. In the
                // wait for a lent key code above, the index stays put and the same character is
                // tried again.
                ++characterIndex_;
                typeCharacter(character);
                wipe(character);
                return wait(keyDelay_, &AutoTypeTypingRun::nextStep);
            }
            // Reached only after the last key's delay has passed, so the poster's run is closed no
            // sooner than that.
            if (stepIndex_ >= plan_.steps.size()) return finish(Outcome::finished);
            const AutoTypeStep& step = plan_.steps[stepIndex_++];
            if (const auto* text = step.as<AutoTypeStep::Text>()) {
                // The loop goes round and types the first character at once. An empty text yields
                // no characters and falls through to the next step without a delay.
                pendingCharacters_ = autoTypeCharacters(text->text);
                characterIndex_ = 0;
            } else if (const auto* key = step.as<AutoTypeStep::Key>()) {
                if (!targetInFront()) return finish(Outcome::failed, AutoTypeFailure::targetChanged());
                typeKey(*key);
                return wait(keyDelay_, &AutoTypeTypingRun::nextStep);
            } else if (const auto* delay = step.as<AutoTypeStep::Delay>()) {
                // Comes on top of the key delay already waited: Enter followed by a delay of 1000
                // leaves 1025 ms before the next step at the initial setting.
                return wait(delay->milliseconds, &AutoTypeTypingRun::nextStep);
            } else if (const auto* keyDelay = step.as<AutoTypeStep::SetKeyDelay>()) {
                // Applies from the next keystroke until another such step changes it, and takes no
                // time itself.
                keyDelay_ = keyDelay->milliseconds;
            }
        }
    } catch (const AutoTypeFailure& failure) {
        // A failure thrown while posting ends the run with that same failure, which the
        // coordinator then presents.
        finish(Outcome::failed, failure);
    }
}

void AutoTypeTypingRun::typeCharacter(const std::string& character) {
    if (const auto* key = layout_.find(character)) {
        postKeystroke(*environment_.poster, key->keyCode, true, key->modifiers, character);
    } else {
        // With no key in the layout, the character itself tells the poster what to type; the key
        // code 0 carries no meaning here.
        postKeystroke(*environment_.poster, 0, false, AutoTypeModifiers::none(), character);
    }
}

void AutoTypeTypingRun::typeKey(const AutoTypeStep::Key& key) {
    if (key.key.kind == AutoTypeKey::Kind::character) {
        if (const auto* mapped = layout_.find(key.key.character)) {
            // The modifiers the layout needs for the character are added to the requested ones:
            // Ctrl with a character that needs Shift is sent as Ctrl and Shift.
            postKeystroke(*environment_.poster, mapped->keyCode, true, key.modifiers | mapped->modifiers, std::nullopt);
        }
        return;
    }
    if (key.key.kind == AutoTypeKey::Kind::function) {
        // The table index is the number less one, so 1 reads slot 0 and 16 reads slot 15. Numbers
        // outside that range post nothing.
        if (key.key.functionNumber >= 1 && key.key.functionNumber <= 16) {
            postKeystroke(*environment_.poster, AutoTypeKeyCodes::function[key.key.functionNumber - 1], false,
                          key.modifiers, std::nullopt);
        }
        return;
    }
    // A kind without a key code is skipped, and the run goes on after the usual key delay.
    if (auto code = AutoTypeKeyCodes::named(key.key.kind)) {
        postKeystroke(*environment_.poster, *code, false, key.modifiers, std::nullopt);
    }
}

}  // namespace tessaly
