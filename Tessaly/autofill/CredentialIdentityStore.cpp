/*
 * Keeps the list of credential identities in one JSON file and runs jobs on it in order on a
 * background thread. Each change takes the file's lock, reads the list where it needs the old one,
 * alters it in memory and writes the whole file again. Reading tries a fast parser for the exact
 * text that encode() writes and then an event-based JSON parser for other layouts. Identities are
 * matched by registration, through a hash index. The queue knows nothing of the file: it runs
 * whatever jobs it is given, one at a time, and logs their failures.
 */
#include "Tessaly/autofill/CredentialIdentityStore.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "Tessaly/autofill/CredentialIdentityUpdater.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/AtomicFile.hpp"
#include "Tessaly/platform/JSONText.hpp"
#include "Tessaly/storage/Container.hpp"
#include "Tessaly/storage/FileLock.hpp"

namespace tessaly {

// ---- Record identifiers

std::string CredentialRecordIdentifier::stringValue() const {
    std::string out;
    // "v2:" takes 3 characters, each UUID 36 and the colon between them 1: 76 in all, so one
    // allocation is enough.
    out.reserve(76);
    out += "v2:";
    databaseID.appendString(out);
    out += ':';
    entryID.appendString(out);
    return out;
}

CredentialRecordIdentifier::ParseResult CredentialRecordIdentifier::parse(std::string_view text) {
    // A bare UUID is the older form, which names no database, so it is tried before the split into
    // pieces.
    if (auto legacy = Uuid::parse(text)) return Legacy{*legacy};
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Empty pieces are kept, so the count is always the number of colons plus one. "v2:A:B" gives
    // three; a further colon, even at the end, gives four and is refused below.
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

// The service type and the user handle are left out on purpose of the comparison: identities
// differing only there are one registration, and save() overwrites the old with the new.
// registrationHash must not use a field that is not compared here.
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

// These names must stay the same as in kindNamed, or a file written here would be read back as
// damaged.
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

// One identity's fields as read, before their checks.
struct IdentityField {
    // Kept apart from the text because an empty string is a valid value, and because a credential
    // field may be there without being text.
    bool present = false;
    bool isText = false;
    std::string text;
};
struct IdentityItem {
    IdentityField type, service, user, record, credentialID, userHandle;
    // Stays unset when the item has no such key, and then counts as 0. Both readers let only 0 to
    // 2 through, which the cast in appendIdentity relies on.
    std::optional<std::int64_t> serviceType;
};

// The identity of an item read whole, appended; false when the item is damaged.
bool appendIdentity(IdentityItem& item, std::vector<CredentialIdentity>& identities) {
    if (!item.type.present || !item.service.present || !item.user.present) return false;
    auto kind = kindNamed(item.type.text);
    if (!kind) return false;
    CredentialIdentity identity;
    identity.kind = *kind;
    identity.serviceIdentifier.identifier = std::move(item.service.text);
    identity.serviceIdentifier.type = static_cast<CredentialServiceIdentifier::Type>(item.serviceType.value_or(0));
    identity.user = std::move(item.user.text);
    if (item.record.present) identity.recordIdentifier = std::move(item.record.text);
    // Only a passkey has its credential and handle decoded, and it is refused unless both are
    // there as text. For the other kinds whatever stood in these fields is ignored.
    if (identity.kind == CredentialIdentity::Kind::passkey) {
        if (!item.credentialID.isText || !item.userHandle.isText) return false;
        auto credential = CredentialIdentityUpdater::decodeBase64URL(item.credentialID.text);
        auto handle = CredentialIdentityUpdater::decodeBase64URL(item.userHandle.text);
        if (!credential || !handle) return false;
        identity.credentialID = std::move(*credential);
        identity.userHandle = std::move(*handle);
    }
    identities.push_back(std::move(identity));
    return true;
}

// The text exactly as encode() writes it, read without a JSON lexer: the library's lexer
// costs about 18,000 instructions an identity, most of a refresh over an existing file.
// Anything else (white space, other key orders, escapes, unknown keys) answers none and the
// event reader below decides, so both accept the same texts.
class CanonicalIdentityListReader {
public:
    static std::optional<std::vector<CredentialIdentity>> read(std::string_view text) {
        CanonicalIdentityListReader reader(text);
        std::vector<CredentialIdentity> identities;
        if (!reader.literal("{\"identities\":[")) return std::nullopt;
        // The empty list is tested first, since the loop expects at least one item. After that a
        // comma must be followed by another item, so a trailing comma is refused.
        if (!reader.literal("]")) {
            do {
                if (!reader.item(identities)) return std::nullopt;
            } while (reader.literal(","));
            if (!reader.literal("]")) return std::nullopt;
        }
        // Reaching the end of the text is part of the match: anything after the closing brace,
        // even a line feed, leaves the text to the event reader.
        if (!reader.literal(",\"version\":1}") || reader.position_ != text.size()) return std::nullopt;
        return identities;
    }

private:
    explicit CanonicalIdentityListReader(std::string_view text) : text_(text) {}

    // Tests and consumes in one step: the position moves only on a match, so a failed call can be
    // followed by a try for something else. The position never passes the end of the text, which
    // substr requires.
    bool literal(std::string_view expected) {
        if (text_.substr(position_, expected.size()) != expected) return false;
        position_ += expected.size();
        return true;
    }

    // A string without escapes or control characters, of valid UTF-8.
    bool string(IdentityField& field) {
        if (!literal("\"")) return false;
        // The search stops at the first quote, even an escaped one. That is harmless because the
        // backslash before it lies inside the piece: "a\"b" yields a piece ending in a backslash,
        // which is refused below.
        const std::size_t end = text_.find('"', position_);
        if (end == std::string_view::npos) return false;
        std::string_view piece = text_.substr(position_, end - position_);
        // One pass without an early exit, which the compiler turns into vector code.
        bool special = false;
        bool ascii = true;
        for (char c : piece) {
            const auto byte = static_cast<unsigned char>(c);
            special |= byte < 0x20 || byte == '\\';
            ascii &= byte < 0x80;
        }
        // Plain ASCII is valid UTF-8 already, so the costlier check runs only if a byte of 0x80 or
        // above was seen.
        if (special || (!ascii && !unicode::isValidUTF8(piece))) return false;
        position_ = end + 1;
        field.present = true;
        field.isText = true;
        field.text.assign(piece);
        return true;
    }

    bool named(std::string_view key, IdentityField& field) { return literal(key) && string(field); }

    bool item(std::vector<CredentialIdentity>& identities) {
        IdentityItem item;
        if (!literal("{")) return false;
        // An optional key may be absent, but once its name has matched, its string and the comma
        // must follow. The order of the keys in this method is the one encode() writes and has to
        // change with it.
        if (literal("\"credentialID\":") && !(string(item.credentialID) && literal(","))) return false;
        if (literal("\"recordIdentifier\":") && !(string(item.record) && literal(","))) return false;
        if (!named("\"service\":", item.service) || !literal(",\"serviceType\":")) return false;
        // Exactly one digit is taken. For 12 the 1 is accepted, then the 2 stands where the next
        // key must begin and the text is refused.
        if (position_ >= text_.size() || text_[position_] < '0' || text_[position_] > '2') return false;
        item.serviceType = text_[position_++] - '0';
        if (!named(",\"type\":", item.type) || !named(",\"user\":", item.user)) return false;
        if (literal(",\"userHandle\":") && !string(item.userHandle)) return false;
        // The identity is added only after its closing brace, so a half-read item does not reach
        // the list.
        return literal("}") && appendIdentity(item, identities);
    }

    std::string_view text_;
    std::size_t position_ = 0;
};

// Reads the file's text event by event into identities, without a document (a refresh reads
// 100,000 of them). Any value out of place makes the whole text damaged; keys it does not
// know are skipped with their values.
class IdentityListReader final : public nlohmann::json_sax<json> {
public:
    std::vector<CredentialIdentity> identities;

    // Holds only after a complete document with both "version" and "identities", in either order.
    // `started_` tells a finished document from one that never began, as the depth is 0 in both
    // cases.
    bool finished() const { return depth_ == 0 && started_ && versionIsOne_ && sawIdentities_; }

    bool null() override { return scalar(nullptr, nullptr); }
    bool boolean(bool) override { return scalar(nullptr, nullptr); }
    bool number_integer(number_integer_t value) override {
        std::int64_t number = value;
        return scalar(nullptr, &number);
    }
    bool number_unsigned(number_unsigned_t value) override {
        // The library reports whole numbers without a sign through this handler, so version 1
        // arrives here. Values too big for the signed type wrap to negative ones, which are
        // neither 1 nor within 0 to 2, so they are refused like other wrong numbers.
        auto number = static_cast<std::int64_t>(value);
        return scalar(nullptr, &number);
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(nullptr, nullptr); }
    bool string(string_t& value) override { return scalar(&value, nullptr); }
    bool binary(binary_t&) override { return scalar(nullptr, nullptr); }

    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override {
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        // The end of an identity is the moment its fields are checked together, as their order in
        // the text is free. Otherwise the object that ends is the document itself.
        if (depth_ == 3) {
            depth_ = 2;
            return appendIdentity(item_, identities);
        }
        depth_ = 0;
        return true;
    }
    bool end_array() override {
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        // Outside skipped values the only array that can be open is the identity list, so its end
        // leads back to the document.
        depth_ = 1;
        return true;
    }
    bool key(string_t& name) override {
        if (skipping_ == 0) key_ = std::move(name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Where the reader stands: 0 outside, 1 in the document, 2 in the list, 3 in an identity.
    int depth_ = 0;
    // For an unknown "x": {"a": [1]} the count goes 1, 2, 1, 0. While it is above 0, keys and
    // scalars are ignored and the depth stays as it is.
    int skipping_ = 0;  // containers entered inside a value being skipped
    bool started_ = false;
    bool versionIsOne_ = false;
    bool sawIdentities_ = false;
    std::string key_;

    using Field = IdentityField;
    IdentityItem item_;

    Field* itemField() {
        if (key_ == "type") return &item_.type;
        if (key_ == "service") return &item_.service;
        if (key_ == "user") return &item_.user;
        if (key_ == "recordIdentifier") return &item_.record;
        if (key_ == "credentialID") return &item_.credentialID;
        if (key_ == "userHandle") return &item_.userHandle;
        return nullptr;
    }

    bool open(bool object) {
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        switch (depth_) {
        case 0:
            // The outermost value must be an object, so a text that is a plain list is damaged.
            if (!object || started_) return false;
            started_ = true;
            depth_ = 1;
            return true;
        case 1:
            if (key_ == "version") return false;
            if (key_ == "identities") {
                // A second "identities" list is refused rather than joined to the first.
                if (object || sawIdentities_) return false;
                sawIdentities_ = true;
                depth_ = 2;
                return true;
            }
            skipping_ = 1;
            return true;
        case 2:
            if (!object) return false;
            // The previous identity's fields are cleared, or a key missing here would take over
            // its value.
            item_ = IdentityItem{};
            depth_ = 3;
            return true;
        default:
            // A container as a field's value is recorded as present but not text. That is refused
            // for the type, service, user and record fields; a credential or handle is let through
            // until appendIdentity knows the kind.
            if (!itemValue(nullptr, nullptr)) return false;
            skipping_ = 1;
            return true;
        }
    }

    bool scalar(std::string* text, const std::int64_t* number) {
        if (skipping_ > 0) return true;
        switch (depth_) {
        case 1:
            if (key_ == "version") {
                // Only the whole number 1 passes: 1.0 arrives as a float and "1" as text, both
                // without a number, and end the reading here.
                versionIsOne_ = number && *number == 1;
                return versionIsOne_;
            }
            return key_ != "identities";
        case 3: return itemValue(text, number);
        // A scalar directly in the identity list, or as the whole text, is damage.
        default: return false;
        }
    }

    // One value of an identity: the known fields must have their types.
    bool itemValue(std::string* text, const std::int64_t* number) {
        if (key_ == "serviceType") {
            if (!number || *number < 0 || *number > 2) return false;
            item_.serviceType = *number;
            return true;
        }
        Field* field = itemField();
        if (!field) return true;
        field->present = true;
        field->isText = text != nullptr;
        if (text) field->text = std::move(*text);
        // Only a passkey needs its credential and handle.
        return field->isText || field == &item_.credentialID || field == &item_.userHandle;
    }
};

// Which job of this thread holds the file's lock: the store's calls inside a job reuse it.
thread_local const SystemCredentialIdentityStore* lockHolder = nullptr;

}  // namespace

// Written directly (a refresh writes 100,000 identities), byte for byte as the document's
// dump: keys in sorted order, no spaces.
std::string SystemCredentialIdentityStore::encode(const std::vector<CredentialIdentity>& identities) {
    std::string out;
    out.reserve(32 + identities.size() * 200);
    out += "{\"identities\":[";
    bool first = true;
    for (const auto& identity : identities) {
        out += first ? "{" : ",{";
        first = false;
        const bool passkey = identity.kind == CredentialIdentity::Kind::passkey;
        // Credential and handle are written for passkeys alone, so on other kinds their contents
        // do not survive a save and a read.
        if (passkey) {
            out += "\"credentialID\":";
            appendJSONString(out, CredentialIdentityUpdater::encodeBase64URL(identity.credentialID));
            out += ',';
        }
        if (identity.recordIdentifier) {
            out += "\"recordIdentifier\":";
            appendJSONString(out, *identity.recordIdentifier);
            out += ',';
        }
        out += "\"service\":";
        appendJSONString(out, identity.serviceIdentifier.identifier);
        out += ",\"serviceType\":";
        out += std::to_string(static_cast<std::int64_t>(identity.serviceIdentifier.type));
        out += ",\"type\":\"";
        out += kindName(identity.kind);
        out += "\",\"user\":";
        appendJSONString(out, identity.user);
        if (passkey) {
            out += ",\"userHandle\":";
            appendJSONString(out, CredentialIdentityUpdater::encodeBase64URL(identity.userHandle));
        }
        out += '}';
    }
    out += "],\"version\":1}";
    return out;
}

std::optional<std::vector<CredentialIdentity>> SystemCredentialIdentityStore::decode(std::string_view text) {
    // A refusal by the fast reader does not mean damage, only a text laid out differently; the
    // event reader has the last word.
    if (auto identities = CanonicalIdentityListReader::read(text)) return identities;
    IdentityListReader reader;
    if (!json::sax_parse(text, &reader) || !reader.finished()) return std::nullopt;
    return std::move(reader.identities);
}

SystemCredentialIdentityStore::SystemCredentialIdentityStore()
    : SystemCredentialIdentityStore(storage::containerFolder() / std::string(fileName)) {}

SystemCredentialIdentityStore::SystemCredentialIdentityStore(std::filesystem::path file) : file_(std::move(file)) {}

void SystemCredentialIdentityStore::exclusively(const std::function<void()>& job) {
    // A nested call from a job of the same store runs at once under the lock already held, and
    // leaves its release to the outer call.
    if (lockHolder == this) return job();
    std::optional<storage::FileLock> lock;
    try {
        lock.emplace(file_, storage::FileLock::Mode::exclusive, "credential-identities");
    } catch (const std::exception& error) {
        // Only a failure to take the lock is turned into lockFailed. What the job throws, such as
        // writeFailed, passes through unchanged.
        throw CredentialIdentityStoreError(CredentialIdentityStoreErrorCode::lockFailed,
                                           std::string("The identity store could not be locked: ") + error.what());
    }
    lockHolder = this;
    try {
        job();
    } catch (...) {
        // The mark must be cleared on a throw too; otherwise later calls on this thread would take
        // the lock for held and run without it.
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
        // The optional lets a job return a type without a default constructor. If the job throws,
        // exclusively passes it on and the empty optional is not read.
        std::optional<Result> result;
        exclusively([&] { result.emplace(job()); });
        return std::move(*result);
    }
}

std::vector<CredentialIdentity> SystemCredentialIdentityStore::read() const {
    int error = 0;
    auto bytes = readWholeFile(file_, maximumFileSize, &error);
    if (!bytes) {
        // A missing file is the normal state before the first write, so it gives an empty list
        // without a log line.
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
            // Reading can itself write, which is why the callers here hold the exclusive lock even
            // when they only want the list.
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
    // The folder must be there before the file can be put in it, for instance at the very first
    // write.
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

namespace {

// A hash of what sameRegistration compares: a refresh saves 100,000 identities beside another
// database's, and comparing each with every one already there took minutes.
std::size_t registrationHash(const CredentialIdentity& identity) {
    auto mix = [](std::size_t seed, std::size_t value) {
        return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
    };
    std::hash<std::string_view> text;
    // Covers the fields that sameRegistration compares and no others, so equal registrations
    // always hash alike. Different ones may collide; find() compares the identities themselves
    // afterwards.
    std::size_t seed = static_cast<std::size_t>(identity.kind);
    seed = mix(seed, text(identity.serviceIdentifier.identifier));
    seed = mix(seed, text(identity.user));
    // A missing record identifier adds a fixed number in place of a text hash, so it still takes
    // part in the mix.
    seed = mix(seed, identity.recordIdentifier ? text(*identity.recordIdentifier) : 0x5bd1e995);
    const auto& id = identity.credentialID;
    return mix(seed, text(std::string_view(reinterpret_cast<const char*>(id.data()), id.size())));
}

// The identities by registration: each hash with the positions in `identities` that have it.
class RegistrationIndex {
public:
    explicit RegistrationIndex(const std::vector<CredentialIdentity>& identities) : identities_(identities) {
        positions_.reserve(identities.size());
        for (std::size_t i = 0; i < identities.size(); ++i) add(i);
    }
    void add(std::size_t position) { positions_.emplace(registrationHash(identities_[position]), position); }
    // The first position whose identity is the same registration as `identity`.
    std::optional<std::size_t> find(const CredentialIdentity& identity) const {
        std::optional<std::size_t> first;
        auto [begin, end] = positions_.equal_range(registrationHash(identity));
        // Entries with equal hashes come in no promised order, so all of them are looked at and
        // the lowest position wins.
        for (auto it = begin; it != end; ++it)
            if ((!first || it->second < *first) && identities_[it->second].sameRegistration(identity)) first = it->second;
        return first;
    }

private:
    const std::vector<CredentialIdentity>& identities_;
    std::unordered_multimap<std::size_t, std::size_t> positions_;
};

}  // namespace

void SystemCredentialIdentityStore::save(const std::vector<CredentialIdentity>& identities) {
    locked([&] {
        auto current = read();
        RegistrationIndex index(current);
        // New identities are indexed as they are added, so a repeat within the argument replaces
        // the earlier one. With A and B stored, saving A', C and C' of the same registrations
        // leaves A', B and C'.
        for (const auto& identity : identities) {
            if (auto position = index.find(identity)) {
                current[*position] = identity;
            } else {
                current.push_back(identity);
                index.add(current.size() - 1);
            }
        }
        write(current);
    });
}

void SystemCredentialIdentityStore::replace(const std::vector<CredentialIdentity>& identities) {
    // The old list is not read, and the new one is written as given: repeated registrations are
    // not merged, unlike in save().
    locked([&] { write(identities); });
}

void SystemCredentialIdentityStore::remove(const std::vector<CredentialIdentity>& identities) {
    locked([&] {
        auto current = read();
        // The index is built over the identities to remove, and each stored one is looked up in it
        // once. An identity goes even if its user handle or service type has changed, and the rest
        // keep their order.
        RegistrationIndex targets(identities);
        std::erase_if(current, [&](const CredentialIdentity& existing) { return targets.find(existing).has_value(); });
        write(current);
    });
}

void SystemCredentialIdentityStore::removeAll() {
    // The file stays, holding an empty list.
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
        // A running drain will reach the new job, so there is at most one worker thread and jobs
        // run in the order they came.
        if (isDraining_) return;
        isDraining_ = true;
    }
    // The detached thread keeps using this object, so a queue has to outlive its jobs; the shared
    // one is never destroyed.
    std::thread([this] { drain(); }).detach();
}

void CredentialIdentityStoreMutationQueue::drain() {
    while (true) {
        Job job;
        {
            std::lock_guard guard(lock_);
            // Finding the queue empty and clearing the flag happen under one lock. If they were
            // apart, a job added in between would see a drain still running, start no thread and
            // be left waiting.
            if (pending_.empty()) {
                isDraining_ = false;
                idle_.notify_all();
                return;
            }
            job = std::move(pending_.front());
            pending_.pop_front();
        }
        try {
            // Runs with the lock released, so a job may add further jobs and other threads are not
            // held up.
            job();
        } catch (const std::exception& error) {
            // An exception leaving a thread's function ends the process, so failures are logged
            // here and the next job still runs.
            credentialIdentityLog().error(std::string("An identity job failed: ") + error.what());
        } catch (...) {
            credentialIdentityLog().error("An identity job failed");
        }
    }
}

void CredentialIdentityStoreMutationQueue::waitUntilIdle() {
    std::unique_lock guard(lock_);
    // Must not be called from within a job: the flag stays set until the drain ends, and that
    // drain would be waiting for itself.
    idle_.wait(guard, [this] { return !isDraining_ && pending_.empty(); });
}

bool CredentialIdentityStoreMutationQueue::isIdle() {
    // The answer holds only for the moment of the call, as another thread may add a job right
    // after.
    std::lock_guard guard(lock_);
    return !isDraining_ && pending_.empty();
}

}  // namespace tessaly
