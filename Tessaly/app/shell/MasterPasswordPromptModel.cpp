/*
 * Runs one master-password dialog from its request to a single final answer. confirm hands the
 * typed password to the request's check, answered turns the reply into either an error text or a
 * close, and finish is where the answer leaves the model, except when the destructor has to give
 * it.
 */
#include "Tessaly/app/shell/MasterPasswordPromptModel.hpp"

#include <utility>

namespace tessaly {
namespace {

std::string inSeconds(int seconds) {
    return "Try again in " + std::to_string(seconds) + (seconds == 1 ? " second." : " seconds.");
}

}  // namespace

std::shared_ptr<MasterPasswordPromptModel> MasterPasswordPromptModel::make(OwnerCheck::Purpose purpose,
                                                                           MasterPasswordRequest request) {
    // The constructor is private, so make_shared can't reach it; the shared_ptr made here is what
    // lets confirm use weak_from_this.
    return std::shared_ptr<MasterPasswordPromptModel>(new MasterPasswordPromptModel(purpose, std::move(request)));
}

// message_ is built from request_, so request_ must stay declared before it.
MasterPasswordPromptModel::MasterPasswordPromptModel(OwnerCheck::Purpose purpose, MasterPasswordRequest request)
    : request_(std::move(request)),
      message_(request_.hasPassword ? std::string(OwnerCheck::promptMessage(purpose))
                                    : OwnerCheck::noPasswordMessage(purpose)) {}

MasterPasswordPromptModel::~MasterPasswordPromptModel() {
    if (!isClosed_ && request_.finished) request_.finished(false);
}

std::string MasterPasswordPromptModel::wrongText(int waitSeconds) {
    // A wait of 1 ends the text with "Try again in 1 second."; a wait of 0 ends it with plain "Try
    // again."
    return "The master password is incorrect. " + (waitSeconds > 0 ? inSeconds(waitSeconds) : "Try again.");
}

std::string MasterPasswordPromptModel::waitingText(int seconds) {
    return "Too many failed attempts. " + inSeconds(seconds);
}

bool MasterPasswordPromptModel::canConfirm(bool fieldIsEmpty) const {
    if (isClosed_) return false;
    if (!takesPassword()) return true;
    return !isChecking_ && !fieldIsEmpty;
}

void MasterPasswordPromptModel::confirm(SecureString typed) {
    if (isClosed_) return;
    // Nothing to type: OK only acknowledges what the dialog said.
    if (!takesPassword()) return finish(false);
    if (isChecking_ || typed.empty() || !request_.check) return;
    // Set before the check starts, so an answer that arrives during the call can clear it again.
    setIfChanged(isChecking_, true, registrar, "isChecking");
    // Held weakly: a check still running doesn't keep a dismissed dialog alive, and its late
    // answer is dropped.
    std::weak_ptr<MasterPasswordPromptModel> weak = weak_from_this();
    request_.check(std::move(typed), [weak](MasterPasswordAnswer answer) {
        if (auto self = weak.lock()) self->answered(answer);
    });
}

void MasterPasswordPromptModel::answered(const MasterPasswordAnswer& answer) {
    if (isClosed_) return;
    setIfChanged(isChecking_, false, registrar, "isChecking");
    switch (answer.kind) {
        case MasterPasswordAnswer::Kind::passed: return finish(true);
        case MasterPasswordAnswer::Kind::closed: return finish(false);
        case MasterPasswordAnswer::Kind::wrong:
            setIfChanged(errorText_, wrongText(answer.waitSeconds), registrar, "errorText");
            return;
        case MasterPasswordAnswer::Kind::waiting:
            setIfChanged(errorText_, waitingText(answer.waitSeconds), registrar, "errorText");
            return;
    }
}

void MasterPasswordPromptModel::cancel() {
    if (isClosed_) return;
    finish(false);
}

void MasterPasswordPromptModel::finish(bool passed) {
    passed_ = passed;
    isClosed_ = true;
    // Taken out of request_ before it is called, so neither a call back into the model nor the
    // destructor can answer twice.
    auto finished = std::move(request_.finished);
    request_.finished = nullptr;
    if (finished) finished(passed);
    registrar.notify("isClosed");
}

}  // namespace tessaly
