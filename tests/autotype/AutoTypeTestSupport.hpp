/*
 * Scripts and records everything an AutoTypeCoordinator reaches outside itself, so a test can run
 * it in memory. A test sets the public fields to choose the answers, drives the coordinator, then
 * reads back the recorded events, times and activations. The fakes hold plain state without locks,
 * so they belong on one thread.
 */
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/autotype/AutoTypeCoordinator.hpp"
#include "Tessaly/platform/runloop/Clock.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"

namespace tessaly::testing {

// A shared pointer to a test's own member, for environments that take shared ones.
template <typename T>
std::shared_ptr<T> unowned(T& value) {
    // The empty deleter leaves the value with its owner, so that owner must outlive every copy of
    // the pointer.
    return std::shared_ptr<T>(&value, [](T*) {});
}

// Records every event with the time it was posted; can be told to fail one post.
class RecordingPoster final : public AutoTypeEventPosting {
public:
    // The clock is borrowed and must outlive the poster; without one, each recorded time is 0.0.
    explicit RecordingPoster(const ManualClock* clock = nullptr) : clock_(clock) {}

    void post(const AutoTypeKeyEvent& event) override {
        ++attempts;
        // The count is one-based and includes the failing attempt, whose event is not recorded.
        // With 4, three events are stored, the fourth throws, and a fifth is stored again, so what
        // a run posts after the failure can be seen.
        if (failAtAttempt && attempts == *failAtAttempt) throw std::runtime_error("post failed");
        events.push_back(event);
        // Matches events index by index; clearing just one of the two lists breaks the pairing.
        times.push_back(clock_ ? clock_->uptime() : 0.0);
    }
    bool canTypeUnmapped(std::string_view character) const override { return character != untypeable; }
    std::int64_t millisecondsBeforeUnmapped(std::string_view character) const override {
        ++unmappedWaitQuestions;
        auto found = unmappedWaits.find(std::string(character));
        return found == unmappedWaits.end() ? 0 : found->second;
    }
    bool modifiersHeld() override {
        // Each question uses up one poll: a value of 3 answers true three times, then false.
        if (heldPolls > 0) {
            --heldPolls;
            return true;
        }
        return false;
    }
    void beginRun() override { ++begins; }
    void endRun() noexcept override { ++ends; }

    // The text of each key-down that carries one, joined.
    std::string typedText() const {
        std::string text;
        for (const auto& event : events) {
            if (event.keyDown && event.text) text += *event.text;
        }
        return text;
    }
    std::size_t keyDownCount() const {
        std::size_t count = 0;
        // Modifier presses are left out, so Shift with a letter counts as one.
        for (const auto& event : events) count += (event.keyDown && !event.isModifier) ? 1 : 0;
        return count;
    }

    std::vector<AutoTypeKeyEvent> events;
    std::vector<double> times;
    std::optional<int> failAtAttempt;
    int attempts = 0;
    int heldPolls = 0;
    int begins = 0;
    int ends = 0;
    std::string untypeable = "\x01";
    std::map<std::string, std::int64_t> unmappedWaits;
    mutable int unmappedWaitQuestions = 0;

private:
    const ManualClock* clock_;
};

class FakeWorkspace final : public AutoTypeWorkspace {
public:
    std::optional<AutoTypeTarget> target() override { return remembered; }
    std::optional<AutoTypeTarget> frontmost() override { return front; }
    // Judged by process, so all windows of a quit process are gone together.
    bool isRunning(const AutoTypeTarget& target) override { return !quit.contains(target.processIdentifier); }
    // Answers at once unless `holdActivation`; a held answer waits for answerActivation().
    void activate(const AutoTypeTarget& target, std::function<void(bool)> done) override {
        activated.push_back(target);
        if (holdActivation) {
            // A second held activation overwrites this answer; a test that needs both moves the
            // first one out beforehand.
            pendingActivation = std::move(done);
            return;
        }
        done(bringForward(target));
    }
    void answerActivation(bool comeForward = true) {
        // Taken out and cleared before the call, because the answer may start another activation
        // that stores its own callback here.
        auto done = std::move(pendingActivation);
        pendingActivation = nullptr;
        if (done) done(comeForward && bringForward(activated.back()));
    }
    bool bringForward(const AutoTypeTarget& target) {
        // A quit target cannot come forward, and the front window stays as it was.
        if (!isRunning(target)) return false;
        front = target;
        return true;
    }

    std::optional<AutoTypeTarget> remembered;
    std::optional<AutoTypeTarget> front;
    std::set<std::int32_t> quit;
    std::vector<AutoTypeTarget> activated;
    bool holdActivation = false;
    std::function<void(bool)> pendingActivation;
};

class FakePermission final : public AutoTypePermissionProviding {
public:
    bool isGranted() override { return granted; }
    bool requestAccess() override { return granted; }
    void openSettings() override {}
    bool granted = true;
};

class FakeSession final : public AutoTypeSession {
public:
    // The root is kept while locked, so clearing the flag is enough to unlock.
    KPGroupPtr currentRootGroup() override { return locked ? nullptr : root; }
    std::optional<SymmetricKey> sessionKey() override {
        if (locked) return std::nullopt;
        return key;
    }
    std::shared_ptr<const FieldReferenceResolver> referenceResolver() override {
        if (!root) return nullptr;
        // Built at each call from the tree and key of that moment, so a test may replace either
        // between calls.
        return std::make_shared<FieldReferenceResolver>(FieldReferenceResolver::forTree(*root, key));
    }

    KPGroupPtr root;
    // Random for each session; a value must be sealed with this key to be readable in a run.
    SymmetricKey key = SymmetricKey::random();
    bool locked = false;
};

}  // namespace tessaly::testing
