/*
 * Checks how the view model flattens a group tree into group options and entry candidates, and how
 * it filters those candidates by the search text. Small helpers build trees from the leaves up,
 * and each model takes a link, a raw root pointer and an optional recycle-bin id. The expected
 * values cover walk order, folder paths, case folding, independence from the source tree and
 * change notifications. One larger test compares the filter with a plain reimplementation over
 * thousands of entries.
 */
#include <algorithm>
#include <array>

#include <gtest/gtest.h>

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/ui/enrollment/TOTPEnrollmentViewModel.hpp"

namespace tessaly::ui {
namespace {

using Model = TOTPEnrollmentViewModel;

// Each entry gets a random id, so entries with equal texts still differ. Passing true for totp
// sets a default config, which is what the candidates report as hasTOTP.
KPEntry entry(std::string title, std::string username = {}, std::string url = {}, bool totp = false) {
    KPEntry e;
    e.id = Uuid::random();
    e.title = std::move(title);
    e.username = std::move(username);
    e.url = std::move(url);
    if (totp) e.totpConfig = TOTPConfig{};
    return e;
}

// Takes finished entries and subgroups, so a tree has to be built from its deepest group upwards.
KPGroupPtr group(std::string name, std::vector<KPEntry> entries = {}, std::vector<KPGroupPtr> groups = {}) {
    auto g = std::make_shared<KPGroup>(Uuid::random(), std::move(name));
    for (auto& e : entries) g->entries.push_back(std::move(e));
    g->groups = std::move(groups);
    return g;
}

OTPAuthURI link(std::optional<std::string> issuer, std::optional<std::string> account) {
    OTPAuthURI uri;
    uri.secret = SecureString("JBFHX9CSUMMI2IFV");
    uri.issuer = std::move(issuer);
    uri.accountName = std::move(account);
    return uri;
}

// Keeps a pointer to each group, so tests can use an inner group as root or change it directly.
// The recycle bin holds an entry of its own and a subgroup with another, which shows whether the
// whole branch is skipped.
struct Tree {
    KPGroupPtr root, mail, work, servers, bin, binChild;
    Tree() {
        servers = group("Servers", {entry("db-01", "root", "ssh://db01.example")});
        work = group("Work", {entry("Jira", "anna", "https://jira.example", true)}, {servers});
        mail = group("Mail", {entry("Fastmail", "Anna@Example.com", "https://fastmail.com"), entry("", "xq")});
        binChild = group("Old", {entry("Deleted child")});
        bin = group("Recycle Bin", {entry("Deleted")}, {binChild});
        root = group("Root", {entry("Café Wi-Fi", "", "wifi://home")}, {mail, work, bin});
        // The models here get the bin's id as a constructor argument; the one built with
        // std::nullopt lists the bin even though the root names it.
        root->recycleBinUUID = bin->id;
    }
};

TEST(TOTPEnrollmentViewModelTest, PreOrderWalkWithoutTheRecycleBin) {
    Tree tree;
    Model model(link("GitHub", "anna"), tree.root.get(), tree.bin->id);
    std::vector<std::pair<std::string, int>> groups;
    for (const auto& option : model.groupOptions()) groups.emplace_back(option.name, option.depth);
    // Depth counts from 0 at the walked root, and a group's children follow it at once, so
    // "Servers" comes right after "Work" with depth 2.
    EXPECT_EQ(groups, (std::vector<std::pair<std::string, int>>{{"Root", 0}, {"Mail", 1}, {"Work", 1}, {"Servers", 2}}));
    struct Row {
        std::string title;
        std::optional<std::string> folder;
        bool hasTOTP;
    };
    // A group's own entries come before those of its subgroups. Paths leave out the root's name,
    // so an entry directly in the root has no path at all, while one two levels down gets "Work /
    // Servers".
    std::vector<Row> expected = {{"Café Wi-Fi", std::nullopt, false},
                                 {"Fastmail", "Mail", false},
                                 {"", "Mail", false},
                                 {"Jira", "Work", true},
                                 {"db-01", "Work / Servers", false}};
    ASSERT_EQ(model.entryCandidates().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(model.entryCandidates()[i].title, expected[i].title);
        EXPECT_EQ(model.entryCandidates()[i].folderPath, expected[i].folder) << i;
        EXPECT_EQ(model.entryCandidates()[i].hasTOTP, expected[i].hasTOTP) << i;
    }

    // Without a recycle-bin id nothing is left out.
    Model all(link(std::nullopt, std::nullopt), tree.root.get(), std::nullopt);
    // The four groups from above plus "Recycle Bin" and its child "Old".
    EXPECT_EQ(all.groupOptions().size(), 6u);
    EXPECT_EQ(all.entryCandidates().back().folderPath, "Recycle Bin / Old");
    // The walked root being the bin, or no tree at all, offers nothing.
    Model binRoot(link(std::nullopt, std::nullopt), tree.bin.get(), tree.bin->id);
    EXPECT_TRUE(binRoot.groupOptions().empty());
    EXPECT_TRUE(binRoot.entryCandidates().empty());
    Model locked(link(std::nullopt, std::nullopt), nullptr, std::nullopt);
    EXPECT_TRUE(locked.groupOptions().empty());
    EXPECT_TRUE(locked.entryCandidates().empty());
}

TEST(TOTPEnrollmentViewModelTest, FilterIgnoresCaseAndBlanksButNotAccents) {
    Tree tree;
    Model model(link(std::nullopt, std::nullopt), tree.root.get(), tree.bin->id);
    // Reads the filter result anew on each call and copies the titles, so the lambda can be reused
    // after every change of the search text.
    auto titles = [&] {
        std::vector<std::string> out;
        for (const auto& candidate : model.filteredCandidates()) out.emplace_back(candidate.title);
        return out;
    };
    struct Case {
        const char* search;
        std::vector<std::string> titles;
        bool hasQuery;
    };
    // The rows run on one model in turn, so each search must fully replace the one before. A
    // search of nothing but blanks counts as no query and lists everything in walk order.
    const Case cases[] = {
        {"", {"Café Wi-Fi", "Fastmail", "", "Jira", "db-01"}, false},
        {"   \n", {"Café Wi-Fi", "Fastmail", "", "Jira", "db-01"}, false},
        {"  jira ", {"Jira"}, true},
        {"ANNA", {"Fastmail", "Jira"}, true},                  // user names, either case
        {"FASTMAIL.COM", {"Fastmail"}, true},                 // the URL
        {"CAFÉ", {"Café Wi-Fi"}, true},                      // accented capital finds the small one
        {"cafe", {}, true},                                   // a plain letter does not find an accented one
        {"Servers", {}, true},                                // folder paths are not searched
        {"XQ", {""}, true},                                   // the untitled entry's user name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search);
        model.setSearchText(c.search);
        EXPECT_EQ(titles(), c.titles);
        EXPECT_EQ(model.hasSearchQuery(), c.hasQuery);
    }
}

TEST(TOTPEnrollmentViewModelTest, FolderPathsOfUnnamedGroups) {
    // A path still empty takes no separator: an unnamed group at the top adds nothing.
    auto b = group("B", {entry("in B")});
    auto unnamedInA = group("", {entry("in A's unnamed")}, {b});
    auto a = group("A", {}, {unnamedInA});
    auto x = group("X", {entry("in X")});
    auto unnamed = group("", {entry("in unnamed")}, {x});
    auto root = group("Root", {entry("at the top")}, {unnamed, a});
    Model model(link(std::nullopt, std::nullopt), root.get(), std::nullopt);
    std::vector<std::pair<std::string, std::optional<std::string>>> rows;
    // Keeps a missing path apart from an empty one, since the expected rows rely on that
    // difference.
    for (const auto& c : model.entryCandidates())
        rows.emplace_back(c.title, c.folderPath ? std::optional<std::string>(*c.folderPath) : std::nullopt);
    // The unnamed top group has the path "", so "X" below it is just "X". Inside "A" the path is
    // no longer empty: the unnamed group gives "A" + " / " + "" = "A / ", and "B" below it adds
    // another separator, giving "A /  / B".
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::optional<std::string>>>{{"at the top", std::nullopt},
                                                                                    {"in unnamed", ""},
                                                                                    {"in X", "X"},
                                                                                    {"in A's unnamed", "A / "},
                                                                                    {"in B", "A /  / B"}}));
}

