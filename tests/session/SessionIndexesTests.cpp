/*
 * Checks the tables and searches that SessionIndexes builds from a group tree, and the orders
 * EntrySort gives to entries and groups. The trees are made in memory with small numbered ids, so
 * an expected value can name an entry or group by its number. Ranking, search and title sorting
 * are compared with a plain, slower computation, and a rebuild that takes over earlier tables with
 * a build from nothing. Searches and rebuilds carry state from one step to the next, so the order
 * of the typed texts and of the edits is part of those tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <unordered_map>

#include "Tessaly/editing/DatabaseDraft.hpp"
#include "Tessaly/model/SearchQuery.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/session/EntrySort.hpp"
#include "Tessaly/session/SessionIndexes.hpp"

using namespace tessaly;

namespace {

// Spreads the number over the last two bytes, high byte first, so ids stay distinct up to 65535:
// 300 gives bytes[14] = 1 and bytes[15] = 44. Groups and entries draw on the same numbers, so each
// tree here keeps their ranges apart.
Uuid idOf(int n) {
    Uuid id;
    id.bytes[15] = static_cast<std::uint8_t>(n);
    id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    return id;
}

KPEntry makeEntry(int n, std::string title, std::string username = {}) {
    KPEntry e;
    e.id = idOf(n);
    e.title = std::move(title);
    e.username = std::move(username);
    return e;
}

KPGroupPtr makeGroup(int n, std::string name) { return KPGroup::make(idOf(n), std::move(name)); }

// Keeps the given order, so comparing with an expected list checks both which entries came back
// and how they were ordered.
std::vector<std::string> titles(const std::vector<const KPEntry*>& entries) {
    std::vector<std::string> out;
    for (auto e : entries) out.push_back(e->title);
    return out;
}

// Root (bin id set) > Vault > {Mail > Work, Recycle Bin > Trashed, Hidden > {Inherits, Shown}}.
struct Tree {
    KPGroupPtr root = makeGroup(1, "Root");
    KPGroupPtr vault = makeGroup(2, "Vault");
    KPGroupPtr mail = makeGroup(3, "Mail");
    KPGroupPtr work = makeGroup(4, "Work");
    KPGroupPtr bin = makeGroup(5, "Recycle Bin");
    KPGroupPtr trashed = makeGroup(6, "Trashed");
    KPGroupPtr hidden = makeGroup(7, "Hidden");
    KPGroupPtr inherits = makeGroup(8, "Inherits");
    KPGroupPtr shown = makeGroup(9, "Shown");

    // The members above are initialised before this body runs, so every group exists by the time
    // the links are made.
    Tree() {
        root->recycleBinUUID = bin->id;
        // Root holds no entries of its own, and so Vault becomes the top level that folder paths
        // leave out. An entry placed directly in Root would make Root the top level instead, as in
        // TopLevelAndRecycleBinEdges.
        root->groups = {vault};
        vault->entries = {makeEntry(100, "Top", "alice")};
        vault->groups = {mail, bin, hidden};
        mail->tags = {"b"};
        auto tagged = makeEntry(101, "Caf\u00E9 Login", "alice");
        // One tag string that holds a list: it has to be split at the comma and trimmed. Its b
        // also meets the b that Mail hands down, so the entry comes to that tag in two ways.
        tagged.tags = {"a, b"};
        mail->entries = {tagged, makeEntry(102, "Bank", "item10")};
        mail->groups = {work};
        work->entries = {makeEntry(103, "Desk", "item9"), makeEntry(104, "Spaces", "   ")};
        bin->entries = {makeEntry(105, "Old mail", "binuser")};
        bin->groups = {trashed};
        trashed->entries = {makeEntry(106, "Older mail", "binuser")};
        // Three settings under one another: Hidden is off, Inherits takes that over, and Shown
        // turns searching on again for itself. This keeps 107 and 108 out of the search and leaves
        // 109 and 110 in.
        hidden->searchingEnabled = KPInheritableBool::disabled;
        hidden->entries = {makeEntry(107, "Hidden mail", "item10")};
        hidden->groups = {inherits, shown};
        inherits->searchingEnabled = KPInheritableBool::inherit;
        inherits->entries = {makeEntry(108, "Inherited", "item9")};
        shown->searchingEnabled = KPInheritableBool::enabled;
        shown->entries = {makeEntry(109, "Shown mail", "alice"), makeEntry(110, "Ref", "{ref:U@I:0123}")};
    }
};

}  // namespace

TEST(SessionIndexesTest, OneWalkFillsEveryTable) {
    Tree t;
    const SessionIndexes indexes(t.root, "en_US");

    EXPECT_EQ(indexes.topLevelGroupID(), t.vault->id);
    EXPECT_EQ(indexes.recycleBinID(), t.bin->id);
    // The tables by id hold the whole tree, bin and unsearchable groups included. Being left out
    // of the search does not take an entry out of these.
    EXPECT_EQ(indexes.entryIndex.size(), 11u);
    EXPECT_EQ(indexes.groupIndex.size(), 9u);
    // Tables point into the tree itself: nothing was copied.
    EXPECT_EQ(indexes.entry(idOf(103)), &t.work->entries[0]);
    EXPECT_EQ(indexes.group(t.trashed->id), t.trashed.get());

    const IdTable<std::string_view> paths = {
        {idOf(101), "Mail"},          {idOf(102), "Mail"},        {idOf(103), "Mail / Work"},
        {idOf(104), "Mail / Work"},   {idOf(105), "Recycle Bin"}, {idOf(106), "Recycle Bin / Trashed"},
        {idOf(107), "Hidden"},        {idOf(108), "Hidden / Inherits"}, {idOf(109), "Hidden / Shown"},
        {idOf(110), "Hidden / Shown"},
    };
    EXPECT_EQ(indexes.entryFolderPaths, paths);  // none for the entry of the top-level group
    EXPECT_EQ(indexes.entryParentGroupIDs.at(idOf(106)), t.trashed->id);

    EXPECT_EQ(indexes.recycleBinEntryIDs, (IdSet{idOf(105), idOf(106)}));
    // The set holds the groups below the bin but not the bin itself, for which isInRecycleBin
    // still answers true. Looking in the set alone is therefore a different question.
    EXPECT_EQ(indexes.recycleBinGroupIDs, (IdSet{t.trashed->id}));
    EXPECT_TRUE(indexes.isInRecycleBin(t.bin->id));
    EXPECT_FALSE(indexes.isInRecycleBin(t.mail->id));
    EXPECT_EQ(indexes.autoFillExcludedGroupIDs, (IdSet{t.hidden->id, t.inherits->id}));

    // A count takes in the whole subtree: Mail has two entries and Work below it two more, which
    // makes 4. An id that is not in the tree counts as 0.
    EXPECT_EQ(indexes.entryCount(t.root->id), 11);
    EXPECT_EQ(indexes.entryCount(t.bin->id), 2);
    EXPECT_EQ(indexes.entryCount(t.mail->id), 4);
    EXPECT_EQ(indexes.entryCount(idOf(999)), 0);

    // Of the 11 entries, two are in the bin and two in groups with searching off, which leaves
    // seven. A group's own entries come before those of its subgroups, and searchableEntryText
    // uses the same positions, so text 1 belongs to the second entry here.
    EXPECT_EQ(titles(indexes.searchableEntries),
              (std::vector<std::string>{"Top", "Caf\u00E9 Login", "Bank", "Desk", "Spaces", "Shown mail", "Ref"}));
    // The folded title, the user name, two lines for fields that are empty here, then one line for
    // each tag. The b is there once, although the entry has it both from its own list and from
    // Mail.
    EXPECT_EQ(indexes.searchableEntryText[1], "cafe login\nalice\n\n\na\nb");

    // "a, b" in a group tagged b: both tags, the entry listed once under b. Unsearchable groups still count.
    EXPECT_EQ(indexes.tagEntryIDs.at("a"), (std::vector<Uuid>{idOf(101)}));
    // Desk and Spaces have no tags of their own: they are listed because Work passes on what it
    // inherits from Mail.
    EXPECT_EQ(indexes.tagEntryIDs.at("b"), (std::vector<Uuid>{idOf(101), idOf(102), idOf(103), idOf(104)}));
    EXPECT_EQ(indexes.groupInheritedTags.at(t.work->id), (std::vector<std::string>{"b"}));
    EXPECT_FALSE(indexes.groupInheritedTags.contains(t.vault->id));

    // alice 3, item10 2, item9 2 (numeric order among equal counts); blanks, references and the bin left out.
    EXPECT_EQ(indexes.usernamesByUse(), (std::vector<std::string>{"alice", "item9", "item10"}));
}

// Enough distinct names that their collation keys are made in several parts, with long shared
// key prefixes, names equal but for case or accents, and counts from one to three: the ranking
// is the one the pairwise comparison gives.
TEST(SessionIndexesTest, ManyUserNamesRankAsThePairwiseOrderRanksThem) {
    const std::vector<std::string> kinds = {"Alice", "alice", "ALICE", "item9", "item10", "\u00E9t\u00E9", "ete",
                                            "\xff\xfe", "\U0001F600", "\u0416\u0443\u043A", "zebra"};
    auto root = makeGroup(1, "Root");
    std::map<std::string, int> counts;
    for (int i = 0; i < 24000; ++i) {
        std::string name = i % 5 == 0 ? kinds[static_cast<std::size_t>(i / 5) % kinds.size()]
                                      : "user" + std::to_string(i % 13001) + (i % 3 ? "@example.org" : "@example.net");
        ++counts[name];
        root->entries.push_back(makeEntry(i + 2, "Entry", name));
    }
    // Repeated names shrink the data: the 24000 entries leave 17011 different ones. A change to
    // the loop that loses too many of them fails here instead of quietly testing a smaller case.
    ASSERT_GT(counts.size(), 16384u);
    std::vector<std::pair<std::string, int>> expected(counts.begin(), counts.end());
    // std::sort promises nothing about the order of equal elements, so a fixed expected list needs
    // usernameUseOrder to separate any two different names, including those that differ just in
    // case or accents.
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return SessionIndexes::usernameUseOrder(a, b); });
    std::vector<std::string> names;
    for (const auto& [name, count] : expected) names.push_back(name);

    const SessionIndexes indexes(root);
    EXPECT_EQ(indexes.usernamesByUse(), names);
    // The same counts in hash order instead of byte order: the ranking must not depend on the
    // order in which the names arrive.
    std::unordered_map<std::string, int> unordered(counts.begin(), counts.end());
    EXPECT_EQ(SessionIndexes::rankUsernames(unordered), names);
}

TEST(SessionIndexesTest, TopLevelAndRecycleBinEdges) {
    // A root holding entries is the top level itself; without a bin id nothing is in the bin.
    auto root = makeGroup(1, "Root");
    auto a = makeGroup(2, "A");
    auto b = makeGroup(3, "B");
    root->entries = {makeEntry(10, "At root")};
    a->entries = {makeEntry(11, "In A")};
    // Has the id of the entry in A on purpose. B comes after A in root->groups, so this one is
    // walked later.
    b->entries = {makeEntry(11, "Same id in B")};
    root->groups = {a, b};
    root->id = idOf(1);
    const SessionIndexes indexes(root);
    EXPECT_EQ(indexes.topLevelGroupID(), root->id);
    EXPECT_EQ(indexes.entryFolderPaths.at(idOf(11)), "B");  // the later duplicate wins
    EXPECT_FALSE(indexes.entryFolderPaths.contains(idOf(10)));
    EXPECT_EQ(indexes.entry(idOf(11))->title, "Same id in B");
    // The list keeps both entries with id 11, while a table by id has room for one of them. Its
    // size can therefore be larger than that of entryIndex.
    EXPECT_EQ(indexes.searchableEntries.size(), 3u);
    EXPECT_TRUE(indexes.recycleBinEntryIDs.empty());
    EXPECT_TRUE(indexes.recycleBinGroupIDs.empty());

    // The root is never taken for the bin, even when its id says so.
    root->recycleBinUUID = root->id;
    const SessionIndexes selfBin(root);
    // Were the root taken for the bin, all three entries would count as deleted and drop out of
    // the search.
    EXPECT_EQ(selfBin.searchableEntries.size(), 3u);
    EXPECT_TRUE(selfBin.recycleBinEntryIDs.empty());

    // Built without a tree. Lookups must still answer, with no id, a count of 0 or an empty
    // result, so that callers need no check of their own before asking.
    const SessionIndexes locked;
    EXPECT_EQ(locked.topLevelGroupID(), std::nullopt);
    EXPECT_EQ(locked.entryCount(root->id), 0);
    EXPECT_TRUE(locked.search("root").empty());
}

TEST(SessionIndexesTest, SearchKeepsWalkOrderAndIgnoresBlankText) {
    Tree t;
    const SessionIndexes indexes(t.root, "en_US");
    // Old mail is in the bin and Hidden mail is in a group with searching off. The entries of the
    // group Mail are not found either: a group's name is not part of the text of its entries.
    EXPECT_EQ(titles(indexes.search("MAIL")), (std::vector<std::string>{"Shown mail"}));
    EXPECT_EQ(titles(indexes.search("cafe")), (std::vector<std::string>{"Caf\u00E9 Login"}));
    // Desk and Spaces have no b in title or user name. They are found by the tag that comes down
    // from Mail through Work.
    EXPECT_EQ(titles(indexes.search("b")), (std::vector<std::string>{"Caf\u00E9 Login", "Bank", "Desk", "Spaces"}));
    EXPECT_TRUE(indexes.search("  \n\t").empty());
    EXPECT_TRUE(indexes.search("").empty());
    EXPECT_TRUE(indexes.search("older").empty());  // in the bin
    EXPECT_TRUE(indexes.search("inherited").empty());

    // The buffer is scanned for the longest term; every other term must hold in the same text.
    EXPECT_EQ(titles(indexes.search("alice login")), (std::vector<std::string>{"Caf\u00E9 Login"}));
    // The terms may be met by different fields of one entry: alice is the user name, mail is in
    // the title. In the next search both words exist, but in two different entries, so nothing is
    // found.
    EXPECT_EQ(titles(indexes.search("alice mail")), (std::vector<std::string>{"Shown mail"}));
    EXPECT_TRUE(indexes.search("login bank").empty());
    EXPECT_EQ(titles(indexes.search("\"ref\"")), (std::vector<std::string>{"Ref"}));
    EXPECT_TRUE(indexes.search("\"re\"").empty());  // a phrase matches whole words only

    // ASCII folds without the locale's tables, except where the locale folds I differently.
    EXPECT_EQ(SearchQuery::fold("Istanbul CAF\u00C9", "en_US"), "istanbul cafe");
    EXPECT_EQ(SearchQuery::fold("Istanbul", "tr_TR"), "\u0131stanbul");
}

// Several blocks of texts, with rare words placed in single blocks (first and last entry
// included) and texts that fold: what the block filter may skip is checked against every text.
KPGroupPtr manyBlocksTree() {
    auto root = makeGroup(1, "Root");
    const std::vector<std::string> words = {"Caf\u00E9 M\u00FCller", "STRASSE", "Stra\u00DFe", "Москва",
                                            "東京タワー", "na\u00EFve", "\U0001F511 key", "Account", "mail"};
    KPGroupPtr folder;
    for (int n = 0; n < 330; ++n) {
        // Starts folders with the ids 1000, 1100, 1200 and 1300, the last holding just 30 entries.
        // Entry ids begin at 2000, so the two ranges do not meet.
        if (n % 100 == 0) {
            folder = makeGroup(1000 + n, "Folder " + std::to_string(n));
            root->groups.push_back(folder);
        }
        auto entry = makeEntry(2000 + n, words[n % words.size()] + " " + std::to_string(n),
                               "user" + std::to_string(n % 17) + "@example.org");
        // Replaces the whole title, so entry 0 loses the Café it would have had. That word is left
        // in 36 entries, every ninth from 9 to 324.
        if (n == 0) entry.title = "Aardvark";
        if (n == 130) entry.notes = "zebra crossing";
        // A phrase on each side of the first block boundary.
        if (n == 63) entry.notes = "no such thing here";
        if (n == 64) entry.notes = "such things, no";
        if (n == 329) entry.url = "https://quokka.example";
        folder->entries.push_back(std::move(entry));
    }
    return root;
}

// The entries a check of every text finds (the tree has no tags).
std::vector<const KPEntry*> matchingEveryText(const SessionIndexes& indexes, std::string_view text) {
    // The locale must be the one the indexes were built with. Each text is made anew from its
    // entry and matched by itself, without the packed buffer, the block filter or remembered
    // results, so an error in one of those shows up as a difference.
    const SearchQuery query(text, "en_US");
    std::vector<const KPEntry*> found;
    // Goes through the list in its own order, so the result equals that of a search only if the
    // order agrees too. A query without terms finds nothing here, not everything.
    for (const KPEntry* entry : indexes.searchableEntries)
        if (!query.terms.empty() && query.matches(SearchQuery::searchableText(*entry, {}, "en_US")))
            found.push_back(entry);
    return found;
}

TEST(SessionIndexesTest, SkippingBlocksFindsWhatAScanOfEveryTextFinds) {
    const auto root = manyBlocksTree();
    // With too few blocks there would be hardly anything to skip, and the cases below would say
    // little about the filter.
    ASSERT_GE(SessionIndexes(root, "en_US").searchableEntryText.blockCount(), 5u);
    const struct {
        const char* text;
        std::size_t atLeast;  // so that a table of empty results cannot pass unnoticed
    } cases[] = {
        {"aardvark", 1}, {"AARDVARK", 1}, {"quokka", 1}, {"zebra", 1}, {"zebra crossing", 1},
        {"\"zebra\"", 1}, {"\"zebr\"", 0}, {"crossing zebra 130", 1}, {"zebra 131", 0},
        {"cafe", 30}, {"CAF\u00C9 muller", 30}, {"strasse", 60}, {"STRA\u00DFE", 60},
        {"москва", 30}, {"МОСКВА 3", 10}, {"東京", 30}, {"タワー", 30}, {"naive", 30},
        {"\U0001F511", 30}, {"k", 30}, {"e", 300}, {"user16@", 10}, {"example.org", 330},
        {"xq", 0}, {"zzzz", 0}, {"q", 1}, {"\u00E9", 300}, {"ж", 0}, {"日本", 0}, {"accounts", 0},
        // Words each found in many texts but never together, phrases across word boundaries
        // and on either side of a block boundary, folded phrases, terms longer than the
        // sixteen bytes compared at once (the last one at the buffer's end).
        {"strasse москва", 0}, {"account mail", 0}, {"no such thing", 2}, {"\"no such thing\"", 1},
        {"\"such thing\"", 1}, {"\"such things\"", 1}, {"\"such things no\"", 0}, {"\"things, no\"", 1},
        {"\"thing here\" such", 1}, {"\"here such\"", 0}, {"\"no such\" 64", 0}, {"\"CAF\u00C9 M\u00DCLLER\"", 30},
        {"\"cafe mull\"", 0}, {"\"stra\u00DFe 2\"", 1}, {"user16@example.org", 10},
        {"https://quokka.example", 1}, {"quokka.example 329", 1}
    };
    for (const auto& c : cases) {
        // Each search on tables of its own: nothing carries over from an earlier one.
        const SessionIndexes indexes(root, "en_US");
        const auto found = indexes.search(c.text, "en_US");
        EXPECT_EQ(found, matchingEveryText(indexes, c.text)) << c.text;
        // Zero means exactly none, not merely no minimum. The phrase "no such" with 64 is such a
        // case: entry 63 has the phrase but not the number, and entry 64 has the number and both
        // words, but in another order.
        EXPECT_EQ(found.empty(), c.atLeast == 0) << c.text;
        EXPECT_GE(found.size(), c.atLeast) << c.text;
    }
}

// A search that narrows the last one looks only at its results; one that does not (a deleted
// character, an edit in the middle, a closed or reopened quote) looks at every text again.
TEST(SessionIndexesTest, TypingFindsWhatAScanOfEveryTextFinds) {
    const auto root = manyBlocksTree();
    // One object serves all the texts, since search remembers its last result between calls. It is
    // not const because a rebuilt index is assigned to it at the end.
    SessionIndexes indexes(root, "en_US");
    // What counts is each text together with the one before it, so reordering the list changes
    // what is tested. The quoted "zebr" finds nothing, as a phrase needs whole words, yet the
    // plain zebr after it must find entry 130. Narrowing the remembered empty result would lose
    // that entry.
    const char* const typed[] = {
        "n", "no", "no ", "no s", "no su", "no such", "no such t", "no such thing", "no such thin",
        "no much thing", "such no", "such things", "such thing", "\"such thing", "\"such thing\"",
        "\"such thing\" h", "\"such thing\"", "\"such thing", "\"such thin\"", "\"such thin", "such",
        "\"such\"", "\"such\" 6", "\"such\" 64", "\"such\" 6", "\"zebr\"", "\"zebr", "zebr", "\"zebr\"",
        "zebr", "zebra", "ZEBRA", "", "zebra", "zebra  ", "  zebra", "zebra c", "c", "ca", "caf", "caf\u00E9",
        "CAF\u00C9 M", "caf\u00E9 m\u00FC", "cafe mu", "cafe mul", "cafe mu", "stra", "stras", "straß",
        "straße", "strasse", "strasse 1", "strasse 10", "strasse 1", "\"strasse", "\"strasse\"", "u", "us",
        "user16@example.or", "user16@example.org", "user16@example.org 3", "user16@example.org 33",
        "\U0001F511", "\U0001F511 k", "\U0001F511 ke", "\U0001F511 key 6", "м", "мо", "москва", "москва 3",
    };
    std::size_t nonEmpty = 0;
    for (const char* text : typed) {
        const auto found = indexes.search(text, "en_US");
        EXPECT_EQ(found, matchingEveryText(indexes, text)) << text;
        nonEmpty += !found.empty();
    }
    // If both sides found nothing, they would agree without proving much. Two thirds of the texts
    // therefore have to find something.
    EXPECT_GE(nonEmpty, std::size(typed) * 2 / 3);

    // The remembered results are the old tree's: a rebuild starts without them.
    indexes.search("zebra", "en_US");
    DatabaseDraft draft(root, KPMeta{}, SymmetricKey::random());
    EntryDraftPayload added;
    added.title = "Zebra crossing too";
    // 1000 is the first folder, so the new entry lands far from entry 130, the one that already
    // has these words.
    draft = draft.applying(EntryEdit::createEntry(idOf(1000), added));
    // The right-hand side is complete before the assignment, so the old indexes can still be read
    // as the earlier tables while the new ones are made.
    indexes = SessionIndexes(draft.currentRootGroupStorage(), indexes, "en_US");
    const auto found = indexes.search("zebra c", "en_US");
    // Entry 130 and the new entry. The remembered result for "zebra" holds entry 130 alone, so
    // narrowing it would give one.
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(found, matchingEveryText(indexes, "zebra c"));
}

TEST(SessionIndexesTest, BlocksWithoutATermAreSkipped) {
    const SessionIndexes indexes(manyBlocksTree(), "en_US");
    const auto& texts = indexes.searchableEntryText;
    // Asks the block filter directly, without a search. The filter can rule a block out but not
    // confirm a match, so a search still has to look at the texts of the blocks that are left. The
    // needles are given already folded.
    const auto holding = [&](std::vector<std::string_view> needles) {
        const auto probes = SessionIndexes::PackedTexts::probesFor(needles);
        std::vector<std::size_t> blocks;
        for (std::size_t block = 0; block < texts.blockCount(); ++block)
            if (texts.blockMayHold(block, probes)) blocks.push_back(block);
        return blocks;
    };
    // "zebra" is in entry 130 alone, the second block; every block has the user names.
    EXPECT_EQ(holding({"zebra"}), std::vector<std::size_t>{130 / SessionIndexes::PackedTexts::textsPerBlock});
    // Entry 329 is the last of the 330, so its text lies in the last block.
    EXPECT_EQ(holding({"quokka"}), std::vector<std::size_t>{texts.blockCount() - 1});
    EXPECT_TRUE(holding({"xq"}).empty());
    // Every block has user and none has xq. One needle that cannot be there is enough to rule a
    // block out, because all terms must hold in the same text.
    EXPECT_TRUE(holding({"user", "xq"}).empty());
    EXPECT_EQ(holding({"user"}).size(), texts.blockCount());
}

TEST(SessionIndexesTest, ChangedTablesAfterARebuild) {
    Tree t;
    const SessionIndexes before(t.root);
    const SessionIndexes same(t.root);
    // Both were built on the same tree and so point at the same entries and groups, which leaves
    // no table to report.
    EXPECT_EQ(same.changedTables(before), 0u);

    // An edit copies the path to the changed group; untouched subtrees stay shared.
    auto mail = std::make_shared<KPGroup>(*t.mail);
    mail->entries[1].title = "Bank of Somewhere";
    auto vault = t.vault->replacingChild(mail);
    auto root = t.root->replacingChild(vault);
    const SessionIndexes after(root);
    const auto changed = after.changedTables(before);
    EXPECT_TRUE(changed & SessionIndexes::entryIndexTable);
    EXPECT_TRUE(changed & SessionIndexes::searchableEntryTextTable);
    // Mail, Vault and the root are new objects, yet counts, paths and user names have the values
    // they had. These tables are compared by content, so their bits stay clear.
    EXPECT_FALSE(changed & SessionIndexes::groupEntryCountsTable);
    EXPECT_FALSE(changed & SessionIndexes::entryFolderPathsTable);
    EXPECT_FALSE(changed & SessionIndexes::usernamesByUseTable);
    EXPECT_EQ(after.entry(idOf(103)), before.entry(idOf(103)));  // Work is shared, not copied

    EXPECT_EQ(SessionIndexes().changedTables(SessionIndexes()), 0u);
}

// Every table and a few searches of a rebuild that reused `earlier` against a build from nothing.
void expectSameAsFromNothing(const SessionIndexes& reused, const SessionIndexes& fresh) {
    // Entries and groups are compared by address, so both arguments have to be built on the same
    // root. Even an exact copy of the tree would fail here.
    EXPECT_EQ(reused.recycleBinID(), fresh.recycleBinID());
    EXPECT_EQ(reused.topLevelGroupID(), fresh.topLevelGroupID());
    EXPECT_EQ(reused.entryIndex, fresh.entryIndex);
    EXPECT_EQ(reused.groupIndex, fresh.groupIndex);
    EXPECT_EQ(reused.groupEntryCounts, fresh.groupEntryCounts);
    EXPECT_EQ(reused.searchableEntries, fresh.searchableEntries);
    // The loop reads both sides up to the size of `fresh`, so a difference in size has to stop the
    // function first. The ASSERT leaves this function alone; the calling test goes on.
    ASSERT_EQ(reused.searchableEntryText.size(), fresh.searchableEntryText.size());
    for (std::size_t i = 0; i < fresh.searchableEntryText.size(); ++i)
        EXPECT_EQ(reused.searchableEntryText[i], fresh.searchableEntryText[i]) << i;
    EXPECT_EQ(reused.tagEntryIDs, fresh.tagEntryIDs);
    EXPECT_EQ(reused.usernamesByUse(), fresh.usernamesByUse());
    EXPECT_EQ(reused.groupInheritedTags, fresh.groupInheritedTags);
    EXPECT_EQ(reused.entryParentGroupIDs, fresh.entryParentGroupIDs);
    EXPECT_EQ(reused.entryFolderPaths, fresh.entryFolderPaths);
    EXPECT_EQ(reused.recycleBinEntryIDs, fresh.recycleBinEntryIDs);
    EXPECT_EQ(reused.recycleBinGroupIDs, fresh.recycleBinGroupIDs);
    EXPECT_EQ(reused.autoFillExcludedGroupIDs, fresh.autoFillExcludedGroupIDs);
    for (const char* text : {"mail", "b", "alice", "c", "post", "new", "item", "bulk 140", "bulk 3", "xq"})
        EXPECT_EQ(reused.search(text, "en_US"), fresh.search(text, "en_US")) << text;
}

TEST(SessionIndexesTest, RebuildAfterEachEditMatchesABuildFromNothing) {
    Tree t;
    // Enough entries for several search blocks, so that edits shift texts across them.
    for (int n = 0; n < 150; ++n) t.work->entries.push_back(makeEntry(200 + n, "Bulk " + std::to_string(n), "item9"));
    KPMeta meta;
    meta.recycleBinUUID = t.bin->id;
    const SymmetricKey key = SymmetricKey::random();
    DatabaseDraft draft(KPGroupConstPtr(t.root), meta, key);
    // Reads the entry from the draft as it is at the time of the call, so the fields a step does
    // not touch keep what earlier steps gave them.
    const auto payload = [&](int n) {
        return EntryDraftPayload::fromEntry(*SessionIndexes(draft.currentRootGroupStorage()).entry(idOf(n)), key);
    };
    const auto group = [&](int n) {
        const KPGroup& found = *SessionIndexes(draft.currentRootGroupStorage()).group(idOf(n));
        return GroupDraftPayload{found.name, found.tags, found.notes, found.iconID, std::nullopt};
    };

    struct Step {
        const char* name;
        // A function and not a finished edit, so that the payload is read when the step's turn
        // comes. The step that changes the tags of group 3 depends on this: a payload taken before
        // the renaming would turn Post back into Mail.
        std::function<EntryEdit()> edit;
    };
    const std::vector<Step> steps = {
        {"entry edited, its user name with it",
         [&] {
             // Brings in a user name that was not counted before, while item9 loses one use and
             // keeps the others.
             auto p = payload(103);
             p.title = "Desk at home";
             p.username = "bob";
             return EntryEdit::updateEntry(idOf(103), p);
         }},
        {"user name changed to one already counted",
         [&] {
             // Moves a use from one counted name to another: alice goes from 3 to 4, and item10
             // from 2 to 1, which entry 107 still holds.
             auto p = payload(102);
             p.username = "alice";
             return EntryEdit::updateEntry(idOf(102), p);
         }},
        {"entry moved to a group with other tags", [&] { return EntryEdit::moveEntry(idOf(101), idOf(4)); }},
        {"entry deleted to the recycle bin", [&] { return EntryEdit::deleteEntry(idOf(109), true); }},
        {"group renamed",
         [&] {
             // Changes the folder paths of entries that are not edited themselves: those in Work
             // go from "Mail / Work" to "Post / Work".
             auto p = group(3);
             p.name = "Post";
             return EntryEdit::updateGroup(idOf(3), p);
         }},
        {"tags changed on a group",
         [&] {
             // Work and its entries are not edited, but the tag they inherit turns from b to c,
             // and with it their searchable texts. That a subtree is unchanged is therefore not
             // enough to keep its rows.
             auto p = group(3);
             p.tags = {"c"};
             return EntryEdit::updateGroup(idOf(3), p);
         }},
        {"group moved", [&] { return EntryEdit::moveGroup(idOf(4), idOf(9)); }},
        {"entry added",
         [&] {
             // Vault's own entries are walked before its groups, so the new text comes ahead of
             // all those below and shifts their positions in the packed texts.
             EntryDraftPayload p;
             p.title = "New one";
             p.username = "carol";
             p.tags = {"c"};
             return EntryEdit::createEntry(idOf(2), p);
         }},
        {"group added", [&] { return EntryEdit::createGroup(idOf(2), "Fresh"); }},
        {"searching turned on above hidden entries",
         [&] { return EntryEdit::setGroupSearchingEnabled(idOf(7), InheritableBoolPayload::enabled); }},
        {"group with entries deleted to the recycle bin", [&] { return EntryEdit::deleteGroup(idOf(3), true); }},
        {"entry deleted for good", [&] { return EntryEdit::deleteEntry(idOf(100), false); }},
    };

    SessionIndexes freshBefore(draft.currentRootGroupStorage(), "en_US");
    SessionIndexes reusedBefore(draft.currentRootGroupStorage(), freshBefore, "en_US");
    expectSameAsFromNothing(reusedBefore, freshBefore);
    // Each reused index is built on the reused one before it, not on a fresh one, so a mistake
    // carried over in one step is still there to be noticed in later ones.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        draft = draft.applying(step.edit());
        SessionIndexes fresh(draft.currentRootGroupStorage(), "en_US");
        SessionIndexes reused(draft.currentRootGroupStorage(), reusedBefore, "en_US");
        expectSameAsFromNothing(reused, fresh);
        // Both chains have to report the same tables as changed, so reusing rows may neither hide
        // a change nor claim one.
        EXPECT_EQ(reused.changedTables(reusedBefore), fresh.changedTables(freshBefore));
        // The old pair is replaced last: the rebuild and both changedTables calls above still read
        // it.
        freshBefore = std::move(fresh);
        reusedBefore = std::move(reused);
    }
    // A deletion in a database without a recycle bin makes one.
    DatabaseDraft binless(KPGroupConstPtr(t.root), KPMeta{}, key);
    const SessionIndexes withoutBin(binless.currentRootGroupStorage(), "en_US");
    // Entry 107 is still in Hidden here, because the steps above changed the draft and not t.root.
    binless = binless.applying(EntryEdit::deleteEntry(idOf(107), true));
    const SessionIndexes withBin(binless.currentRootGroupStorage(), withoutBin, "en_US");
    ASSERT_TRUE(withBin.recycleBinID());
    EXPECT_NE(withBin.recycleBinID(), withoutBin.recycleBinID());
    EXPECT_TRUE(withBin.recycleBinEntryIDs.contains(idOf(107)));
    expectSameAsFromNothing(withBin, SessionIndexes(binless.currentRootGroupStorage(), "en_US"));
    // A different folding makes every text again.
    SessionIndexes turkish(draft.currentRootGroupStorage(), reusedBefore, "tr_TR");
    // Entry 108, searchable since the step that turned searching on for Hidden, shows the
    // difference: Inherited begins with a plain i when folded for en_US and with the dotless
    // letter for tr_TR. Texts taken over from the earlier tables would keep the wrong one.
    expectSameAsFromNothing(turkish, SessionIndexes(draft.currentRootGroupStorage(), "tr_TR"));
}

TEST(EntrySortTest, TitlesAreCaseInsensitiveAndNotNumeric) {
    using O = EntrySort::SortOrder;
    // Alpha and alpha count as equal and stay in stored order, 2 before 3. Item 10 comes before
    // Item 9 because 1 is less than 9 when compared character by character.
    const std::vector<KPEntry> stored = {makeEntry(1, "beta"), makeEntry(2, "Alpha"), makeEntry(3, "alpha"),
                                         makeEntry(4, "Item 9"), makeEntry(5, "Item 10")};
    std::vector<std::string> got;
    for (const auto& e : EntrySort::sortEntries(stored, O::title, true)) got.push_back(e.title);
    EXPECT_EQ(got, (std::vector<std::string>{"Alpha", "alpha", "beta", "Item 10", "Item 9"}));

    std::vector<KPEntry> dated = {makeEntry(1, "new"), makeEntry(2, "none"), makeEntry(3, "old")};
    // An entry without a date sorts as if older than any date: ascending gives none, 100, 200 and
    // descending gives 200, 100, none.
    dated[0].creationTime = Date{200};
    dated[2].creationTime = Date{100};
    std::vector<const KPEntry*> pointers = {&dated[0], &dated[1], &dated[2]};
    EXPECT_EQ(titles(EntrySort::sortEntries(pointers, O::createdDate, true)),
              (std::vector<std::string>{"none", "old", "new"}));
    EXPECT_EQ(titles(EntrySort::sortEntries(pointers, O::createdDate, false)),
              (std::vector<std::string>{"new", "old", "none"}));
    EXPECT_EQ(titles(EntrySort::sortEntries(pointers, O::modifiedDate, true)),
              (std::vector<std::string>{"new", "none", "old"}));  // all equal: stored order
}

// Many titles are sorted by collation keys: the order must be the collator's own, equal
// titles keeping their stored order in both directions.
TEST(EntrySortTest, ManyTitlesSortAsTheCollatorComparesThem) {
    const std::vector<std::string> kinds = {"beta", "Alpha", "alpha", "ALPHA", "Item 9", "Item 10", "", "\xff\xfe",
                                            "\u00E9t\u00E9", "ete", "Ete", "\u00C9T\u00C9", "\U0001F600 smile",
                                            "\u0416\u0443\u043A", "Zebra", "zebra", " space", "a\tb"};
    std::vector<KPEntry> stored;
    // 7 shares no factor with the 18 kinds, so all of them come up, and equal titles lie 18 places
    // apart instead of side by side. Their ids then show whether stored order was kept.
    for (int i = 0; i < 200; ++i) stored.push_back(makeEntry(i, kinds[static_cast<std::size_t>(i * 7) % kinds.size()]));
    ASSERT_GE(stored.size(), 64u);
    const auto ids = [](const std::vector<KPEntry>& entries) {
        std::vector<Uuid> out;
        for (const auto& e : entries) out.push_back(e.id);
        return out;
    };
    for (const bool ascending : {true, false}) {
        auto expected = stored;
        // Descending turns the comparison round, not the finished list. Reversing the list would
        // also reverse equal titles, which must stay in stored order both ways.
        std::stable_sort(expected.begin(), expected.end(), [&](const KPEntry& a, const KPEntry& b) {
            const int c = unicode::localizedCaseInsensitiveCompare(a.title, b.title);
            return ascending ? c < 0 : c > 0;
        });
        EXPECT_EQ(ids(EntrySort::sortEntries(stored, EntrySort::SortOrder::title, ascending)), ids(expected))
            << (ascending ? "ascending" : "descending");
        // The same order as positions in the stored list.
        std::vector<const KPEntry*> pointers;
        for (const auto& e : stored) pointers.push_back(&e);
        std::vector<Uuid> byPosition;
        // The positions refer to `pointers`, which has the same order as `stored`. With at(), a
        // position out of range throws instead of reading past the end.
        for (const std::uint32_t p : EntrySort::sortedPositions(pointers, EntrySort::SortOrder::title, ascending))
            byPosition.push_back(stored.at(p).id);
        EXPECT_EQ(byPosition, ids(expected)) << (ascending ? "ascending" : "descending");
    }
}

// Turning a sorted order round gives what sorting the other way gives: many equal titles and
// dates, in runs of every length, keep their stored order both ways.
TEST(EntrySortTest, AReversedOrderIsTheOtherDirectionsSort) {
    using O = EntrySort::SortOrder;
    const std::vector<std::string> kinds = {"beta", "Alpha", "alpha", "ALPHA", "Item 9", "", "\u00E9t\u00E9", "ete"};
    // No entries, one entry, a short list and a long one: the first two have no neighbours to
    // compare, so the tie flags must cope with that too.
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{200}}) {
        std::vector<KPEntry> stored;
        for (std::size_t i = 0; i < count; ++i) {
            stored.push_back(makeEntry(static_cast<int>(i), kinds[(i * 5) % kinds.size()]));
            // Every third entry stays undated and the others get 0 to 3. Entry 4 has Date{0} next
            // to undated ones such as entry 0, so "no date" and the smallest date have to be told
            // apart the same way in both directions. Nobody sets a modified date, which makes the
            // whole list one run of ties for that order.
            if (i % 3) stored.back().creationTime = Date{static_cast<double>(i % 4)};
        }
        std::vector<const KPEntry*> pointers;
        for (const auto& e : stored) pointers.push_back(&e);
        for (const O order : {O::title, O::createdDate, O::modifiedDate}) {
            for (const bool ascending : {true, false}) {
                std::vector<bool> ties;
                // `ties` records which neighbours in the sorted order compare equal. The positions
                // alone do not show that, and turning the order round needs it.
                auto positions = EntrySort::sortedPositions(pointers, order, ascending, &ties);
                std::vector<bool> otherTies;
                const auto other = EntrySort::sortedPositions(pointers, order, !ascending, &otherTies);
                // Changes both arguments in place, so the flags fit the new order too. With beta,
                // Alpha and alpha at 0, 1 and 2, ascending is 1, 2, 0; a plain reversal gives 0,
                // 2, 1, but descending is 0, 1, 2, because the run of equal titles has to keep its
                // stored order.
                EntrySort::reverseSortedPositions(positions, ties);
                EXPECT_EQ(positions, other) << count << " " << static_cast<int>(order) << " " << ascending;
                EXPECT_EQ(ties, otherTies) << count << " " << static_cast<int>(order) << " " << ascending;
            }
        }
    }
}

TEST(EntrySortTest, RecycleBinGoesLast) {
    using O = EntrySort::SortOrder;
    const auto bin = makeGroup(1, "Recycle Bin");
    const auto a = makeGroup(2, "Archive");
    const auto z = makeGroup(3, "Zoo");
    const auto names = [](const std::vector<KPGroupPtr>& groups) {
        std::vector<std::string> out;
        for (const auto& g : groups) out.push_back(g->name);
        return out;
    };
    // The bin goes last in both directions, although by name it belongs between Archive and Zoo.
    EXPECT_EQ(names(EntrySort::sortedGroups({a, bin, z}, O::title, false, bin->id)),
              (std::vector<std::string>{"Zoo", "Archive", "Recycle Bin"}));
    EXPECT_EQ(names(EntrySort::sortedGroups({z, a, bin}, O::title, true, bin->id)),
              (std::vector<std::string>{"Archive", "Zoo", "Recycle Bin"}));
    // Without a bin id the group is sorted like any other: its name alone does not make it the
    // bin.
    EXPECT_EQ(names(EntrySort::sortedGroups({a, bin, z}, O::title, false, std::nullopt)),
              (std::vector<std::string>{"Zoo", "Recycle Bin", "Archive"}));
}
