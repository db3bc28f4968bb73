#pragma once

// Runs one Auto-Type from the checks to the last keystroke, on the main thread. Waits
// (authentication, the failure alert, the plan resolution, the typing delays) are
// continuations, so the main thread stays free while a run is in progress.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/autotype/AutoTypeFailure.hpp"
#include "Tessaly/autotype/AutoTypeKeyboard.hpp"
#include "Tessaly/autotype/AutoTypePlan.hpp"
#include "Tessaly/autotype/AutoTypeTarget.hpp"
#include "Tessaly/model/FieldReferenceResolver.hpp"
#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"

namespace tessaly {

// What Auto-Type reads of the open database's session.
class AutoTypeSession {
public:
    virtual ~AutoTypeSession() = default;
    // The tree as currently edited; null while locked.
    virtual KPGroupPtr currentRootGroup() = 0;
    // None while locked.
    virtual std::optional<SymmetricKey> sessionKey() = 0;
    virtual std::shared_ptr<const FieldReferenceResolver> referenceResolver() = 0;
};

class AutoTypeTypingRun;

class AutoTypeCoordinator : public std::enable_shared_from_this<AutoTypeCoordinator> {
public:
    struct Environment {
        std::shared_ptr<AutoTypePermissionProviding> permission;
        std::shared_ptr<AutoTypeWorkspace> workspace;
        std::shared_ptr<AutoTypeEventPosting> poster;
        std::function<AutoTypeKeyboardLayout()> keyboardLayout;
        // On X11: whether another client holds a keyboard grab.
        std::function<bool()> isSecureInputEnabled;
        // Whether typing a secret needs the user to authenticate first (the setting).
        std::function<bool()> requiresAuthentication;
        // Answers once, on the main thread. The default asks for the device owner when that
        // check can be made and for the database's master password otherwise.
        std::function<void(const std::string& reason, std::function<void(bool)> done)> authenticate;
        // Shows the failure; `done` runs when the user has closed it.
        std::function<void(const AutoTypeFailure& failure, std::function<void()> done)> presentFailure;
        // Un-hides and activates this program's windows, and hides them.
        std::function<void()> showProgram;
        std::function<void()> hideProgram;
        std::function<Date()> now;
        std::int32_t ownProcessIdentifier = 0;
        // The main thread's queue; the plan resolution runs on the workers and comes back here.
        std::shared_ptr<MainQueue> mainQueue;
        std::shared_ptr<WorkerPool> workers;
        std::shared_ptr<Scheduler> scheduler;
    };

    // Device owner when it can be checked, else the master password: never type a secret
    // without a check.
    static std::function<void(const std::string&, std::function<void(bool)>)> authenticateWithFallback(
        std::function<bool()> canAuthenticateDeviceOwner,
        std::function<void(const std::string&, std::function<void(bool)>)> authenticateDeviceOwner,
        std::function<void(const std::string&, std::function<void(bool)>)> confirmMasterPassword);

    static std::shared_ptr<AutoTypeCoordinator> make(Environment environment);
    ~AutoTypeCoordinator();

    // Returns at once; the run continues on the main queue.
    void perform(const Uuid& entryID, std::shared_ptr<AutoTypeSession> session,
                 std::optional<std::string> sequence = std::nullopt,
                 std::optional<AutoTypeTarget> target = std::nullopt);

    bool isRunning() const noexcept { return isRunning_; }
    bool isShowingPermissionPrompt() const noexcept { return isShowingPermissionPrompt_; }
    void setShowingPermissionPrompt(bool showing);
    bool isTyping() const noexcept { return typingRun_ != nullptr; }
    // Waiting for the target to come forward before the typing starts.
    bool isActivating() const noexcept { return isActivating_; }
    // Stops the typing in progress (or the wait for the target); the run ends without a message.
    void cancelTyping();

    const Environment& environment() const noexcept { return environment_; }
    ObservationRegistrar& observation() noexcept { return registrar_; }

    // The tokens typed for an entry without any sequence of its own or inherited.
    static std::vector<AutoTypeToken> builtInTokens(const KPEntry& entry);

private:
    struct Run;
    explicit AutoTypeCoordinator(Environment environment) : environment_(std::move(environment)) {}

    void start(std::shared_ptr<Run> run);
    void continueAfterAuthentication(std::shared_ptr<Run> run);
    void continueWithPlan(std::shared_ptr<Run> run, AutoTypePlan plan);
    void startTyping(std::shared_ptr<Run> run, AutoTypePlan plan);
    void fail(const AutoTypeFailure& failure, bool showProgram);
    void end();
    void setRunning(bool running);

    Environment environment_;
    bool isRunning_ = false;
    bool isShowingPermissionPrompt_ = false;
    bool isActivating_ = false;
    std::uint64_t activation_ = 0;
    std::shared_ptr<AutoTypeTypingRun> typingRun_;
    ObservationRegistrar registrar_;
};

// One typing run: the start delay, the checks made once, then each keystroke with its
// checks before it and the key delay after it.
class AutoTypeTypingRun : public std::enable_shared_from_this<AutoTypeTypingRun> {
public:
    enum class Outcome { finished, failed, cancelled };
    using Completion = std::function<void(Outcome, std::optional<AutoTypeFailure>)>;

    static constexpr std::int64_t startDelayMilliseconds = 500;
    static constexpr std::int64_t initialKeyDelayMilliseconds = 25;
    // How long a run waits for the user to let go of modifier keys before releasing them.
    static constexpr int modifierWaitPolls = 20;

    AutoTypeTypingRun(const AutoTypeCoordinator::Environment& environment, AutoTypePlan plan, AutoTypeTarget target,
                      Completion completion);
    ~AutoTypeTypingRun();

    void start();
    // Takes effect at once when waiting; the keystroke in progress always completes first.
    void cancel();

private:
    void wait(std::int64_t milliseconds, void (AutoTypeTypingRun::*next)());
    void afterStartDelay();
    void waitForModifiers();
    void beginTyping();
    void nextStep();
    void finish(Outcome outcome, std::optional<AutoTypeFailure> failure = std::nullopt);
    bool targetInFront() const;
    void typeCharacter(const std::string& character);
    void typeKey(const AutoTypeStep::Key& key);

    const AutoTypeCoordinator::Environment& environment_;
    AutoTypePlan plan_;
    AutoTypeTarget target_;
    Completion completion_;
    AutoTypeKeyboardLayout layout_;
    std::int64_t keyDelay_ = initialKeyDelayMilliseconds;
    std::size_t stepIndex_ = 0;
    std::vector<std::string> pendingCharacters_;
    std::size_t characterIndex_ = 0;
    int modifierPolls_ = 0;
    bool waitedForCharacter_ = false;
    bool began_ = false;
    bool done_ = false;
    Timer timer_;
};

}  // namespace tessaly
