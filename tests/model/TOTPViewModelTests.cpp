/*
 * Drives the view model for one-time codes with a manual clock and scheduler, so time moves only
 * when a test advances it. The model opens the sealed secret with the session key, shows a code
 * with its countdown, and reports changed properties by name to observers. Refreshing needs an
 * explicit start and ends on request or when the model is released. A secret that cannot be
 * resolved leads to a placeholder and not to an error.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Tessaly/model/TOTPViewModel.hpp"

namespace tessaly {
namespace {

// Base32 of the RFC 6238 SHA-1 seed "12345678901234567890".
constexpr std::string_view rfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

struct TOTPViewModelTest : ::testing::Test {
    SymmetricKey sessionKey = SymmetricKey::random();
    // Second 59 is the last of the second 30-second step, so a single tick crosses into a new
    // code.
    ManualClock clock{Date::fromUnixSeconds(59)};
    // Has to be declared after the clock, as members are initialised in order of declaration.
    ManualScheduler scheduler{clock};

    // Seals the text as given without checking it, which lets tests build configurations with
    // unusable secrets.
    TOTPConfig config(std::string_view secret, std::int64_t digits = 8, std::int64_t period = 30) {
        TOTPConfig c;
        c.secret = EncryptedValue::seal(secret, sessionKey);
        c.digits = digits;
        c.period = period;
        return c;
    }
};

TEST_F(TOTPViewModelTest, ShowsTheCodeAndTicksAcrossThePeriodBoundary) {
    auto model = std::make_shared<TOTPViewModel>(config(rfcSecret), sessionKey, clock);
    EXPECT_EQ(model->code(), "94287082");
    EXPECT_EQ(model->secondsRemaining(), 1);
    // Progress is the share of the period that remains, so it falls from 1 towards 0.
    EXPECT_DOUBLE_EQ(model->progress(), 1.0 / 30);

    std::vector<std::string> changes;
    auto subscription = model->observation().observe([&](std::string_view p) { changes.emplace_back(p); });
    TOTPViewModel::startRefreshing(model, scheduler);
    EXPECT_EQ(changes, std::vector<std::string>{"timer"});  // nothing else moved yet
    ASSERT_TRUE(model->timer());

    changes.clear();
    scheduler.advance(1);
    // The clock now reads 60, so the counter goes from 1 to 2 and the countdown restarts at 30.
    EXPECT_EQ(model->code(), generateCode(view("12345678901234567890"), TOTPAlgorithm::sha1, 8, 30, clock.now()));
    EXPECT_NE(model->code(), "94287082");
    EXPECT_EQ(model->secondsRemaining(), 30);
    EXPECT_DOUBLE_EQ(model->progress(), 1.0);
    EXPECT_EQ(changes, (std::vector<std::string>{"code", "secondsRemaining", "progress"}));

    changes.clear();
    scheduler.advance(1);
    EXPECT_EQ(model->secondsRemaining(), 29);
    // The code is the same within a period and is not announced again; observers hear only of
    // values that changed.
    EXPECT_EQ(changes, (std::vector<std::string>{"secondsRemaining", "progress"}));

    model->stopRefreshing();
    EXPECT_FALSE(model->timer());
    EXPECT_EQ(scheduler.activeTimerCount(), 0u);
}

TEST_F(TOTPViewModelTest, ReleasingTheModelEndsItsTimer) {
    auto model = std::make_shared<TOTPViewModel>(config(rfcSecret), sessionKey, clock);
    TOTPViewModel::startRefreshing(model, scheduler);
    EXPECT_EQ(scheduler.activeTimerCount(), 1u);
    // This is the last owner the test holds. If the timer kept the model alive, the timer count
    // would stay at 1.
    model.reset();
    EXPECT_EQ(scheduler.activeTimerCount(), 0u);
    // A tick after the release must not reach the destroyed model.
    scheduler.advance(5);
}

TEST_F(TOTPViewModelTest, UnusableSecretsShowThePlaceholderWhileTheCountdownRuns) {
    SymmetricKey otherKey = SymmetricKey::random();
    TOTPConfig wrongKey;
    wrongKey.secret = EncryptedValue::seal(rfcSecret, otherKey);
    TOTPConfig emptyDecoded = config(rfcSecret);
    emptyDecoded.decodedSecret = EncryptedValue();  // present but empty: wins over the valid text
    TOTPConfig tampered = config(rfcSecret);
    Bytes sealed = tampered.secret.sealedData();
    // One flipped bit is enough for the sealed data to be refused, so the result is no secret
    // rather than a wrong one.
    sealed[12] ^= 1;
    tampered.secret = EncryptedValue(sealed, true);

    const std::pair<const char*, TOTPConfig> cases[] = {
        {"empty", config("")},
        {"not Base32", config("NOT-BASE32!")},
        {"only skipped characters", config(" = \t")},
        {"one character", config("G")},
        {"sealed under another key", wrongKey},
        {"altered box", tampered},
        {"empty decoded secret", emptyDecoded},
    };
    for (const auto& [name, c] : cases) {
        // Checked apart from the model, so a failure shows whether resolving or displaying went
        // wrong.
        EXPECT_FALSE(TOTPGenerator::resolveSecret(c, sessionKey)) << name;
        TOTPViewModel model(c, sessionKey, clock);
        EXPECT_EQ(model.code(), "------") << name;
        // The countdown depends on clock and period alone: 30 - 59 % 30 = 1.
        EXPECT_EQ(model.secondsRemaining(), 1) << name;
    }
    // The placeholder stays six characters whatever the digit count.
    EXPECT_EQ(TOTPViewModel(config("", 8), sessionKey, clock).code(), "------");
}

TEST_F(TOTPViewModelTest, DecodedSecretIsPreferredOverTheText) {
    // The text is deliberately not Base32, so a correct code can come only from the decoded bytes.
    TOTPConfig c = config("NOT-BASE32!");
    c.decodedSecret = EncryptedValue::seal(view("12345678901234567890"), sessionKey);
    auto resolved = TOTPGenerator::resolveSecret(c, sessionKey);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(std::string(resolved->data.begin(), resolved->data.end()), "12345678901234567890");
    EXPECT_EQ(TOTPViewModel(c, sessionKey, clock).code(), "94287082");

    // Lower case, grouped and padded text resolves like its canonical form.
    auto grouped = TOTPGenerator::resolveSecret(config("gezd gnbv gy3t qojq gezd gnbv gy3t qojq===="), sessionKey);
    ASSERT_TRUE(grouped);
    EXPECT_EQ(grouped->data, resolved->data);
}

}  // namespace
}  // namespace tessaly
