#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/editing/EntryEdit.hpp"
#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/Error.hpp"

// Merging one entry (the source) into another (the target): the target keeps what it
// has and gains what it lacks.
namespace tessaly::EntryMerger {

struct Addition {
    enum class Kind { urls, customFields, tags, username, password, notes, passkey, verificationCode };

    Kind kind;
    std::int64_t count = 0;          // urls
    std::vector<std::string> names;  // customFields: field names; tags: tag texts

    static Addition urls(std::int64_t count) { return {Kind::urls, count, {}}; }
    static Addition customFields(std::vector<std::string> names) { return {Kind::customFields, 0, std::move(names)}; }
    static Addition tags(std::vector<std::string> tags) { return {Kind::tags, 0, std::move(tags)}; }
    static Addition of(Kind kind) { return {kind, 0, {}}; }

    bool operator==(const Addition&) const = default;
};

struct Result {
    EntryDraftPayload draft;
    std::vector<Addition> additions;
};

enum class FailureCode { bothHavePasskeys };

class Failure : public TypedError<FailureCode> {
public:
    Failure();
    bool operator==(const Failure& other) const { return code() == other.code(); }
};

// Field names that hold one-time-code settings of other KeePass clients.
const std::set<std::string, std::less<>>& oneTimeCodeFieldNames();

// Throws Failure, or the error of opening a sealed value unchanged.
Result merge(const KPEntry& source, const KPEntry& target, const SymmetricKey& key);

EntryDraftPayload::TOTPConfiguration draftOneTimeCode(const TOTPConfig& config, const std::optional<SecureString>& otpURL,
                                                      const SymmetricKey& key);

// The two edits that carry a merge out as one step: the target takes the merged contents,
// then the source goes to the recycle bin, or for good when it already lies there.
std::vector<EntryEdit> edits(const Result& result, const Uuid& sourceID, const Uuid& targetID, bool sourceInRecycleBin);

// Trimmed, lower-cased, trailing slashes dropped.
std::string normalizedURL(std::string_view url);

}  // namespace tessaly::EntryMerger
