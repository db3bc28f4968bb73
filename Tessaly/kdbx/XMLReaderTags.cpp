/*
 * Maps element names to tags and back from one table, and compares text with lower-case words.
 * classify() takes the candidates of the same length from an index and compares them exactly, so
 * case matters; tagName() searches the table in order. A name without a row becomes Tag::other,
 * which has no row itself and so gives an empty name on the way back.
 */
#include "Tessaly/kdbx/XMLReaderTags.hpp"

#include <array>
#include <utility>
#include <vector>

namespace tessaly::xmlreader {

namespace {

constexpr std::array<std::pair<std::string_view, Tag>, 42> names{{
    {"Root", Tag::Root},
    {"Meta", Tag::Meta},
    {"CustomIcons", Tag::CustomIcons},
    {"Icon", Tag::Icon},
    {"Group", Tag::Group},
    {"History", Tag::History},
    {"Entry", Tag::Entry},
    {"AutoType", Tag::AutoType},
    {"Association", Tag::Association},
    {"DeletedObjects", Tag::DeletedObjects},
    {"DeletedObject", Tag::DeletedObject},
    {"String", Tag::String},
    {"Binary", Tag::Binary},
    {"Key", Tag::Key},
    {"Value", Tag::Value},
    {"Times", Tag::Times},
    {"RecycleBinUUID", Tag::RecycleBinUUID},
    {"MaintenanceHistoryDays", Tag::MaintenanceHistoryDays},
    {"HistoryMaxItems", Tag::HistoryMaxItems},
    {"HistoryMaxSize", Tag::HistoryMaxSize},
    {"UUID", Tag::UUID},
    {"Data", Tag::Data},
    {"CustomIconUUID", Tag::CustomIconUUID},
    {"Name", Tag::Name},
    {"Notes", Tag::Notes},
    {"IconID", Tag::IconID},
    {"CreationTime", Tag::CreationTime},
    {"LastModificationTime", Tag::LastModificationTime},
    {"ExpiryTime", Tag::ExpiryTime},
    {"Expires", Tag::Expires},
    {"LocationChanged", Tag::LocationChanged},
    {"Tags", Tag::Tags},
    {"IsExpanded", Tag::IsExpanded},
    {"EnableSearching", Tag::EnableSearching},
    {"EnableAutoType", Tag::EnableAutoType},
    {"DefaultAutoTypeSequence", Tag::DefaultAutoTypeSequence},
    {"DeletionTime", Tag::DeletionTime},
    {"Enabled", Tag::Enabled},
    {"DataTransferObfuscation", Tag::DataTransferObfuscation},
    {"DefaultSequence", Tag::DefaultSequence},
    {"Window", Tag::Window},
    {"KeystrokeSequence", Tag::KeystrokeSequence},
}};

constexpr std::size_t longestName = 23;

// Names bucketed by length: most lengths hold one or two names.
struct Buckets {
    std::array<std::vector<std::pair<std::string_view, Tag>>, longestName + 1> byLength;
    Buckets() {
        for (const auto& entry : names) byLength[entry.first.size()].push_back(entry);
    }
};

}  // namespace

Tag classify(std::string_view name) noexcept {
    // Built on the first call; the language makes concurrent first calls wait until it is ready.
    static const Buckets buckets;
    // Keeps the index below in range. A name of 4 letters, such as Name, is then compared only
    // with the seven names of that length.
    if (name.size() > longestName) return Tag::other;
    for (const auto& [candidate, tag] : buckets.byLength[name.size()]) {
        if (candidate == name) return tag;
    }
    return Tag::other;
}

std::string_view tagName(Tag tag) noexcept {
    for (const auto& [name, candidate] : names) {
        if (candidate == tag) return name;
    }
    return {};
}

bool equalsLowercased(std::string_view text, std::string_view lowerWord) noexcept {
    if (text.size() != lowerWord.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Only A to Z are folded, so lowerWord must hold no capitals: TRUE matches "true", but
        // nothing would match "True".
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerWord[i]) return false;
    }
    return true;
}

}  // namespace tessaly::xmlreader
