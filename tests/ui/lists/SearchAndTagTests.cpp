/*
 * Checks what the search view and the tag lists show for a session, without any widget. The
 * fixture installs the tree from listTree; a test then changes the session through its search
 * text, sort order or edits and asks for the content again. The content is a value taken at the
 * time of the call, so it has to be fetched anew after each change. Where there is nothing to
 * list, a placeholder with its title, symbol or description is checked instead.
 */
#include <gtest/gtest.h>

#include "Tessaly/ui/lists/SearchResults.hpp"
#include "Tessaly/ui/lists/TagLists.hpp"
#include "ui/lists/ListsTestSupport.hpp"

namespace tessaly::testing {
namespace {

// The session is made from the harness, so the harness has to be declared first; it is then also
// destroyed last.
class ListContentTest : public ::testing::Test {
protected:
    SessionHarness harness;
    std::shared_ptr<DatabaseViewModel> session = harness.make();

    // The tree takes its moment from the harness clock, so Broker's expiry lies 60 before the
    // session's own time.
    void SetUp() override { SessionHarness::installByHand(*session, listTree(harness.clock.now())); }

    // Turns ids into titles, in the same order, for readable comparisons. Each id must belong to
    // an entry of the session, as the result of the lookup is dereferenced unchecked.
    std::vector<std::string> titles(const std::vector<Uuid>& ids) const {
        std::vector<std::string> result;
        for (const auto& id : ids) result.push_back(session->entry(id)->title);
        return result;
    }
};

TEST_F(ListContentTest, SearchStates) {
    using State = SearchViewContent::State;
    struct Case {
        const char* name;
        std::string text;
        bool showsView;
        State state;
        std::string_view identifier;
        std::string description;
    };
    // Empty text keeps the search view away, while white space alone opens it with the same
    // prompt. Text without a match is quoted untrimmed, and a "%@" typed by the user is not filled
    // in a second time.
    const Case cases[] = {
        {"empty", "", false, State::prompt, "", "Type to search by title, username, URL, notes, or tags."},
        {"spaces and newlines", "  \n ", true, State::prompt, "",
         "Type to search by title, username, URL, notes, or tags."},
        {"no match keeps the text as typed", "  zzz ", true, State::noResults, "search.no-results",
         "No entries matched \"  zzz \"."},
        {"placeholder in the text is data", "%@ %1", true, State::noResults, "search.no-results",
         "No entries matched \"%@ %1\"."},
        {"matches", "bro", true, State::results, "search.results", ""},
    };
    for (const auto& c : cases) {
        session->setSearchText(c.text);
        auto content = searchViewContent(*session);
        EXPECT_EQ(showsSearchView(*session), c.showsView) << c.name;
        EXPECT_EQ(content.state, c.state) << c.name;
        EXPECT_EQ(content.identifier, c.identifier) << c.name;
        // Results come without a placeholder, so the "matches" case compares two empty texts.
        EXPECT_EQ(content.placeholder ? content.placeholder->description() : "", c.description) << c.name;
    }
    session->setSearchText("o");
    auto content = searchViewContent(*session);
    std::vector<Uuid> expected;
    for (const KPEntry* entry : session->searchResults()) expected.push_back(entry->id);
    // With fewer than two results the comparison below would say nothing about their order.
    EXPECT_GT(expected.size(), 1u);
    EXPECT_EQ(content.resultIDs, expected);
    // The description is translated before the text goes in.
    session->setSearchText("q");
    // The translator returns a template that still holds "%@", and the search text "q" is put in
    // afterwards.
    EXPECT_EQ(searchViewContent(*session).placeholder->description(
                  [](std::string_view) { return std::string("Keine Treffer für „%@“"); }),
              "Keine Treffer für „q“");
}

TEST_F(ListContentTest, TagListOrderCountsAndIdentifiers) {
    auto content = tagListContent(*session);
    ASSERT_FALSE(content.placeholder);
    std::vector<std::string> tags, identifiers;
    for (const auto& row : content.rows) {
        tags.push_back(row.tag);
        identifiers.push_back(row.identifier);
    }
    // The order ignores case, so "Home / Office" comes between finance and tag2, and compares
    // digits as numbers, so tag2 precedes tag10. "Work" and "work" keep separate rows yet share
    // one identifier, because the slug is in lower case; an identifier therefore need not be
    // unique.
    EXPECT_EQ(tags, (std::vector<std::string>{"finance", "Home / Office", "tag2", "tag10", "Work", "work"}));
    EXPECT_EQ(identifiers, (std::vector<std::string>{"tag-list.row.finance", "tag-list.row.home---office",
                                                     "tag-list.row.tag2", "tag-list.row.tag10", "tag-list.row.work",
                                                     "tag-list.row.work"}));
    // finance is on Bank and Broker; tag2 is on Broker alone.
    EXPECT_EQ(content.rows[0].entryCount, 2);
    EXPECT_EQ(content.rows[2].entryCount, 1);
}

TEST_F(ListContentTest, NoTagsThenATagAppears) {
    // Replaces the tree from SetUp with one that has no tags.
    SessionHarness::installByHand(*session, sessionTree());
    auto content = tagListContent(*session);
    ASSERT_TRUE(content.placeholder);
    EXPECT_EQ(content.placeholder->title, "No Tags");
    EXPECT_EQ(content.placeholder->symbol, "tag");
    EntryDraftPayload payload;
    payload.title = "Tagged";
    payload.tags = {"new"};
    session->saveEntryDraft(payload, sessionUuid(2));
    content = tagListContent(*session);
    EXPECT_FALSE(content.placeholder);
    ASSERT_EQ(content.rows.size(), 1u);
    EXPECT_EQ(content.rows[0].tag, "new");
}

TEST_F(ListContentTest, TagEntriesFollowSortAndEdits) {
    // Field and direction are both set here, so the expected order does not rest on the session's
    // defaults.
    session->setSortOrder(DatabaseViewModel::SortOrder::title);
    session->setSortAscending(true);
    auto content = tagEntriesContent(*session, "finance");
    EXPECT_EQ(titles(content.entryIDs), (std::vector<std::string>{"Bank", "Broker"}));
    EXPECT_EQ(content.subtitle, "finance");
    EXPECT_FALSE(content.placeholder);
    session->setSortAscending(false);
    EXPECT_EQ(titles(tagEntriesContent(*session, "finance").entryIDs), (std::vector<std::string>{"Broker", "Bank"}));

    // An edit that takes the tag off one entry, then off the last one carrying it.
    const auto dropFinance = [&](const Uuid& id) {
        // The payload starts from the entry's present values, so the update is meant to change the
        // tags and leave the rest. It needs a session that holds its key.
        auto payload = EntryDraftPayload::fromEntry(*session->entry(id), *session->sessionKey());
        std::erase(payload.tags, "finance");
        session->applyEdit({EntryEdit::updateEntry(id, payload)});
    };
    // Broker goes first, which leaves Bank as the last entry with the tag and the list still
    // without a placeholder.
    dropFinance(sessionUuid(50));
    content = tagEntriesContent(*session, "finance");
    EXPECT_EQ(titles(content.entryIDs), (std::vector<std::string>{"Bank"}));
    EXPECT_FALSE(content.placeholder);
    dropFinance(sessionUuid(10));
    // Asking for a tag that no entry has any more is valid: it gives an empty list and a
    // placeholder, as for a tag view left open during the edit.
    auto gone = tagEntriesContent(*session, "finance");
    EXPECT_TRUE(gone.entryIDs.empty());
    ASSERT_TRUE(gone.placeholder);
    EXPECT_EQ(gone.placeholder->title, "No Entries");
    EXPECT_EQ(gone.placeholder->symbol, "tag.slash");
    EXPECT_EQ(gone.placeholder->description(), "No entries carry this tag anymore.");
}

}  // namespace
}  // namespace tessaly::testing
