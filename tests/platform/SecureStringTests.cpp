/*
 * Looks at raw memory to see whether SecureString leaves readable text behind after destruction,
 * moves, copies and shortening, then checks its ordinary string behaviour. Objects are built
 * inside a byte buffer that outlives them, so their storage can still be searched once they are
 * gone. Each check uses a short and a long secret where the place a plain string would keep its
 * text matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <string>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly {
namespace {

constexpr std::string_view shortSecret = "QUARTZ-zebra-7";  // fits inside a plain string object
constexpr std::string_view longSecret = "a passphrase longer than any inline buffer";

bool holds(const void* memory, std::size_t size, std::string_view secret) {
    const auto* bytes = static_cast<const char*>(memory);
    // std::search returns the end position when the secret does not occur.
    return std::search(bytes, bytes + size, secret.begin(), secret.end()) != bytes + size;
}

// The object's own bytes, as a string kept inside it would leave them.
struct alignas(SecureString) ObjectBytes {
    unsigned char bytes[sizeof(SecureString)];
    // The object lives in this struct's buffer, which does not destroy it: the caller must run the
    // destructor by hand.
    SecureString* make(std::string_view text) { return new (bytes) SecureString(text); }
    bool holds(std::string_view secret) const { return tessaly::holds(bytes, sizeof bytes, secret); }
};

TEST(SecureString, LeavesNothingInADestroyedOrMovedFromObject) {
    for (std::string_view secret : {shortSecret, longSecret}) {
        SCOPED_TRACE(secret);
        {
            ObjectBytes memory;
            memory.make(secret)->~SecureString();
            EXPECT_FALSE(memory.holds(secret));
        }
        {
            ObjectBytes memory;
            SecureString* source = memory.make(secret);
            // A moved-from object is still alive, so its destructor is run by hand further down.
            SecureString target(std::move(*source));
            EXPECT_FALSE(memory.holds(secret));
            EXPECT_EQ(target, secret);
            source->~SecureString();
        }
        {
            ObjectBytes memory;
            SecureString* source = memory.make(secret);
            SecureString target("an earlier value, long enough for the heap");
            target = std::move(*source);
            EXPECT_FALSE(memory.holds(secret));
            // If the assignment swapped buffers, the target's earlier value would now sit in the
            // source, so the source's whole capacity is searched for it.
            EXPECT_FALSE(holds(source->data(), source->capacity(), "an earlier value"));
            EXPECT_EQ(target, secret);
            source->~SecureString();
        }
        {
            ObjectBytes memory;
            SecureString* built = memory.make("");
            // Adding one character at a time takes the text through each growth of the string,
            // where a piece could be left behind in the object itself.
            for (char c : secret) built->push_back(c);
            SecureString copy(*built);
            copy += "!";
            EXPECT_FALSE(memory.holds(secret));
            EXPECT_EQ(copy, std::string(secret) + "!");
            built->~SecureString();
        }
    }
}

TEST(SecureString, ShorteningZeroesWhatWasCutOff) {
    const std::function<void(SecureString&)> cuts[] = {
        [](SecureString& s) { s.clear(); },
        [](SecureString& s) { s.resize(3); },
        [](SecureString& s) { s.erase(2, 30); },
        [](SecureString& s) { s.assign("xy"); },
        [](SecureString& s) { s.replace(0, s.size(), "xy"); },
        [](SecureString& s) {
            while (s.size() > 4) s.pop_back();
        },
    };
    for (const auto& cut : cuts) {
        SecureString s(longSecret);
        cut(s);
        // Characters 4 to 11 of the long secret are "ssphrase". After a resize to 3 they lie past
        // the new end but within the capacity, where they would still show if only the length had
        // changed.
        EXPECT_FALSE(holds(s.data() + s.size(), s.capacity() - s.size(), longSecret.substr(4, 8)));
    }
}

TEST(SecureString, ReadsAndEditsLikeAString) {
    SecureString s("{REF:P@I:abc}");
    EXPECT_EQ(s.find("P@"), 5u);
    EXPECT_EQ(s.find('}'), 12u);
    EXPECT_EQ(s.substr(1, 3), "REF");
    EXPECT_EQ(s + "x", "{REF:P@I:abc}x");
    EXPECT_EQ("x" + s, "x{REF:P@I:abc}");
    s.insert(0, "pre ");
    s.append(2, '!');
    EXPECT_EQ(s, "pre {REF:P@I:abc}!!");
    // The view points into the buffer being overwritten, so assign must cope with overlapping
    // source and target. Skipping 4 bytes removes "pre ".
    s.assign(s.view().substr(4));  // from its own bytes
    EXPECT_EQ(s, "{REF:P@I:abc}!!");
    EXPECT_LT(SecureString("a"), SecureString("b"));
    EXPECT_LT(SecureString("a"), std::string_view("b"));

    // The transparent comparator lets find take a string_view, with no SecureString key made for
    // the lookup.
    std::map<SecureString, int, std::less<>> byText;
    byText.emplace("key", 1);
    EXPECT_EQ(byText.find(std::string_view("key"))->second, 1);
    const Bytes raw{'h', 'i'};
    EXPECT_EQ(SecureString(raw.begin(), raw.end()), "hi");
}

}  // namespace
}  // namespace tessaly
