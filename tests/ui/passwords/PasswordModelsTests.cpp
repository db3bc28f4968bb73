/*
 * Checks the password models without any widgets: how a password is split and coloured, how the
 * strength meter follows the estimate, how a field asks for its first focus, and how the generator
 * model stores, generates and hands out passwords. Surroundings are replaced by recorders: a fake
 * field counts focus calls, and the generator's environment logs stores and copies. Work put off
 * to a later turn lands in queues the tests run by hand, so they can change the state between two
 * steps and count what each one does.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "Tessaly/ui/passwords/InitialFocus.hpp"
#include "Tessaly/ui/passwords/PasswordGeneratorModel.hpp"
#include "Tessaly/ui/passwords/PasswordPresentation.hpp"

namespace tessaly {
namespace {

using namespace PasswordPresentation;

TEST(PasswordPresentationTest, CharactersAreColouredByKindPerGrapheme) {
    // "aB3$ x", then an Arabic-Indic digit, a combining accent on e, and a flag emoji.
    std::string password = "aB3$ x\u0663e\u0301\U0001F1E9\U0001F1EA";
    // Expects nine runs, one for each visible character. Neighbours of the same kind, such as a
    // and B, are not merged.
    auto runs = characterRuns(password);
    std::vector<CharacterKind> kinds;
    for (const auto& run : runs) kinds.push_back(run.kind);
    using K = CharacterKind;
    EXPECT_EQ(kinds, (std::vector<K>{K::letter, K::letter, K::number, K::other, K::other, K::letter, K::number,
                                     K::letter, K::other}));
    // The runs cover the text exactly, one cluster each.
    std::size_t covered = 0;
    // Offsets and lengths count bytes. The accented e starts at 8, after six ASCII characters and
    // a two-byte digit. It takes 3 bytes, so the flag starts at 11 and its 8 bytes end the text at
    // 19.
    for (const auto& run : runs) {
        EXPECT_EQ(run.offset, covered);
        covered += run.length;
    }
    EXPECT_EQ(covered, password.size());
    EXPECT_EQ(runs[7].length, 3u) << "e with its combining accent is one character";
    EXPECT_TRUE(characterRuns("").empty());
}

TEST(PasswordPresentationTest, TheMeterFollowsTheEstimate) {
    EXPECT_EQ(strengthMeter(""), std::nullopt) << "no estimate, no meter";
    // Zero bars means the case has no fixed result: only its agreement with the estimate is
    // checked, and its colour is ignored.
    struct Case {
        const char* password;
        int bars;
        MeterColour colour;
    };
    for (const auto& c : {Case{"abc", 1, MeterColour::red}, Case{"Tr0ub4dor&3", 0, MeterColour::red},
                          Case{"correct-horse-battery-staple-9X!", 4, MeterColour::green}}) {
        auto meter = strengthMeter(c.password);
        ASSERT_TRUE(meter) << c.password;
        auto estimate = PasswordStrengthEstimate::estimate(c.password);
        // Levels count from zero, so the lowest one still fills one bar.
        int expected = static_cast<int>(estimate->level) + 1;
        EXPECT_EQ(meter->filledBars, expected) << c.password;
        if (c.bars) {
            EXPECT_EQ(meter->filledBars, c.bars) << c.password;
            EXPECT_EQ(meter->colour, c.colour) << c.password;
        }
        EXPECT_EQ(meter->caption, PasswordStrengthEstimate::labelText(estimate->level, estimate->entropyBits));
        EXPECT_EQ(meter->accessibleText, "Password strength: " + meter->caption);
    }
    // The concealed text is a constant, so its length says nothing about the password behind it.
    EXPECT_EQ(concealedText.size(), 12u * 3u) << "twelve bullets of three bytes";
    EXPECT_EQ(visibilityLabel("New Password", false), "Show New Password");
    EXPECT_EQ(visibilityLabel("New Password", true), "Hide New Password");
}

// A window whose focus the test moves by hand.
struct FakeField : InitialFocus::Host {
    bool inWindow = true;
    std::uintptr_t focus = 7;  // another control holds the focus
    // Control 7 holds the focus at the start and 8 is another one to move it to. Setting an entry
    // to false makes that control disappear while focus may still name it.
    std::map<std::uintptr_t, bool> alive{{7, true}, {8, true}};
    bool refuses = false;
    int focusCalls = 0;
    static constexpr std::uintptr_t self = 1;

    bool hasWindow() const override { return inWindow; }
    bool isFieldFocused() const override { return focus == self; }
    std::uintptr_t focusedResponder() const override { return focus; }
    // The field itself always exists and an unknown number doesn't. count() is checked first
    // because at() throws for a missing key.
    bool responderExists(std::uintptr_t r) const override { return r == self || (alive.count(r) && alive.at(r)); }
    void makeFieldFocused() override {
        // Counted before the refusal is looked at, so refused attempts show up in focusCalls as
        // well.
        ++focusCalls;
        if (!refuses) focus = self;
    }
};

struct FocusHarness {
    // Must stay declared before focus, whose initializer passes a lambda that pushes into this
    // vector. The lambda holds this, so a harness must not be copied or moved.
    std::vector<std::function<void()>> turns;
    std::shared_ptr<InitialFocus> focus =
        InitialFocus::make(true, [this](std::function<void()> item) { turns.push_back(std::move(item)); });
    void runTurns() {
        while (!turns.empty()) {
            // The item leaves the vector before it runs, because it may schedule another one, and
            // growing the vector would move the elements. The loop goes on until no follow-up is
            // left.
            auto item = std::move(turns.front());
            turns.erase(turns.begin());
            item();
        }
    }
};

TEST(InitialFocusTest, TakesTheFocusOnceAndEndsWhenFocused) {
    FocusHarness h;
    auto field = std::make_shared<FakeField>();
    h.focus->fieldDidMoveToWindow(field);
    EXPECT_EQ(field->focusCalls, 1) << "the first attempt runs at once";
    h.runTurns();
    EXPECT_FALSE(h.focus->isPending());
    EXPECT_EQ(field->focusCalls, 1);
    // Shown again later: never re-armed.
    field->focus = 8;
    h.focus->fieldDidMoveToWindow(field);
    h.runTurns();
    EXPECT_EQ(field->focus, 8u);
}

TEST(InitialFocusTest, ARefusingWindowGetsExactlyThreeAttemptsOnePerTurn) {
    FocusHarness h;
    auto field = std::make_shared<FakeField>();
    field->refuses = true;
    h.focus->fieldDidMoveToWindow(field);
    // Starts at 2 because the first attempt already ran inside fieldDidMoveToWindow().
    for (int turn = 2; turn <= 3; ++turn) {
        ASSERT_EQ(h.turns.size(), 1u);
        auto item = std::move(h.turns.front());
        // Cleared before the item runs, so the size check on the next pass counts only what this
        // attempt scheduled.
        h.turns.clear();
        item();
        EXPECT_EQ(field->focusCalls, turn);
    }
    h.runTurns();
    EXPECT_EQ(field->focusCalls, 3);
    EXPECT_FALSE(h.focus->isPending());
}

TEST(InitialFocusTest, AControlTheUserChoseKeepsTheFocus) {
    FocusHarness h;
    auto field = std::make_shared<FakeField>();
    // Refusing keeps the request open after the first attempt. The retry then finds 8 focused
    // instead of the remembered 7 and gives up without a second call.
    field->refuses = true;
    h.focus->fieldDidMoveToWindow(field);
    field->focus = 8;  // the user clicked elsewhere between two attempts
    h.runTurns();
    EXPECT_EQ(field->focusCalls, 1);
    EXPECT_EQ(field->focus, 8u);
    EXPECT_FALSE(h.focus->isPending());

    // The remembered control went away: the request ends too.
    FocusHarness h2;
    auto second = std::make_shared<FakeField>();
    second->refuses = true;
    h2.focus->fieldDidMoveToWindow(second);
    // The focus still reads 7, but that control no longer exists, which must end the request just
    // like a move to another control.
    second->alive[7] = false;
    h2.runTurns();
    EXPECT_EQ(second->focusCalls, 1);
}

TEST(InitialFocusTest, AFieldOutsideAWindowKeepsItsRequestAndARetryOfAGoneFieldDoesNothing) {
    FocusHarness h;
    auto field = std::make_shared<FakeField>();
    field->refuses = true;
    h.focus->fieldDidMoveToWindow(field);
    // A retry outside a window makes no attempt, so focusCalls stays at 1 and the request remains
    // pending until the field is back.
    field->inWindow = false;
    h.runTurns();
    EXPECT_TRUE(h.focus->isPending());
    field->inWindow = true;
    field->focus = 8;
    h.focus->fieldDidMoveToWindow(field);  // the responder is remembered anew
    EXPECT_EQ(field->focusCalls, 2) << "the count goes on from where it was";
    // Drops the test's reference to the field. The queued retry must not keep the field alive or
    // count as an attempt, so the total stays at 2.
    field.reset();
    h.runTurns();  // the retry finds the field gone
    EXPECT_EQ(h.focus->attempts(), 2);

    // The scheduler throws its items away, as no retry is expected here.
    auto off = InitialFocus::make(false, [](auto) {});
    auto other = std::make_shared<FakeField>();
    off->fieldDidMoveToWindow(other);
    EXPECT_EQ(other->focusCalls, 0) << "a field without focus on appear never asks";
}

struct GeneratorHarness {
    PasswordGenerator::Options stored;
    std::vector<PasswordGenerator::Options> stores;
    std::vector<std::string> copies;
    int generated = 0;
    ManualMainQueue queue;

    // The functions capture this, so the harness has to outlive the model and any queued store.
    // Storing only adds to the log: load keeps returning the options the test set up.
    PasswordGeneratorModel::Environment environment(bool coalesce = false) {
        PasswordGeneratorModel::Environment e;
        e.load = [this] { return stored; };
        e.store = [this](const auto& options) { stores.push_back(options); };
        e.generate = [this](const auto& options) {
            ++generated;
            return PasswordGenerator::generate(options);
        };
        // The text arrives as a view, so it is copied into a string that stays valid after the
        // call.
        e.copy = [this](std::string_view text) { copies.emplace_back(text); };
        // Without a queue, changes are stored at once. With one, they wait until the test runs it.
        e.mainQueue = coalesce ? &queue : nullptr;
        return e;
    }
};

TEST(PasswordGeneratorModelTest, AStoredLengthIsClampedToTheSlider) {
    // Lengths are held to 8 through 64. The value 1'000'000'000'000 needs 64 bits: cut to 32 bits
    // before clamping it would turn negative and end at 8 instead of 64.
    for (auto [stored, expected] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {1'000'000, 64}, {1'000'000'000'000, 64}, {-5, 8}, {0, 8}, {7, 8}, {8, 8}, {33, 33}, {65, 64}}) {
        GeneratorHarness h;
        h.stored.length = stored;
        auto model = PasswordGeneratorModel::make(h.environment());
        EXPECT_EQ(model->options().length, expected) << stored;
        EXPECT_EQ(static_cast<std::int64_t>(model->generatedPassword().size()), expected) << stored;
        EXPECT_TRUE(h.stores.empty()) << "opening stores nothing";
    }
    // The slider value is rounded first and then clamped, so 20.5 gives 21 and 20.49 gives 20.
    // Not-a-number falls back to the minimum.
    for (auto [value, expected] : std::vector<std::pair<double, std::int64_t>>{
             {20.5, 21}, {20.49, 20}, {7.0, 8}, {90.0, 64}, {std::nan(""), 8}})
        EXPECT_EQ(PasswordGeneratorModel::lengthFromSlider(value), expected) << value;
}

TEST(PasswordGeneratorModelTest, ChangesStoreThenRegenerateAndAppearingRegenerates) {
    GeneratorHarness h;
    auto model = PasswordGeneratorModel::make(h.environment());
    // Building the model already generates a password, so the count is compared with this value
    // and not with zero.
    int before = h.generated;
    model->appear();
    EXPECT_EQ(h.generated, before + 1);
    model->setSliderValue(21);
    ASSERT_EQ(h.stores.size(), 1u);
    EXPECT_EQ(h.stores[0].length, 21);
    EXPECT_EQ(model->generatedPassword().size(), 21u);
    EXPECT_EQ(model->lengthCaption(), "21 characters");
    // 21.2 rounds to 21, the length already set, so it doesn't count as a change.
    model->setSliderValue(21.2);  // the same length: nothing stored
    EXPECT_EQ(h.stores.size(), 1u);
}

TEST(PasswordGeneratorModelTest, TheLastCharacterSetCannotBeTurnedOff) {
    GeneratorHarness h;
    h.stored.includeLowercase = false;
    h.stored.includeSymbols = false;
    auto model = PasswordGeneratorModel::make(h.environment());
    using Set = PasswordGeneratorModel::CharacterSet;
    // Uppercase and digits are on at the start. Turning digits off leaves uppercase as the last
    // set, so switching it off is refused until symbols are on.
    EXPECT_TRUE(model->setCharacterSet(Set::digits, false));
    EXPECT_FALSE(model->setCharacterSet(Set::uppercase, false));
    EXPECT_TRUE(model->isCharacterSetOn(Set::uppercase));
    EXPECT_TRUE(model->setCharacterSet(Set::symbols, true));
    EXPECT_TRUE(model->setCharacterSet(Set::uppercase, false));
    // Ambiguous characters switch freely, also with one set left.
    model->setExcludeAmbiguous(false);
    model->setExcludeAmbiguous(true);
    EXPECT_TRUE(model->options().excludeAmbiguous);
    // Three accepted set changes and two ambiguity changes make five stores; the refused change
    // stored nothing.
    EXPECT_EQ(h.stores.size(), 5u);
    EXPECT_EQ(h.stores.back(), model->options());
}

TEST(PasswordGeneratorModelTest, ADraggedSliderStoresOncePerTurn) {
    GeneratorHarness h;
    auto model = PasswordGeneratorModel::make(h.environment(true));
    // Twenty changes in one turn generate passwords straight away but share a single store, which
    // holds the last length, 40.
    for (int length = 21; length <= 40; ++length) model->setLength(length);
    EXPECT_TRUE(h.stores.empty());
    EXPECT_EQ(model->generatedPassword().size(), 40u) << "the password follows every step";
    h.queue.runUntilIdle();
    ASSERT_EQ(h.stores.size(), 1u);
    EXPECT_EQ(h.stores[0].length, 40);
    // The store still happens when the sheet is gone before the turn ends.
    model->setLength(50);
    // The queued store must carry out its work without the model, since nothing else keeps the
    // length of 50.
    model.reset();
    h.queue.runUntilIdle();
    EXPECT_EQ(h.stores.back().length, 50);
}

TEST(PasswordGeneratorModelTest, CopyAndUseHandTheShownPassword) {
    GeneratorHarness h;
    std::vector<std::string> used;
    // The password is copied out of the secure string so that it can be compared after the
    // callback returns.
    auto model = PasswordGeneratorModel::make(h.environment(), [&](const SecureString& p) { used.emplace_back(p.view()); });
    EXPECT_TRUE(model->hasUse());
    std::string shown(model->generatedPassword().view());
    model->copy();
    model->copy();
    EXPECT_EQ(model->copyCount(), 2);
    EXPECT_EQ(h.copies, (std::vector<std::string>{shown, shown}));
    int before = h.generated;
    model->use();
    EXPECT_EQ(used, std::vector<std::string>{shown});
    EXPECT_EQ(h.generated, before) << "Use hands the password on show, not a new one";
    // Without a callback the model reports that there is no use action.
    EXPECT_FALSE(PasswordGeneratorModel::make(h.environment())->hasUse());
}

}  // namespace
}  // namespace tessaly
