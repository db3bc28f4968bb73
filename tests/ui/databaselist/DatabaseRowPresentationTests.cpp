/*
 * Checks how a database reference, its status and optional extra text become what one list row
 * shows: icon, badges, status lines and accessible text. The tests call Row::make directly on
 * values built by hand, so they need no store, clock or event loop. Two small builders supply a
 * local or a cloud reference, and a test then changes just the flags it cares about. Strings and
 * identifiers are compared exactly and in order, so a change of wording or sequence in the
 * presentation shows up here.
 */
#include <gtest/gtest.h>

#include "Tessaly/ui/databaselist/DatabaseRowPresentation.hpp"

namespace tessaly {
namespace {

using Row = DatabaseRowPresentation;
using Tone = DatabaseRowPresentation::Tone;

DatabaseReference local(std::string filename = "Home.kdbx") {
    DatabaseReference r;
    r.id = Uuid::random();
    r.filename = std::move(filename);
    r.bookmarkData = Bytes{1};
    return r;
}

// Starts from the local reference and replaces its source, so a cloud row here still carries a
// bookmark and is named Team.kdbx whatever the provider.
DatabaseReference cloud(std::string provider) {
    auto r = local("Team.kdbx");
    CloudSyncMetadata m;
    m.provider = std::move(provider);
    m.accountId = "alice";
    r.source = DatabaseSource::cloudSource(m);
    return r;
}

std::vector<std::string> texts(const Row& row) {
    std::vector<std::string> out;
    for (const auto& item : row.statusItems) out.push_back(item.text);
    return out;
}

TEST(RowPresentation, IconsAndStatusLinesByRowKind) {
    DatabaseRowStatus localIssue;
    localIssue.hasAccessIssue = true;
    // Both flags are set, yet the expected lines hold just the removed-file text: the more
    // specific reason replaces "File unavailable" instead of joining it.
    DatabaseRowStatus documentsGone;
    documentsGone.hasAccessIssue = true;
    documentsGone.isDocumentsFileMissing = true;
    DatabaseRowStatus cloudGone;
    cloudGone.hasAccessIssue = true;
    // Filled by position: provider name, connected flag, warning, path, account label. Reordering
    // the string members of the struct would still compile but shift these values.
    cloudGone.cloudState = CloudRowState{"WebDAV", false, "Disconnected", "/Team.kdbx", "alice"};
    DatabaseRowStatus conflicted;
    conflicted.pendingUploadCount = 2;
    // One of the two queued uploads is a conflict. The expected line counts 1, not 2, and the
    // sync-age warning gives way to it. The icon stays the cloud because no access issue is set.
    conflicted.pendingUploadConflictCount = 1;
    conflicted.cloudState = CloudRowState{"WebDAV", true, "Sync older than 24h", "/Team.kdbx", "Alice"};

    struct Case {
        const char* name;
        DatabaseReference reference;
        DatabaseRowStatus status;
        Row::Icon icon;
        std::vector<std::string> lines;
    } cases[] = {
        {"all clear", local(), {}, Row::Icon::local, {}},
        {"local without access", local(), localIssue, Row::Icon::warning, {"File unavailable"}},
        {"documents file gone", local(), documentsGone, Row::Icon::warning, {"File removed from Calvento\u2019s folder"}},
        {"cloud without account or cache", cloud("webdav"), cloudGone, Row::Icon::warning,
         {"Disconnected", "Cache unavailable"}},
        {"conflict replaces the cloud warning", cloud("webdav"), conflicted, Row::Icon::cloud,
         {"1 pending upload conflicts"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both optional text arguments are empty, so the lines compared below come from the status
        // alone.
        auto row = Row::make(c.reference, c.status, std::nullopt, std::nullopt);
        EXPECT_EQ(row.icon, c.icon);
        EXPECT_EQ(texts(row), c.lines);
    }
    EXPECT_EQ(Row::make(cloud("box"), {}, {}, {}).provider, std::nullopt) << "unknown provider: the generic cloud";
    EXPECT_EQ(Row::make(cloud("ftp"), {}, {}, {}).provider, CloudProviderKind::ftp);
}

// Each cloud row shows its own provider's symbol; a warning outranks it.
TEST(RowPresentation, IconSymbolIsTheProvidersOwn) {
    // The last case uses the same ftp reference kind as the third, so this flag alone accounts for
    // the change from provider symbol to warning triangle.
    DatabaseRowStatus unreachable;
    unreachable.hasAccessIssue = true;
    const std::pair<Row, std::string_view> cases[] = {
        {Row::make(local(), {}, {}, {}), "externaldrive.fill"},
        {Row::make(cloud("webdav"), {}, {}, {}), "server.rack"},
        {Row::make(cloud("ftp"), {}, {}, {}), "externaldrive.connected.to.line.below"},
        {Row::make(cloud("box"), {}, {}, {}), "icloud"},
        {Row::make(cloud("ftp"), unreachable, {}, {}), "exclamationmark.triangle.fill"},
    };
    for (const auto& [row, symbol] : cases) EXPECT_EQ(row.iconSymbol(), symbol) << row.title;
}

TEST(RowPresentation, BadgesInOrderWithThePendingTone) {
    auto r = local();
    r.isReadOnly = true;
    r.isQuickLaunch = true;
    r.keyFileFilename = "home.key";
    DatabaseRowStatus pending;
    pending.pendingUploadCount = 2;
    // The row is built while the conflict count is still zero. Later changes to the status do not
    // reach it, which is why the tone check further down calls make again.
    auto row = Row::make(r, pending, "Last opened 2 hours ago", std::nullopt);
    ASSERT_EQ(row.badges.size(), 3u);
    EXPECT_EQ(row.badges[0].text, "READ ONLY");
    EXPECT_EQ(row.badges[1].text, "QUICK LAUNCH");
    EXPECT_EQ(row.badges[2], (Row::Badge{"Pending 2", "database-row.pending-uploads-badge", Tone::secondary}));
    pending.pendingUploadConflictCount = 1;
    // The upload count is still 2 and just the conflict count went from 0 to 1, so the tone must
    // follow the conflicts and not the size of the queue.
    EXPECT_EQ(Row::make(r, pending, {}, {}).badges[2].tone, Tone::warning);
    // The key file is no badge: it travels as a status item with its own flag, and the accessible
    // text puts it last, after the last-opened line.
    ASSERT_EQ(row.statusItems.size(), 1u);
    EXPECT_TRUE(row.statusItems[0].isKeyFile);
    EXPECT_EQ(row.accessibleText(), "Home, READ ONLY, QUICK LAUNCH, Pending 2, Last opened 2 hours ago, Key file home.key");
    EXPECT_EQ(row.partIdentifiers(),
              (std::vector<std::string>{"database-row.read-only-badge", "database-row.quick-launch-badge",
                                        "database-row.pending-uploads-badge", "database-row.last-opened"}));
    DatabaseRowStatus gone;
    gone.hasAccessIssue = true;
    gone.isDocumentsFileMissing = true;
    EXPECT_EQ(Row::make(local(), gone, std::nullopt, std::nullopt).partIdentifiers(),
              std::vector<std::string>{"database-row.documents-file-missing"})
        << "no last-opened line, no identifier for it";
}

TEST(RowPresentation, FilenameSubtitleOnlyUnderADifferentNickname) {
    // The subtitle appears when the nickname hides the real filename. "Home" and "Home.kdbx" both
    // count as the filename, and a nickname of blanks counts as none, so of the five cases just "
    // Family " yields "Home.kdbx".
    struct Case {
        std::optional<std::string> nickname;
        std::optional<std::string> subtitle;
    } cases[] = {
        {std::nullopt, std::nullopt},   {"Home.kdbx", std::nullopt}, {"Home", std::nullopt},
        {"  \n ", std::nullopt},        {" Family ", "Home.kdbx"},
    };
    for (const auto& c : cases) {
        auto r = local();
        r.nickname = c.nickname;
        EXPECT_EQ(Row::filenameSubtitle(r), c.subtitle) << c.nickname.value_or("(none)");
    }
}

}  // namespace
}  // namespace tessaly
