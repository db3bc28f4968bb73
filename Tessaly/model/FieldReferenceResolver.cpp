/*
 * Expands field references in a text by scanning it repeatedly, each pass working on the output of
 * the one before. A pass finds each reference, parses its body into a target (an entry and a
 * wanted field), and puts that field's current value in its place. Targets are remembered for the
 * length of one resolve call, while values are read anew at each occurrence. The entries are held
 * by shared pointers that outlive the raw pointers in the targets.
 */
#include "Tessaly/model/FieldReferenceResolver.hpp"

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly {

namespace {

constexpr std::string_view refPrefix = "{REF:";

// Letters are compared upper-cased, as whole characters.
std::optional<char32_t> fieldLetter(std::string_view character) {
    // Upper-casing can change the length: "ß" becomes "SS", two bytes, and is refused. The letters
    // accepted below are one byte each.
    std::string upper = unicode::uppercased(character);
    if (upper.size() != 1) return std::nullopt;
    switch (upper[0]) {
        case 'T': case 'U': case 'P': case 'A': case 'N': case 'I': case 'O':
            return static_cast<char32_t>(upper[0]);
        default:
            return std::nullopt;
    }
}

std::string compactIdentifier(const Uuid& id) {
    std::string text = id.string();
    std::erase(text, '-');
    return text;
}

std::optional<Uuid> identifierFromSearchText(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c != '-') digits.push_back(c);
    }
    if (digits.size() != 32) return std::nullopt;
    std::string dashed = digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
                         digits.substr(16, 4) + "-" + digits.substr(20);
    return Uuid::parse(dashed);
}

// The needle must already be folded, which lets one search fold it once rather than again for
// every entry.
bool containsFolded(std::string_view value, std::string_view foldedNeedle) {
    if (value.empty()) return false;
    return unicode::caseFoldedSecret(value).contains(foldedNeedle);
}

}  // namespace

namespace {
std::vector<KPEntryConstPtr> sharing(std::vector<KPEntry> entries) {
    std::vector<KPEntryConstPtr> shared;
    shared.reserve(entries.size());
    for (auto& entry : entries) shared.push_back(std::make_shared<const KPEntry>(std::move(entry)));
    return shared;
}
}  // namespace

FieldReferenceResolver::FieldReferenceResolver(std::vector<KPEntry> entries, std::optional<SymmetricKey> sessionKey)
    : FieldReferenceResolver(sharing(std::move(entries)), std::move(sessionKey)) {}

FieldReferenceResolver::FieldReferenceResolver(std::vector<KPEntryConstPtr> entries,
                                               std::optional<SymmetricKey> sessionKey)
    : entries_(std::move(entries)), sessionKey_(std::move(sessionKey)) {
    // Nulls go before the index is built: removing them later would shift the stored positions,
    // and the searches dereference each entry unchecked.
    std::erase(entries_, nullptr);
    entriesByID_.reserve(entries_.size());
    // try_emplace keeps the first of entries with equal ids, in line with the text searches, which
    // also return the first match.
    for (std::size_t i = 0; i < entries_.size(); ++i) entriesByID_.try_emplace(entries_[i]->id, i);
}

FieldReferenceResolver FieldReferenceResolver::forTree(const KPGroup& root, std::optional<SymmetricKey> sessionKey) {
    std::vector<KPEntryConstPtr> entries;
    root.forEachSharedEntry([&](const KPEntryConstPtr& entry) { entries.push_back(entry); });
    return FieldReferenceResolver(std::move(entries), std::move(sessionKey));
}

bool FieldReferenceResolver::holdsReference(std::string_view text) {
    // No other character folds to "{", so a text without one needs no Unicode search; searches
    // ask this of every user name.
    if (text.find('{') == std::string_view::npos) return false;
    return unicode::findIgnoringCase(text, refPrefix).has_value();
}

SecureString FieldReferenceResolver::resolve(std::string_view input) const {
    SecureString text(input);
    // Shared by all passes, which is sound because a target depends only on the reference's body
    // and on entries that do not change during the call.
    Memo memo;
    for (int pass = 0; pass < maxPasses; ++pass) {
        if (!holdsReference(text)) return text;
        Pass result = runPass(text, memo);
        // Only unresolvable references are left, and another pass would find the same.
        if (!result.replaced) return text;
        text = std::move(result.output);
        if (result.capped) return text;
    }
    return text;
}

