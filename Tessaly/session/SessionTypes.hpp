#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Error.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/session/BiometricUnlockOutcome.hpp"
#include "Tessaly/session/DatabaseOpenFailure.hpp"
#include "Tessaly/storage/DatabaseReference.hpp"

namespace tessaly {

// The session's own value types. The session class derives from this, so they read as its nested names
// (DatabaseViewModel::SortOrder) while the pieces below it can use them without the session.
struct DatabaseViewModelTypes {
    struct State {
        enum class Kind { error, locked, unlocking, unlocked };
        Kind kind = Kind::locked;
        // Set for error only.
        std::shared_ptr<const DatabaseOpenFailure> failure;

        static State locked() { return {Kind::locked, nullptr}; }
        static State unlocking() { return {Kind::unlocking, nullptr}; }
        static State unlocked() { return {Kind::unlocked, nullptr}; }
        static State error(std::shared_ptr<const DatabaseOpenFailure> failure) {
            return {Kind::error, std::move(failure)};
        }
        bool operator==(const State& other) const;
    };

    struct RestorableSelection {
        Uuid entryID;
        std::optional<std::string> tag;
        bool operator==(const RestorableSelection&) const = default;
    };

    enum class WindowCloseDecision { close, awaitLockRequest, confirmUnsavedChanges };

    // Navigation stack of the workspace: group identifiers, then possibly an entry.
    struct NavigationPath {
        std::vector<Uuid> groupIDs;
        std::optional<Uuid> entryID;
        bool operator==(const NavigationPath&) const = default;
    };

    // Completions of saving and reloading run on the main queue; a null error means saved,
    // a conflict recorded in saveConflict, a result dropped by a lock, or nothing to do.
    using Completion = std::function<void(std::exception_ptr)>;

    // The entry list's order; the raw value is what the settings store.
    enum class SortOrder { title, createdDate, modifiedDate };
    static constexpr std::array<SortOrder, 3> allSortOrders = {SortOrder::title, SortOrder::createdDate,
                                                               SortOrder::modifiedDate};
    // The stored choices; a missing or unknown order reads as title, a missing direction as ascending.
    static SortOrder storedSortOrder();
    static bool storedSortAscending();
    // The order of entry titles offered for a one-time-code link.
    static bool localizedTitleOrder(std::string_view a, std::string_view b);

    static constexpr std::string_view biometricReason = "Unlock your password database";

    // A lock that waits because unsaved work exists.
    struct PendingLockRequest {
        enum class Reason { openEditor, draft };

        bool manuallyTriggered = false;
        Reason reason = Reason::draft;

        // "manual.draft", "automatic.openEditor", ...
        std::string id() const;
        bool operator==(const PendingLockRequest&) const = default;
    };

    // What the delete-selection command removes.
    struct SelectionDeletionTarget {
        enum class Kind { entry, group };
        Kind kind = Kind::entry;
        Uuid id;

        static SelectionDeletionTarget entry(Uuid id) { return {Kind::entry, id}; }
        static SelectionDeletionTarget group(Uuid id) { return {Kind::group, id}; }
        bool operator==(const SelectionDeletionTarget&) const = default;
    };

    // One row of the move-to-group picker.
    struct MoveDestinationOption {
        Uuid id;
        std::string name;
        int depth = 0;  // below the top-level group, which has 0
        bool isCurrentParent = false;
        bool operator==(const MoveDestinationOption&) const = default;
    };

    // One candidate of the merge sheet.
    struct MergeTargetOption {
        Uuid id;
        std::string title;
        std::string username;
        std::string groupPath;  // group names from the top-level group down, joined by " › "
        bool operator==(const MergeTargetOption&) const = default;
    };

    // One custom icon offered by the icon picker.
    struct CustomIcon {
        Uuid id;
        Bytes data;
        bool operator==(const CustomIcon&) const = default;
    };

    // One earlier version of an entry; identified by index alone.
    struct EntryHistoryVersion {
        int index = 0;  // position in the entry's history, 0 = first stored
        KPEntry entry;
        int id() const noexcept { return index; }
    };

    enum class FaviconDownloadFailureCode { noPublicDomain, noIconAvailable, entryNotEditable };
    // Why a website icon could not be fetched for an entry.
    class FaviconDownloadFailure : public TypedError<FaviconDownloadFailureCode> {
    public:
        explicit FaviconDownloadFailure(FaviconDownloadFailureCode code) : TypedError(code, text(code)) {}
        static std::string text(FaviconDownloadFailureCode code);
        bool operator==(const FaviconDownloadFailure& other) const noexcept { return code() == other.code(); }
    };

    // The status line while a cloud database is being opened: "Syncing with WebDAV...".
    static std::string syncingBannerText(const DatabaseReference& reference);

    // What the unlock screen shows while the back-off refuses to unlock.
    static DatabaseOpenFailure lockoutFailure(int remainingSeconds, std::optional<DatabaseOpenDiagnostics> diagnostics);
    // The ways a biometric prompt ends without a key and without a failure; none for a real failure.
    static std::optional<BiometricUnlockOutcome> readFailureKind(const std::exception& error);
};

std::string_view rawValue(DatabaseViewModelTypes::SortOrder order) noexcept;
std::string_view displayName(DatabaseViewModelTypes::SortOrder order) noexcept;
// Exact raw values only.
std::optional<DatabaseViewModelTypes::SortOrder> sortOrder(std::string_view raw) noexcept;

std::string_view rawValue(DatabaseViewModelTypes::PendingLockRequest::Reason reason) noexcept;
std::optional<DatabaseViewModelTypes::PendingLockRequest::Reason> pendingLockReason(std::string_view raw) noexcept;

}  // namespace tessaly

template <>
struct std::hash<tessaly::DatabaseViewModelTypes::CustomIcon> {
    std::size_t operator()(const tessaly::DatabaseViewModelTypes::CustomIcon& icon) const noexcept {
        std::size_t h = std::hash<tessaly::Uuid>{}(icon.id);
        for (auto b : icon.data) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};

template <>
struct std::hash<tessaly::DatabaseViewModelTypes::FaviconDownloadFailure> {
    std::size_t operator()(const tessaly::DatabaseViewModelTypes::FaviconDownloadFailure& f) const noexcept {
        return std::hash<int>{}(static_cast<int>(f.code()));
    }
};
