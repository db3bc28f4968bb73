#pragma once

// What the credential list sheet lists: the filter rules over its entries, the sections and
// rows in order, and its two flags. Qt-free; the sheet's widget draws the rows.

#include <optional>
#include <string>
#include <vector>

#include "Tessaly/autofill/CredentialProviderCoordinator.hpp"
#include "Tessaly/model/SearchQuery.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/Date.hpp"

namespace tessaly {

class AutoFillSearchModel {
public:
    struct Row {
        enum class Kind { explanation, header, match, possible, showAll };
        Kind kind;
        std::string text;          // header or fixed text; the entry's label for entries
        std::string detail;        // the user name under an entry's title
        const KPEntry* entry = nullptr;
        bool expired = false;
        bool operator==(const Row&) const = default;
    };

    AutoFillSearchModel(AutoFillSearchSheet sheet, Date now);

    const AutoFillSearchSheet& sheet() const noexcept { return sheet_; }
    const std::string& searchText() const noexcept { return searchText_; }
    // A change typed after the sheet appeared.
    void setSearchText(std::string text);
    void showAllEntries();

    std::vector<const KPEntry*> filteredEntries() const;
    std::vector<const KPEntry*> filteredPossibleEntries() const;
    bool canShowAllEntries() const;
    std::vector<Row> rows() const;
    // The placeholder over an empty list.
    bool showsEmptyState() const;

    static constexpr const char* explanationText =
        "No exact matches were found. These credentials are possible matches only.";

private:
    bool matches(const KPEntry& entry, std::string& folded) const;
    bool canShowAllEntries(std::size_t filteredCount) const;

    AutoFillSearchSheet sheet_;
    Date now_;
    std::string searchText_;
    SearchQuery query_;  // searchText_ parsed once, not once per entry
    bool asciiLowercases_ = unicode::searchFoldsASCIIByLowercasing(nullptr);
    bool didEditSearch_ = false;
    bool showsAllEntries_ = false;
};

}  // namespace tessaly
