#pragma once

// Unlocking and keys: the unlock roads (password, stored key), the back-off, the database file's
// place and remembered key file, and the master-key change.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Tessaly/model/KeychainService.hpp"
#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/SecureString.hpp"
#include "Tessaly/session/RekeyError.hpp"
#include "Tessaly/session/SessionObservation.hpp"

namespace tessaly {

class SessionUnlocking : public virtual SessionObservation {
public:
    struct RememberedKeyFile {
        SecureBytes data;
        std::string name;
    };
    // The stored-key road's completion; it runs on the main queue.
    using BiometricUnlockCompletion = std::function<void(BiometricUnlockOutcome)>;
    using RekeyError = tessaly::RekeyError;

    // Whether the user locked it: the unlock screen then waits to be asked.
    virtual bool didManuallyLock() const = 0;
    virtual void setDidManuallyLock(bool value) = 0;
    virtual std::int64_t failedAttempts() const = 0;
    virtual std::optional<Date> lockoutUntil() const = 0;
    virtual const std::string& unlockStatusMessage() const = 0;
    virtual bool canRemoveMissingDocumentsFile() const = 0;
    virtual const std::optional<SecureBytes>& sessionKeyFileData() const = 0;
    virtual void unlock(std::optional<SecureString> password, std::optional<SecureBytes> keyFileData) = 0;

    // The database file's place: relinking a moved file, removing a vanished one, the remembered key file.
    virtual bool canRelinkDatabaseFile() const = 0;
    virtual void relinkDatabaseFile(const std::filesystem::path& chosen) = 0;  // throws the list's errors
    virtual void removeMissingDatabase() = 0;                                  // throws the list's errors
    virtual bool hasFileLocation() const = 0;

    // The completion runs on the main queue; none after ten seconds or any failure.
    virtual void loadRememberedKeyFile(std::function<void(std::optional<RememberedKeyFile>)> completion) = 0;

    // The stored-key road: the composite key kept in the keychain after a biometric check.
    // The completion runs on the main queue; a lock or close during the attempt ends it as
    // cancelled. No lockout applies here.
    virtual void unlockWithBiometrics(BiometricUnlockCompletion completion) = 0;

    // For a context the inline control already authenticated: no second prompt.
    virtual void unlockWithAuthenticatedContext(AuthenticatedBiometricContext context,
                                                BiometricUnlockCompletion completion) = 0;

    // False where the machine offers no biometric check (the desktop), else whether a key is stored.
    virtual bool hasStoredBiometricKey() const = 0;

    // Master-key change. Writes the unchanged tree under the key of the new password and key
    // file (a nil or empty password means none). The completion runs on the main queue with
    // none once the file is written, a RekeyError for a refusal (given at once, changing
    // nothing) or a file changed since it was opened, or the error of the key or the save.
    virtual void rekey(std::optional<SecureString> newPassword, std::optional<SecureBytes> keyFileData,
                       std::optional<Bytes> keyFileBookmarkData, std::optional<std::string> keyFileFilename,
                       Completion completion) = 0;

protected:
    ~SessionUnlocking() = default;
};

}  // namespace tessaly
