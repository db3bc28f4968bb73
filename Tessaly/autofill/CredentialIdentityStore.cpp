#include "Tessaly/autofill/CredentialIdentityStore.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "Tessaly/autofill/CredentialIdentityUpdater.hpp"
#include "Tessaly/platform/AtomicFile.hpp"
#include "Tessaly/storage/Container.hpp"
#include "Tessaly/storage/FileLock.hpp"

namespace tessaly {

// ---- Record identifiers

std::string CredentialRecordIdentifier::stringValue() const {
    return "v2:" + databaseID.string() + ":" + entryID.string();
}

CredentialRecordIdentifier::ParseResult CredentialRecordIdentifier::parse(std::string_view text) {
    if (auto legacy = Uuid::parse(text)) return Legacy{*legacy};
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        auto colon = text.find(':', start);
        pieces.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (pieces.size() != 3 || pieces[0] != "v2") return Unrecognized{};
    auto database = Uuid::parse(pieces[1]);
    auto entry = Uuid::parse(pieces[2]);
    if (!database || !entry) return Unrecognized{};
    return CredentialRecordIdentifier{*database, *entry};
}

bool CredentialIdentity::sameRegistration(const CredentialIdentity& other) const {
    return kind == other.kind && serviceIdentifier.identifier == other.serviceIdentifier.identifier &&
           user == other.user && recordIdentifier == other.recordIdentifier && credentialID == other.credentialID;
}

const Logger& credentialIdentityLog() {
    static const Logger log("CredentialIdentityStore");
    return log;
}

// ---- The file

namespace {

using nlohmann::json;

// Far above any real set (100,000 entries give a few tens of MiB); a larger file is damage.
constexpr std::size_t maximumFileSize = 512u << 20;

const char* kindName(CredentialIdentity::Kind kind) {
    switch (kind) {
    case CredentialIdentity::Kind::password: return "password";
    case CredentialIdentity::Kind::passkey: return "passkey";
    case CredentialIdentity::Kind::oneTimeCode: return "oneTimeCode";
    }
    return "password";
}

std::optional<CredentialIdentity::Kind> kindNamed(std::string_view name) {
    if (name == "password") return CredentialIdentity::Kind::password;
    if (name == "passkey") return CredentialIdentity::Kind::passkey;
    if (name == "oneTimeCode") return CredentialIdentity::Kind::oneTimeCode;
    return std::nullopt;
}

json toJSON(const CredentialIdentity& identity) {
    json out = json::object();
    out["type"] = kindName(identity.kind);
    out["service"] = identity.serviceIdentifier.identifier;
    out["serviceType"] = static_cast<std::int64_t>(identity.serviceIdentifier.type);
    out["user"] = identity.user;
    if (identity.recordIdentifier) out["recordIdentifier"] = *identity.recordIdentifier;
    if (identity.kind == CredentialIdentity::Kind::passkey) {
        out["credentialID"] = CredentialIdentityUpdater::encodeBase64URL(identity.credentialID);
        out["userHandle"] = CredentialIdentityUpdater::encodeBase64URL(identity.userHandle);
    }
    return out;
}

std::optional<CredentialIdentity> fromJSON(const json& item) {
    if (!item.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> const std::string* {
        auto found = item.find(key);
        return found != item.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* type = text("type");
    const std::string* service = text("service");
    const std::string* user = text("user");
    if (!type || !service || !user) return std::nullopt;
    auto kind = kindNamed(*type);
    if (!kind) return std::nullopt;
    CredentialIdentity identity;
    identity.kind = *kind;
    identity.serviceIdentifier.identifier = *service;
    identity.serviceIdentifier.type = CredentialServiceIdentifier::Type::domain;
    if (auto found = item.find("serviceType"); found != item.end()) {
        if (!found->is_number_integer()) return std::nullopt;
        auto raw = found->get<std::int64_t>();
        if (raw < 0 || raw > 2) return std::nullopt;
        identity.serviceIdentifier.type = static_cast<CredentialServiceIdentifier::Type>(raw);
    }
    identity.user = *user;
    if (item.contains("recordIdentifier")) {
        const std::string* record = text("recordIdentifier");
        if (!record) return std::nullopt;
        identity.recordIdentifier = *record;
    }
    if (identity.kind == CredentialIdentity::Kind::passkey) {
        const std::string* credential = text("credentialID");
        const std::string* handle = text("userHandle");
        if (!credential || !handle) return std::nullopt;
        auto credentialBytes = CredentialIdentityUpdater::decodeBase64URL(*credential);
        auto handleBytes = CredentialIdentityUpdater::decodeBase64URL(*handle);
        if (!credentialBytes || !handleBytes) return std::nullopt;
        identity.credentialID = std::move(*credentialBytes);
        identity.userHandle = std::move(*handleBytes);
    }
    return identity;
}

// Which job of this thread holds the file's lock: the store's calls inside a job reuse it.
thread_local const SystemCredentialIdentityStore* lockHolder = nullptr;

}  // namespace

std::string SystemCredentialIdentityStore::encode(const std::vector<CredentialIdentity>& identities) {
    json list = json::array();
    for (const auto& identity : identities) list.push_back(toJSON(identity));
    json document = {{"version", 1}, {"identities", std::move(list)}};
    return document.dump();
}

std::optional<std::vector<CredentialIdentity>> SystemCredentialIdentityStore::decode(std::string_view text) {
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    auto version = document.find("version");
    auto list = document.find("identities");
    if (version == document.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1)
        return std::nullopt;
    if (list == document.end() || !list->is_array()) return std::nullopt;
    std::vector<CredentialIdentity> identities;
    identities.reserve(list->size());
    for (const auto& item : *list) {
        auto identity = fromJSON(item);
        if (!identity) return std::nullopt;
        identities.push_back(std::move(*identity));
    }
    return identities;
}

SystemCredentialIdentityStore::SystemCredentialIdentityStore()
    : SystemCredentialIdentityStore(storage::containerFolder() / std::string(fileName)) {}

SystemCredentialIdentityStore::SystemCredentialIdentityStore(std::filesystem::path file) : file_(std::move(file)) {}

void SystemCredentialIdentityStore::exclusively(const std::function<void()>& job) {
    if (lockHolder == this) return job();
    std::optional<storage::FileLock> lock;
    try {
        lock.emplace(file_, storage::FileLock::Mode::exclusive, "credential-identities");
    } catch (const std::exception& error) {
        throw CredentialIdentityStoreError(CredentialIdentityStoreErrorCode::lockFailed,
                                           std::string("The identity store could not be locked: ") + error.what());
    }
    lockHolder = this;
    try {
        job();
    } catch (...) {
        lockHolder = nullptr;
        throw;
    }
    lockHolder = nullptr;
}

template <class Job>
auto SystemCredentialIdentityStore::locked(Job&& job) {
    using Result = decltype(job());
    if constexpr (std::is_void_v<Result>) {
        exclusively([&] { job(); });
    } else {
        std::optional<Result> result;
        exclusively([&] { result.emplace(job()); });
        return std::move(*result);
    }
}

std::vector<CredentialIdentity> SystemCredentialIdentityStore::read() const {
    int error = 0;
    auto bytes = readWholeFile(file_, maximumFileSize, &error);
    if (!bytes) {
        if (error != ENOENT) {
            credentialIdentityLog().error("The identity store could not be read; taking it as empty: " +
                                          std::string(std::strerror(error)));
        }
        return {};
    }
    auto identities = decode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!identities) {
        credentialIdentityLog().error("The identity store is damaged; replacing it with an empty one");
        try {
            write({});
        } catch (const std::exception&) {
            // The next change tries again.
        }
        return {};
    }
    return std::move(*identities);
}

void SystemCredentialIdentityStore::write(const std::vector<CredentialIdentity>& identities) const {
    std::string text = encode(identities);
    makeFolders(file_.parent_path());
    const char* step = nullptr;
    int error = replaceFileRefusingLinks(file_, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                         0600, &step);
    if (error != 0) {
        throw CredentialIdentityStoreError(CredentialIdentityStoreErrorCode::writeFailed,
                                           std::string("The identity store could not be written (") +
                                               (step ? step : "write") + "): " + std::strerror(error));
    }
}

std::vector<CredentialIdentity> SystemCredentialIdentityStore::existingIdentities() {
    return locked([&] { return read(); });
}

void SystemCredentialIdentityStore::save(const std::vector<CredentialIdentity>& identities) {
    locked([&] {
        auto current = read();
        for (const auto& identity : identities) {
            bool updated = false;
            for (auto& existing : current) {
                if (existing.sameRegistration(identity)) {
                    existing = identity;
                    updated = true;
                    break;
                }
            }
            if (!updated) current.push_back(identity);
        }
        write(current);
    });
}

void SystemCredentialIdentityStore::replace(const std::vector<CredentialIdentity>& identities) {
    locked([&] { write(identities); });
}

void SystemCredentialIdentityStore::remove(const std::vector<CredentialIdentity>& identities) {
    locked([&] {
        auto current = read();
        std::erase_if(current, [&](const CredentialIdentity& existing) {
            for (const auto& target : identities)
                if (existing.sameRegistration(target)) return true;
            return false;
        });
        write(current);
    });
}

void SystemCredentialIdentityStore::removeAll() {
    locked([&] { write({}); });
}

// ---- The queue

CredentialIdentityStoreMutationQueue& CredentialIdentityStoreMutationQueue::shared() {
    // Lives until the process ends: a drain may still be running while statics are destroyed.
    static auto* queue = new CredentialIdentityStoreMutationQueue();
    return *queue;
}

void CredentialIdentityStoreMutationQueue::enqueue(Job job) {
    {
        std::lock_guard guard(lock_);
        pending_.push_back(std::move(job));
        if (isDraining_) return;
        isDraining_ = true;
    }
    std::thread([this] { drain(); }).detach();
}

void CredentialIdentityStoreMutationQueue::drain() {
    while (true) {
        Job job;
        {
            std::lock_guard guard(lock_);
            if (pending_.empty()) {
                isDraining_ = false;
                idle_.notify_all();
                return;
            }
            job = std::move(pending_.front());
            pending_.pop_front();
        }
        try {
            job();
        } catch (const std::exception& error) {
            credentialIdentityLog().error(std::string("An identity job failed: ") + error.what());
        } catch (...) {
            credentialIdentityLog().error("An identity job failed");
        }
    }
}

void CredentialIdentityStoreMutationQueue::waitUntilIdle() {
    std::unique_lock guard(lock_);
    idle_.wait(guard, [this] { return !isDraining_ && pending_.empty(); });
}

bool CredentialIdentityStoreMutationQueue::isIdle() {
    std::lock_guard guard(lock_);
    return !isDraining_ && pending_.empty();
}

}  // namespace tessaly
