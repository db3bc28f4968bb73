#pragma once

#include <glib.h>

#include "Tessaly/platform/keychain/KeychainStatus.hpp"

namespace tessaly {

// The one table from the Secret Service's failures to keychain status numbers.
OSStatus keychainStatusForError(const GError* error);

}  // namespace tessaly
