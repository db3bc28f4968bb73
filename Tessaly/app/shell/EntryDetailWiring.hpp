#pragma once

// The entry detail's reveal and copy asked through the one owner check (polkit, else the
// master password), with the reasons the check shows.

#include <memory>

#include "Tessaly/app/shell/OwnerCheck.hpp"
#include "Tessaly/ui/entry/SecretAccess.hpp"

namespace tessaly {

SecretAccess::OwnerConfirmation entryDetailOwnerConfirmation(std::shared_ptr<const OwnerCheck> check);

}  // namespace tessaly
