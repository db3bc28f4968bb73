#pragma once

// Where the one-time code of an "otpauth" link goes: the entries that can take it (with a
// search over them) and the groups a new entry can be made in, both taken once from the
// open tree in pre-order, the recycle bin and everything below it left out. The model
// suggests nothing; the destination view chooses. Main thread only.

#include <optional>
#include <string>
#include <vector>

#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/model/OTPAuthURI.hpp"
#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/Uuid.hpp"

namespace tessaly::ui {

class TOTPEnrollmentViewModel {
public:
    struct EntryCandidate {
        Uuid id;
        std::string title;
        std::string username;
        std::string url;
        // The groups between the walked root (exclusive) and the entry's group, " / " apart.
        std::optional<std::string> folderPath;
        bool hasTOTP = false;

        bool operator==(const EntryCandidate&) const = default;
    };

    struct GroupOption {
        Uuid id;
        std::string name;
        int depth = 0;

        bool operator==(const GroupOption&) const = default;
    };

    TOTPEnrollmentViewModel(OTPAuthURI uri, const KPGroup* rootGroup, std::optional<Uuid> recycleBinID);

    // Properties: "searchText".
    ObservationRegistrar registrar;

    const OTPAuthURI& uri() const { return uri_; }
    const std::string& searchText() const { return searchText_; }
    void setSearchText(std::string text);
    const std::vector<EntryCandidate>& entryCandidates() const { return entryCandidates_; }
    const std::vector<GroupOption>& groupOptions() const { return groupOptions_; }

    // The candidates whose title, user name or URL contains the trimmed search text, letter
    // case ignored and accents significant; all of them for an empty search.
    std::vector<EntryCandidate> filteredCandidates() const;
    // The same as positions into entryCandidates(), without copying.
    std::vector<std::size_t> filteredIndexes() const;
    bool hasSearchQuery() const;
    // The issuer, else the account name, else "Verification code".
    std::string summaryTitle() const;

private:
    void collect(const KPGroup& group, int depth, std::vector<std::string>& path);

    OTPAuthURI uri_;
    std::optional<Uuid> recycleBinID_;
    std::string searchText_;
    std::vector<EntryCandidate> entryCandidates_;
    std::vector<GroupOption> groupOptions_;
    // Each candidate's title, user name and URL, case-folded, one per candidate and field;
    // empty where the field folds to itself.
    std::vector<std::string> foldedFields_;
};

}  // namespace tessaly::ui
