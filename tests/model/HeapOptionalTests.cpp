/*
 * Checks HeapOptional, an optional that keeps its value in a separately allocated box. Copying
 * clones the box and moving hands it over, while comparison, assignment and hashing are expected
 * to agree with std::optional. The last test carries this over to KPEntry, whose boxed members
 * must stay independent between copies.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "Tessaly/model/HeapOptional.hpp"
#include "Tessaly/model/KPEntry.hpp"

namespace tessaly {
namespace {

// Vectors of entries move their elements on growth only when the move cannot throw.
static_assert(std::is_nothrow_move_constructible_v<HeapOptional<std::string>>);
static_assert(std::is_nothrow_move_constructible_v<KPEntry>);
// Inserting or erasing in the middle of a vector shifts elements by move assignment, so that must
// not throw either.
static_assert(std::is_nothrow_move_assignable_v<KPEntry>);

TEST(HeapOptionalTests, CopiesAreDeepAndMovesTakeTheBox) {
    HeapOptional<std::string> original = std::string("otpauth://totp/a?secret=AAAA");
    HeapOptional<std::string> copy = original;
    copy->append("&digits=8");
    EXPECT_EQ(*original, "otpauth://totp/a?secret=AAAA");
    EXPECT_EQ(*copy, "otpauth://totp/a?secret=AAAA&digits=8");

    HeapOptional<std::string> assigned;
    assigned = original;
    // This empties the string inside the box, not the optional, so a shared box would show up in
    // assigned.
    original->clear();
    EXPECT_EQ(*assigned, "otpauth://totp/a?secret=AAAA");
    // Going through a reference avoids the compiler warning that a literal self-assignment can
    // raise.
    const auto& same = assigned;
    assigned = same;  // self-assignment keeps the value
    EXPECT_EQ(*assigned, "otpauth://totp/a?secret=AAAA");
    assigned = HeapOptional<std::string>();
    EXPECT_FALSE(assigned);

    // The address of the value identifies the box: finding it unchanged after both moves proves
    // that the string was neither copied nor reallocated.
    const std::string* box = &*copy;
    HeapOptional<std::string> moved = std::move(copy);
    EXPECT_EQ(&*moved, box);
    HeapOptional<std::string> moveAssigned;
    moveAssigned = std::move(moved);
    EXPECT_EQ(&*moveAssigned, box);
}

TEST(HeapOptionalTests, ComparesValuesLikeStdOptional) {
    using Opt = HeapOptional<std::string>;
    struct Case {
        Opt a;
        Opt b;
        bool equal;
    };
    // An empty string is still a value, so Opt("") differs from Opt().
    const std::vector<Case> cases = {
        {Opt(), Opt(), true},
        {Opt(), Opt("x"), false},
        {Opt("x"), Opt(), false},
        {Opt("x"), Opt("x"), true},
        {Opt("x"), Opt("y"), false},
        {Opt(""), Opt(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
        // Converting one side to a real std::optional also tests the mixed comparison.
        EXPECT_EQ(c.a == static_cast<std::optional<std::string>>(c.b), c.equal);
    }
    EXPECT_TRUE(Opt() == std::nullopt);
    EXPECT_FALSE(Opt("") == std::nullopt);
    EXPECT_TRUE(Opt("x") == "x");
    EXPECT_FALSE(Opt() == "");
    EXPECT_FALSE(Opt("x") == "y");
}

TEST(HeapOptionalTests, OffersTheOptionalInterface) {
    HeapOptional<std::string> value;
    EXPECT_FALSE(value.has_value());
    EXPECT_THROW((void)value.value(), std::bad_optional_access);
    EXPECT_EQ(value.value_or("fallback"), "fallback");
    EXPECT_EQ(static_cast<std::optional<std::string>>(value), std::nullopt);

    // The arguments go to the string constructor, so (3, 'a') builds "aaa" in place.
    value.emplace(3, 'a');
    EXPECT_EQ(value.value(), "aaa");
    EXPECT_EQ(value->size(), 3u);
    value = "bbb";
    EXPECT_EQ(*value, "bbb");
    EXPECT_EQ(static_cast<std::optional<std::string>>(value), std::optional<std::string>("bbb"));
    // Assigning an empty std::optional clears the value rather than storing an empty string.
    value = std::optional<std::string>();
    EXPECT_FALSE(value);
    value = std::optional<std::string>("ccc");
    EXPECT_EQ(*value, "ccc");
    value = std::nullopt;
    EXPECT_FALSE(value);
    value.emplace("ddd");
    value.reset();
    EXPECT_FALSE(value);

    const HeapOptional<std::string> fromOptional = std::optional<std::string>("eee");
    // As with std::optional, the hash of a filled one equals the hash of the value it holds.
    EXPECT_EQ(std::hash<HeapOptional<std::string>>{}(fromOptional), std::hash<std::string>{}("eee"));
}

TEST(HeapOptionalTests, AnEntryCopyOwnsItsBoxedMembers) {
    KPEntry entry;
    entry.totpConfig.emplace();
    entry.totpConfig->period = 30;
    entry.otpURL = EncryptedValue(Bytes{1, 2}, true);
    entry.retainedOTPFields.emplace();
    entry.retainedOTPFields->emplace("TOTP Seed", EncryptedValue(Bytes{3}, true));

    KPEntry copy = entry;
    copy.totpConfig->period = 60;
    *copy.otpURL = EncryptedValue();
    copy.retainedOTPFields->clear();
    // The history entry is copied from the original, so it must show period 30 although the copy
    // around it now has 60.
    copy.history.push_back(entry);

    EXPECT_EQ(entry.totpConfig->period, 30);
    EXPECT_EQ(entry.otpURL->sealedData(), (Bytes{1, 2}));
    EXPECT_EQ(entry.retainedOTPFields->size(), 1u);
    EXPECT_EQ(copy.history.at(0).totpConfig->period, 30);
    EXPECT_FALSE(entry.passkeyPrivateKey);
}

}  // namespace
}  // namespace tessaly
