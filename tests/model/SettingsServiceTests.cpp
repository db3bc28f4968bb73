/*
 * Checks how settings are read from two stores, one standard and one shared, and what a reader
 * returns when the stored value is absent, of the wrong kind or malformed. The fixture puts
 * in-memory stores behind the global accessors, so a test can plant raw values and then call the
 * typed getters. Bad input gives a default instead of an error. The last test swaps in file-backed
 * stores to cover a corrupt file and a shared folder that cannot be created.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "Tessaly/model/SettingsService.hpp"
#include "Tessaly/platform/settings/AppGroup.hpp"
#include "platform/TempFolder.hpp"

namespace tessaly {
namespace {

namespace S = SettingsService;
using PasswordGenerator::Options;

// GoogleTest builds a new fixture for each test, so both stores start empty and no setting leaks
// from one test into another.
class SettingsServiceTests : public ::testing::Test {
protected:
    void SetUp() override {
        UserDefaults::setStandardForTesting(standard);
        UserDefaults::setSharedForTesting(shared);
    }
    // The overrides are global state and must be cleared even after a failed assertion, which
    // GoogleTest does by running this step regardless. The container override is reset here as
    // well, although only one test sets it.
    void TearDown() override {
        UserDefaults::setStandardForTesting(nullptr);
        UserDefaults::setSharedForTesting(nullptr);
        AppGroup::setContainerOverrideForTesting(std::nullopt);
    }

    std::shared_ptr<InMemorySettingsStore> standard = std::make_shared<InMemorySettingsStore>();
    std::shared_ptr<InMemorySettingsStore> shared = std::make_shared<InMemorySettingsStore>();
};

TEST_F(SettingsServiceTests, EnumerationsRoundTripAndRejectNearMisses) {
    // The fixed count makes a newly added timeout fail here, as a reminder that raw values are a
    // stored format.
    EXPECT_EQ(S::allCases<S::AutoLockTimeout>().size(), 5u);
    for (auto value : S::allCases<S::AutoLockTimeout>()) {
        EXPECT_EQ(S::fromRawValue<S::AutoLockTimeout>(S::rawValue(value)), value);
    }
    EXPECT_EQ(S::displayName(S::MacLockPolicy::appDeactivates), "When Calvento Is Not the Active App");
    EXPECT_EQ(S::displayName(S::AppearanceMode::system), "System Default");
    // The raw value is the text written to the store, so changing it would make values saved
    // earlier unreadable.
    EXPECT_EQ(S::rawValue(S::AutoLockTimeout::oneMinute), "1 Minute");

    // Nothing is stored yet, so this is the default.
    EXPECT_EQ(S::autoLockTimeout(), S::AutoLockTimeout::immediately);
    S::setAutoLockTimeout(S::AutoLockTimeout::fiveMinutes);
    EXPECT_EQ(*standard->string(S::Keys::autoLockTimeout), "5 Minutes");
    EXPECT_EQ(S::autoLockTimeout(), S::AutoLockTimeout::fiveMinutes);

    // Matching is exact: plural, case, an empty text, a number or a boolean do not count as a
    // known value. The number 60 is not taken as a minute either.
    const SettingsValue nearMisses[] = {"1 Minutes", "immediately", "5 minutes", "", std::int64_t{60}, true};
    for (const auto& stored : nearMisses) {
        // Written through the store rather than the setter, since the typed setter could not
        // produce such values.
        standard->set(S::Keys::autoLockTimeout, stored);
        EXPECT_EQ(S::autoLockTimeout(), S::AutoLockTimeout::immediately);
        standard->set(S::Keys::appearanceMode, stored);
        EXPECT_EQ(S::appearanceMode(), S::AppearanceMode::system);
    }
    standard->set(S::Keys::macLockPolicy, "appDeactivates");
    EXPECT_EQ(S::macLockPolicy(), S::MacLockPolicy::appDeactivates);
    S::setAppearanceMode(S::AppearanceMode::dark);
    EXPECT_EQ(S::appearanceMode(), S::AppearanceMode::dark);
}

TEST_F(SettingsServiceTests, ClipboardTimeoutMovesIntoTheSharedSuite) {
    EXPECT_EQ(S::clipboardTimeout(), S::ClipboardTimeout::thirtySeconds);
    // Reading the default must not write it; a stored default would block a later copy from the
    // standard store.
    EXPECT_FALSE(shared->object(S::Keys::clipboardTimeout));

    // With the shared store empty, the read finds the standard value, returns it and copies it to
    // the shared store. The standard entry stays where it was.
    standard->set(S::Keys::clipboardTimeout, "10 Seconds");
    EXPECT_EQ(S::clipboardTimeout(), S::ClipboardTimeout::tenSeconds);
    EXPECT_EQ(*shared->string(S::Keys::clipboardTimeout), "10 Seconds");
    EXPECT_TRUE(standard->object(S::Keys::clipboardTimeout));
    // From now on the shared copy wins.
    standard->set(S::Keys::clipboardTimeout, "1 Minute");
    EXPECT_EQ(S::clipboardTimeout(), S::ClipboardTimeout::tenSeconds);

    // The standard store still holds "1 Minute" here. An unknown text in the shared store
    // therefore has to give the 30 second default; falling back to the standard store would show
    // up as one minute.
    for (const char* text : {"1 Minute", "30 Seconds", "10 seconds", "Never", ""}) {
        shared->set(S::Keys::clipboardTimeout, text);
        auto expected = std::string_view(text) == "1 Minute" ? S::ClipboardTimeout::oneMinute
                                                              : S::ClipboardTimeout::thirtySeconds;
        EXPECT_EQ(S::clipboardTimeout(), expected) << text;
    }
    EXPECT_EQ(S::seconds(S::ClipboardTimeout::oneMinute), 60);
}

TEST_F(SettingsServiceTests, BooleanRulesSeeTheStoredKind) {
    // Rule A reads texts such as "no" and "false" as false, and bytes or dates as false too. Rule
    // B accepts only booleans and the numbers 0 and 1, and gives the default of true for anything
    // else. The two differ only for stored texts, bytes and dates.
    struct Case {
        std::optional<SettingsValue> stored;
        bool ruleA;
        bool ruleB;
    } cases[] = {
        {std::nullopt, true, true},
        {false, false, false},
        {true, true, true},
        {std::int64_t{0}, false, false},
        {std::int64_t{1}, true, true},
        {std::int64_t{2}, true, true},  // rule B: another number is the default
        {0.0, false, false},
        {"no", false, true},
        {"yes", true, true},
        {"false", false, true},
        {Bytes{1}, false, true},
        {Date{5}, false, true},
    };
    // The row without a value must come first: later rows overwrite the keys but never remove
    // them.
    for (const auto& c : cases) {
        if (c.stored) {
            standard->set(S::Keys::blockScreenCapture, *c.stored);
            standard->set(S::Keys::requireAuthenticationToCopyPasswords, *c.stored);
            standard->set(S::Keys::autoTypeAlwaysAsk, *c.stored);
            shared->set(S::Keys::quickAutoFillEnabled, *c.stored);
        }
        EXPECT_EQ(S::blockScreenCapture(), c.ruleA);
        EXPECT_EQ(S::quickAutoFillEnabled(), c.ruleA);
        EXPECT_EQ(S::requireAuthenticationToCopyPasswords(), c.ruleB);
        EXPECT_EQ(S::autoTypeAlwaysAsk(), c.ruleB);
    }
    // Quick AutoFill lives in the shared suite, the others in the standard store.
    standard->set(S::Keys::quickAutoFillEnabled, false);
    // The last row left a date in the shared store, which rule A reads as false. Only after its
    // removal can the default of true show that the false in the standard store is ignored.
    shared->remove(S::Keys::quickAutoFillEnabled);
    EXPECT_TRUE(S::quickAutoFillEnabled());
}

TEST_F(SettingsServiceTests, GeneratorOptionsFromTheSharedSuiteAreDecodedAndOnlyTheLengthIsBounded) {
    EXPECT_EQ(S::passwordGeneratorOptions(), Options{});
    // Differs from the defaults in several fields, so a field lost in the round trip would be
    // noticed.
    Options custom{12, true, false, true, false, false};
    S::setPasswordGeneratorOptions(custom);
    ASSERT_TRUE(shared->data(S::Keys::passwordGeneratorOptions));
    // All six fields are written, including those that equal their default.
    EXPECT_EQ(nlohmann::json::parse(*shared->data(S::Keys::passwordGeneratorOptions)).size(), 6u);
    EXPECT_EQ(S::passwordGeneratorOptions(), custom);

    Options twelve;
    twelve.length = 12;
    struct Case {
        SettingsValue stored;
        Options expected;
    } cases[] = {
        {toBytes(R"({"length":12})"), twelve},
        {toBytes(R"({"length":"12"})"), Options{}},
        // The generator gives one character for these; the user's other choices stay.
        {toBytes(R"({"length":0,"includeSymbols":false})"), Options{0, true, true, true, false, true}},
        {toBytes(R"({"length":-3})"), Options{-3, true, true, true, true, true}},
        {toBytes(R"({"length":1})"), Options{1, true, true, true, true, true}},
        {toBytes(R"({"length":4097,"includeDigits":false})"), Options{4096, true, true, false, true, true}},
        {toBytes(R"({"length":9223372036854775807})"), Options{4096, true, true, true, true, true}},
        {toBytes(R"({"length":4096,"includeDigits":false})"), Options{4096, true, true, false, true, true}},
        // No class chosen: lower-case letters only.
        {toBytes(R"({"includeUppercase":false,"includeLowercase":false,"includeDigits":false,"includeSymbols":false})"),
         Options{20, false, false, false, false, true}},
        {toBytes(std::string(100000, '[')), Options{}},
        {toBytes(""), Options{}},
        {R"({"length":12})", Options{}},  // a text, not data
    };
    // Missing keys keep their defaults, but a key of the wrong type discards the whole object, as
    // "length":"12" shows. Lengths are capped at 4096 and have no lower bound, so 4097 becomes
    // 4096 while -3 stays. The 100000 open brackets check that deep nesting ends in the defaults
    // and not in a stack overflow.
    for (const auto& [stored, expected] : cases) {
        shared->set(S::Keys::passwordGeneratorOptions, stored);
        EXPECT_EQ(S::passwordGeneratorOptions(), expected);
    }
}

TEST_F(SettingsServiceTests, LegacyFilenameTreatsEmptyAsAbsent) {
    EXPECT_FALSE(S::legacySavedDatabaseFilename());
    shared->set(S::Keys::legacySavedDatabaseFilename, "");
    EXPECT_FALSE(S::legacySavedDatabaseFilename());
    // A value that is not a text counts as absent too.
    shared->set(S::Keys::legacySavedDatabaseFilename, std::int64_t{3});
    EXPECT_FALSE(S::legacySavedDatabaseFilename());
    shared->set(S::Keys::legacySavedDatabaseFilename, "Passwords.kdbx");
    EXPECT_EQ(S::legacySavedDatabaseFilename(), "Passwords.kdbx");
}

TEST_F(SettingsServiceTests, FileStoresSurviveCorruptionAndAMissingSuite) {
    TempFolder folder;
    auto standardFile = folder.path() / "settings.json";
    // The first key is well formed and only the rest is broken, so the read below also shows that
    // nothing is salvaged from a damaged file. The temporary stream closes at the end of the
    // statement, which puts the text on disk before the store opens it.
    std::ofstream(standardFile) << "{\"Tessaly.autoLockTimeout\": \"Never\", broken";
    UserDefaults::setStandardForTesting(std::make_shared<JsonSettingsStore>(standardFile));
    AppGroup::setContainerOverrideForTesting(folder.path() / "group");
    // Drops the in-memory store from SetUp, so the shared suite comes from the container folder
    // set above.
    UserDefaults::setSharedForTesting(nullptr);

    EXPECT_EQ(S::autoLockTimeout(), S::AutoLockTimeout::immediately);
    // Saving has to work again after the damaged file was read.
    S::setAutoLockTimeout(S::AutoLockTimeout::never);
    S::setPasswordGeneratorOptions(Options{30, true, true, true, false, true});
    EXPECT_EQ(S::autoLockTimeout(), S::AutoLockTimeout::never);
    EXPECT_EQ(S::passwordGeneratorOptions().length, 30);
    // The suite is a file of its own; the standard file does not hold the options.
    EXPECT_FALSE(S::standardDefaults()->object(S::Keys::passwordGeneratorOptions));

    // A container that cannot be made: the standard store stands in for the suite.
    auto blocker = folder.path() / "not-a-folder";
    // A plain file sits where the parent folder should be, so no folder can be created below it.
    std::ofstream(blocker) << "x";
    AppGroup::setContainerOverrideForTesting(blocker / "group");
    // The new override takes effect at once, so the shared suite found earlier is not held on to.
    EXPECT_FALSE(UserDefaults::shared());
    S::setPasswordGeneratorOptions(Options{40, true, true, true, true, true});
    EXPECT_EQ(S::passwordGeneratorOptions().length, 40);
    // The reverse of the check before: without a suite, the options do land in the standard store.
    EXPECT_TRUE(S::standardDefaults()->object(S::Keys::passwordGeneratorOptions));
}

}  // namespace
}  // namespace tessaly
