#include <gtest/gtest.h>

#include "Tessaly/kdbx/KDBXPayload.hpp"
#include "Tessaly/kdbx/KDBXWriter.hpp"
#include "Tessaly/kdbx/KDBXXMLSerializer.hpp"
#include "kdbx/XMLParserSupport.hpp"
#include "kdbx/support/WriterFixtures.hpp"

using namespace tessaly;
using namespace tessaly::testing;

namespace {

const Bytes kRoundTripInnerKey(64, 0x42);

std::string b64(std::string_view text) { return base64Encode(view(text)); }

// Unknown elements at several depths and positions: in Meta between known children, at
// the start of Root and after DeletedObjects, in groups (also inside Times and after
// subgroups), in entries between strings, inside Times and History, in a history entry,
// with protected values inside fragments and escaped text and attributes.
std::string sourceDocument() {
    const std::string entryTimes =
        "<Times><CreationTime>gL/hsQ4AAAA=</CreationTime><Expires>True</Expires>"
        "<ExpiryTime>gL/hsQ4AAAA=</ExpiryTime><UsageCount>3</UsageCount></Times>";
    const std::string history =
        "<History><Entry><UUID>" + uuidText(4) + "</UUID><IconID>0</IconID><OldOnly a=\"&quot;&apos;\">x</OldOnly>"
        "<String><Key>Password</Key><Value Protected=\"True\">" + b64("old") + "</Value></String></Entry>"
        "<Unknown level=\"history\"/></History>";
    const std::string entry =
        "<Entry><UUID>" + uuidText(3) + "</UUID><IconID>1</IconID><ForegroundColor>#FF0000</ForegroundColor>" +
        entryTimes +
        "<String><Key>Title</Key><Value>T &amp; &lt;x&gt; \"q\"</Value></String>"
        "<CustomData><Item><Key>k</Key><Value Protected=\"True\">" + b64("in <frag> & out") + "</Value></Item>"
        "<Item><Key>plain</Key><Value>line1\nline2</Value></Item></CustomData>"
        "<String><Key>UserName</Key><Value>u</Value></String>"
        "<String><Key>Password</Key><Value Protected=\"True\">" + b64("pw") + "</Value></String>"
        "<String><Key>URL</Key><Value></Value></String><String><Key>Notes</Key><Value></Value></String>"
        "<String><Key>Pin</Key><Value Protected=\"True\">" + b64("1234") + "</Value></String>"
        "<Binary><Key>f.txt</Key><Value Ref=\"0\"/></Binary>"
        "<AutoType><Enabled>True</Enabled><DataTransferObfuscation>0</DataTransferObfuscation></AutoType>" +
        history + "<QualityCheck>False</QualityCheck></Entry>";
    const std::string group =
        "<Group><UUID>" + uuidText(1) + "</UUID><Extension><Deep><Deeper b=\"2\" c=\"&lt;\">t</Deeper></Deep></Extension>"
        "<Name>Top</Name><IconID>48</IconID><IsExpanded>True</IsExpanded>"
        "<Times><LastModificationTime>gL/hsQ4AAAA=</LastModificationTime><Expires>False</Expires></Times>" +
        entry +
        "<Group><UUID>" + uuidText(2) + "</UUID><Name>Sub</Name><IconID>0</IconID><IsExpanded>False</IsExpanded>"
        "<PreviousParentGroup>" + uuidText(9) + "</PreviousParentGroup></Group>"
        "<GroupTail>end</GroupTail></Group>";
    const std::string meta =
        "<Generator>Peer</Generator><DatabaseName>DB &amp; co</DatabaseName>"
        "<RecycleBinUUID>" + uuidText(0) + "</RecycleBinUUID><RecycleBinEnabled>True</RecycleBinEnabled>"
        "<HistoryMaxItems>10</HistoryMaxItems>"
        "<CustomData><Item><Key>secret</Key><Value Protected=\"True\">" + b64("meta secret") + "</Value></Item></CustomData>";
    return document("<RootHead/>" + group +
                        "<DeletedObjects><DeletedObject><UUID>" + uuidText(7) +
                        "</UUID><DeletionTime>gL/hsQ4AAAA=</DeletionTime></DeletedObject></DeletedObjects>"
                        "<RootTail x=\"1\">after</RootTail>",
                    meta);
}

std::string serialize(const KDBXXMLParser::Result& result, ByteView innerKey = kRoundTripInnerKey) {
    KDBXXMLSerializer serializer(*result.root, result.meta, innerKey, testSessionKey());
    const Bytes bytes = serializer.serialize();
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST(RoundTrip, UnknownXMLSurvivesByteForByteAtEveryDepth) {
    const std::string source = sourceDocument();
    const auto first = parseXML(source);
    const std::string written = serialize(first);

    // Each fragment comes back where it stood, text unchanged (attributes already sorted).
    for (const std::string& fragment : std::vector<std::string>{
             "<Meta><Generator>Peer</Generator><DatabaseName>DB &amp; co</DatabaseName><RecycleBinUUID>",
             "</RecycleBinUUID><RecycleBinEnabled>True</RecycleBinEnabled><HistoryMaxItems>10</HistoryMaxItems>"
             "<CustomData><Item><Key>secret</Key><Value Protected=\"True\">",
             "<Root><RootHead></RootHead><Group>",
             "</UUID><Extension><Deep><Deeper b=\"2\" c=\"&lt;\">t</Deeper></Deep></Extension><Name>Top</Name>",
             "<Times><LastModificationTime>gL/hsQ4AAAA=</LastModificationTime><Expires>False</Expires></Times>",
             "<IconID>1</IconID><ForegroundColor>#FF0000</ForegroundColor><Times><CreationTime>gL/hsQ4AAAA=</CreationTime>"
             "<Expires>True</Expires><ExpiryTime>gL/hsQ4AAAA=</ExpiryTime><UsageCount>3</UsageCount></Times>",
             "<Value>T &amp; &lt;x&gt; \"q\"</Value></String><CustomData><Item><Key>k</Key><Value Protected=\"True\">",
             "<Item><Key>plain</Key><Value>line1\nline2</Value></Item></CustomData>",
             "<OldOnly a=\"&quot;&apos;\">x</OldOnly>",
             "</Entry><Unknown level=\"history\"></Unknown></History><QualityCheck>False</QualityCheck></Entry>",
             "<PreviousParentGroup>" + uuidText(9) + "</PreviousParentGroup></Group><GroupTail>end</GroupTail></Group>",
             "</DeletedObjects><RootTail x=\"1\">after</RootTail></Root>",
         }) {
        EXPECT_NE(written.find(fragment), std::string::npos) << fragment;
    }

    // Reading the written document and writing it again with the same stream key gives
    // the same bytes: nothing was lost or moved, and protected values unmask in order.
    const auto second = parseXML(written, 3, kRoundTripInnerKey);
    EXPECT_EQ(serialize(second), written);
    const KPEntry& entry = topGroup(second).entries.at(0);
    EXPECT_EQ(revealed(entry.password), "pw");
    EXPECT_EQ(fieldText(entry, "Pin"), "1234");
    EXPECT_EQ(revealed(entry.history.at(0).password), "old");
    EXPECT_NE(second.meta.unknownXML.at(3).xml.find(">meta secret</Value>"), std::string::npos);
    EXPECT_EQ(written.find("frag&gt;"), std::string::npos) << "fragment values are masked again";
}

TEST(RoundTrip, WholeFileWrittenTwiceKeepsTheTree) {
    const auto first = parseXML(sourceDocument());
    KDBXParser::Header source = existingHeader(KDBXIdentifiers::chacha20, aesKDFParameters());
    source.innerHeaderBinaryFields = {SecureBytes{0x00, 'd', 'a', 't', 'a'}};
    const Bytes compositeKey(32, 7);
    const KDFExecutionPolicy policy = KDFExecutionPolicy::application();
    const Bytes file = KDBXWriter::write(*first.root, first.meta, compositeKey, testSessionKey(), source, policy);

    const auto payload = KDBXParser::readKDBX4Payload(file, compositeKey, policy);
    KDBXXMLParser parser(payload.xml, payload.header.innerStreamKey, payload.header.innerStreamID, testSessionKey());
    const auto reread = parser.parse();
    EXPECT_EQ(serialize(reread), serialize(first));
    EXPECT_EQ(payload.header.innerHeaderBinaryFields, source.innerHeaderBinaryFields);
}

// Characters XML 1.0 forbids would make the written file unreadable everywhere; they are
// dropped and the rest of the text is kept.
TEST(RoundTrip, ForbiddenCharactersNeverReachTheFile) {
    auto group = KPGroup::make(uuidOf(1), std::string("G\x01roup", 6));
    KPEntry entry;
    entry.id = uuidOf(2);
    entry.title = std::string("a\0b\x1F" "c\xEF\xBF\xBE", 8);
    entry.customFields = {{"K\x02", "v\x0B"}};
    entry.password = EncryptedValue::seal(std::string_view("\x01secret"), testSessionKey());
    group->entries.push_back(entry);
    KPGroup root;
    root.groups.push_back(group);

    const std::string written = serialize({std::make_shared<KPGroup>(root), KPMeta{}});
    const auto reread = parseXML(written, 3, kRoundTripInnerKey);
    const KPGroup& top = topGroup(reread);
    EXPECT_EQ(top.name, "Group");
    EXPECT_EQ(top.entries.at(0).title, "abc");
    EXPECT_EQ(fieldText(top.entries.at(0), "K"), "v");
    EXPECT_EQ(revealed(top.entries.at(0).password), "\x01secret") << "protected values are masked, not filtered";
}

namespace tessaly {
namespace {

// Fields of a one-time-code setup that the configuration in use does not stand for
// must come back after a save: a secret in another encoding, or a second setup.
TEST(RoundTrip, OneTimeCodeFieldsBesideTheConfigurationSurviveASave) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        Fields fields;
        Fields survive;  // string fields expected again after a write and a re-read
    };
    const Case cases[] = {
        // Hexadecimal secret alone: no configuration reads it.
        {{{"TimeOtp-Secret-Hex", "00ff"}}, {{"TimeOtp-Secret-Hex", "00ff"}}},
        // Seed fields beside a "TimeOtp-" setup, which wins.
        {{{"TimeOtp-Secret-Base32", "JBSW"}, {"TOTP Seed", "SEED"}, {"TOTP Settings", "60;8"}},
         {{"TimeOtp-Secret-Base32", "JBSW"}, {"TOTP Seed", "SEED"}, {"TOTP Settings", "60;8"}}},
        // A link in "otp" decides; the "TimeOtp-" fields stay as they were.
        {{{"otp", "otpauth://totp/x?secret=ABC"}, {"TimeOtp-Secret-Base32", "JBSW"}, {"TimeOtp-Period", "45"}},
         {{"otp", "otpauth://totp/x?secret=ABC"}, {"TimeOtp-Secret-Base32", "JBSW"}, {"TimeOtp-Period", "45"}}},
        // Seed fields that the configuration came from are written as "TimeOtp-" strings.
        {{{"TOTP Seed", "SEED"}, {"TOTP Settings", "60;8"}},
         {{"TimeOtp-Secret-Base32", "SEED"}, {"TimeOtp-Period", "60"}, {"TimeOtp-Length", "8"}}},
    };
    for (const auto& c : cases) {
        std::string xml = "<Entry><UUID>" + testing::uuidText(7) + "</UUID>";
        for (const auto& [key, value] : c.fields)
            xml += "<String><Key>" + key + "</Key><Value>" + value + "</Value></String>";
        const auto first = testing::parseXML(testing::document(xml + "</Entry>"));
        const std::string written = serialize(first);
        SCOPED_TRACE(written);
        const auto reread = testing::parseXML(written, 3, kRoundTripInnerKey);

        // Each surviving field stands in the written document exactly once, and reads back
        // with its value: as a string that no configuration stands for, or as the
        // configuration itself.
        const KPEntry& entry = reread.root->entries.at(0);
        for (const auto& [key, value] : c.survive) {
            const std::string tag = "<Key>" + key + "</Key>";
            ASSERT_NE(written.find(tag), std::string::npos) << key;
            EXPECT_EQ(written.find(tag), written.rfind(tag)) << key;
            if (key == "otp") {
                EXPECT_EQ(testing::revealed(entry.otpURL), value);
            } else if (entry.retainedOTPFields && entry.retainedOTPFields->contains(key)) {
                EXPECT_EQ(testing::revealed(entry.retainedOTPFields->at(key)), value) << key;
            } else {
                ASSERT_TRUE(entry.totpConfig) << key;
                const std::string read = key == "TimeOtp-Secret-Base32" ? testing::revealed(entry.totpConfig->secret)
                                         : key == "TimeOtp-Period"      ? std::to_string(entry.totpConfig->period)
                                                                        : std::to_string(entry.totpConfig->digits);
                EXPECT_EQ(read, value) << key;
            }
        }
        EXPECT_EQ(entry.totpConfig.has_value(), first.root->entries.at(0).totpConfig.has_value());
        // A second save writes the same document again.
        EXPECT_EQ(serialize(reread), written);
    }
}

}  // namespace
}  // namespace tessaly
