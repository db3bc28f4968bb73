/*
 * Checks that a tree of groups and entries, with its metadata, is written as the expected KDBX
 * XML. Helpers serialize a model and cut away the fixed frame so that a test can compare the part
 * it is about. The tests cover the order of elements, the places of preserved fragments, escaping,
 * and the masking of protected values with one keystream in document order. The last ones check
 * that writing in pieces or on threads gives the same bytes as the plain way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Tessaly/kdbx/KDBXXMLSerializer.hpp"
#include "kdbx/support/InnerStream.hpp"
#include "support/Hex.hpp"

using namespace tessaly;
using tessaly::testing::fromHex;
using tessaly::testing::unmaskedValues;

namespace {

const Bytes kInnerKey(64, 0x11);
// Sealed values in the test models are closed with this key, and the serializer gets the same one
// to open them. The inner key above is separate: it masks protected values in the written text.
const SymmetricKey kSerializerSessionKey(Bytes(32, 0x22));
constexpr std::string_view kPrologue =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n<KeePassFile>";

// Each call builds a new serializer, so masking starts at the beginning of the keystream and two
// documents from the same model can be compared.
std::string serialize(const KPGroup& root, const KPMeta& meta = {}, ByteView innerKey = kInnerKey) {
    KDBXXMLSerializer serializer(root, meta, innerKey, kSerializerSessionKey);
    const Bytes bytes = serializer.serialize();
    return std::string(bytes.begin(), bytes.end());
}

// The text between the prologue and "</KeePassFile>".
std::string body(const KPGroup& root, const KPMeta& meta = {}) {
    const std::string document = serialize(root, meta);
    EXPECT_EQ(document.substr(0, kPrologue.size()), kPrologue);
    // 14 is the length of the closing KeePassFile tag.
    return document.substr(kPrologue.size(), document.size() - kPrologue.size() - 14);
}

Uuid filledUuid(std::uint8_t fill) {
    Uuid uuid;
    uuid.bytes.fill(fill);
    return uuid;
}

// An empty path places the fragment directly in its owner; otherwise the path names the container
// below it. The index is the number of known elements written before the fragment.
OpaqueXMLNodes::Node fragment(std::vector<std::string> path, std::int64_t index, std::string xml) {
    return {std::move(path), index, std::move(xml)};
}

// The root container holding one entry; the entry's text is between <Root> and </Root>.
std::string entryText(const KPEntry& entry) {
    KPGroup root;
    root.entries.push_back(entry);
    const std::string text = body(root);
    // The 6 skips the opening Root tag. The closing tag is looked for from the end, so text inside
    // the entry cannot cut the result short.
    const auto start = text.find("<Root>") + 6;
    return text.substr(start, text.rfind("</Root>") - start);
}

const std::string kUuidA = "AQEBAQEBAQEBAQEBAQEBAQ==";  // sixteen 0x01 bytes
// The five strings written for an entry even when they are empty. Password is marked as protected
// by itself, without being listed in protectedStringKeys.
const std::string kStandardStrings =
    "<String><Key>Title</Key><Value></Value></String>"
    "<String><Key>UserName</Key><Value></Value></String>"
    "<String><Key>Password</Key><Value Protected=\"True\"></Value></String>"
    "<String><Key>URL</Key><Value></Value></String>"
    "<String><Key>Notes</Key><Value></Value></String>";

}  // namespace

TEST(KDBXXMLSerializer, EmptyModelWritesTheBareFrame) {
    const std::string document = serialize(KPGroup{});
    EXPECT_EQ(document, std::string(kPrologue) + "<Meta></Meta><Root></Root></KeePassFile>");
    // 3 bytes of byte order mark, 56 for the XML declaration with its line feed and 13 for the
    // opening KeePassFile tag.
    EXPECT_EQ(kPrologue.size(), 3u + 56u + 13u);
}

TEST(KDBXXMLSerializer, MetaWritesKnownChildrenInTableOrderAmongFragments) {
    KPMeta meta;
    // The flag alone makes the element appear, with a UUID of sixteen zero bytes, since no id is
    // set.
    meta.hasRecycleBinUUIDElement = true;
    meta.historyMaxItems = 10;
    meta.maintenanceHistoryDays = -1;
    // Index 0 comes first and index 2 after two known elements. Index 7 is beyond the three that
    // are written, so that fragment goes to the end. A path naming no written container and a
    // negative index are left out.
    meta.unknownXML = {fragment({}, 0, "<Generator>X</Generator>"),
                             fragment({}, 2, "<A/>"),
                             fragment({}, 7, "<Late></Late>"),
                             fragment({"Elsewhere"}, 0, "<Never></Never>"),
                             fragment({}, -1, "<Negative></Negative>")};
    EXPECT_EQ(body(KPGroup{}, meta),
              "<Meta><Generator>X</Generator>"
              "<RecycleBinUUID>AAAAAAAAAAAAAAAAAAAAAA==</RecycleBinUUID>"
              "<MaintenanceHistoryDays>-1</MaintenanceHistoryDays><A/>"
              "<HistoryMaxItems>10</HistoryMaxItems><Late></Late></Meta><Root></Root>");

    meta = {};
    // A set id is written without the flag.
    meta.recycleBinUUID = filledUuid(1);
    EXPECT_EQ(body(KPGroup{}, meta), "<Meta><RecycleBinUUID>" + kUuidA + "</RecycleBinUUID></Meta><Root></Root>");
}

TEST(KDBXXMLSerializer, DatesAreBase64SecondsSinceYearOne) {
    struct Case {
        double seconds;
        std::string bytesHex;
    };
    // Date 0 is 2001-01-01, or 63113904000 seconds after year one: 0x0EB1E1BF80, stored lowest
    // byte first. Fractions are cut toward zero, so 1.9 adds 1 and half a second before year one
    // still gives 0. NaN gives 0, and values too large for 64 bits stop at the highest or lowest
    // integer.
    const Case cases[] = {
        {0, "80BFE1B10E000000"},
        {1.9, "81BFE1B10E000000"},
        {-63113904000.5, "0000000000000000"},
        {std::nan(""), "0000000000000000"},
        {1e30, "FFFFFFFFFFFFFF7F"},
        {-1e30, "0000000000000080"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KDBXXMLSerializer::dateText(Date{c.seconds}), base64Encode(fromHex(c.bytesHex)))
            << c.seconds;
    }
}

TEST(KDBXXMLSerializer, EscapingKeepsQuotesAndDropsWhatXMLForbids) {
    // Quotes stay because the text is element content, not an attribute. The length 15 is given
    // since the text has a zero byte in it; it also takes in the literal's closing zero, which is
    // dropped too. A broken lead byte goes alone: after 0xC3 the bracket is kept.
    const std::pair<std::string, std::string> cases[] = {
        {"a&b<c>\"d'", "a&amp;b&lt;c&gt;\"d'"},
        {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
        {std::string("nul\0bell\x07 esc\x1b", 15), "nulbell esc"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91"},
        {"\xEF\xBF\xBE\xEF\xBF\xBF|\xEF\xBF\xBD", "|\xEF\xBF\xBD"},     // U+FFFE, U+FFFF dropped; U+FFFD kept
        {"bad\xC3(\xFF\xED\xA0\x80!", "bad(!"},                        // broken, stray and surrogate bytes
        {"\xC0\xAF", ""},                                               // overlong form
    };
    for (const auto& [input, expected] : cases) {
        SecureString out;
        KDBXXMLSerializer::appendEscaped(out, input);
        EXPECT_EQ(std::string_view(out), expected) << input;
    }
}

// Long plain runs go eight bytes at a time: whatever needs a look is found at any offset
// of such a run, also next to another one.
TEST(KDBXXMLSerializer, EscapingFindsEveryByteInLongRuns) {
    // The marks sit at the borders of the rule: 0x1F is dropped but the blank at 0x20 stays, and
    // 0x7F passes unchanged.
    const std::pair<std::string, std::string> marks[] = {
        {"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}, {"\x01", ""}, {"\x1F", ""}, {"\xFF", ""},
        {"\xC3\xA9", "\xC3\xA9"}, {"\x7F", "\x7F"}, {" ", " "}, {"\n", "\n"},
    };
    for (const auto& [mark, written] : marks) {
        // The run has 24 letters, three groups of eight, so the mark visits each position of a
        // group as well as both ends of the text.
        for (std::size_t at = 0; at <= 24; ++at) {
            const std::string run = "abcdefghijklmnopqrstuvwx";
            // Two marks side by side show that handling the first does not skip the byte after it.
            for (const bool twice : {false, true}) {
                std::string input = run.substr(0, at) + mark + (twice ? mark : "") + run.substr(at);
                std::string expected = run.substr(0, at) + written + (twice ? written : "") + run.substr(at);
                SecureString out;
                KDBXXMLSerializer::appendEscaped(out, input);
                EXPECT_EQ(std::string_view(out), expected) << "mark " << written << " at " << at;
            }
        }
    }
}

TEST(KDBXXMLSerializer, GroupWritesOptionalElementsOnlyWhenPresent) {
    auto group = KPGroup::make(filledUuid(1), "A&B");
    group->iconID = 48;
    group->isExpanded = true;
    // The notes are empty, but the flag says the element was there, so an empty Notes is written.
    // The child below has no such flag and gets none.
    group->hasNotesElement = true;
    // Inherit is written as null, disabled as False; a setting that is not set, as in the child,
    // writes nothing.
    group->autoTypeEnabled = KPInheritableBool::inherit;
    group->searchingEnabled = KPInheritableBool::disabled;
    // An empty sequence that is set differs from none: it gives an empty element.
    group->defaultAutoTypeSequence = "";
    group->tags = {"x", "y<"};
    // The group has no times of its own, so Times is written just to hold this fragment.
    group->unknownXML = {fragment({"Times"}, 0, "<Expires>False</Expires>")};
    auto child = KPGroup::make(filledUuid(2), "");
    child->hasTagsElement = true;
    group->groups.push_back(child);
    KPGroup root;
    root.groups.push_back(group);
    EXPECT_EQ(body(root),
              "<Meta></Meta><Root><Group><UUID>" + kUuidA + "</UUID><Name>A&amp;B</Name><Notes></Notes>"
              "<IconID>48</IconID><IsExpanded>True</IsExpanded><Times><Expires>False</Expires></Times>"
              "<DefaultAutoTypeSequence></DefaultAutoTypeSequence><EnableAutoType>null</EnableAutoType>"
              "<EnableSearching>False</EnableSearching><Tags>x,y&lt;</Tags>"
              "<Group><UUID>AgICAgICAgICAgICAgICAg==</UUID><Name></Name><IconID>0</IconID>"
              "<IsExpanded>False</IsExpanded><Tags></Tags></Group></Group></Root>");
}

TEST(KDBXXMLSerializer, RootPlacesDeletedObjectsAfterGroupsAndItsFragmentsAround) {
    KPGroup root;
    root.groups.push_back(KPGroup::make(filledUuid(1), "Top"));
    // The group counts as one known element and DeletedObjects as the second, so index 1 falls
    // between them and 9 goes to the end.
    root.unknownXML = {fragment({}, 1, "<Between></Between>"), fragment({}, 9, "<End></End>")};
    KPMeta meta;
    // Deleted objects are held in the metadata but written inside Root, after the groups.
    meta.deletedObjects = {{filledUuid(2), Date{0}}};
    const std::string text = body(root, meta);
    EXPECT_NE(text.find("</Group><Between></Between><DeletedObjects><DeletedObject><UUID>AgICAgICAgICAgICAgICAg=="
                        "</UUID><DeletionTime>gL/hsQ4AAAA=</DeletionTime></DeletedObject></DeletedObjects>"
                        "<End></End></Root>"),
              std::string::npos)
        << text;
}

TEST(KDBXXMLSerializer, EntryStringsFollowTheFixedOrder) {
    KPEntry entry;
    entry.id = filledUuid(1);
    entry.title = "T";
    // Custom fields are sorted by byte value, so capitals come before small letters: A, the
    // passkey key, Secret, a, b. The standard five and otp stand before them.
    entry.customFields = {{"b", "2"}, {"A", "0"}, {"a", "1"}};
    // A sealed field takes its place among the plain ones.
    entry.sealedCustomFields = SealedFieldMap{{"Secret", EncryptedValue::seal(std::string_view("s"), kSerializerSessionKey)}};
    entry.protectedStringKeys = {"Secret"};
    entry.passkeyPrivateKey = EncryptedValue::seal(std::string_view("PEM"), kSerializerSessionKey);
    entry.otpURL = EncryptedValue::seal(std::string_view("otpauth://totp/x"), kSerializerSessionKey);
    // With a link present, a configuration adds no TimeOtp rows of its own, as the list of keys
    // shows.
    entry.totpConfig = TOTPConfig{};
    const std::string text = entryText(entry);
    std::vector<std::string> keys;
    // Collects the text after each Key tag; the 5 is the length of that tag.
    for (std::size_t at = text.find("<Key>"); at != std::string::npos; at = text.find("<Key>", at + 1)) {
        keys.push_back(text.substr(at + 5, text.find("</Key>", at) - at - 5));
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"Title", "UserName", "Password", "URL", "Notes", "otp", "A",
                                              "KPEX_PASSKEY_PRIVATE_KEY_PEM", "Secret", "a", "b"}));
    EXPECT_NE(text.find("<Key>Secret</Key><Value Protected=\"True\">"), std::string::npos);
    // The empty string is the password, which is protected but has no content.
    EXPECT_EQ(unmaskedValues(text, kInnerKey), (std::vector<std::string>{"", "s"}))
        << "the passkey key is written as an unprotected field unless its key is listed";
}

TEST(KDBXXMLSerializer, OneTimeCodeRowsDependOnTheConfiguration) {
    KPEntry entry;
    TOTPConfig config;
    config.secret = EncryptedValue::seal(std::string_view("JBSWY3DP"), kSerializerSessionKey);
    config.period = 60;
    config.digits = 8;
    config.algorithm = TOTPAlgorithm::sha512;
    // With neither a link nor a query source, the configuration is written as TimeOtp rows after
    // the five standard strings, and the secret is protected.
    entry.totpConfig = config;
    std::string text = entryText(entry);
    EXPECT_NE(text.find(kStandardStrings +
                        "<String><Key>TimeOtp-Secret-Base32</Key><Value Protected=\"True\">"),
              std::string::npos);
    EXPECT_NE(text.find("<String><Key>TimeOtp-Period</Key><Value>60</Value></String>"
                        "<String><Key>TimeOtp-Length</Key><Value>8</Value></String>"
                        "<String><Key>TimeOtp-Algorithm</Key><Value>SHA512</Value></String></Entry>"),
              std::string::npos);
    EXPECT_EQ(text.find("<Key>otp</Key>"), std::string::npos);
    EXPECT_EQ(unmaskedValues(text, kInnerKey), (std::vector<std::string>{"", "JBSWY3DP"}));

    // A stored link takes the place of the TimeOtp rows and is written as it stands, not rebuilt
    // from period, digits and algorithm.
    entry.otpURL = EncryptedValue::seal(std::string_view("otpauth://totp/a?secret=B"), kSerializerSessionKey);
    text = entryText(entry);
    EXPECT_NE(text.find("<Key>otp</Key><Value>otpauth://totp/a?secret=B</Value>"), std::string::npos);
    EXPECT_EQ(text.find("TimeOtp-"), std::string::npos);

    // The query source has the same key as the link, otp. Two fields with one key cannot both be
    // written, and the source wins.
    entry.totpConfig->keeOTPSource = SealedKeeOTPSource::sealing({"otp", "key=ABC&size=8"}, kSerializerSessionKey);
    text = entryText(entry);
    EXPECT_NE(text.find("<Key>otp</Key><Value>key=ABC&amp;size=8</Value>"), std::string::npos);
    EXPECT_EQ(text.find("otpauth"), std::string::npos);

    // Under another key the source no longer collides, so both fields appear, the link first.
    entry.totpConfig->keeOTPSource = SealedKeeOTPSource::sealing({"KeeOTP", "key=ABC"}, kSerializerSessionKey);
    text = entryText(entry);
    EXPECT_NE(text.find("<Key>otp</Key><Value>otpauth://totp/a?secret=B</Value></String>"
                        "<String><Key>KeeOTP</Key><Value>key=ABC</Value></String>"),
              std::string::npos);
}

TEST(KDBXXMLSerializer, AttachmentsAndFragmentsReturnToTheirPlaces) {
    KPEntry entry;
    entry.id = filledUuid(1);
    entry.creationTime = Date{0};
    // The second association has no sequence of its own and is written with its Window alone,
    // without an empty KeystrokeSequence.
    entry.autoType = KPAutoType{true, 1, "{USERNAME}", {{"W<", "{PASSWORD}"}, {"V", std::nullopt}}};
    // Read as UUID, IconID, Times, five strings, Binary, AutoType: the Binary followed
    // eight elements; the second came after more elements than are written now.
    entry.attachments = {{"a.txt", 0, 8}, {"b&.bin", 3, 40}};
    // Fg follows UUID and IconID. The five strings end at eight and a.txt is the ninth element, so
    // both Cd fragments come right after it, in stored order, before AutoType. b&.bin at 40 and
    // Tail at 25 are past the end; the attachment, a known element, is written first and the
    // fragment closes the entry.
    entry.unknownXML = {fragment({}, 2, "<Fg>red</Fg>"),
                              fragment({}, 9, "<Cd>1</Cd>"),
                              fragment({}, 9, "<Cd>2</Cd>"),
                              fragment({}, 25, "<Tail></Tail>"),
                              fragment({"Times"}, 1, "<Expires>True</Expires>")};
    EXPECT_EQ(entryText(entry),
              "<Entry><UUID>" + kUuidA + "</UUID><IconID>0</IconID><Fg>red</Fg>"
              "<Times><CreationTime>gL/hsQ4AAAA=</CreationTime><Expires>True</Expires></Times>" +
                  kStandardStrings +
                  "<Binary><Key>a.txt</Key><Value Ref=\"0\"/></Binary><Cd>1</Cd><Cd>2</Cd>"
                  "<AutoType><Enabled>True</Enabled><DataTransferObfuscation>1</DataTransferObfuscation>"
                  "<DefaultSequence>{USERNAME}</DefaultSequence><Association><Window>W&lt;</Window>"
                  "<KeystrokeSequence>{PASSWORD}</KeystrokeSequence></Association><Association>"
                  "<Window>V</Window></Association></AutoType>"
                  "<Binary><Key>b&amp;.bin</Key><Value Ref=\"3\"/></Binary><Tail></Tail></Entry>");
}

// Versions can have versions: the nested history is written inside its own entry. Extra belongs to
// the outer entry, so it must wait until the whole version, with the history in it, is closed.
TEST(KDBXXMLSerializer, HistoryNestsWithItsOwnFragments) {
    KPEntry inner;
    inner.id = filledUuid(3);
    KPEntry version;
    version.id = filledUuid(2);
    version.history = {inner};
    KPEntry entry;
    entry.id = filledUuid(1);
    entry.history = {version};
    entry.unknownXML = {fragment({"History"}, 1, "<Extra></Extra>")};
    const std::string text = entryText(entry);
    EXPECT_NE(text.find("<History><Entry><UUID>AgICAgICAgICAgICAgICAg==</UUID>"), std::string::npos);
    EXPECT_NE(text.find("<History><Entry><UUID>AwMDAwMDAwMDAwMDAwMDAw==</UUID>"), std::string::npos);
    EXPECT_NE(text.find("</Entry></History></Entry><Extra></Extra></History></Entry>"), std::string::npos) << text;

    // With no versions at all, History is still written to hold the fragment.
    KPEntry onlyFragment;
    onlyFragment.unknownXML = {fragment({"History"}, 0, "<Extra></Extra>")};
    EXPECT_NE(entryText(onlyFragment).find("<History><Extra></Extra></History>"), std::string::npos);
}

// The reader takes keystream in document order, so masking must follow the written order and not
// the order of the model's fields. The value in Meta comes first, since Meta stands before Root,
// and the old password last, since History ends the entry.
TEST(KDBXXMLSerializer, ProtectedValuesAreMaskedOnceInDocumentOrder) {
    KPMeta meta;
    meta.unknownXML = {fragment({}, 0, "<CustomData><Item><Value Protected=\"True\">meta</Value></Item></CustomData>")};
    KPEntry old;
    old.password = EncryptedValue::seal(std::string_view("old-pw"), kSerializerSessionKey);
    KPEntry entry;
    entry.password = EncryptedValue::seal(std::string_view("p\xC3\xA4ss"), kSerializerSessionKey);
    entry.customFields = {{"Pin", "1234"}};
    // The protected Title is empty; it shows up in the list of values but uses no keystream.
    entry.protectedStringKeys = {"Pin", "Title"};
    entry.title = "";
    entry.history = {old};
    // Index 5 is after UUID, IconID, Title, UserName and Password, so this value is masked between
    // the password and the pin. Its text is unescaped before masking, which is why it reads back
    // as three plain characters. The Value marked False and the one without the attribute stay
    // readable.
    entry.unknownXML = {
        fragment({}, 5, "<X><String><Key>K</Key><Value Protected=\"TRUE\" a=\"&gt;\">&lt;&amp;&gt;</Value></String>"
                        "<Value>plain</Value><Value Protected=\"False\">no</Value></X>")};
    auto group = KPGroup::make(filledUuid(1), "G");
    group->entries.push_back(entry);
    KPGroup root;
    root.groups.push_back(group);

    const std::string document = serialize(root, meta);
    EXPECT_EQ(unmaskedValues(document, kInnerKey),
              (std::vector<std::string>{"meta", "", "p\xC3\xA4ss", "<&>", "1234", "old-pw"}));
    EXPECT_NE(document.find("<Value>plain</Value><Value Protected=\"False\">no</Value>"), std::string::npos);
    EXPECT_EQ(document.find("old-pw"), std::string::npos);
    EXPECT_EQ(document.find("meta<"), std::string::npos);

    // Another inner stream key masks the same tree differently.
    const Bytes otherKey(64, 0x33);
    const std::string other = serialize(root, meta, otherKey);
    EXPECT_NE(other, document);
    // The texts differ, but each one unmasked with its own key gives the same values.
    EXPECT_EQ(unmaskedValues(other, otherKey), unmaskedValues(document, kInnerKey));
}

TEST(KDBXXMLSerializer, ReprotectingLeavesUnprotectedTextAlone) {
    KDBXXMLSerializer serializer(KPGroup{}, KPMeta{}, kInnerKey, kSerializerSessionKey);
    // Both the element name and the attribute name must match exactly. An empty value has nothing
    // to mask, and one without a closing tag is returned as it came.
    const std::string untouched[] = {
        "<Item><Key>a</Key></Item>",
        "<Value>x</Value>",
        "<ValueX Protected=\"True\">x</ValueX>",
        "<Value XProtected=\"True\">x</Value>",
        "<Value Protected=\"True\"></Value>",
        "<Value Protected=\"True\">never closed",
    };
    for (const auto& text : untouched) EXPECT_EQ(serializer.reprotectPreservedXML(text), text);
    // None of the above used keystream: the next value is masked from byte 0.
    const std::string masked = serializer.reprotectPreservedXML("<Value Protected=\"true\">\nab</Value>");
    // 24 is the length of the opening tag, which is put back with "True" for the helper. The line
    // feed belongs to the value and is masked with it.
    EXPECT_EQ(unmaskedValues("<Value Protected=\"True\">" + masked.substr(24), kInnerKey),
              (std::vector<std::string>{"\nab"}));
}

// The password is sealed with a key other than the session key. The error leaves serialize()
// instead of an empty password being written.
TEST(KDBXXMLSerializer, SealedValueThatDoesNotOpenFailsTheDocument) {
    KPEntry entry;
    entry.password = EncryptedValue::seal(std::string_view("pw"), SymmetricKey(Bytes(32, 0x99)));
    KPGroup root;
    root.entries.push_back(entry);
    KDBXXMLSerializer serializer(root, KPMeta{}, kInnerKey, kSerializerSessionKey);
    EXPECT_THROW(serializer.serialize(), crypto::PrimitiveError);
}

// Handing the document over in pieces changes nothing in it, whatever the piece size:
// every piece but the last is full, and the pieces in order are the whole document.
TEST(KDBXXMLSerializer, DocumentInPiecesIsTheWholeDocument) {
    auto top = KPGroup::make(filledUuid(1), "Top");
    for (int n = 0; n < 40; ++n) {
        KPEntry entry;
        entry.id = filledUuid(static_cast<std::uint8_t>(n + 2));
        entry.title = "Entry " + std::to_string(n);
        entry.password = EncryptedValue::seal("pw" + std::to_string(n), kSerializerSessionKey);
        entry.customFields["Pin"] = std::to_string(n);
        entry.protectedStringKeys.insert("Pin");
        // The entry is copied before its history grows, so the old version has an empty history.
        // Each entry thus brings four protected values to mask across the borders of pieces.
        entry.history.push_back(entry);
        top->entries.push_back(entry);
    }
    KPGroup root;
    root.groups.push_back(top);
    KPMeta meta;
    meta.deletedObjects.push_back({filledUuid(9), Date{}});
    const std::string whole = serialize(root, meta);
    // From a piece for each byte or so up to twice the document, which must come as a single
    // piece.
    for (std::size_t pieceSize : {std::size_t{1}, std::size_t{300}, std::size_t{4096}, whole.size() * 2}) {
        KDBXXMLSerializer serializer(root, meta, kInnerKey, kSerializerSessionKey);
        std::vector<std::string> pieces;
        serializer.serializeInPieces(pieceSize, [&](std::string_view piece) { pieces.emplace_back(piece); });
        std::string joined;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i + 1 < pieces.size()) {
                // A piece may be longer than asked but not shorter; the last one is left out
                // because it holds whatever remains.
                EXPECT_GE(pieces[i].size(), pieceSize);
            }
            joined += pieces[i];
        }
        EXPECT_EQ(joined, whole) << pieceSize;
        // More than one piece is expected exactly when the document is longer than the piece size.
        EXPECT_EQ(pieces.size() > 1, pieceSize < whole.size()) << pieceSize;
    }
}

// Each kept fragment is looked at a fixed number of times: a group of many entries, each
// followed by an unknown element, once cost a pass over every fragment per entry.
TEST(KDBXXMLSerializer, FragmentsAmongManyChildrenAreWrittenInOnePass) {
    constexpr int count = 3000;
    auto group = KPGroup::make(filledUuid(1), "Big");
    std::vector<OpaqueXMLNodes::Node> nodes;
    for (int i = 0; i < count; ++i) {
        KPEntry entry;
        entry.id = Uuid::random();
        group->entries.push_back(entry);
        // After UUID, Name, IconID, IsExpanded and the entries so far.
        nodes.push_back(fragment({}, 4 + i + 1, "<X" + std::to_string(i) + "/>"));
    }
    group->unknownXML = OpaqueXMLNodes(nodes);
    KPGroup root;
    root.groups.push_back(group);
    KDBXXMLSerializer serializer(root, {}, kInnerKey, kSerializerSessionKey);
    const Bytes bytes = serializer.serialize();
    const std::string text(bytes.begin(), bytes.end());

    std::size_t at = 0;
    for (int i = 0; i < count; ++i) {
        const std::string expected = "</Entry><X" + std::to_string(i) + "/>";
        // The search goes on from the end of the last match, so this checks the order of the
        // fragments as well as their presence.
        const std::size_t found = text.find(expected, at);
        ASSERT_NE(found, std::string::npos) << i;
        at = found + expected.size();
    }
    // The limit is two looks for each fragment, 6000 here. A pass over the whole list for each
    // entry would take 3000 x 3000 = 9000000.
    EXPECT_LE(serializer.fragmentsExamined(), std::size_t{2} * count);
}

// A model built by hand may hold fragments out of order: they go by position, and those
// at one position keep their stored order.
TEST(KDBXXMLSerializer, FragmentsStoredOutOfOrderGoByPosition) {
    KPGroup root;
    root.groups.push_back(KPGroup::make(filledUuid(1), "A"));
    root.groups.push_back(KPGroup::make(filledUuid(2), "B"));
    // Sorted by index this gives Start, group A, First, Second, group B, End, Late. First and
    // Second share index 1 and must not change places.
    root.unknownXML = {fragment({}, 7, "<Late/>"), fragment({}, 1, "<First/>"),
                       fragment({}, 1, "<Second/>"), fragment({}, 2, "<End/>"), fragment({}, 0, "<Start/>")};
    const std::string text = body(root);
    const std::string bGroup = "<Group><UUID>AgICAgICAgICAgICAgICAg==</UUID>";
    EXPECT_NE(text.find("<Root><Start/><Group>"), std::string::npos) << text;
    EXPECT_NE(text.find("</Group><First/><Second/>" + bGroup), std::string::npos) << text;
    EXPECT_NE(text.find("</Group><End/><Late/></Root>"), std::string::npos) << text;
}

// The entries of a large group, written on threads and joined in order, give the document
// one thread writes, byte for byte: the protected values are masked in document order
// (kept fragments between the entries and inside them included), the fragments are looked
// at as often, and a value that does not open fails the document with its own error.
TEST(KDBXXMLSerializer, EntriesWrittenOnThreadsGiveTheOneThreadDocument) {
    const auto makeTree = [](int count) {
        auto top = KPGroup::make(filledUuid(1), "Top");
        for (int n = 0; n < count; ++n) {
            KPEntry entry;
            // The cast wraps after 255, so ids repeat in the larger trees; the comparison is
            // between texts and does not need unique ids.
            entry.id = filledUuid(static_cast<std::uint8_t>(n));
            entry.title = "Entry " + std::to_string(n) + (n % 3 ? "" : " & <co>");
            // Some empty passwords: they take no keystream.
            entry.password = EncryptedValue::seal(n % 5 ? "pw-" + std::to_string(n * 7919) : std::string(),
                                                  kSerializerSessionKey);
            entry.customFields["Pin"] = std::to_string(n);
            entry.protectedStringKeys.insert("Pin");
            // Index 3 puts the kept value after UUID, IconID and Title, so it is masked just
            // before UserName and the entry's password.
            if (n % 4 == 0) {
                entry.unknownXML = {fragment({}, 3, "<X><Value Protected=\"True\">kept " + std::to_string(n) +
                                                        "</Value></X>")};
            }
            // Copied last, so the old version carries the same password, pin and fragment and
            // doubles the values to be masked.
            if (n % 2 == 0) entry.history.push_back(entry);
            top->entries.push_back(entry);
        }
        // Fragments of the group before, between and after its entries.
        top->unknownXML = {fragment({}, 0, "<A><Value Protected=\"True\">first</Value></A>"),
                           fragment({}, 4 + count / 2, "<B><Value Protected=\"True\">among</Value></B>"),
                           fragment({}, 5 + count, "<C><Value Protected=\"True\">last</Value></C>")};
        KPGroup root;
        root.groups.push_back(top);
        return root;
    };
    // The number of looks at fragments is handed back through the reference, so one call gives
    // both things to compare.
    const auto write = [](const KPGroup& root, std::size_t threads, std::size_t& examined) {
        KDBXXMLSerializer serializer(root, KPMeta{}, kInnerKey, kSerializerSessionKey);
        serializer.setEntryThreads(threads);
        std::string document;
        serializer.serializeInPieces(4096, [&](std::string_view piece) { document += piece; });
        examined = serializer.fragmentsExamined();
        return document;
    };
    // Around the sizes where a group starts going to threads, and over many chunks.
    for (const int count : {255, 256, 1000}) {
        const KPGroup root = makeTree(count);
        // Zero threads gives the reference text and count that the threaded runs must match.
        std::size_t alone = 0;
        const std::string expected = write(root, 0, alone);
        for (const std::size_t threads : {1u, 3u}) {
            std::size_t examined = 0;
            EXPECT_EQ(write(root, threads, examined), expected) << count << " entries, " << threads << " threads";
            EXPECT_EQ(examined, alone);
        }
        // "first" stands before the group's UUID and "last" after its final entry, so they frame
        // the list of values in document order.
        const auto values = unmaskedValues(expected, kInnerKey);
        EXPECT_EQ(values.front(), "first");
        EXPECT_EQ(values.back(), "last");
        EXPECT_NE(std::find(values.begin(), values.end(), "among"), values.end());
    }

    KPGroup broken = makeTree(700);
    KPEntry bad;
    bad.password = EncryptedValue::seal(std::string_view("pw"), SymmetricKey(Bytes(32, 0x99)));
    auto& entries = broken.groups.front()->entries;
    // The entry that cannot be opened sits behind 600 good ones, so the error comes up in the
    // middle of the work, not at its start. With or without threads it must reach the caller as
    // the same exception type.
    entries.insert(entries.begin() + 600, bad);
    for (const std::size_t threads : {0u, 3u}) {
        KDBXXMLSerializer serializer(broken, KPMeta{}, kInnerKey, kSerializerSessionKey);
        serializer.setEntryThreads(threads);
        EXPECT_THROW(serializer.serializeInPieces(4096, [](std::string_view) {}), crypto::PrimitiveError) << threads;
    }
}
