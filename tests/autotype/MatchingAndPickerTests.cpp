/*
 * Checks two layers of auto-type: the functions that decide which entries fit the frontmost
 * application, and the picker that a hotkey press drives on top of them. The matching tests build
 * small group trees by hand and compare the reason, order and sequence of the candidates that come
 * back. The picker tests run against a harness whose callbacks read and record fixture members, so
 * a test changes a member, calls the picker and then looks at what was logged, typed or reported.
 * Candidate lookups and the picker take the time as a plain Date value, which lets the tests hit
 * expiry limits exactly.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "Tessaly/autotype/AutoTypeMatching.hpp"
#include "Tessaly/autotype/AutoTypePickerViewModel.hpp"

namespace tessaly {
namespace {

using R = AutoTypeCandidate::ReasonKind;
using namespace AutoTypeMatching;

// Gives each entry a fresh random id, so tests can tell entries apart by id even when titles and
// URLs repeat.
KPEntry makeEntry(std::string title, std::string url = {}, std::vector<KPAutoType::Association> associations = {}) {
    KPEntry entry;
    entry.id = Uuid::random();
    entry.title = std::move(title);
    entry.url = std::move(url);
    // Without associations autoType stays unset, so the tests also cover entries that have no
    // auto-type settings at all and can still match by title or URL.
    if (!associations.empty()) {
        entry.autoType = KPAutoType{};
        entry.autoType->associations = std::move(associations);
    }
    return entry;
}

// Keeps the result order, so a single comparison checks the number of candidates, their order and
// why each one matched.
std::vector<R> reasons(const std::vector<AutoTypeCandidate>& candidates) {
    std::vector<R> out;
    for (const auto& c : candidates) out.push_back(c.reason.kind);
    return out;
}

TEST(AutoTypeMatching, WindowPatterns) {
    struct Case {
        std::string pattern;
        std::string text;
        bool matches;
    };
    // Plain patterns must cover the whole text and only "*" is special: the dot in "a.c" is
    // literal, and "*" also crosses a line break. Text between "//" pairs is a regular expression
    // that may match anywhere unless anchored; "////" has nothing between them and is compared
    // literally, while an invalid expression matches nothing. "ab*ba" fails on "aba" because the
    // leading "ab" and the trailing "ba" would have to share the one "b". Case folding may change
    // the length, as "ß" equals "SS".
    const std::vector<Case> cases{
        {"*", "Anything", true},
        {"*Mail*", "Mail", true},
        {"*Mail*", "org.example.mail", true},
        {"Mail", "mail", true},
        {"Mail", "Mail2", false},
        {"////", "////", true},
        {"////", "x", false},
        {"//^Editor$//", "editor", true},
        {"//^Editor$//", "My Editor", false},
        {"//dit//", "My Editor", true},
        {"a.c", "abc", false},
        {"a\\E(b", "a\\E(b", true},
        {"//[unclosed//", "[unclosed", false},
        {"*Line*", "One\nLine", true},
        {"*\u00C9DITEUR*", "Mon \u00E9diteur", true},
        {"*stra\u00DFe*", "STRASSE", true},
        {"a*b*c", "abbbc", true},
        {"a*b*c", "acb", false},
        {"ab*ba", "aba", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " / " + c.text);
        EXPECT_EQ(windowPatternMatches(c.pattern, c.text), c.matches);
    }
}

// A catastrophic expression from a hostile database must not hold the main thread.
TEST(AutoTypeMatching, RunawayExpressionTimesOutAsNoMatch) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(windowPatternMatches("//(a+)+$//", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!"));
    auto root = KPGroup::make(Uuid::random(), "root");
    // The title "e" does not occur in the text of forty "a" and "!", and there is no URL, so an
    // entry could get in only through its expressions. The first call and all fifty entries share
    // the five seconds below: if each "(a+)+$" runs into its time limit, 51 runs leave less than
    // 100 ms for each.
    for (int i = 0; i < 50; ++i) {
        root->entries.push_back(makeEntry("e", {}, {{"//(a+)+$//", {}}, {"//(b+)+$//", {}}}));
    }
    EXPECT_TRUE(candidates(std::nullopt, std::string(40, 'a') + "!", {{Uuid::random(), "db", root}}, Date{0}).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(AutoTypeMatching, CaseInsensitiveContains) {
    EXPECT_TRUE(containsIgnoringCase("My MAIL", "mail"));
    EXPECT_TRUE(containsIgnoringCase("\u212Aey", "key"));  // the Kelvin sign folds to "k"
    EXPECT_TRUE(containsIgnoringCase("\u00C9cole", "\u00E9co"));
    EXPECT_FALSE(containsIgnoringCase("mai", "mail"));
    // The dash and the spaces end a word, whereas the accented letter in the next check belongs to
    // the same word as "Mail", so that "mail" does not start one.
    EXPECT_TRUE(containsWholeWord("Mail \u2013 Inbox", "mail"));
    EXPECT_FALSE(containsWholeWord("\u00E9Mail", "mail"));

    // ASCII candidates: both cases of the first letter interleaved, near misses before the
    // match, the match at the very end, and first characters that are no letters.
    struct Case {
        std::string_view text, query;
        bool found;
    };
    // In the last row the match begins at index 10, the final "M" before "mail", so the scan has
    // to step through ten earlier letters that look like a start. In "12 x 12x" the first "2" is
    // followed by a space, and the match is the "2x" at the very end.
    for (const auto& [text, query, found] : std::initializer_list<Case>{
             {"sSsiteSITeSite4", "site4", true},
             {"Sit sitE SITE", "site", true},
             {"sitesitesite", "sitex", false},
             {"site", "SITE", true},
             {"sit", "site", false},
             {"", "s", false},
             {"a-1-2-3", "-3", true},
             {"12 x 12x", "2X", true},
             {"mmmmMmmmMMMmail", "mmail", true},
         }) {
        EXPECT_EQ(containsIgnoringCase(text, query), found) << text << " / " << query;
    }
    // An occurrence inside a longer word must not end the search: three "gmail" variants are
    // passed over before the free-standing "MAIL" counts. In the next check the last word is
    // "gMails", so no occurrence is left.
    EXPECT_TRUE(containsWholeWord("gmail Gmail gMail MAIL", "mail"));
    EXPECT_FALSE(containsWholeWord("gmail Gmail gMails", "mail"));
}

TEST(AutoTypeMatching, HostsAndUrls) {
    // A missing scheme still yields a host, and the host comes back in lower case. Blank input
    // gives no value instead of an empty host.
    EXPECT_EQ(hostOfURL("example.com/login"), "example.com");
    EXPECT_EQ(hostOfURL("HTTPS://Example.COM"), "example.com");
    EXPECT_EQ(hostOfURL("   "), std::nullopt);
    EXPECT_TRUE(urlMatchesApplication("https://mail.example.com", "", "org.example.mail"));
    EXPECT_TRUE(urlMatchesApplication("https://webmail.example.org", "", "org.example.mail"));
    EXPECT_TRUE(urlMatchesApplication("https://mail.example.com", "Mail", ""));
    // With an empty identifier the name alone decides, and it has to be a whole word of the host:
    // "mail" in "mail.example.com" is one, "mail" in "gmail.com" is not.
    EXPECT_FALSE(urlMatchesApplication("https://gmail.com", "Mail", ""));
    // Short pieces are found in nearly every host: they never match by themselves.
    EXPECT_FALSE(urlMatchesApplication("https://example.com", "", "org.kde.x"));
    EXPECT_FALSE(urlMatchesApplication("https://quietly.example.com", "", "io.qt"));
    EXPECT_TRUE(urlMatchesApplication("https://kate.example", "Kate", "org.kde.x"));
    // Escapes in the host are decoded before matching.
    EXPECT_TRUE(urlMatchesApplication("https://ma%69l.example.com", "", "org.example.mail"));
}

TEST(AutoTypeMatching, CandidatesInOrderWithoutDuplicateSequences) {
    auto root = KPGroup::make(Uuid::random(), "root");
    auto sameSequence = makeEntry("One", {}, {{"*Mail*", "{USERNAME}"}, {"Mail", "{USERNAME}"}});
    auto twoSequences = makeEntry("Two", {}, {{"*Mail*", "{USERNAME}"}, {"Mail", "{PASSWORD}"}});
    auto emptyAssociation = makeEntry("Mail login", "https://mail.example.com", {{"Mail", {}}});
    auto titleAndURL = makeEntry("My Mail account", "https://mail.example.com");
    auto urlOnly = makeEntry("Webmail", "https://mail.example.com");
    auto gmail = makeEntry("Gmail");
    // The list holds copies, so the local entries serve below for their ids and a later change to
    // them would not reach the tree.
    root->entries = {sameSequence, twoSequences, emptyAssociation, titleAndURL, urlOnly, gmail};
    std::vector<AutoTypeDatabase> databases{{Uuid::random(), "Personal", root}};

    auto found = candidates(std::string("org.example.mail"), std::string("Mail"), databases, Date{0});
    // "One" matches twice with the same sequence and yields one candidate; "Two" yields one for
    // each of its sequences. "Mail login" also fits by title and URL, but its window match stands
    // alone. "My Mail account" is listed by title although its URL fits too, and "Webmail" by URL
    // because "Mail" is no whole word in its title. "Gmail" fails for the same reason and has no
    // URL, which leaves six.
    EXPECT_EQ(reasons(found), (std::vector<R>{R::window, R::window, R::window, R::window, R::title, R::url}));
    EXPECT_EQ(found[0].entryID, sameSequence.id);
    EXPECT_EQ(found[1].sequence, "{USERNAME}");
    EXPECT_EQ(found[2].sequence, "{PASSWORD}");
    EXPECT_NE(found[1].id(), found[2].id());
    EXPECT_EQ(found[3].sequence, std::nullopt);
    // A candidate's id joins database, entry and sequence with slashes. The part after the last
    // slash is empty when the association names no sequence, and it is what tells two candidates
    // of one entry apart.
    EXPECT_EQ(found[3].id(), databases[0].id.string() + "/" + emptyAssociation.id.string() + "/");
    EXPECT_EQ(found[4].entryID, titleAndURL.id);
    EXPECT_EQ(found[5].entryID, urlOnly.id);
    EXPECT_EQ(found[0].databaseName, "Personal");

    EXPECT_TRUE(candidates(std::nullopt, std::nullopt, databases, Date{0}).empty());
    // Unknown name: only the identifier is tried.
    EXPECT_EQ(candidates(std::string("org.example.mail"), std::nullopt, databases, Date{0}).size(), 5u);
}

TEST(AutoTypeMatching, IneligibleEntriesAreNeitherMatchedNorFound) {
    auto root = KPGroup::make(Uuid::random(), "root");
    auto bin = KPGroup::make(Uuid::random(), "bin");
    auto off = KPGroup::make(Uuid::random(), "off");
    auto onInsideOff = KPGroup::make(Uuid::random(), "on");
    off->autoTypeEnabled = KPInheritableBool::disabled;
    // An explicit setting on a subgroup overrides the disabled parent, so "Mail on" is expected
    // although "Mail off" directly above it is not.
    onInsideOff->autoTypeEnabled = KPInheritableBool::enabled;
    // The recycle bin is known by the id stored on the root group. The exclusion has to reach
    // groups below the bin as well, which is why one is nested there.
    root->recycleBinUUID = bin->id;
    bin->groups.push_back(KPGroup::make(Uuid::random(), "below bin"));
    bin->groups[0]->entries = {makeEntry("Mail deleted")};
    bin->entries = {makeEntry("Mail trash")};
    off->entries = {makeEntry("Mail off")};
    onInsideOff->entries = {makeEntry("Mail on")};
    off->groups = {onInsideOff};
    auto expired = makeEntry("Mail expired");
    expired.expires = true;
    // Expiry is inclusive: at Date{10} this entry is already left out, and at Date{9} it is still
    // found.
    expired.expiryTime = Date{10};
    auto ownOff = makeEntry("Mail own off");
    ownOff.autoType = KPAutoType{};
    ownOff.autoType->enabled = false;
    root->entries = {expired, ownOff, makeEntry("Mail kept")};
    root->groups = {bin, off};
    std::vector<AutoTypeDatabase> databases{{Uuid::random(), "db", root}};

    auto titles = [](const std::vector<AutoTypeCandidate>& found) {
        std::vector<std::string> out;
        for (const auto& c : found) out.push_back(c.title);
        return out;
    };
    EXPECT_EQ(titles(candidates(std::nullopt, std::string("Mail"), databases, Date{10})),
              (std::vector<std::string>{"Mail kept", "Mail on"}));
    // The query is trimmed before searching. A blank query finds nothing, rather than listing
    // every entry.
    EXPECT_EQ(titles(searchCandidates(" mail ", databases, {}, Date{10})), (std::vector<std::string>{"Mail kept", "Mail on"}));
    EXPECT_TRUE(searchCandidates("  ", databases, {}, Date{10}).empty());
    // The third argument holds keys of entries to leave out, here "Mail kept". Entries of a group
    // come before those of its subgroups, so "Mail expired" precedes "Mail on".
    EXPECT_EQ(titles(searchCandidates("MAIL", databases, {AutoTypeCandidate::entryKey(databases[0].id, root->entries[2].id)},
                                      Date{9})),
              (std::vector<std::string>{"Mail expired", "Mail on"}));
}

// The callbacks capture the fixture, so a change to front, databases, alwaysAsk, running or now
// takes effect at the picker's next call. The log keeps the order of visible actions, while typed
// candidates and failures are collected apart from it. The picker is declared last and is
// therefore destroyed before the members its callbacks use.
struct PickerHarness : ::testing::Test {
    Date now{1000};
    std::optional<AutoTypeTarget> front = AutoTypeTarget{77, "thunderbird", "Mail", 9, {}};
    std::vector<AutoTypeDatabase> databases;
    bool alwaysAsk = false;
    bool running = true;
    std::vector<std::string> log;
    std::vector<AutoTypeCandidate> typed;
    std::vector<AutoTypeFailure::Code> failures;
    KPGroupPtr root = KPGroup::make(Uuid::random(), "root");
    std::unique_ptr<AutoTypePickerViewModel> picker;

    void SetUp() override {
        root->entries = {makeEntry("Mail"), makeEntry("Bank", "https://bank.example"), makeEntry("Mail work")};
        // The user name is what lets the query "bob" find "Mail work", whose title does not
        // contain it.
        root->entries[2].username = "bob";
        databases = {{Uuid::random(), "db", root}};
        AutoTypePickerViewModel::Environment environment;
        environment.ownProcessIdentifier = 1;
        environment.frontmostApplication = [this] { return front; };
        environment.isRunning = [this](const AutoTypeTarget&) { return running; };
        environment.unlockedDatabases = [this] { return databases; };
        environment.alwaysAsk = [this] { return alwaysAsk; };
        environment.presentForUnlock = [this] { log.push_back("unlock"); };
        environment.setPickerVisible = [this](bool visible) { log.push_back(visible ? "show" : "close"); };
        environment.type = [this](const AutoTypeCandidate& candidate, const AutoTypeTarget&) { typed.push_back(candidate); };
        environment.presentFailure = [this](const AutoTypeFailure& failure) { failures.push_back(failure.code()); };
        environment.beep = [this] { log.push_back("beep"); };
        environment.now = [this] { return now; };
        picker = std::make_unique<AutoTypePickerViewModel>(std::move(environment));
    }
};

// What the association editor promises: patterns name the app (WM_CLASS's class or
// instance), never the window's title.
TEST_F(PickerHarness, AssociationsMatchTheAppNotTheWindowTitle) {
    root->entries = {makeEntry("Bank")};
    root->entries[0].autoType = KPAutoType{};
    root->entries[0].autoType->associations.push_back({"*Online Banking*", std::string("{PASSWORD}")});
    front = AutoTypeTarget{78, "navigator", "Firefox", 10, std::string("Online Banking - Firefox")};
    // A single match would otherwise be typed at once. Asking first keeps it in matches(), so the
    // empty list below shows that nothing matched.
    alwaysAsk = true;
    picker->handleHotkey();
    EXPECT_TRUE(typed.empty());
    EXPECT_TRUE(picker->matches().empty());

    root->entries[0].autoType->associations[0].window = "firefox";
    picker->handleHotkey();
    ASSERT_EQ(picker->matches().size(), 1u);
    EXPECT_EQ(picker->matches()[0].title, "Bank");
}

TEST_F(PickerHarness, SingleMatchTypesAtOnceUnlessAlwaysAsk) {
    // Removes "Mail work", leaving "Mail" as the one entry that fits the application named "Mail".
    root->entries.pop_back();
    picker->handleHotkey();
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].title, "Mail");
    EXPECT_TRUE(log.empty());

    alwaysAsk = true;
    picker->handleHotkey();
    EXPECT_EQ(log, std::vector<std::string>{"show"});
    EXPECT_EQ(picker->rows().size(), 1u);
    EXPECT_EQ(picker->selectedIndex(), 0);
    // A later press with one match closes the open picker and types.
    alwaysAsk = false;
    picker->handleHotkey();
    EXPECT_EQ(log, (std::vector<std::string>{"show", "close"}));
    EXPECT_EQ(typed.size(), 2u);
}

TEST_F(PickerHarness, QueryFiltersMatchesAndSearchesTheRest) {
    picker->handleHotkey();
    ASSERT_EQ(picker->matchRowCount(), 2);
    // Two steps down from the first of two rows end on index 1: the selection stops at the last
    // row and does not wrap.
    picker->moveSelection(1);
    picker->moveSelection(1);
    EXPECT_EQ(picker->selectedIndex(), 1);
    picker->setQuery("bob");
    EXPECT_EQ(picker->matchRowCount(), 1);
    EXPECT_EQ(picker->selectedIndex(), 0);
    // "Bank" does not fit the application, so it can appear only as a search result below an empty
    // list of matches.
    picker->setQuery("bank");
    EXPECT_EQ(picker->matchRowCount(), 0);
    ASSERT_EQ(picker->rows().size(), 1u);
    EXPECT_EQ(picker->rows()[0].reason.kind, R::search);
    // A filtered-out match never comes back as a search result.
    picker->setQuery("work");
    EXPECT_EQ(picker->rows().size(), 1u);
    // Matches are filtered untrimmed ("Mail" lacks the space); the search trims.
    picker->setQuery("mail ");
    EXPECT_EQ(picker->matchRowCount(), 1);
    // The trimmed search would find the entry titled "Mail" as well, but it already counts as a
    // match and is kept out.
    EXPECT_EQ(picker->rows().size(), 1u);
    picker->setQuery("zzz");
    EXPECT_TRUE(picker->rows().empty());
    picker->moveSelection(-1);
    // The index stays 0 even with no rows, so choosing it must be checked against the rows and do
    // nothing.
    EXPECT_EQ(picker->selectedIndex(), 0);
    picker->choose(0);
    EXPECT_TRUE(typed.empty());
}

TEST_F(PickerHarness, ChooseChecksTheTargetStillRuns) {
    picker->handleHotkey();
    running = false;
    // The target is asked for again at the moment of choosing, since it may quit while the picker
    // is open. The request then ends: a failure is reported, the picker closes and the target is
    // cleared.
    picker->choose(1);
    EXPECT_EQ(failures, std::vector<AutoTypeFailure::Code>{AutoTypeFailure::Code::targetQuit});
    EXPECT_FALSE(picker->target());
    EXPECT_EQ(log.back(), "close");
    running = true;
    picker->handleHotkey();
    // Only rows 0 and 1 exist. An index out of range is ignored and leaves the request open, so
    // the next choice still works.
    picker->choose(5);
    EXPECT_TRUE(picker->target());
    picker->choose(1);
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].title, "Mail work");
}

TEST_F(PickerHarness, PressWithoutUnlockedDatabaseWaits) {
    auto unlocked = databases;
    databases.clear();
    picker->handleHotkey();
    // A second press while waiting replaces the stored target, so the picker later serves the
    // application that was in front last.
    front = AutoTypeTarget{78, "firefox", "Firefox", 10, {}};
    picker->handleHotkey();
    EXPECT_EQ(log, (std::vector<std::string>{"unlock", "unlock"}));
    ASSERT_TRUE(picker->pendingRequest());
    EXPECT_EQ(picker->pendingRequest()->target.processIdentifier, 78);

    databases = unlocked;
    // A waiting request is still good after exactly 120 seconds; the second round below waits 121
    // and is dropped.
    now = now.advanced(120);
    picker->resumePendingRequest();
    EXPECT_EQ(log.back(), "show");
    EXPECT_EQ(picker->target()->processIdentifier, 78);
    // Resuming uses up the request, so a repeated call adds nothing to the three log entries.
    picker->resumePendingRequest();
    EXPECT_EQ(log.size(), 3u);

    picker->cancel();
    databases.clear();
    picker->handleHotkey();
    databases = unlocked;
    now = now.advanced(121);
    picker->resumePendingRequest();
    EXPECT_FALSE(picker->target());

    // Process 1 is the harness's ownProcessIdentifier, so this press finds the program itself in
    // front. It beeps even though a database is unlocked.
    front = AutoTypeTarget{1, {}, {}, 0, {}};
    picker->handleHotkey();
    EXPECT_EQ(log.back(), "beep");
}

}  // namespace
}  // namespace tessaly
