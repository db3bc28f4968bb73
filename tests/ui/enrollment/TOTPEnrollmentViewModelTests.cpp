#include <gtest/gtest.h>

#include "Tessaly/ui/enrollment/TOTPEnrollmentViewModel.hpp"

namespace tessaly::ui {
namespace {

using Model = TOTPEnrollmentViewModel;

KPEntry entry(std::string title, std::string username = {}, std::string url = {}, bool totp = false) {
    KPEntry e;
    e.id = Uuid::random();
    e.title = std::move(title);
    e.username = std::move(username);
    e.url = std::move(url);
    if (totp) e.totpConfig = TOTPConfig{};
    return e;
}

KPGroupPtr group(std::string name, std::vector<KPEntry> entries = {}, std::vector<KPGroupPtr> groups = {}) {
    auto g = std::make_shared<KPGroup>(Uuid::random(), std::move(name));
    for (auto& e : entries) g->entries.push_back(std::move(e));
    g->groups = std::move(groups);
    return g;
}

OTPAuthURI link(std::optional<std::string> issuer, std::optional<std::string> account) {
    OTPAuthURI uri;
    uri.secret = SecureString("JBSWY3DPEHPK3PXP");
    uri.issuer = std::move(issuer);
    uri.accountName = std::move(account);
    return uri;
}

struct Tree {
    KPGroupPtr root, mail, work, servers, bin, binChild;
    Tree() {
        servers = group("Servers", {entry("db-01", "root", "ssh://db01.example")});
        work = group("Work", {entry("Jira", "anna", "https://jira.example", true)}, {servers});
        mail = group("Mail", {entry("Fastmail", "Anna@Example.com", "https://fastmail.com"), entry("", "xq")});
        binChild = group("Old", {entry("Deleted child")});
        bin = group("Recycle Bin", {entry("Deleted")}, {binChild});
        root = group("Root", {entry("Café Wi-Fi", "", "wifi://home")}, {mail, work, bin});
        root->recycleBinUUID = bin->id;
    }
};

TEST(TOTPEnrollmentViewModelTest, PreOrderWalkWithoutTheRecycleBin) {
    Tree tree;
    Model model(link("GitHub", "anna"), tree.root.get(), tree.bin->id);
    std::vector<std::pair<std::string, int>> groups;
    for (const auto& option : model.groupOptions()) groups.emplace_back(option.name, option.depth);
    EXPECT_EQ(groups, (std::vector<std::pair<std::string, int>>{{"Root", 0}, {"Mail", 1}, {"Work", 1}, {"Servers", 2}}));
    struct Row {
        std::string title;
        std::optional<std::string> folder;
        bool hasTOTP;
    };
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
    auto titles = [&] {
        std::vector<std::string> out;
        for (const auto& candidate : model.filteredCandidates()) out.push_back(candidate.title);
        return out;
    };
    struct Case {
        const char* search;
        std::vector<std::string> titles;
        bool hasQuery;
    };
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

TEST(TOTPEnrollmentViewModelTest, SummaryTitleAndSearchNotifications) {
    Tree tree;
    EXPECT_EQ(Model(link("GitHub", "anna"), nullptr, std::nullopt).summaryTitle(), "GitHub");
    EXPECT_EQ(Model(link(std::nullopt, "anna"), nullptr, std::nullopt).summaryTitle(), "anna");
    EXPECT_EQ(Model(link(std::nullopt, std::nullopt), nullptr, std::nullopt).summaryTitle(), "Verification code");
    Model model(link(std::nullopt, std::nullopt), tree.root.get(), std::nullopt);
    int notified = 0;
    auto token = model.registrar.observe([&](std::string_view) { ++notified; });
    model.setSearchText("a");
    model.setSearchText("a");
    model.setSearchText("a ");
    EXPECT_EQ(notified, 2);
}

}  // namespace
}  // namespace tessaly::ui
