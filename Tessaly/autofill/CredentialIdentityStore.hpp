#pragma once

// The credential identities this system registers for AutoFill, the file that holds them in
// the shared container, the record identifiers that tie an identity to its database and
// entry, and the one queue per process through which every change of the file runs.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Tessaly/autofill/ServiceIdentifierMatcher.hpp"
#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Error.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/platform/log/Log.hpp"

namespace tessaly {

// "v2:DATABASE:ENTRY" with both identifiers upper-case and hyphenated (76 characters); the
// bare entry identifier is the legacy form, read but no longer written.
struct CredentialRecordIdentifier {
    Uuid databaseID;
    Uuid entryID;

    struct Legacy {
        Uuid entryID;
        bool operator==(const Legacy&) const = default;
    };
    struct Unrecognized {
        bool operator==(const Unrecognized&) const = default;
    };
    using ParseResult = std::variant<CredentialRecordIdentifier, Legacy, Unrecognized>;

    std::string stringValue() const;
    static ParseResult parse(std::string_view text);

    bool operator==(const CredentialRecordIdentifier&) const = default;
};

// One identity as the store keeps it: a password or one-time-code identity names a domain
// service, a passkey identity its relying party and credential.
struct CredentialIdentity {
    enum class Kind { password, passkey, oneTimeCode };

    Kind kind = Kind::password;
    CredentialServiceIdentifier serviceIdentifier;  // the relying party for a passkey
    std::string user;                               // user name, or the label of a code
    std::optional<std::string> recordIdentifier;
    Bytes credentialID;  // passkeys only
    Bytes userHandle;    // passkeys only

    bool operator==(const CredentialIdentity&) const = default;

    // Whether `other` stands for the same registration: saving it updates this one.
    bool sameRegistration(const CredentialIdentity& other) const;
};

// The record identifier of an identity, when it carries one.
inline const std::optional<std::string>& readableRecordIdentifier(const CredentialIdentity& identity) {
    return identity.recordIdentifier;
}

enum class CredentialIdentityStoreErrorCode { readFailed, writeFailed, lockFailed };

class CredentialIdentityStoreError : public TypedError<CredentialIdentityStoreErrorCode> {
public:
    using TypedError::TypedError;
};

// The store the identity jobs change. Each job runs inside exclusively(), which holds the
// store for the job's whole read-decide-write.
class CredentialIdentityStoreProviding {
public:
    struct State {
        bool isEnabled = true;
        bool supportsIncrementalUpdates = true;
    };

    virtual ~CredentialIdentityStoreProviding() = default;

    virtual State state() = 0;
    virtual std::vector<CredentialIdentity> existingIdentities() = 0;
    // Adds the identities, updating those already registered. The four changes throw
    // CredentialIdentityStoreError.
    virtual void save(const std::vector<CredentialIdentity>& identities) = 0;
    virtual void replace(const std::vector<CredentialIdentity>& identities) = 0;
    virtual void remove(const std::vector<CredentialIdentity>& identities) = 0;
    virtual void removeAll() = 0;

    virtual void exclusively(const std::function<void()>& job) { job(); }
};

// The identities in "credential-identities.json" of the shared container: written
// atomically (0600), always enabled and incremental. A job holds an exclusive lock over
// the file across processes; a file that does not read as identities is taken as empty and
// replaced by the next change.
class SystemCredentialIdentityStore final : public CredentialIdentityStoreProviding {
public:
    static constexpr std::string_view fileName = "credential-identities.json";

    // The file in the container folder.
    SystemCredentialIdentityStore();
    explicit SystemCredentialIdentityStore(std::filesystem::path file);

    State state() override { return {}; }
    std::vector<CredentialIdentity> existingIdentities() override;
    void save(const std::vector<CredentialIdentity>& identities) override;
    void replace(const std::vector<CredentialIdentity>& identities) override;
    void remove(const std::vector<CredentialIdentity>& identities) override;
    void removeAll() override;
    void exclusively(const std::function<void()>& job) override;

    const std::filesystem::path& file() const noexcept { return file_; }

    // The file's text form of a list, and the list of a text (none when damaged).
    static std::string encode(const std::vector<CredentialIdentity>& identities);
    static std::optional<std::vector<CredentialIdentity>> decode(std::string_view text);

private:
    template <class Job>
    auto locked(Job&& job);
    std::vector<CredentialIdentity> read() const;
    void write(const std::vector<CredentialIdentity>& identities) const;

    std::filesystem::path file_;
};

// One per process: jobs run one at a time, in the order they were enqueued, on a thread of
// their own; no lock is held while a job runs, so a job may enqueue another.
class CredentialIdentityStoreMutationQueue {
public:
    using Job = std::function<void()>;

    static CredentialIdentityStoreMutationQueue& shared();

    CredentialIdentityStoreMutationQueue() = default;
    // Waits for the running drain first.
    ~CredentialIdentityStoreMutationQueue() { waitUntilIdle(); }
    CredentialIdentityStoreMutationQueue(const CredentialIdentityStoreMutationQueue&) = delete;
    CredentialIdentityStoreMutationQueue& operator=(const CredentialIdentityStoreMutationQueue&) = delete;

    void enqueue(Job job);
    // Blocks until no job is waiting or running (the provider's exit waits for this).
    void waitUntilIdle();
    bool isIdle();

private:
    void drain();

    std::mutex lock_;
    std::condition_variable idle_;
    std::deque<Job> pending_;
    bool isDraining_ = false;
};

// The log the identity jobs write to.
const Logger& credentialIdentityLog();

}  // namespace tessaly
