/*
 * Pins down the stored form and the decisions of the cloud sync records: provider kinds, sync
 * issues, file metadata, sources, accounts and selections. Most tests walk a table of cases or
 * send a value to JSON and back, since the member names and raw values must stay readable in lists
 * already saved. Equality and hashing are checked together, because the records serve as keys in
 * unordered sets. The last two tests cover the logic built on the metadata: whether a remote file
 * counts as changed, and which status text a row shows.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Tessaly/storage/CloudModels.hpp"

using namespace tessaly;
using json = nlohmann::json;
using Code = CloudSyncIssue::Code;

namespace {

// Only the four required strings are filled and the optional members stay empty, so each test sets
// just the ones it is about.
CloudSyncMetadata metadata() { return {"webdav", "acct", "/db.kdbx", "/db.kdbx", {}, {}, {}, {}, {}}; }

}  // namespace

TEST(CloudModels, ProviderKindsByRawValueNameAndIcon) {
    struct Case {
        std::string_view raw;
        CloudProviderKind kind;
        std::string_view name;
        CloudProviderIcon icon;
    };
    using Source = CloudProviderIcon::Source;
    const Case cases[] = {
        {"dropbox", CloudProviderKind::dropbox, "Dropbox", {Source::imageAsset, "DropboxGlyph"}},
        {"onedrive", CloudProviderKind::oneDrive, "OneDrive", {Source::imageAsset, "OneDriveGlyph"}},
        {"webdav", CloudProviderKind::webDAV, "WebDAV", {Source::systemSymbol, "server.rack"}},
        {"ftp", CloudProviderKind::ftp, "FTP", {Source::systemSymbol, "externaldrive.connected.to.line.below"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cloudProviderKind(c.raw), c.kind);
        EXPECT_EQ(rawValue(c.kind), c.raw);
        EXPECT_EQ(displayName(c.kind), c.name);
        EXPECT_EQ(icon(c.kind), c.icon) << c.raw;
    }
    // Raw values are matched exactly, without folding case or trimming blanks.
    for (std::string_view raw : {"WebDAV", "", "FTP", " webdav", "webdav "}) EXPECT_FALSE(cloudProviderKind(raw)) << raw;
    // Four kinds can be parsed and named, but only two are offered. The comparison also fixes
    // their order.
    EXPECT_EQ(std::vector(cloudProviderKinds::availableInThisBuild.begin(), cloudProviderKinds::availableInThisBuild.end()),
              (std::vector{CloudProviderKind::webDAV, CloudProviderKind::ftp}));
}

TEST(CloudModels, SyncIssueCodesAndTexts) {
    struct Case {
        Code code;
        std::string_view name;
        std::string_view text;
    };
    const Case cases[] = {
        {Code::invalidConfiguration, "invalidConfiguration", "Cloud sync is not configured for this build."},
        {Code::authenticationCancelled, "authenticationCancelled", "Authentication was cancelled."},
        {Code::notAuthenticated, "notAuthenticated", "Please reconnect this cloud account."},
        {Code::networkUnavailable, "networkUnavailable", "No network connection. Using the cached copy if available."},
        {Code::fileNotFound, "fileNotFound", "The remote database could not be found."},
        {Code::conflict, "conflict", "This database changed in the cloud. Reload before saving again."},
        {Code::writeScopeRequired, "writeScopeRequired", "Reconnect this cloud account to save changes."},
        {Code::rateLimited, "rateLimited", "The cloud service is busy right now. Try again in a moment."},
        {Code::serviceUnavailable, "serviceUnavailable", "The cloud service is temporarily unavailable. Try again later."},
        {Code::insufficientSpace, "insufficientSpace", "There isn't enough storage space in this cloud account."},
        {Code::permissionDenied, "permissionDenied", "You don't have permission to change this file."},
        {Code::invalidName, "invalidName", "The cloud service rejected this file name."},
    };
    for (const auto& c : cases) {
        // The message belongs to the unknown case alone. This stray one must not show up in the
        // text or in the JSON, and the comparison after reading back still holds because equality
        // ignores it for the other cases.
        const CloudSyncIssue issue{c.code, "stray payload"};
        EXPECT_EQ(issue.codeName(), c.name);
        EXPECT_EQ(issue.message(), c.text);
        // Stored with the single member "code", read back as the same case.
        EXPECT_EQ(toJSON(issue), (json{{"code", c.name}}));
        EXPECT_EQ(cloudSyncIssueFromJSON(toJSON(issue)), issue);
    }
    const CloudSyncIssue unknown{Code::unknown, "disk on fire"};
    EXPECT_EQ(unknown.codeName(), "unknown");
    EXPECT_EQ(unknown.message(), "disk on fire");
    // An empty message stays empty instead of getting a default text; the row status relies on
    // this to show nothing for such an issue.
    EXPECT_EQ(CloudSyncIssue({Code::unknown, ""}).message(), "");
    EXPECT_EQ(toJSON(unknown).dump(), R"({"code":"unknown","message":"disk on fire"})");
}

TEST(CloudModels, SyncIssueReadingNeedsAStringCode) {
    // nlohmann turns a braced list of pairs that start with a string into an object, so these are
    // objects with a missing, numeric or null code, and last a bare number.
    for (const auto& bad : {json::object(), json{{"message", "m"}}, json{{"code", 7}}, json{{"code", nullptr}}, json(3)}) {
        EXPECT_THROW(cloudSyncIssueFromJSON(bad), JSONDecodingError) << bad.dump();
    }
    // Case names are matched exactly.
    EXPECT_EQ(cloudSyncIssueFromJSON(json{{"code", "CONFLICT"}}), (CloudSyncIssue{Code::unknown, "CONFLICT"}));
}

TEST(CloudModels, SyncIssueEqualityAndHashFollowTheCase) {
    std::hash<CloudSyncIssue> hash;
    const CloudSyncIssue a{Code::rateLimited, "x"}, b{Code::rateLimited, "y"};
    EXPECT_EQ(a, b);
    // Equal values must hash alike, so the hash has to leave out the message here just as equality
    // does.
    EXPECT_EQ(hash(a), hash(b));
    EXPECT_NE((CloudSyncIssue{Code::unknown, "x"}), (CloudSyncIssue{Code::unknown, "y"}));
    // The messages are equal and only the code differs, so comparing messages alone would not be
    // enough for the unknown case.
    EXPECT_NE((CloudSyncIssue{Code::unknown, ""}), (CloudSyncIssue{Code::conflict, ""}));
}

namespace {
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// An error that brings its own issue. That issue takes precedence over the what() text, which
// would otherwise give the unknown case with "timed out".
struct ConvertibleFailure : std::runtime_error, CloudSyncIssueConvertible {
    ConvertibleFailure() : std::runtime_error("timed out") {}
    CloudSyncIssue cloudSyncIssue() const override { return {Code::networkUnavailable, {}}; }
};
}  // namespace

TEST(CloudModels, SyncIssueFromAnyError) {
    EXPECT_EQ(CloudSyncIssue::from(Failure("boom")), (CloudSyncIssue{Code::unknown, "boom"}));
    EXPECT_EQ(CloudSyncIssue::from(ConvertibleFailure()), (CloudSyncIssue{Code::networkUnavailable, {}}));
    // Behind an exception_ptr the static type is gone, so the conversion has to be found from the
    // thrown object itself.
    EXPECT_EQ(CloudSyncIssue::from(std::make_exception_ptr(ConvertibleFailure())),
              (CloudSyncIssue{Code::networkUnavailable, {}}));
    // An int is no std::exception and has no text to take, so only the code is checked.
    EXPECT_EQ(CloudSyncIssue::from(std::make_exception_ptr(42)).code, Code::unknown);
}

TEST(CloudModels, MetadataStoresOnlyWhatItHolds) {
    const auto bare = metadata();
    const auto j = toJSON(bare);
    // Just the required members: empty optionals are left out, not written as null.
    EXPECT_EQ(j.size(), 4u);
    EXPECT_EQ(cloudSyncMetadataFromJSON(j), bare);

    auto full = bare;
    full.remoteContentHash = "h";
    full.remoteModifiedAt = Date{12.5};
    full.remoteRev = "r";
    full.lastSyncedAt = Date{-3.25};
    full.lastSyncIssue = CloudSyncIssue{Code::unknown, "m"};
    // Goes through text and back, so the dates must survive printing and parsing. The fractions
    // are exact in binary, and one date is negative to cover times before the reference point.
    EXPECT_EQ(cloudSyncMetadataFromJSON(json::parse(toJSON(full).dump())), full);

    auto withNulls = j;
    // Null for an optional member reads the same as its absence, although writing does not produce
    // it.
    for (auto key : {"remoteContentHash", "remoteModifiedAt", "remoteRev", "lastSyncedAt", "lastSyncIssue"})
        withNulls[key] = nullptr;
    EXPECT_EQ(cloudSyncMetadataFromJSON(withNulls), bare);
    for (auto key : {"provider", "accountId", "fileId", "displayPath"}) {
        auto missing = j;
        missing.erase(key);
        EXPECT_THROW(cloudSyncMetadataFromJSON(missing), JSONDecodingError) << key;
    }
}

TEST(CloudModels, SourceNeedsExactlyOneMember) {
    // In turn: no member, both members at once, a cloud member without its "_0" payload, and a
    // name that is neither.
    for (const auto& bad : {json::object(), json{{"local", json::object()}, {"cloud", {{"_0", toJSON(metadata())}}}},
                            json{{"cloud", json::object()}}, json{{"remote", json::object()}}}) {
        EXPECT_THROW(databaseSourceFromJSON(bad), JSONDecodingError) << bad.dump();
    }
    EXPECT_EQ(toJSON(DatabaseSource::local()).dump(), R"({"local":{}})");
    const auto cloud = DatabaseSource::cloudSource(metadata());
    EXPECT_EQ(databaseSourceFromJSON(toJSON(cloud)), cloud);
}

TEST(CloudModels, AccountKeepsItsMemberOrder) {
    const CloudAccount account{"user@example.org", "Home NAS", "webdav"};
    // A plain nlohmann::json sorts its keys and would put displayName first, so toJSON has to
    // return a type that keeps insertion order. Reading goes by key, which is why the sorted copy
    // parsed below works too.
    EXPECT_EQ(toJSON(account).dump(), R"({"id":"user@example.org","displayName":"Home NAS","provider":"webdav"})");
    EXPECT_EQ(cloudAccountFromJSON(json::parse(toJSON(account).dump())), account);
    for (auto key : {"id", "displayName", "provider"}) {
        auto j = json::parse(toJSON(account).dump());
        j.erase(key);
        EXPECT_THROW(cloudAccountFromJSON(j), JSONDecodingError) << key;
    }
}

TEST(CloudModels, RecordsCompareAndHashEveryField) {
    const CloudFile file{"id", "a.kdbx", "/a.kdbx", false, Date{1}, 10};
    auto noSize = file;
    noSize.size.reset();
    auto folder = file;
    folder.isFolder = true;
    EXPECT_NE(file, noSize);
    EXPECT_NE(file, folder);
    // Four go in and three remain: only the repeated file collapses, while a missing size or the
    // folder flag keeps a record apart.
    const std::unordered_set<CloudFile> files{file, noSize, folder, file};
    EXPECT_EQ(files.size(), 3u);

    const CloudDatabaseSelection selection{"webdav", {"a", "A", "webdav"}, file};
    auto otherAccount = selection;
    // The change sits in the nested account, so comparing a selection must reach into its members.
    otherAccount.account.displayName = "B";
    EXPECT_NE(selection, otherAccount);
    EXPECT_EQ(std::unordered_set<CloudDatabaseSelection>({selection, otherAccount, selection}).size(), 2u);

    auto synced = metadata();
    // A date of zero is a value, not the same as no date, so this source differs from the one that
    // never synced.
    synced.lastSyncedAt = Date{0};
    EXPECT_EQ(std::unordered_set<DatabaseSource>({DatabaseSource::local(), DatabaseSource::cloudSource(metadata()),
                                                  DatabaseSource::cloudSource(synced), DatabaseSource::local()})
                  .size(),
              3u);
}

TEST(CloudModels, RemoteChangeIsDecidedByTheFirstRuleThatApplies) {
    struct Case {
        const char* name;
        std::optional<std::string> storedHash, storedRev;
        std::optional<Date> storedDate;
        CloudFileMetadata remote;
        bool cached;
        bool changed;
    };
    // The order of the rules is: no cached copy means changed; then hashes, revisions and dates,
    // each deciding only when both sides have it; with nothing to compare, changed. So equal
    // revisions give "unchanged" even though the dates are 1 and 2, because the dates are not
    // reached. Each row's remote value lists date, hash, a number and revision.
    const Case cases[] = {
        {"no cached copy", "h", "r", Date{1}, {Date{1}, "h", 1, "r"}, false, true},
        {"equal hashes decide over revisions", "h", "r1", Date{1}, {Date{2}, "h", 1, "r2"}, true, false},
        {"different hashes", "h1", "r", Date{1}, {Date{1}, "h2", 1, "r"}, true, true},
        {"only the remote has a hash: revisions decide", {}, "r", Date{1}, {Date{2}, "h", 1, "r"}, true, false},
        {"different revisions", {}, "r1", Date{1}, {Date{1}, {}, 1, "r2"}, true, true},
        {"equal revisions, different dates", {}, "r", Date{1}, {Date{2}, {}, 1, "r"}, true, false},
        {"no stored revision nor date", {}, {}, {}, {Date{1}, {}, 1, "r"}, true, true},
        {"dates decide: equal", {}, {}, Date{5}, {Date{5}, {}, 1, "r"}, true, false},
        {"dates decide: different", {}, {}, Date{5}, {Date{5.5}, {}, 1, {}}, true, true},
    };
    for (const auto& c : cases) {
        auto m = metadata();
        m.remoteContentHash = c.storedHash;
        m.remoteRev = c.storedRev;
        m.remoteModifiedAt = c.storedDate;
        EXPECT_EQ(m.isRemoteChanged(c.remote, c.cached), c.changed) << c.name;
    }
}

TEST(CloudModels, RowStatusText) {
    // A fixed moment passed in as the current time, so the ages below do not depend on the real
    // clock.
    const Date now{1'000'000};
    struct Case {
        const char* name;
        bool connected;
        std::optional<CloudSyncIssue> issue;
        std::optional<Date> lastSynced;
        std::optional<std::string> text;
    };
    // Disconnected comes first, then a non-empty issue text, then the age of the last sync. The
    // limit is strict: 86,400 seconds gives no text and 86,401 gives the note. Without any sync
    // date there is no age to judge, so nothing is shown.
    const Case cases[] = {
        {"disconnected wins over an issue", false, CloudSyncIssue{Code::conflict, {}}, {}, "Disconnected"},
        {"issue text", true, CloudSyncIssue{Code::rateLimited, {}}, now,
         "The cloud service is busy right now. Try again in a moment."},
        {"empty unknown, exactly a day", true, CloudSyncIssue{Code::unknown, ""}, now.advanced(-86'400), std::nullopt},
        {"a day and a second", true, CloudSyncIssue{Code::unknown, ""}, now.advanced(-86'401), "Sync older than 24h"},
        {"never synced", true, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto m = metadata();
        m.lastSyncIssue = c.issue;
        m.lastSyncedAt = c.lastSynced;
        EXPECT_EQ(m.rowStatusText(now, c.connected), c.text) << c.name;
    }
}
