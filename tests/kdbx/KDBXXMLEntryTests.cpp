/*
 * Checks how the XML parser turns an Entry element into a KPEntry. The tests wrap a fragment in a
 * document, parse it and compare the model with what was written. Content the model does not hold,
 * and some that it does, must turn up in unknownXML with a path and an insertion index, which
 * counts the modelled siblings before it. Values that need secrecy are held sealed and are opened
 * again just for the comparison.
 */
#include <gtest/gtest.h>

#include "XMLParserSupport.hpp"

namespace tessaly {
namespace {

using testing::document;
using testing::parseXML;
using testing::revealed;
using testing::uuidOf;
using testing::uuidText;

// Key and value go in without escaping, so callers must pass text that is valid inside XML. A
// protected value has to be base64 already.
std::string field(std::string_view key, std::string_view value, bool isProtected = false) {
    return "<String><Key>" + std::string(key) + "</Key><Value" + (isProtected ? " Protected=\"True\"" : "") + ">" +
           std::string(value) + "</Value></String>";
}

// Returns a copy of the first entry, so it stays valid after the parse result is gone.
KPEntry parseEntry(const std::string& content) {
    auto result = parseXML(document("<Group><Entry>" + content + "</Entry></Group>"));
    return result.root->groups.at(0)->entries.at(0);
}

TEST(KDBXXMLEntry, StringFields) {
    // Title and Custom appear twice, and the later value wins. Spaces and line breaks in values
    // are kept. The string with an empty key is dropped, even though it is protected, and a string
    // without a Value counts as empty.
    KPEntry entry = parseEntry(
        "<UUID>" + uuidText(1) + "</UUID>" + field("Title", "first") + field("Title", " second ") +
        field("UserName", "user") + field("Password", base64Encode(view("pässword")), true) + field("URL", "u") +
        field("Notes", "n\n") + field("otp", "") + field("", "ignored", true) + field("Custom", "1") +
        field("Custom", "2") + field("Secret", base64Encode(view("s")), true) +
        field("KPEX_PASSKEY_PRIVATE_KEY_PEM", "PEM") + field("KPEX_PASSKEY_RELYING_PARTY", "example.com") +
        "<String><Key>NoValue</Key></String>");
    EXPECT_EQ(entry.id, uuidOf(1));
    EXPECT_EQ(entry.title, " second ");
    EXPECT_EQ(entry.username, "user");
    EXPECT_EQ(revealed(entry.password), "pässword");
    EXPECT_EQ(entry.url, "u");
    EXPECT_EQ(entry.notes, "n\n");
    // An empty otp string gives a value that is present and empty, which differs from having no
    // otp at all.
    EXPECT_EQ(revealed(entry.otpURL), std::optional<std::string>(""));
    // The protected custom field is held sealed only.
    EXPECT_EQ(entry.customFields,
              (StringFieldMap{{"Custom", "2"}, {"KPEX_PASSKEY_RELYING_PARTY", "example.com"}, {"NoValue", ""}}));
    EXPECT_EQ(revealed(entry.sealedCustomFields), (StringFieldMap{{"Secret", "s"}}));
    // Lists the strings that carried the Protected attribute. The passkey private key is sealed
    // too, but its element had no such attribute, so it is not listed here and does not appear
    // among the custom fields either.
    EXPECT_EQ(entry.protectedStringKeys, (StringKeySet{"Password", "Secret"}));
    ASSERT_TRUE(entry.passkeyPrivateKey.has_value());
    EXPECT_EQ(revealed(*entry.passkeyPrivateKey), "PEM");
}

TEST(KDBXXMLEntry, TimesIconsAndTags) {
    KPEntry entry = parseEntry(
        "<IconID> 7 </IconID><CustomIconUUID>" + uuidText(3) + "</CustomIconUUID><Tags>x;y</Tags>"
        "<Times><CreationTime>2021-03-04T05:06:07Z</CreationTime><ExpiryTime>2022-01-01T00:00:00Z</ExpiryTime>"
        "<Expires>True</Expires><LocationChanged>2021-03-04T05:06:07Z</LocationChanged><Usage>3</Usage></Times>"
        "<CustomData><Item><Key>k</Key><LastModificationTime>2021-03-04T05:06:07Z</LastModificationTime></Item>"
        "</CustomData>");
    // Spaces around the number are ignored.
    EXPECT_EQ(entry.iconID, 7);
    EXPECT_EQ(entry.customIconUUID, uuidOf(3));
    EXPECT_EQ(entry.tags, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(entry.creationTime, Date::fromUnixSeconds(1614834367));
    EXPECT_EQ(entry.lastModificationTime, Date::fromUnixSeconds(1614834367));
    EXPECT_EQ(entry.expiryTime, Date::fromUnixSeconds(1640995200));
    EXPECT_TRUE(entry.expires);
    EXPECT_EQ(entry.locationChanged, Date::fromUnixSeconds(1614834367));
    // ExpiryTime, Expires and CustomIconUUID are read into the model and also preserved as XML, so
    // they do not count as modelled siblings. Inside Times, CreationTime is 1 and LocationChanged
    // is 2, which puts ExpiryTime and Expires at 1 and Usage at 2.
    std::vector<std::pair<std::vector<std::string>, std::int64_t>> places;
    for (const auto& node : entry.unknownXML) places.emplace_back(node.path.toVector(), node.insertionIndex);
    // CustomIconUUID after IconID; ExpiryTime, Expires and Usage inside Times; CustomData after Times.
    EXPECT_EQ(places, (std::vector<std::pair<std::vector<std::string>, std::int64_t>>{
                          {{}, 1}, {{"Times"}, 1}, {{"Times"}, 1}, {{"Times"}, 2}, {{}, 3}}));

    // Text such as "1" or "yes" does not count as true and does not fail the parse.
    for (const char* text : {"1", "yes", ""}) {
        KPEntry other = parseEntry(std::string("<Times><Expires>") + text + "</Expires></Times>");
        EXPECT_FALSE(other.expires) << text;
    }
}

TEST(KDBXXMLEntry, AttachmentsAndTheirAnchors) {
    KPEntry entry = parseEntry("<UUID>" + uuidText(1) + "</UUID><Times/>" + field("Title", "t") +
                               "<Binary><Key>a.txt</Key><Value Ref=\"2\"/></Binary>"
                               "<Binary><Key>b.txt</Key><Value Ref=\"0\"/></Binary>"
                               "<Binary><Key>c.txt</Key><Value>inline</Value></Binary>" +
                               field("Notes", "n") + "<Binary><Key>d.txt</Key><Value Ref=\"1\"/></Binary>");
    ASSERT_EQ(entry.attachments.size(), 3u);
    // The last number is the anchor: how many modelled children other than attachments come before
    // it. UUID, Times and Title give 3 for both a.txt and b.txt, and Notes makes it 4 for d.txt.
    EXPECT_EQ(entry.attachments[0], (KPAttachment{"a.txt", 2, 3}));
    EXPECT_EQ(entry.attachments[1], (KPAttachment{"b.txt", 0, 3}));
    EXPECT_EQ(entry.attachments[2], (KPAttachment{"d.txt", 1, 4}));
    ASSERT_EQ(entry.unknownXML.size(), 1u);
    // A binary with inline content has no reference to hold, so it is preserved as XML.
    EXPECT_EQ(entry.unknownXML[0].xml, "<Binary><Key>c.txt</Key><Value>inline</Value></Binary>");
    // Unlike an attachment's anchor, this index does count attachments: UUID, Times, Title, a.txt
    // and b.txt make 5.
    EXPECT_EQ(entry.unknownXML[0].insertionIndex, 5);
}

TEST(KDBXXMLEntry, HistoryAndIdentifiers) {
    auto result = parseXML(document(
        "<Group><Entry><UUID>" + uuidText(1) + "</UUID>" + field("Title", "now") +
        "<History><Entry><UUID>" + uuidText(1) + "</UUID>" + field("Title", "then") + "</Entry><Odd/></History>"
        "</Entry><Entry/><History><Entry>" + field("Title", "orphan") + "</Entry></History></Group>"));
    const KPGroup& group = *result.root->groups.at(0);
    // The three are the full entry, the empty one and the entry from the History element placed
    // directly in the group, which joins the group's own entries.
    ASSERT_EQ(group.entries.size(), 3u);
    const KPEntry& entry = group.entries[0];
    ASSERT_EQ(entry.history.size(), 1u);
    EXPECT_EQ(entry.history[0].title, "then");
    ASSERT_EQ(entry.unknownXML.size(), 1u);
    // The path names the element that held the unknown node, and the index counts from there, so
    // Odd follows one history entry.
    EXPECT_EQ(entry.unknownXML[0].path, std::vector<std::string>{"History"});
    EXPECT_EQ(entry.unknownXML[0].insertionIndex, 1);
    EXPECT_EQ(group.entries[2].title, "orphan");

    const std::string withoutUUID = document("<Entry/>");
    // An entry without a UUID gets a new random one at each parse, so two parses of the same text
    // differ.
    EXPECT_NE(parseXML(withoutUUID).root->entries.at(0).id, parseXML(withoutUUID).root->entries.at(0).id);
}

TEST(KDBXXMLEntry, AutoTypeSettingsThatTheModelHolds) {
    KPEntry entry = parseEntry(
        "<AutoType>\n <Enabled>True</Enabled><DataTransferObfuscation>-1</DataTransferObfuscation>"
        "<DefaultSequence> {PASSWORD}</DefaultSequence>"
        "<Association><Window>Win*</Window><KeystrokeSequence>{USERNAME}</KeystrokeSequence></Association>"
        "<Association><Window>Other</Window></Association>\n</AutoType>"
        "<AutoType><Enabled>False</Enabled><DataTransferObfuscation>0</DataTransferObfuscation></AutoType>");
    ASSERT_TRUE(entry.autoType.has_value());
    EXPECT_TRUE(entry.autoType->enabled);
    EXPECT_EQ(entry.autoType->dataTransferObfuscation, -1);
    EXPECT_EQ(entry.autoType->defaultSequence, std::optional<std::string>(" {PASSWORD}"));
    // A missing KeystrokeSequence stays distinct from an empty one.
    EXPECT_EQ(entry.autoType->associations,
              (std::vector<KPAutoType::Association>{{"Win*", "{USERNAME}"}, {"Other", std::nullopt}}));
    // The second element does not replace the first; it is kept as written.
    ASSERT_EQ(entry.unknownXML.size(), 1u);
    EXPECT_EQ(entry.unknownXML[0].insertionIndex, 1);
}

TEST(KDBXXMLEntry, AutoTypeSettingsOutsideTheModelArePreservedWhole) {
    const std::string valid = "<Enabled>True</Enabled><DataTransferObfuscation>0</DataTransferObfuscation>";
    const std::string association = "<Association><Window>W</Window><KeystrokeSequence>K</KeystrokeSequence></Association>";
    // Auto-type settings are taken over whole or not at all. These cases break the accepted form
    // by letter case, by number format (a leading zero, a plus sign, one above the 32-bit maximum
    // of 2147483647), by the order of children, by a missing or unknown child, by an attribute or
    // by stray text.
    const std::string cases[] = {
        "<AutoType><Enabled>true</Enabled><DataTransferObfuscation>0</DataTransferObfuscation></AutoType>",
        "<AutoType><Enabled>True</Enabled><DataTransferObfuscation>01</DataTransferObfuscation></AutoType>",
        "<AutoType><Enabled>True</Enabled><DataTransferObfuscation>+1</DataTransferObfuscation></AutoType>",
        "<AutoType><Enabled>True</Enabled><DataTransferObfuscation>2147483648</DataTransferObfuscation></AutoType>",
        "<AutoType>" + valid + association + "<DefaultSequence>x</DefaultSequence></AutoType>",
        "<AutoType>" + valid + "<Association><KeystrokeSequence>K</KeystrokeSequence><Window>W</Window></Association></AutoType>",
        "<AutoType>" + valid + "<Extra/></AutoType>",
        "<AutoType><Enabled>True</Enabled></AutoType>",
        "<AutoType a=\"b\">" + valid + "</AutoType>",
        "<AutoType>" + valid + "text</AutoType>",
        "<AutoType>" + valid + "<Association><Window a=\"1\">W</Window></Association></AutoType>",
        "<AutoType>" + association + valid + "</AutoType>",
        "<AutoType>" + valid + "<Association></Association></AutoType>",
    };
    for (const auto& xml : cases) {
        KPEntry entry = parseEntry("<UUID>" + uuidText(1) + "</UUID>" + xml);
        EXPECT_FALSE(entry.autoType.has_value()) << xml;
        ASSERT_EQ(entry.unknownXML.size(), 1u) << xml;
        // The rejected element does not count itself, so UUID alone gives 1.
        EXPECT_EQ(entry.unknownXML[0].insertionIndex, 1) << xml;
        EXPECT_EQ(entry.unknownXML[0].xml.substr(0, 9), "<AutoType") << xml;
    }
}

TEST(KDBXXMLEntry, ProtectedValueThatCannotBeSealedFailsTheParse) {
    // A session key of the wrong size makes sealing fail: the parse must not go on with an
    // empty password.
    const SymmetricKey badKey(Bytes(5, 1));
    const std::string xml = document("<Entry>" + field("Password", base64Encode(view("pw")), true) + "</Entry>");
    // The constructor stands outside the check, so the bad key must not fail before parse() runs.
    // The XML is held in a local variable so that its text outlives the parser.
    KDBXXMLParser parser(view(xml), {}, 0, badKey);
    EXPECT_ANY_THROW(parser.parse());
}

}  // namespace
}  // namespace tessaly
