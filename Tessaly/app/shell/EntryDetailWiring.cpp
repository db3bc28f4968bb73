/*
 * Adapts the owner check to the callback the entry detail asks through; a use other than
 * copyPassword is asked as revealPassword.
 */
#include "Tessaly/app/shell/EntryDetailWiring.hpp"

namespace tessaly {

SecretAccess::OwnerConfirmation entryDetailOwnerConfirmation(std::shared_ptr<const OwnerCheck> check) {
    return [check = std::move(check)](SecretAccess::Use use, std::function<void(bool)> done) {
        // With no check to ask, the answer is a refusal.
        if (!check) return done(false);
        check->confirm(use == SecretAccess::Use::copyPassword ? OwnerCheck::Purpose::copyPassword
                                                              : OwnerCheck::Purpose::revealPassword,
                       std::move(done));
    };
}

}  // namespace tessaly