// The model keeps its own copies: the lists and the search stay as they were when the tree
// changes or goes away while the destination is open.
TEST(TOTPEnrollmentViewModelTest, ListsOutliveTheTree) {
    // Held by pointer so the tree can be destroyed while the model is still in use.
    auto tree = std::make_unique<Tree>();
    Model model(link(std::nullopt, std::nullopt), tree->root.get(), tree->bin->id);
    // The edits come before the reset: they would show up in the texts below if the model still
    // read the tree, and the reset then frees the groups themselves.
    tree->mail->entries[0].title = "Renamed";
    tree->mail->entries[0].url.clear();
    tree->work->name = "Elsewhere";
    tree->root->groups.clear();
    tree.reset();
    std::vector<std::string> texts;
    // Joins the four texts with bars and writes "-" for a missing path, so one comparison covers
    // each field of every row.
    for (const auto& c : model.entryCandidates())
        texts.push_back(std::string(c.title) + "|" + std::string(c.username) + "|" + std::string(c.url) + "|" +
                        std::string(c.folderPath.value_or("-")));
    EXPECT_EQ(texts, (std::vector<std::string>{"Café Wi-Fi||wifi://home|-",
                                               "Fastmail|Anna@Example.com|https://fastmail.com|Mail", "|xq||Mail",
                                               "Jira|anna|https://jira.example|Work",
                                               "db-01|root|ssh://db01.example|Work / Servers"}));
    // This URL was cleared in the tree above, so a match can only come from the model's own copy.
    model.setSearchText("FASTMAIL.COM");
    ASSERT_EQ(model.filteredCandidates().size(), 1u);
    EXPECT_EQ(model.filteredCandidates()[0], model.entryCandidates()[1]);
}

