#pragma once

// The master-password dialog as a test plays it: typing hands the password to the session;
// the request finishes, as the dialog closes, on a pass or when the session has nothing left
// to check against. A wrong password leaves it open. Calling with none is Cancel.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Tessaly/session/MasterPasswordCheck.hpp"

namespace tessaly::testing {

class ScriptedMasterPasswordPrompt {
public:
    explicit ScriptedMasterPasswordPrompt(MasterPasswordRequest request)
        : state_(std::make_shared<State>(std::move(request))) {}

    void operator()(std::optional<SecureString> typed) const {
        auto state = state_;
        if (!state->open) return;
        if (!typed) return finish(*state, false);
        state->request.check(std::move(*typed), [state](MasterPasswordAnswer answer) {
            state->answers.push_back(answer);
            if (answer.kind == MasterPasswordAnswer::Kind::passed) finish(*state, true);
            if (answer.kind == MasterPasswordAnswer::Kind::closed) finish(*state, false);
        });
    }

    bool hasPassword() const { return state_->request.hasPassword; }
    bool isOpen() const { return state_->open; }
    const std::vector<MasterPasswordAnswer>& answers() const { return state_->answers; }

private:
    struct State {
        explicit State(MasterPasswordRequest r) : request(std::move(r)) {}
        MasterPasswordRequest request;
        std::vector<MasterPasswordAnswer> answers;
        bool open = true;
    };
    static void finish(State& state, bool passed) {
        state.open = false;
        if (state.request.finished) state.request.finished(passed);
    }
    std::shared_ptr<State> state_;
};

}  // namespace tessaly::testing
