#pragma once

// Where the one-time code of an "otpauth" link goes: the entries that can take it (with a
// search over them) and the groups a new entry can be made in, both taken once from the
// open tree in pre-order, the recycle bin and everything below it left out. The model
// suggests nothing; the destination view chooses. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/model/KPGroup.hpp"
#include "Tessaly/model/OTPAuthURI.hpp"
#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/Uuid.hpp"

namespace tessaly::ui {

class TOTPEnrollmentViewModel {
public:
    // The texts are the model's own copies, taken when it was made: valid while it lives.
    struct EntryCandidate {
        Uuid id;
        std::string_view title;
        std::string_view username;
        std::string_view url;
        // The groups between the walked root (exclusive) and the entry's group, " / " apart.
        std::optional<std::string_view> folderPath;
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
    // The candidates point into the model's texts.
    TOTPEnrollmentViewModel(const TOTPEnrollmentViewModel&) = delete;
    TOTPEnrollmentViewModel& operator=(const TOTPEnrollmentViewModel&) = delete;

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
    void collect(const KPGroup& group, int depth, std::optional<std::string_view> folderPath);
    std::string_view keep(std::string_view text);
    char* reserveText(std::size_t size);
    void keepFolded(std::string_view text, std::size_t field);

    OTPAuthURI uri_;
    std::optional<Uuid> recycleBinID_;
    std::string searchText_;
    std::vector<EntryCandidate> entryCandidates_;
    std::vector<GroupOption> groupOptions_;
    // The candidates' texts and folder paths, in blocks that never move, so that 100,000
    // entries cost a few allocations rather than one per text.
    std::vector<std::unique_ptr<char[]>> textBlocks_;
    char* textFree_ = nullptr;
    std::size_t textLeft_ = 0;
    // The case-folded title, user name or URL (field = candidate * 3 + 0, 1 or 2) where it
    // differs from the text; in field order. Most texts fold to themselves and take nothing.
    struct FoldedField {
        std::size_t field;
        std::string_view text;
    };
    std::vector<FoldedField> foldedFields_;
};

}  // namespace tessaly::ui
