/*
 * Checks small session value types by the strings they yield and by how they compare: error
 * identifiers and texts, merge wording, lock request identifiers, sort order names, copy events
 * and the syncing banner. Each test builds its values in place and shares nothing with the others,
 * so no database or worker is needed and the order of the tests does not matter.
 */
#include <gtest/gtest.h>

#include "Tessaly/session/DatabaseMergeFailure.hpp"
#include "Tessaly/session/DatabaseSaveError.hpp"
#include "Tessaly/session/EntryCopyEvent.hpp"
#include "Tessaly/session/PendingUploadMergeReport.hpp"
#include "Tessaly/session/SessionTypes.hpp"
#include "Tessaly/sync/CloudProviderError.hpp"
#include "Tessaly/sync/LocalDatabaseSaver.hpp"

using namespace tessaly;
using Types = DatabaseViewModelTypes;

TEST(DatabaseSaveErrorTest, IdentifiersAndTextsFollowTheCase) {
    auto unknown = DatabaseSaveError::unknown("Disk on fire");
    // The identifier carries the message as well as the case name, so two unknown errors with
    // different messages stay distinct.
    EXPECT_EQ(unknown.id(), "unknown:Disk on fire");
    EXPECT_STREQ(unknown.what(), "Disk on fire");
    EXPECT_FALSE(unknown == DatabaseSaveError::unknown("Other"));
    EXPECT_TRUE(unknown == DatabaseSaveError::unknown("Disk on fire"));

    DatabaseSaveError readOnly(DatabaseSaveErrorCode::databaseIsReadOnly);
    EXPECT_EQ(readOnly.id(), "databaseIsReadOnly");
    // Expected wording comes from SaveError rather than a literal: a reworded text passes as long
    // as both types still say the same.
    EXPECT_EQ(readOnly.what(), SaveError::text(SaveErrorCode::databaseIsReadOnly));
    DatabaseSaveError missing(DatabaseSaveErrorCode::fileNotFound);
    EXPECT_EQ(missing.id(), "fileNotFound");
    EXPECT_EQ(missing.what(), CloudProviderError::text(CloudProviderErrorCode::fileNotFound));
}

TEST(DatabaseMergeFailureTest, RawValueIsTheCaseName) {
    DatabaseMergeFailure f(DatabaseMergeFailureCode::attachmentsDiverged);
    EXPECT_EQ(f.rawValue(), "attachmentsDiverged");
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // check and the rest of the message may change.
    EXPECT_EQ(f.message().rfind("The two copies store their attachments differently", 0), 0u);
}

TEST(PendingUploadMergedEntryTest, ChangeDescriptions) {
    using C = PendingUploadMergedEntry::Change;
    struct Row {
        C change;
        std::string title;
        std::optional<std::string> path;
        std::string expected;
    };
    // A missing path drops the place for added and deleted entries, but a moved one then names the
    // top level. An empty title reads as Untitled.
    const Row rows[] = {
        {C::added, "Mail", "Work", "Added \u201CMail\u201D in Work"},
        {C::added, "Mail", std::nullopt, "Added \u201CMail\u201D"},
        {C::changed, "Mail", "Work", "Changed \u201CMail\u201D in Work"},
        {C::moved, "Mail", "Work", "Moved \u201CMail\u201D to Work"},
        {C::moved, "Mail", std::nullopt, "Moved \u201CMail\u201D to the top level"},
        {C::deleted, "Mail", "Work", "Deleted \u201CMail\u201D from Work"},
        {C::deleted, "", std::nullopt, "Deleted \u201CUntitled\u201D"},
    };
    for (const auto& row : rows) {
        PendingUploadMergedEntry entry{Uuid::random(), row.title, row.path, row.change};
        EXPECT_EQ(entry.changeDescription(), row.expected);
    }
}

TEST(SessionValueTypesTest, LockRequestIdentifierAndSortOrderRawValues) {
    Types::PendingLockRequest request{false, Types::PendingLockRequest::Reason::openEditor};
    EXPECT_EQ(request.id(), "automatic.openEditor");
    EXPECT_EQ((Types::PendingLockRequest{true, Types::PendingLockRequest::Reason::draft}.id()), "manual.draft");
    EXPECT_FALSE(pendingLockReason("editor"));

    EXPECT_EQ(sortOrder("Date Modified"), Types::SortOrder::modifiedDate);
    EXPECT_EQ(sortOrder("date modified"), std::nullopt);
    // Round trip over the whole list: two orders sharing a raw value would fail here.
    for (auto order : Types::allSortOrders) EXPECT_EQ(sortOrder(rawValue(order)), order);
}

TEST(SessionValueTypesTest, CopyEventsAreNeverEqualAcrossCopies) {
    Uuid entry = Uuid::random();
    // Entry and field are the same in both, so the difference has to come from what make adds on
    // each call.
    EXPECT_NE(EntryCopyEvent::make(entry, CopiedEntryField::password),
              EntryCopyEvent::make(entry, CopiedEntryField::password));
}

TEST(SessionValueTypesTest, SyncingBannerNamesTheProvider) {
    DatabaseReference reference;
    EXPECT_EQ(Types::syncingBannerText(reference), "Syncing with cloud...");
    CloudSyncMetadata metadata;
    metadata.provider = "webdav";
    reference.source = DatabaseSource::cloudSource(metadata);
    EXPECT_EQ(Types::syncingBannerText(reference), "Syncing with WebDAV...");
    // An unknown provider falls back to the wording used without any cloud source, and its raw
    // name is not shown.
    reference.source.cloud->provider = "gopher";
    EXPECT_EQ(Types::syncingBannerText(reference), "Syncing with cloud...");
}
