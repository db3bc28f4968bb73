/*
 * Checks the logic behind the entry detail screen without showing widgets: which sections an entry
 * yields, copying and revealing secrets, copy confirmation, tag layout, drag and drop, links,
 * attachment previews and website icons. Most tests put a hand-made entry or tree into a session,
 * act on it, then run the queued work themselves. Clocks, worker queues and owner prompts are
 * driven by hand, so a test can look at the state between a request and its answer. The secret
 * access environment and the preview base directory are shared by the whole process, so tests that
 * replace them must put them back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "Tessaly/model/Clipboard.hpp"
#include "Tessaly/model/PasskeyCredential.hpp"
#include "Tessaly/storage/AttachmentPreviewFiles.hpp"
#include "Tessaly/ui/entry/AttachmentRowModel.hpp"
#include "Tessaly/ui/entry/CopyConfirmation.hpp"
#include "Tessaly/ui/entry/EntryDetailActions.hpp"
#include "Tessaly/ui/entry/EntryDetailContent.hpp"
#include "Tessaly/ui/entry/EntryDrag.hpp"
#include "Tessaly/ui/entry/NoteLinks.hpp"
#include "Tessaly/ui/entry/SecretAccess.hpp"
#include "Tessaly/ui/foundation/FlowArrangement.hpp"
#include "Tessaly/ui/entry/WebsiteIconLookup.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace entrydetailtests {

using namespace tessaly;
using tessaly::testing::SessionHarness;
using tessaly::testing::sessionUuid;
using Kind = EntryDetail::SectionKind;

// A session holding one entry (id 40) in Root, shaped by the test, with the harness's clock.
struct DetailFixture {
    // Must stay declared before the session, because members are initialised in this order and the
    // session is made by the harness.
    SessionHarness harness;
    std::shared_ptr<DatabaseViewModel> session = harness.make();
    Uuid entryID = sessionUuid(40);

    // Builds the session around one entry. The shape callback has to finish before the entry joins
    // the tree, since push_back stores a copy and later changes to the local would be lost.
    void install(const std::function<void(KPEntry&, const SymmetricKey&)>& shape) {
        // The same key goes to the shape callback and to the session; a value sealed with another
        // key could not be opened through the session.
        auto key = std::make_shared<const SymmetricKey>(SymmetricKey::random());
        auto tree = tessaly::testing::sessionTree();
        KPEntry entry;
        entry.id = entryID;
        shape(entry, *key);
        tree->entries.push_back(entry);
        SessionHarness::installByHand(*session, tree);
        session->setSessionKey(key);
        session->rebuildIndexes();
    }
    // Builds afresh on each call, so a test sees session changes made since the last one. The
    // default time of 1000 is what the expiry cases below are measured against.
    EntryDetail::Content content(Date now = Date{1000}) { return EntryDetail::build(*session, entryID, now); }
};

TEST(EntryDetailContent, FieldKeys) {
    EXPECT_EQ(EntryDetail::fieldKey("Relying Party"), "relying_party");
    EXPECT_EQ(EntryDetail::fieldKey("API-Key.v2 Token"), "api-key.v2_token");
    EXPECT_EQ(EntryDetail::fieldKey("PIN"), "pin");
    EXPECT_EQ(EntryDetail::fieldKey("Anything", std::string("username")), "username");
}

TEST(EntryDetailContent, AFullEntryListsEverySectionInOrder) {
    DetailFixture f;
    f.install([](KPEntry& e, const SymmetricKey& key) {
        e.title = "Bank";
        e.username = "alice";
        e.password = EncryptedValue::seal(std::string_view("s3cret"), key);
        e.url = "https://bank.example.com";
        // This one field appears twice, as an additional URL labelled URL 2 and again in the
        // custom field list.
        e.customFields["KP2A_URL_1"] = "https://second.example.com";
        // Both cases of b tell code-point order from a case-blind sort: B is 66, K 75, P 80, a 97
        // and b 98, so upper-case names come first.
        e.customFields["b"] = "lower b";
        e.customFields["B"] = "upper B";
        e.customFields["a"] = "lower a";
        e.customFields["PIN"] = "1234";
        e.protectedStringKeys.insert("PIN");
        e.totpConfig = TOTPConfig{EncryptedValue::seal(std::string_view("JBSWY3DPEHPK3PXP"), key), std::nullopt,
                                  std::nullopt, 30, 6, TOTPAlgorithm::sha1};
        e.notes = "See https://example.com.";
        e.attachments.push_back({"scan.pdf", 0, 0});
        e.tags = {"Finance", "My Tag/Sub"};
        e.creationTime = Date{10};
        e.lastModificationTime = Date{20};
        e.expires = true;
        // Equal to the time passed to content, so an entry counts as expired from the very second
        // of its expiry. The table below has the neighbouring case, 1001 against 1000, which gives
        // no warning.
        e.expiryTime = Date{1000};
        e.history.resize(1234);
        e.customFields[std::string(PasskeyCredential::usernameField)] = "passkey-user";
    });
    auto content = f.content(Date{1000});
    ASSERT_TRUE(content.isAvailable);
    EXPECT_TRUE(content.isEditable);
    const std::vector<Kind> expected = {Kind::header,  Kind::expiryWarning, Kind::username,    Kind::password,
                                        Kind::url,     Kind::additionalURL, Kind::oneTimeCode, Kind::notes,
                                        Kind::customFields, Kind::attachments, Kind::tags,   Kind::details,
                                        Kind::history};
    // Compares the whole list, so a section that is missing, extra or out of place fails the test.
    EXPECT_EQ(content.kinds(), expected);
    EXPECT_EQ(content.section(Kind::header)->text.view(), "Bank");
    EXPECT_EQ(content.section(Kind::additionalURL)->label, "URL 2");
    std::vector<std::string> keys;
    for (const auto& field : content.section(Kind::customFields)->customFields) keys.push_back(field.key);
    // Code-point order; the further URL is listed here too, the passkey field is not.
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "KP2A_URL_1", "PIN", "a", "b"}));
    // Index 2 is PIN in the sorted list, the one key added to protectedStringKeys.
    EXPECT_TRUE(content.section(Kind::customFields)->customFields[2].isProtected);
    EXPECT_EQ(content.section(Kind::history)->historyCount, 1234u);
    const auto& details = content.section(Kind::details)->details;
    ASSERT_EQ(details.size(), 3u);  // Auto-Type is on and has no sequence: no summary
    EXPECT_EQ(details[0].label, "Created");
    EXPECT_EQ(details[2].identifier, "entry-detail.expiry");
}

// Each row shapes an otherwise empty entry, lists the exact sections it must produce and may add a
// closer check. An empty entry yields the header alone, since times that were never set make no
// Details section.
TEST(EntryDetailContent, ConditionsOfSingleSections) {
    struct Case {
        std::string name;
        std::function<void(KPEntry&, const SymmetricKey&)> shape;
        std::vector<Kind> kinds;
        std::function<void(const EntryDetail::Content&)> check;
    };
    const std::vector<Case> cases = {
        {"empty title and nothing else", [](KPEntry&, const SymmetricKey&) {}, {Kind::header},
         [](const auto& c) { EXPECT_EQ(c.section(Kind::header)->text.view(), "(untitled)"); }},
        {"title of spaces kept", [](KPEntry& e, const SymmetricKey&) { e.title = "   "; }, {Kind::header},
         [](const auto& c) { EXPECT_EQ(c.section(Kind::header)->text.view(), "   "); }},
        {"markup kept literally", [](KPEntry& e, const SymmetricKey&) { e.title = "<b>x</b>"; }, {Kind::header},
         [](const auto& c) { EXPECT_EQ(c.section(Kind::header)->text.view(), "<b>x</b>"); }},
        {"empty password has no row",
         [](KPEntry& e, const SymmetricKey& key) { e.password = EncryptedValue::seal(std::string_view(""), key); },
         {Kind::header}, nullptr},
        {"expiry a second later is no warning",
         [](KPEntry& e, const SymmetricKey&) {
             e.expires = true;
             // One second after the default time of 1000: no warning yet, but an expiry with its
             // flag set still earns a row in Details.
             e.expiryTime = Date{1001};
         },
         {Kind::header, Kind::details}, nullptr},
        {"expiry time without the flag lists nothing",
         [](KPEntry& e, const SymmetricKey&) { e.expiryTime = Date{5}; }, {Kind::header}, nullptr},
        {"only hidden custom fields",
         [](KPEntry& e, const SymmetricKey&) {
             // Passkey fields are hidden under both prefixes, and once no visible field is left
             // the custom fields section disappears too, rather than showing empty.
             e.customFields["KPEX_PASSKEY_USERNAME"] = "u";
             e.customFields["KPXC_PASSKEY_USERNAME"] = "u";
         },
         {Kind::header}, nullptr},
        {"custom sequence summary",
         [](KPEntry& e, const SymmetricKey&) {
             // The optional has to be filled before its members are reached. A fresh value is
             // enabled, so the summary reports the sequence and not Disabled.
             e.autoType = KPAutoType{};
             e.autoType->defaultSequence = "{USERNAME}{ENTER}";
         },
         {Kind::header, Kind::details},
         [](const auto& c) {
             const auto& d = c.section(Kind::details)->details;
             // The fatal check leaves this lambda before d[0] is read from an empty list; the loop
             // over the cases goes on.
             ASSERT_EQ(d.size(), 1u);
             EXPECT_EQ(d[0].text, "Custom sequence");
             EXPECT_EQ(d[0].identifier, "entry-detail.auto-type-summary");
         }},
        {"auto-type disabled alone makes Details",
         [](KPEntry& e, const SymmetricKey&) {
             e.autoType = KPAutoType{};
             e.autoType->enabled = false;
         },
         {Kind::header, Kind::details},
         [](const auto& c) { EXPECT_EQ(c.section(Kind::details)->details[0].text, "Disabled"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case keeps one entry's fields from leaking into the next.
        DetailFixture f;
        f.install(c.shape);
        auto content = f.content();
        EXPECT_EQ(content.kinds(), c.kinds);
        // Cases given nullptr hold an empty function, and calling that would throw.
        if (c.check) c.check(content);
    }
}

TEST(EntryDetailContent, UnavailableLockedReadOnlyAndCopyEvents) {
    DetailFixture f;
    f.install([](KPEntry& e, const SymmetricKey&) {
        e.username = "alice";
        e.url = "example.com";
    });
    // A copy of another field, or of another entry, confirms nothing here.
    f.session->setLastEntryCopy(EntryCopyEvent::make(f.entryID, CopiedEntryField::password));
    EXPECT_FALSE(f.content().section(Kind::username)->externalCopyID);
    f.session->setLastEntryCopy(EntryCopyEvent::make(sessionUuid(10), CopiedEntryField::username));
    EXPECT_FALSE(f.content().section(Kind::username)->externalCopyID);
    // Kept in a variable because the row must report this very event's id, not merely that some
    // copy happened.
    auto event = EntryCopyEvent::make(f.entryID, CopiedEntryField::username);
    f.session->setLastEntryCopy(event);
    EXPECT_EQ(f.content().section(Kind::username)->externalCopyID, event.id);
    // The entry matches but the field does not, so the URL row stays unconfirmed while the
    // username row shows the event.
    EXPECT_FALSE(f.content().section(Kind::url)->externalCopyID);

    // An entry from a KDBX 3.1 file can be viewed but not edited; with no opened version set it is
    // editable again.
    f.session->setOpenedFormatVersion(KDBXParser::FileVersion::kdbx3_1());
    EXPECT_FALSE(f.content().isEditable);
    f.session->setOpenedFormatVersion(std::nullopt);
    EXPECT_TRUE(f.content().isEditable);

    // An id that is not in the tree gives content marked unavailable instead of an error.
    EXPECT_FALSE(EntryDetail::build(*f.session, sessionUuid(77), Date{0}).isAvailable);
    f.session->setSessionKey(nullptr);  // locked, the index may still hold the entry
    EXPECT_FALSE(f.content().isAvailable);
}

// Green needs a share strictly above 0.3: 10 of 30 seconds is 0.333 and green, while 9 of 30 and
// 18 of 60 are both 0.3 and already orange. The division rounds to the same double as the literal
// 0.3, so the boundary is exact.
TEST(EntryDetailContent, TheRingTurnsOrangeAtThirtyPercent) {
    EXPECT_TRUE(EntryDetail::countdownRingIsGreen(10.0 / 30));
    EXPECT_FALSE(EntryDetail::countdownRingIsGreen(9.0 / 30));
    EXPECT_FALSE(EntryDetail::countdownRingIsGreen(0.3));
    EXPECT_TRUE(EntryDetail::countdownRingIsGreen(0.3000001));
    EXPECT_FALSE(EntryDetail::countdownRingIsGreen(18.0 / 60));
}

// MARK: copying and revealing

struct SecretFixture : DetailFixture {
    std::vector<std::string> copied;
    // Answers are kept here instead of being given, so a test decides when and how the owner
    // replies. The index is the order in which prompts were raised.
    std::vector<std::function<void(bool)>> prompts;
    std::vector<SecretAccess::Use> uses;
    bool requireAuth = true;
    // Replaces the process-wide environment with lambdas that capture this fixture, so two of
    // these fixtures must not be alive at once.
    SecretFixture() {
        install([](KPEntry& e, const SymmetricKey& key) { e.password = EncryptedValue::seal(std::string_view("pw"), key); });
        auto& env = SecretAccess::environment();
        env.copyToClipboard = [this](std::string_view text) { copied.emplace_back(text); };
        env.requireAuthenticationToCopy = [this] { return requireAuth; };
        env.confirmOwner = [this](SecretAccess::Use use, std::function<void(bool)> done) {
            uses.push_back(use);
            prompts.push_back(std::move(done));
        };
    }
    // Without this reset the environment would go on holding lambdas that point at a destroyed
    // fixture.
    ~SecretFixture() { SecretAccess::environment() = {}; }
    // Returns a resolver that counts how often the password is really opened, which lets tests
    // prove that a refused copy never decrypts it. The counter belongs to the caller and must
    // outlive the resolver.
    std::function<SecureString(const SessionBrowsing&)> password(int* calls) {
        Uuid id = entryID;
        return [id, calls](const SessionBrowsing& open) {
            ++*calls;
            return open.resolvedPassword(*open.entry(id));
        };
    }
};

// A prompt appears only when the caller asks for authentication and the setting demands it as
// well. Either one being off copies at once, and a failed owner check copies, confirms and
// resolves nothing.
TEST(SecretAccessTest, CopyAsksTheOwnerOnlyWhenTheValueAndTheSettingSaySo) {
    struct Case {
        std::string name;
        bool requireAuth;
        bool setting;
        std::optional<bool> answer;  // none: no prompt expected
        bool copies;
    };
    const Case cases[] = {
        {"plain value", false, true, std::nullopt, true},
        {"setting off", true, false, std::nullopt, true},
        {"owner passes", true, true, true, true},
        {"owner fails", true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SecretFixture f;
        // The environment lambda reads this field when called, so setting it after construction
        // still takes effect.
        f.requireAuth = c.setting;
        int resolved = 0, confirmed = 0;
        SecretAccess::copy(f.session, c.requireAuth, f.password(&resolved), [&] { ++confirmed; });
        ASSERT_EQ(f.prompts.size(), c.answer ? 1u : 0u);
        if (c.answer) {
            EXPECT_EQ(resolved, 0) << "the password is opened only after the prompt";
            EXPECT_EQ(f.uses[0], SecretAccess::Use::copyPassword);
            // Plays the owner's reply. With false, as in the last case, all the counters below
            // must stay at 0.
            f.prompts[0](*c.answer);
        }
        EXPECT_EQ(f.copied, c.copies ? std::vector<std::string>{"pw"} : std::vector<std::string>{});
        EXPECT_EQ(confirmed, c.copies ? 1 : 0);
        EXPECT_EQ(resolved, c.copies ? 1 : 0);
    }
}

TEST(SecretAccessTest, APromptAnsweredAfterALockCopiesAndRevealsNothing) {
    SecretFixture f;
    int resolved = 0, confirmed = 0;
    SecretAccess::copy(f.session, true, f.password(&resolved), [&] { ++confirmed; });
    std::optional<bool> revealed;
    SecretAccess::confirmReveal(f.session, [&](bool passed) { revealed = passed; });
    ASSERT_EQ(f.prompts.size(), 2u);
    // Both prompts are still open here. The session is unlocked again before they are answered, so
    // checking only that it is unlocked would let the stale answers through; they must belong to
    // the same lock cycle.
    f.session->lock(true);
    SessionHarness::installByHand(*f.session);  // unlocked again, in a new lock cycle
    f.prompts[0](true);
    f.prompts[1](true);
    EXPECT_TRUE(f.copied.empty());
    EXPECT_EQ(resolved, 0);
    EXPECT_EQ(confirmed, 0);
    // Matches only if the callback ran and passed false; an optional left empty by a callback that
    // never ran would fail.
    EXPECT_EQ(revealed, false);
}

TEST(SecretAccessTest, WithoutAnOwnerCheckNothingProtectedLeaves) {
    SecretFixture f;
    // The fixture demands authentication by default, so with nobody to ask the copy has to be
    // refused. The reveal must also be answered with false, so its caller is not left waiting.
    SecretAccess::environment().confirmOwner = nullptr;
    int resolved = 0;
    SecretAccess::copy(f.session, true, f.password(&resolved), [] {});
    std::optional<bool> revealed;
    SecretAccess::confirmReveal(f.session, [&](bool passed) { revealed = passed; });
    EXPECT_TRUE(f.copied.empty());
    EXPECT_EQ(revealed, false);
}

TEST(SecretAccessTest, RevealAsksEveryTimeOnceAtATimeAndHidesWithoutAsking) {
    SecretFixture f;
    f.requireAuth = false;  // governs copying only
    auto state = std::make_shared<RevealState>();
    int changes = 0;
    auto changed = [&] { ++changes; };
    RevealState::press(state, f.session, changed);
    RevealState::press(state, f.session, changed);  // ignored while asking
    ASSERT_EQ(f.prompts.size(), 1u);
    EXPECT_EQ(f.uses[0], SecretAccess::Use::revealPassword);
    EXPECT_TRUE(state->isAuthenticating());
    f.prompts[0](false);
    EXPECT_FALSE(state->isRevealed());
    EXPECT_FALSE(state->isAuthenticating());

    RevealState::press(state, f.session, changed);
    // Index 1 is the second prompt raised, because the press ignored above added none.
    f.prompts[1](true);
    EXPECT_TRUE(state->isRevealed());
    // Pressing while revealed hides at once; the prompt count below stays at 2.
    RevealState::press(state, f.session, changed);
    EXPECT_FALSE(state->isRevealed());
    EXPECT_EQ(f.prompts.size(), 2u);

    // An answer after the row is gone touches nothing.
    RevealState::press(state, f.session, changed);
    state.reset();
    f.prompts[2](true);
}

// MARK: copy confirmation

TEST(CopyConfirmationTest, ShowsForOneAndAHalfSecondsAfterTheLatestCopy) {
    ManualClock clock;
    ManualScheduler scheduler(clock);
    // In each step the clock moves first, then the trigger is set if there is one, and the last
    // two fields hold the state expected afterwards.
    struct Step {
        double advance;
        std::optional<std::int64_t> trigger;
        bool showing;
        std::int64_t announcements;
    };
    // Starts with a counter of 3: that value shows nothing.
    const Step steps[] = {
        {0, std::nullopt, false, 0}, {0, 3, false, 0},  {0, 4, true, 1},     {1.0, std::nullopt, true, 1},
        {0, 5, true, 2},             {1.0, std::nullopt, true, 2}, {0.49, std::nullopt, true, 2},
        {0.02, std::nullopt, false, 2}, {5, std::nullopt, false, 2}, {0, 6, true, 3},
    };
    CopyConfirmation confirmation(scheduler, 3);
    int posted = 0;
    confirmation.onAnnounce = [&] { ++posted; };
    int i = 0;
    // Trigger 4 shows the mark, and trigger 5 one second later restarts the time. After another
    // 1.0 and 0.49 seconds it has run 1.49 and still shows; 0.02 more makes 1.51 and hides it.
    // Without the restart it would have gone 0.5 seconds after trigger 5.
    for (const auto& step : steps) {
        SCOPED_TRACE(i++);
        scheduler.advance(step.advance);
        if (step.trigger) confirmation.setTrigger(*step.trigger);
        EXPECT_EQ(confirmation.isShowing(), step.showing);
        EXPECT_EQ(confirmation.announcementCount(), step.announcements);
    }
    // Triggers 4, 5 and 6 announce once each; 3 equals the starting counter and does not.
    EXPECT_EQ(posted, 3);
    // Leaving the screen: the pending hide never runs.
    confirmation.disappear();
    // Trigger 6 left the mark showing. Ten seconds is far past its time, so it can still be
    // showing only because the hide was cancelled.
    scheduler.advance(10);
    EXPECT_TRUE(confirmation.isShowing());
}

// MARK: flow layout

TEST(TagFlowTest, WrapsLikeText) {
    // Makes an item that keeps its size whatever width is proposed.
    auto fixed = [](double w, double h) { return [w, h](std::optional<double>) { return FlowSize{w, h}; }; };
    {
        // The second item starts at 40 + 6 = 46 and ends at 96. The third would start at 102, past
        // the width of 100, so it wraps to y = 20 + 6 = 26. The size is the widest row, 96, by 26
        // + 20 = 46.
        auto a = flowArrangement(100, {fixed(40, 20), fixed(50, 20), fixed(30, 20)}, 6);
        EXPECT_EQ(a.positions, (std::vector<FlowPoint>{{0, 0}, {46, 0}, {0, 26}}));
        EXPECT_EQ(a.size, (FlowSize{96, 46}));
    }
    {
        // With no width nothing wraps: the third item starts at 46 + 50 + 6 = 102 and ends at 132.
        // The row is as high as its tallest item, 30, and the items share the top edge.
        auto a = flowArrangement(std::nullopt, {fixed(40, 20), fixed(50, 10), fixed(30, 30)}, 6);
        EXPECT_EQ(a.positions, (std::vector<FlowPoint>{{0, 0}, {46, 0}, {102, 0}}));
        EXPECT_EQ(a.size, (FlowSize{132, 30}));
    }
    EXPECT_EQ(flowArrangement(100, {}, 6).size, (FlowSize{0, 0}));
    {
        // Too wide: measured again at the width and given at most that; only a later item wraps.
        int narrowed = 0;
        // Asks for 300 when free and still overshoots a proposal by 20, so a proposed 100 is
        // answered with 120 and has to be cut to 100. The counter shows that it is proposed a
        // width just once.
        FlowMeasure wide = [&](std::optional<double> proposed) {
            if (proposed) ++narrowed;
            return proposed ? FlowSize{*proposed + 20, 40} : FlowSize{300, 20};
        };
        auto first = flowArrangement(100, {wide, fixed(10, 10)}, 6);
        EXPECT_EQ(narrowed, 1);
        EXPECT_EQ(first.positions[0], (FlowPoint{0, 0}));
        EXPECT_EQ(first.sizes[0], (FlowSize{100, 40}));
        // Placed below the narrowed item, which is 40 high after the second measuring: 40 + 6 =
        // 46.
        EXPECT_EQ(first.positions[1], (FlowPoint{0, 46}));
        auto later = flowArrangement(100, {fixed(10, 10), wide}, 6);
        // Here the wide item is not the first, so it does wrap, to 10 + 6 = 16.
        EXPECT_EQ(later.positions[1], (FlowPoint{0, 16}));
    }
}

// MARK: drag and drop

TEST(EntryDragTest, TheWireFormat) {
    EntryDragItem item{*Uuid::parse("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9")};
    EXPECT_EQ(item.encoded(), R"({"entryID":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"})");
    // 12 characters up to the opening quote of the value, 36 for the UUID and 2 to close make 50.
    EXPECT_EQ(item.encoded().size(), 50u);
    // Lower case is accepted when reading, although encoding writes upper case.
    EXPECT_EQ(EntryDragItem::decode(R"({"entryID":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"})"), item);
    EXPECT_EQ(EntryDragItem::decode(item.encoded()), item);
    // Malformed JSON, a wrong type, a missing field and a UUID without hyphens must all come back
    // as no item.
    for (std::string_view bad : {R"({})", R"({"entryID":5})", R"({"entryID":"not-a-uuid"})", R"([1])", "garbage",
                                 R"({"entryID":"0A1B2C3D4E5F60718293A4B5C6D7E8F9"})", ""}) {
        EXPECT_EQ(EntryDragItem::decode(bad), std::nullopt) << bad;
    }
}

TEST(EntryDragTest, DropsMoveEachEntryOnceAndRefuseWhatCannotMove) {
    SessionHarness harness;
    auto session = harness.make();
    SessionHarness::installByHand(*session);
    auto item = [](int n) { return EntryDragItem{sessionUuid(n)}; };
    const Uuid mail = sessionUuid(2), bin = sessionUuid(3);

    EXPECT_TRUE(EntryDrop::canDrag(*session, sessionUuid(10)));
    EXPECT_FALSE(EntryDrop::canDrag(*session, sessionUuid(30)));  // in the recycle bin
    EXPECT_FALSE(EntryDrop::canAccept(*session, bin));
    // Entry 10 may be dragged, so this refusal is due to the bin as a target.
    EXPECT_FALSE(EntryDrop::perform(session, {item(10)}, bin));
    EXPECT_FALSE(EntryDrop::perform(session, {item(20)}, mail));  // already there
    EXPECT_FALSE(EntryDrop::perform(session, {}, mail));

    // Entry 20 is already in the group and entry 10 is listed twice. The drop still succeeds
    // because one entry really moves, and the count of 3 checks that the repeat adds nothing.
    EXPECT_TRUE(EntryDrop::perform(session, {item(10), item(10), item(20)}, mail));
    EXPECT_EQ(session->parentGroupID(sessionUuid(10)), mail);
    EXPECT_EQ(session->entryCount(mail), 3);
    // The move is visible before this call; only the save waits in the harness's queue.
    harness.runAll();
    // No file behind this session: the save fails and says so.
    EXPECT_TRUE(session->saveError().has_value());

    // The older format turns off both ends of a drag, the entry as a source and the group as a
    // target.
    session->setOpenedFormatVersion(KDBXParser::FileVersion::kdbx3_1());
    EXPECT_FALSE(EntryDrop::canDrag(*session, sessionUuid(21)));
    EXPECT_FALSE(EntryDrop::canAccept(*session, sessionUuid(1)));
}

// MARK: links

TEST(NoteLinksTest, DetectsLinksAndOpensOnlyWebAndMail) {
    struct OpenCase {
        std::string text;
        std::optional<std::string> url;
    };
    // Web addresses with a scheme pass unchanged, even in capitals. Bare hosts get https after
    // surrounding spaces are trimmed, and the other schemes here, empty text and plain words open
    // nothing.
    const OpenCase opens[] = {
        {"https://example.com/a?b=c", "https://example.com/a?b=c"},
        {"HTTP://Example.com", "HTTP://Example.com"},
        {"example.com/login", "https://example.com/login"},
        {" www.example.com ", "https://www.example.com"},
        {"mailto:alice@example.com", "mailto:alice@example.com"},
        {"file:///etc/passwd", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"ssh://host", std::nullopt},
        {"smb://server/share", std::nullopt},
        {"", std::nullopt},
        {"two words", std::nullopt},
    };
    for (const auto& c : opens) EXPECT_EQ(NoteLinks::openableURL(c.text), c.url) << c.text;

    const std::string notes = "Log in at https://bank.example.com/login. Or www.example.org, "
                              "mail bob@example.net (see file:///tmp/x).";
    auto links = NoteLinks::detect(notes);
    // The file address in brackets is not among the three.
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(links[0].url, "https://bank.example.com/login");
    EXPECT_EQ(links[0].start, 10);
    // 8 for the scheme, 16 for the host and 6 for the path make 30, so the full stop that ends the
    // sentence stays outside the link.
    EXPECT_EQ(links[0].length, 30);
    EXPECT_EQ(links[1].url, "https://www.example.org");
    EXPECT_EQ(links[2].url, "mailto:bob@example.net");

    // Positions count UTF-16 units, as the text view does.
    auto accented = NoteLinks::detect("\xC3\xA9\xF0\x9F\x94\x91 https://x.example.com");
    ASSERT_EQ(accented.size(), 1u);
    // The accented letter takes one unit, the key symbol two and the space one, so the link starts
    // at 4; counted in UTF-8 bytes it would be 7.
    EXPECT_EQ(accented[0].start, 4);
    EXPECT_EQ(NoteLinks::detect("(https://example.com/a_(b))")[0].url, "https://example.com/a_(b)");

    // Only words that could hold an address are searched: addresses at the text's ends,
    // after each kind of white space, and words that only look like one.
    struct Case {
        std::string text;
        std::vector<std::pair<int, std::string>> found;  // start, url
    };
    // In the second text the 21-character address starts at 2 and ends at 23, so the next begins
    // at 24 after the line feed. That one has 15 characters and the CR LF pair counts two, giving
    // 41; 15 more and the form feed give 57.
    const std::vector<Case> cases = {
        {"https://a.example.com", {{0, "https://a.example.com"}}},
        {"x\thttps://a.example.com\nwww.example.org\r\nbob@example.net\fmailto:amy@example.com",
         {{2, "https://a.example.com"}, {24, "https://www.example.org"}, {41, "mailto:bob@example.net"},
          {57, "mailto:amy@example.com"}}},
        {"time 10:30, ratio a:b, @handle, awww.no and wwwx", {}},
        {"see:https://a.example.com", {{4, "https://a.example.com"}}},
        {"\xC3\xA9\xC3\xA9 mail:bob@example.net", {{8, "mailto:bob@example.net"}}},
        {"(www.example.org)", {{1, "https://www.example.org"}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<int, std::string>> found;
        for (const auto& link : NoteLinks::detect(c.text)) found.emplace_back(link.start, link.url);
        EXPECT_EQ(found, c.found) << c.text;
    }
}

// MARK: attachments

TEST(AttachmentRowTest, IdleResolvingPreviewingDangling) {
    std::string pattern = (std::filesystem::temp_directory_path() / "calvento-rows-XXXXXX").string();
    // mkdtemp writes the final name into the string it is given, so the path is built from pattern
    // only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path scratch = pattern;
    AttachmentPreviewFiles::useBaseForTesting(scratch / "Calvento");

    DetailFixture f;
    f.install([](KPEntry&, const SymmetricKey&) {});
    BinaryPool pool;
    // The first byte of a raw field is a flag byte, not content: these three bytes are a two-byte
    // attachment, and the next field is an empty one.
    pool.rawFields.push_back(SecureBytes{0x01, 'h', 'i'});
    pool.rawFields.push_back(SecureBytes{0x00});
    f.session->setBinaryPool(std::make_shared<const BinaryPool>(pool));

    // The attachment's second value picks the pool field, here the first one; the last argument
    // only numbers the row's identifier. A missing name is shown as a question mark, which also
    // names the preview file.
    auto row = AttachmentRowModel::make(f.session, KPAttachment{"", 0, 0}, 2);
    EXPECT_EQ(row->identifier(), "entry.attachment.2");
    EXPECT_EQ(row->displayName(), "?");
    EXPECT_EQ(row->byteCount(), std::nullopt);  // nothing read before the click
    row->open();
    // Opening only queues the read, so the row stays in this state until the harness runs its
    // work.
    EXPECT_EQ(row->state(), AttachmentRowModel::State::resolving);
    row->open();  // ignored while reading
    f.harness.runAll();
    ASSERT_EQ(row->state(), AttachmentRowModel::State::previewing);
    ASSERT_TRUE(row->previewPath());
    // Copied because the path is needed again after removePreview.
    const auto file = *row->previewPath();
    EXPECT_EQ(file.filename(), "?");
    EXPECT_EQ(row->byteCount(), 2u);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits. What remains must let the owner read and write and nobody
    // else do anything.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    row->open();  // ignored while previewing
    row->removePreview();
    EXPECT_EQ(row->state(), AttachmentRowModel::State::idle);
    // The directory around the file has to go as well, not just the file.
    EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
    EXPECT_EQ(row->byteCount(), 2u);  // the size stays

    // Field 1 holds only its flag byte. An empty attachment still opens as a preview of 0 bytes
    // and is not taken for a missing one.
    auto empty = AttachmentRowModel::make(f.session, KPAttachment{"empty.txt", 1, 0}, 0);
    empty->open();
    f.harness.runAll();
    EXPECT_EQ(empty->state(), AttachmentRowModel::State::previewing);
    EXPECT_EQ(empty->byteCount(), 0u);
    // The row going away takes its file.
    const auto emptyFile = *empty->previewPath();
    // The path was copied out first because this destroys the row that holds it.
    empty.reset();
    EXPECT_FALSE(std::filesystem::exists(emptyFile));

    // The pool has fields 0 and 1 only, so index 2 refers to nothing. The row becomes disabled for
    // good, and opening it again leaves its state as it is.
    auto dangling = AttachmentRowModel::make(f.session, KPAttachment{"gone.bin", 2, 0}, 1);
    dangling->open();
    f.harness.runAll();
    EXPECT_EQ(dangling->state(), AttachmentRowModel::State::dangling);
    EXPECT_FALSE(dangling->isEnabled());
    dangling->open();
    EXPECT_EQ(dangling->state(), AttachmentRowModel::State::dangling);

    // Must come before the base is reset, so that it clears the scratch directory and not the
    // usual preview location.
    AttachmentPreviewFiles::removeAll();
    AttachmentPreviewFiles::useBaseForTesting(std::nullopt);
    std::filesystem::remove_all(scratch);
}

TEST(AttachmentRowTest, LockingRemovesOpenPreviews) {
    std::string pattern = (std::filesystem::temp_directory_path() / "calvento-rows-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path scratch = pattern;
    AttachmentPreviewFiles::useBaseForTesting(scratch / "Calvento");
    DetailFixture f;
    f.install([](KPEntry&, const SymmetricKey&) {});
    f.session->setBinaryPool(std::make_shared<const BinaryPool>(BinaryPool{{SecureBytes{0x00, 'x'}}}));
    auto row = AttachmentRowModel::make(f.session, KPAttachment{"a.txt", 0, 0}, 0);
    row->open();
    f.harness.runAll();
    ASSERT_TRUE(row->previewPath());
    // The lock has to clean up by itself: the row is still alive and still holds its path, which
    // is what allows the check below to use it.
    f.session->lock(true);
    EXPECT_FALSE(std::filesystem::exists(*row->previewPath()));
    // The whole preview directory is gone, not only this row's file.
    EXPECT_FALSE(std::filesystem::exists(scratch / "Calvento" / "attachment-previews"));
    AttachmentPreviewFiles::useBaseForTesting(std::nullopt);
    std::filesystem::remove_all(scratch);
}

// MARK: website icons in views

TEST(WebsiteIconChoiceTest, CustomThenWebsiteThenStandard) {
    using C = WebsiteIconChoice::Content;
    // A custom icon wins whatever the other flags say; the website icon needs both of the others
    // to be true.
    EXPECT_EQ(WebsiteIconChoice::content(true, true, true), C::custom);
    EXPECT_EQ(WebsiteIconChoice::content(false, true, true), C::website);
    EXPECT_EQ(WebsiteIconChoice::content(false, false, true), C::standard);  // hidden, kept
    EXPECT_EQ(WebsiteIconChoice::content(false, true, false), C::standard);
    // Custom bytes that do not decode still stop the lookup.
    EXPECT_FALSE(WebsiteIconChoice::shouldLookUp(true, true, "example.com", false));
    // Together with the call above, each refusal differs from the accepted call at the end in
    // exactly one argument, so any single one is enough to stop a lookup.
    EXPECT_FALSE(WebsiteIconChoice::shouldLookUp(false, false, "example.com", false));
    EXPECT_FALSE(WebsiteIconChoice::shouldLookUp(false, true, std::nullopt, false));
    EXPECT_FALSE(WebsiteIconChoice::shouldLookUp(false, true, "example.com", true));
    EXPECT_TRUE(WebsiteIconChoice::shouldLookUp(false, true, "example.com", false));
    // Numbers outside the icon table, above or below, fall back to the key symbol.
    EXPECT_EQ(WebsiteIconChoice::standardSymbol(100), "key.fill");
    EXPECT_EQ(WebsiteIconChoice::standardSymbol(-1), "key.fill");
    EXPECT_NE(WebsiteIconChoice::standardSymbol(0), "");
}

TEST(WebsiteIconChoiceTest, AtMostFourLookupsRunAndReleasedOnesNeverAnswer) {
    ManualMainQueue mainQueue;
    ManualWorkerPool workers;
    FaviconService::Environment environment;
    environment.baseAddress = "http://127.0.0.1:1";  // refused at once
    auto loader = WebsiteIconLoader::make(std::make_shared<const FaviconService>(environment), mainQueue, workers);
    // Holding a request keeps its answer wanted; releasing it is how a view that goes away
    // withdraws.
    std::vector<std::shared_ptr<WebsiteIconLoader::Request>> requests;
    int answered = 0;
    for (int i = 0; i < 6; ++i) {
        requests.push_back(loader->load("host" + std::to_string(i) + ".example.com",
                                        [&](std::optional<WebsiteIcon> icon, bool fetched) {
                                            EXPECT_FALSE(icon);
                                            EXPECT_TRUE(fetched);
                                            ++answered;
                                        }));
    }
    // Six lookups against a limit of four leave two waiting.
    EXPECT_EQ(loader->inFlight(), 4u);
    EXPECT_EQ(loader->waiting(), 2u);
    requests[1].reset();  // scrolled away while running
    requests[5].reset();  // scrolled away while waiting
    // Each queue can feed the other, as finished work reports to the main queue and a freed slot
    // starts a waiting lookup, so both are run until neither has anything left.
    while (mainQueue.pendingCount() + workers.pendingCount() > 0) {
        workers.runUntilIdle();
        mainQueue.runUntilIdle();
    }
    // Of the six, requests 1 and 5 were released, so 0, 2, 3 and 4 answer. Request 4 was waiting,
    // which shows that freed slots are used.
    EXPECT_EQ(answered, 4);
    EXPECT_EQ(loader->inFlight(), 0u);
}

}  // namespace entrydetailtests


namespace entrydetailtests {

TEST(EntryDetailActionsTest, IconChoicesSaveOnceAndRefusalsLandInSaveError) {
    DetailFixture f;
    f.install([](KPEntry& e, const SymmetricKey&) { e.iconID = 3; });
    EXPECT_EQ(EntryDetailActions::currentIcon(*f.session->entry(f.entryID)), EntryIconSelection::standard(3));

    EntryDetailActions::chooseIcon(f.session, f.entryID, EntryIconSelection::standard(7));
    // The entry changes at once, while the save and its error come only when the harness runs its
    // queue.
    EXPECT_EQ(f.session->entry(f.entryID)->iconID, 7);
    f.harness.runAll();
    EXPECT_TRUE(f.session->saveError().has_value()) << "no file behind the session: the save fails";

    // Cleared so that the next error can only come from the refused edit, which must report it
    // without any queued work being run.
    f.session->setSaveError(std::nullopt);
    // The tree is about to be replaced: the edit is refused.
    f.session->setState(DatabaseViewModel::State::unlocking());
    EntryDetailActions::chooseIcon(f.session, f.entryID, EntryIconSelection::standard(9));
    EXPECT_TRUE(f.session->saveError().has_value());
    EXPECT_EQ(f.session->entry(f.entryID)->iconID, 7);
    // Back to unlocked, so the refusal below is not caused by the state set above.
    f.session->setState(DatabaseViewModel::State::unlocked());

    // A download refused before any fetch reaches the caller and saves nothing.
    std::exception_ptr failure;
    bool done = false;
    // The entry was installed without a URL. The refusal arrives through the completion as an
    // exception pointer instead of being thrown at the caller.
    EntryDetailActions::downloadWebsiteIcon(f.session, f.entryID, {}, [&](std::exception_ptr error) {
        failure = error;
        done = true;
    });
    f.harness.runAll();
    EXPECT_TRUE(done);
    EXPECT_TRUE(failure);
    EXPECT_FALSE(f.session->isSaving());

    // The flag is still true from the download, so finding it false shows that the step ran its
    // callback. A second run must be harmless and leave the step finished.
    EntryDetailActions::CloseStep close([&] { done = false; });
    close.run();
    close.run();
    EXPECT_FALSE(done);
    EXPECT_TRUE(close.hasFinished());
}

}  // namespace entrydetailtests
