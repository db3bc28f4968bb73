#include "Tessaly/ui/enrollment/TOTPEnrollmentViewModel.hpp"

#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly::ui {

namespace {
// Case folding; ASCII text folds to its lower case without ICU (most titles and URLs).
std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) return unicode::caseFolded(text);
        if (byte >= 'A' && byte <= 'Z') c = static_cast<char>(byte + 32);
    }
    return out;
}
}  // namespace

TOTPEnrollmentViewModel::TOTPEnrollmentViewModel(OTPAuthURI uri, const KPGroup* rootGroup,
                                                 std::optional<Uuid> recycleBinID)
    : uri_(std::move(uri)), recycleBinID_(recycleBinID) {
    if (!rootGroup) return;
    // One allocation for each list: the walk below appends to them.
    std::size_t entries = 0, groups = 0;
    std::vector<const KPGroup*> pending{rootGroup};
    while (!pending.empty()) {
        const KPGroup* group = pending.back();
        pending.pop_back();
        ++groups;
        entries += group->entries.size();
        for (const auto& subgroup : group->groups) pending.push_back(subgroup.get());
    }
    entryCandidates_.reserve(entries);
    groupOptions_.reserve(groups);
    std::vector<std::string> path;
    collect(*rootGroup, 0, path);
    // A field that folds to itself (most URLs and user names) is searched as it stands.
    foldedFields_.resize(entryCandidates_.size() * 3);
    for (std::size_t i = 0; i < entryCandidates_.size(); ++i) {
        const auto& candidate = entryCandidates_[i];
        const std::string* fields[] = {&candidate.title, &candidate.username, &candidate.url};
        for (std::size_t field = 0; field < 3; ++field) {
            std::string text = folded(*fields[field]);
            if (text != *fields[field]) foldedFields_[i * 3 + field] = std::move(text);
        }
    }
}

void TOTPEnrollmentViewModel::collect(const KPGroup& group, int depth, std::vector<std::string>& path) {
    if (recycleBinID_ && group.id == *recycleBinID_) return;
    groupOptions_.push_back({group.id, group.name, depth});
    std::optional<std::string> folderPath;
    if (!path.empty()) {
        std::string joined;
        for (const auto& name : path) {
            if (!joined.empty()) joined += " / ";
            joined += name;
        }
        folderPath = std::move(joined);
    }
    for (const auto& entry : group.entries) {
        entryCandidates_.push_back(
            {entry.id, entry.title, entry.username, entry.url, folderPath, entry.totpConfig.has_value()});
    }
    for (const auto& subgroup : group.groups) {
        path.push_back(subgroup->name);
        collect(*subgroup, depth + 1, path);
        path.pop_back();
    }
}

void TOTPEnrollmentViewModel::setSearchText(std::string text) {
    setIfChanged(searchText_, std::move(text), registrar, "searchText");
}

bool TOTPEnrollmentViewModel::hasSearchQuery() const { return !unicode::trimmed(searchText_).empty(); }

std::vector<std::size_t> TOTPEnrollmentViewModel::filteredIndexes() const {
    std::vector<std::size_t> out;
    auto query = unicode::trimmed(searchText_);
    if (query.empty()) {
        out.resize(entryCandidates_.size());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = i;
        return out;
    }
    // Case folding keeps accents: "e" does not find "é", "É" finds "é".
    std::string needle = folded(query);
    for (std::size_t i = 0; i < entryCandidates_.size(); ++i) {
        for (std::size_t field = 0; field < 3; ++field) {
            const auto& candidate = entryCandidates_[i];
            const std::string& original = field == 0 ? candidate.title : field == 1 ? candidate.username : candidate.url;
            const std::string& stored = foldedFields_[i * 3 + field];
            const std::string& text = stored.empty() ? original : stored;
            auto at = text.find(needle);
            // A match that ends inside a character (a combining mark follows) is not one.
            bool found = false;
            while (at != std::string::npos) {
                auto end = at + needle.size();
                if (end == text.size() || !unicode::isGraphemeExtender(unicode::scalarAt(text, end).first)) {
                    found = true;
                    break;
                }
                at = text.find(needle, at + 1);
            }
            if (found) {
                out.push_back(i);
                break;
            }
        }
    }
    return out;
}

std::vector<TOTPEnrollmentViewModel::EntryCandidate> TOTPEnrollmentViewModel::filteredCandidates() const {
    std::vector<EntryCandidate> out;
    for (auto index : filteredIndexes()) out.push_back(entryCandidates_[index]);
    return out;
}

std::string TOTPEnrollmentViewModel::summaryTitle() const {
    if (uri_.issuer) return *uri_.issuer;
    if (uri_.accountName) return *uri_.accountName;
    return "Verification code";
}

}  // namespace tessaly::ui