// Copies the text to the output piece by piece. Inserted values are not scanned in the same pass,
// so a reference to a title that is itself a reference needs a second pass.
FieldReferenceResolver::Pass FieldReferenceResolver::runPass(std::string_view text, Memo& memo) const {
    Pass pass;
    std::size_t position = 0;
    while (true) {
        auto match = unicode::findIgnoringCase(text, refPrefix, position);
        if (!match) {
            pass.output.append(text.substr(position));
            return pass;
        }
        auto [start, bodyStart] = *match;
        pass.output.append(text.substr(position, start - position));
        std::size_t close = text.find('}', bodyStart);
        // Without a closing brace here, no later reference can be closed either, so the whole rest
        // is copied as it stands.
        if (close == std::string_view::npos) {
            pass.output.append(text.substr(start));
            return pass;
        }
        std::size_t after = close + 1;
        std::string_view body = text.substr(bodyStart, close - bodyStart);
        auto cached = memo.find(body);
        // Misses are stored too, so a repeated unresolvable reference costs one search. Revealed
        // values are not stored, which keeps passwords out of the memo.
        if (cached == memo.end()) cached = memo.emplace(SecureString(body), target(body)).first;
        auto value = cached->second ? valueOf(*cached->second) : std::nullopt;
        if (value) {
            std::size_t referenceSize = after - start;
            // The size if everything after this reference stayed as written: with 100 bytes out, a
            // 50-byte value and 20 bytes left, 170. A value no longer than its reference is let
            // through even above the limit, since it cannot make the text grow.
            std::size_t projected = pass.output.size() + value->size() + (text.size() - after);
            if (value->size() > referenceSize && projected > maxResolvedSize) {
                pass.output.append(text.substr(start));
                pass.capped = true;
                return pass;
            }
            pass.output.append(*value);
            pass.replaced = true;
        } else {
            pass.output.append(text.substr(start, after - start));
        }
        position = after;
    }
}

std::optional<FieldReferenceResolver::Target> FieldReferenceResolver::target(std::string_view body) const {
    // Split by whole characters: "U@I:abc" has its first ends at 1, 2, 3, 4 and 5, giving "U",
    // "@", "I", ":" and a search text from offset 4. A combining mark after "@" belongs to that
    // character, so the comparison below fails.
    auto ends = unicode::graphemeEnds(body, 5);
    if (ends.size() < 5) return std::nullopt;  // also rules out an empty search text
    auto wanted = fieldLetter(body.substr(0, ends[0]));
    auto searched = fieldLetter(body.substr(ends[1], ends[2] - ends[1]));
    // O can only be searched in: it covers all custom fields, so it names no single value to
    // return.
    if (!wanted || !searched || *wanted == U'O') return std::nullopt;
    if (body.substr(ends[0], ends[1] - ends[0]) != "@" || body.substr(ends[2], ends[3] - ends[2]) != ":") {
        return std::nullopt;
    }
    const KPEntry* entry = findEntry(*searched, body.substr(ends[3]));
    if (entry == nullptr) return std::nullopt;
    return Target{entry, *wanted};
}

std::optional<SecureString> FieldReferenceResolver::valueOf(const Target& target) const {
    const KPEntry& entry = *target.entry;
    switch (target.wanted) {
        case U'T': return SecureString(entry.title);
        case U'U': return SecureString(entry.username);
        case U'A': return SecureString(entry.url);
        case U'N': return SecureString(entry.notes);
        case U'I': return SecureString(compactIdentifier(entry.id));
        case U'P':
            // No password resolves to an empty text, which replaces the reference. A sealed one
            // that cannot be opened gives nullopt instead, and the reference stays as written.
            if (!entry.password.hasValue()) return SecureString();
            if (!sessionKey_) return std::nullopt;
            try {
                return entry.password.reveal(*sessionKey_);
            } catch (const crypto::PrimitiveError&) {
                return std::nullopt;
            }
        default:
            return std::nullopt;
    }
}

// Identifiers are looked up exactly through the index; other letters take the first entry, in
// stored order, whose field contains the search text regardless of case.
const KPEntry* FieldReferenceResolver::findEntry(char32_t searched, std::string_view searchText) const {
    if (searched == U'I') {
        auto id = identifierFromSearchText(searchText);
        if (!id) return nullptr;
        auto found = entriesByID_.find(*id);
        return found == entriesByID_.end() ? nullptr : entries_[found->second].get();
    }
    const SecureString needle = unicode::caseFoldedSecret(searchText);
    for (const auto& entry : entries_) {
        if (fieldContains(*entry, searched, needle)) return entry.get();
    }
    return nullptr;
}

bool FieldReferenceResolver::fieldContains(const KPEntry& entry, char32_t field, std::string_view foldedNeedle) const {
    switch (field) {
        case U'T': return containsFolded(entry.title, foldedNeedle);
        case U'U': return containsFolded(entry.username, foldedNeedle);
        case U'A': return containsFolded(entry.url, foldedNeedle);
        case U'N': return containsFolded(entry.notes, foldedNeedle);
        case U'O': {
            // The unsealed fields come first, so a match among them needs no key and no
            // decryption.
            for (const auto& [name, value] : entry.customFields) {
                if (containsFolded(value, foldedNeedle)) return true;
            }
            if (!entry.sealedCustomFields || !sessionKey_) return false;
            try {
                // Stops at the first match, leaving the later fields sealed.
                return std::ranges::any_of(*entry.sealedCustomFields, [&](const auto& field) {
                    return containsFolded(field.second.reveal(*sessionKey_), foldedNeedle);
                });
            } catch (const crypto::PrimitiveError&) {
                return false;
            }
        }
        case U'P': {
            // Without a key a sealed password counts as no match, and the search moves on to the
            // next entry.
            if (!entry.password.hasValue() || !sessionKey_) return false;
            try {
                SecureString password = entry.password.reveal(*sessionKey_);
                return containsFolded(password, foldedNeedle);
            } catch (const crypto::PrimitiveError&) {
                return false;
            }
        }
        default:
            return false;
    }
}

}  // namespace tessaly
