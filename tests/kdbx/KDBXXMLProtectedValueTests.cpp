/*
 * Checks the stream cipher for protected values and how the parser uses it. One keystream runs
 * through the whole document, so a value comes out right only if the values before it used up
 * exactly as many bytes as they did when they were masked. The tests therefore mask texts in
 * document order with a helper, build the XML around them and parse it with the same key and
 * stream id.
 */
#include <gtest/gtest.h>

#include "XMLParserSupport.hpp"
#include "support/Hex.hpp"

namespace tessaly {
namespace {

using testing::fieldText;
using testing::document;
using testing::parseXML;

const Bytes protectedStreamKey = toBytes("inner stream key");

// Masks texts one after another with a fresh stream, as a writer would.
struct Masker {
    // The cipher's position moves on with each call, so calls must follow document order; a new
    // Masker starts again at keystream byte 0.
    ProtectedValueCipher cipher;
    explicit Masker(std::uint32_t id) : cipher(id, protectedStreamKey) {}
    std::string operator()(std::string_view text) {
        auto masked = cipher.apply(view(text));
        return base64Encode(ByteView(masked.data(), masked.size()));
    }
};

// The text goes in unescaped and unmasked: pass it through a Masker first if the field should be
// readable.
std::string protectedField(std::string_view key, std::string_view text) {
    return "<String><Key>" + std::string(key) + "</Key><Value Protected=\"True\">" + std::string(text) +
           "</Value></String>";
}

// The key's first byte 0x80 appears as word 0x00000080 because bytes are loaded lowest first.
// Words 0, 5, 10 and 15 hold the cipher's constants, and the key fills words 1 to 4 and 11 to 14.
TEST(ProtectedValueCipher, Salsa20BlockMatchesPublishedVector) {
    // Salsa20/20, 256-bit key 80 00 .. 00, nonce 0, block 0 (eSTREAM set 1, vector 0).
    std::array<std::uint32_t, 16> state{0x61707865, 0x00000080, 0, 0, 0, 0x3320646E, 0, 0,
                                        0,          0,          0x79622D32, 0, 0, 0, 0, 0x6B206574};
    auto block = ProtectedValueCipher::salsa20Block(state, 0, 0);
    EXPECT_EQ(testing::toHex(Bytes(block.begin(), block.end())),
              "e3be8fdd8beca2e3ea8ef9475b29a6e7003951e1097a5c38d23b7a5fad9f6844"
              "b22c97559e2723c7cbbd3fe4fc8d9a0744652a83e72a9c461876af4d7ef1a117");
}

TEST(ProtectedValueCipher, StreamContinuesAcrossValuesAndBlocks) {
    for (std::uint32_t id : {2u, 3u}) {
        ProtectedValueCipher whole(id, protectedStreamKey), split(id, protectedStreamKey);
        // Masking zeros shows the keystream itself. 70 bytes run past the first 64-byte block, and
        // the cut at 40 makes the second piece cross that border.
        Bytes zeros(70, 0);
        auto expected = whole.apply(zeros);
        auto first = split.apply(ByteView(zeros.data(), 40));
        // An empty value must not move the stream.
        split.apply(ByteView{});
        auto second = split.apply(ByteView(zeros.data(), 30));
        first.insert(first.end(), second.begin(), second.end());
        EXPECT_EQ(first, expected) << id;
        // Without this check a cipher that did nothing would pass the comparison above.
        EXPECT_NE(expected, SecureBytes(70, 0)) << id;
    }
    // Stream id 0 leaves the bytes as they are.
    ProtectedValueCipher none(0, protectedStreamKey);
    EXPECT_EQ(none.apply(view("plain")), SecureBytes(view("plain").begin(), view("plain").end()));
}

TEST(KDBXXMLProtectedValues, UnmaskedInDocumentOrderEverywhere) {
    for (std::uint32_t id : {2u, 3u}) {
        // Masked in the order the values appear in the document, not the order of the finished
        // entry: the history stands before the current password.
        Masker mask(id);
        // Order in the document: history password, a value inside preserved XML, an empty
        // value, a value that is not base64, then the current password.
        const std::string historyPassword = mask("old password");
        const std::string preserved = mask("in custom data");
        const std::string current = mask("new pässword");
        // Foo carries Protected but is not a Value, so it must consume nothing. Its text comes
        // from a Masker of its own, which leaves the shared one in step. Line breaks around the
        // current password's base64 are ignored when it is decoded.
        const std::string xml = document(
            "<Group><Entry>"
            "<History><Entry>" + protectedField("Password", historyPassword) + "</Entry></History>"
            "<CustomData><Item><Value Protected=\"True\">" + preserved + "</Value></Item></CustomData>"
            "<Foo Protected=\"True\">" + Masker(id)("ignored") + "</Foo>" +
            protectedField("Empty", "") + protectedField("NotBase64", " no*base64 ") +
            protectedField("Password", "\r\n" + current + "\n") +
            "</Entry></Group>");
        auto result = parseXML(xml, id, protectedStreamKey);
        const KPEntry& entry = result.root->groups.at(0)->entries.at(0);
        EXPECT_EQ(testing::revealed(entry.password), "new pässword") << id;
        EXPECT_EQ(testing::revealed(entry.history.at(0).password), "old password") << id;
        EXPECT_EQ(fieldText(entry, "Empty"), "");
        EXPECT_EQ(fieldText(entry, "NotBase64"), " no*base64 ");
        // The two fragments are CustomData and Foo; the first holds its value already unmasked.
        ASSERT_EQ(entry.unknownXML.size(), 2u);
        EXPECT_EQ(entry.unknownXML[0].xml,
                  "<CustomData><Item><Value Protected=\"True\">in custom data</Value></Item></CustomData>");
    }
}

TEST(KDBXXMLProtectedValues, LineBreakInsideBase64KeepsTextAndStream) {
    Masker mask(2);
    const std::string first = mask("abcdef");
    // Six bytes make eight base64 characters, and the break falls in the middle, after the fourth.
    const std::string broken = first.substr(0, 4) + "\n" + first.substr(4);
    Masker again(2);
    again("abcdef");  // what the broken value would have consumed
    const std::string xml =
        document("<Entry>" + protectedField("A", broken) + protectedField("Password", mask("after")) + "</Entry>");
    auto result = parseXML(xml, 2, protectedStreamKey);
    const KPEntry& entry = result.root->entries.at(0);
    EXPECT_EQ(fieldText(entry, "A"), broken);
    // The broken value consumed nothing, so "after" was masked from position 6 but is read
    // from position 0 and does not come out.
    EXPECT_NE(testing::revealed(entry.password), "after");

    // Here the password is masked from position 0, where the parser reads it, which shows that the
    // broken value used no keystream.
    const std::string aligned =
        document("<Entry>" + protectedField("A", broken) + protectedField("Password", Masker(2)("after")) + "</Entry>");
    EXPECT_EQ(testing::revealed(parseXML(aligned, 2, protectedStreamKey).root->entries.at(0).password), "after");
}

TEST(KDBXXMLProtectedValues, BytesThatAreNotUTF8GiveEmptyTextButConsumeTheStream) {
    Masker mask(3);
    ProtectedValueCipher raw(3, protectedStreamKey);
    // 0xFF cannot occur in UTF-8. The value is valid base64, so its three bytes are still taken
    // from the stream and "good" is read from position 3.
    Bytes invalid{0xFF, 0xFE, 0x80};
    auto masked = raw.apply(invalid);
    mask("xxx");  // keep the masker in step with the raw bytes
    const std::string xml = document(
        "<Entry>" + protectedField("Bad", base64Encode(ByteView(masked.data(), masked.size()))) +
        protectedField("Password", mask("good")) + "</Entry>");
    const KPEntry entry = parseXML(xml, 3, protectedStreamKey).root->entries.at(0);
    EXPECT_EQ(fieldText(entry, "Bad"), "");
    EXPECT_EQ(testing::revealed(entry.password), "good");
}

}  // namespace
}  // namespace tessaly