// Many entries whose texts fold to themselves or not (capitals, accents, a letter that
// folds to two), one title far longer than the others, against the plain definition: a
// field matches when its case folding contains the query's.
TEST(TOTPEnrollmentViewModelTest, SearchAgreesWithFoldingEveryField) {
    const char* pieces[] = {"mail", "Mail", "MAIL", "café", "CAFÉ", "Straße", "STRASSE", "x", "", "Ärger", "bank 7"};
    constexpr std::size_t count = sizeof pieces / sizeof *pieces;
    std::vector<KPGroupPtr> groups;
    // Runs on across the groups instead of restarting, so the 4200 entries do not repeat per
    // group.
    std::size_t n = 0;
    for (std::size_t g = 0; g < 6; ++g) {
        std::vector<KPEntry> entries;
        for (std::size_t e = 0; e < 700; ++e, ++n) {
            entries.push_back(entry(std::string(pieces[n % count]) + " " + pieces[(n / count) % count],
                                    std::string(pieces[(n * 7) % count]) + "@example.com",
                                    n % 3 ? "https://" + std::string(pieces[(n * 5) % count]) + ".example" : ""));
        }
        groups.push_back(group("Group " + std::to_string(g), std::move(entries)));
    }
    // At 70,006 bytes the title is longer than 16 bits can count, and the part worth finding sits
    // at its very end.
    const std::string longTitle = std::string(70'000, 'Q') + "Needle";
    // Must happen before the model is built, because the model copies the texts. The entry is
    // number 3 * 700 + 10 = 2110 in the walk.
    groups[3]->entries[10].title = longTitle;
    // Passes a copy of the list, so the loop below can still go through the same shared groups.
    auto root = group("Root", {}, groups);
    Model model(link(std::nullopt, std::nullopt), root.get(), std::nullopt);

    // The pointers stay valid because no entry list changes size after this. The root has no
    // entries and the groups no children, so this order equals the model's walk and index i means
    // the same entry in both.
    std::vector<const KPEntry*> walked;
    std::vector<std::array<std::string, 3>> foldedFields;
    for (const auto& g : groups) {
        for (const auto& e : g->entries) {
            walked.push_back(&e);
            // The fields are folded one by one and never joined, so a query cannot match across
            // the border of two fields.
            foldedFields.push_back(
                {unicode::caseFolded(e.title), unicode::caseFolded(e.username), unicode::caseFolded(e.url)});
        }
    }
    // Has to stop the test on a mismatch, since the loops below index both lists with the same i.
    ASSERT_EQ(model.entryCandidates().size(), walked.size());
    for (std::size_t i = 0; i < walked.size(); ++i) {
        const auto& c = model.entryCandidates()[i];
        ASSERT_EQ(c.title, walked[i]->title) << i;
        ASSERT_EQ(c.username, walked[i]->username) << i;
        ASSERT_EQ(c.url, walked[i]->url) << i;
    }

    // "strasse" and "STRAẞE" fold to the same query and find both spellings, and "ß" searches for
    // "ss". "ail c" spans two title words, "AIL@" crosses from a piece into the domain, and "bank
    // 7 " loses its trailing blank before matching.
    for (const char* search : {"mail", "MAIL", "ail c", "CAFÉ", "cafe", "strasse", "STRAẞE", "ß", "x", "ärger",
                               "AIL@", "HTTPS://MAIL", "/", "bank 7 ", "qqqneedle", "needle"}) {
        SCOPED_TRACE(search);
        model.setSearchText(search);
        std::string needle = unicode::caseFolded(unicode::trimmed(search));
        std::vector<std::size_t> expected;
        // An entry is added once however many of its fields match, and in rising order, so the
        // comparison also checks the order and the absence of duplicates.
        for (std::size_t i = 0; i < walked.size(); ++i) {
            auto contains = [&](const std::string& field) { return field.find(needle) != std::string::npos; };
            if (std::ranges::any_of(foldedFields[i], contains)) expected.push_back(i);
        }
        EXPECT_EQ(model.filteredIndexes(), expected);
    }
    // The upper-case query must lead to the long title alone, which ties the index back to the
    // right candidate.
    model.setSearchText("NEEDLE");
    ASSERT_EQ(model.filteredIndexes().size(), 1u);
    EXPECT_EQ(model.entryCandidates()[model.filteredIndexes()[0]].title, longTitle);
}

TEST(TOTPEnrollmentViewModelTest, SummaryTitleAndSearchNotifications) {
    Tree tree;
    // The summary depends on the link alone, so no tree is needed: issuer first, then account,
    // then a fixed text.
    EXPECT_EQ(Model(link("GitHub", "anna"), nullptr, std::nullopt).summaryTitle(), "GitHub");
    EXPECT_EQ(Model(link(std::nullopt, "anna"), nullptr, std::nullopt).summaryTitle(), "anna");
    EXPECT_EQ(Model(link(std::nullopt, std::nullopt), nullptr, std::nullopt).summaryTitle(), "Verification code");
    Model model(link(std::nullopt, std::nullopt), tree.root.get(), std::nullopt);
    int notified = 0;
    auto token = model.registrar.observe([&](std::string_view) { ++notified; });
    model.setSearchText("a");
    model.setSearchText("a");
    model.setSearchText("a ");
    // The first call changes the text and notifies, and the second repeats it and stays silent.
    // The third notifies again although "a " trims to the same query, because the text is compared
    // as typed.
    EXPECT_EQ(notified, 2);
}

}  // namespace
}  // namespace tessaly::ui
