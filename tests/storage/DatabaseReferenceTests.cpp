/*
 * Pins down the JSON form in which a database reference is stored, and the rules for the name
 * shown for it. Tests start from sample(), a reference with few fields set, or from
 * minimalElement(), whose four keys are all required, and alter one or more fields. Encoding is
 * compared as exact text, decoding as whole values or error codes. Lists written earlier must stay
 * readable, so a change in an expected string here is a change of the stored format.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Tessaly/storage/DatabaseReference.hpp"

using namespace tessaly;
using nlohmann::json;

namespace {

DatabaseReference sample() {
    DatabaseReference r;
    // Parsed from lower case, while the encoded form below is in upper case, so the letter case of
    // the input is not kept.
    r.id = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    r.filename = "Personal.kdbx";
    r.addedAt = Date{789012345.125};
    return r;
}

json minimalElement() {
    return {{"id", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}, {"filename", "Personal.kdbx"}, {"isQuickLaunch", false},
            {"addedAt", 1.5}};
}

}  // namespace

TEST(DatabaseReference, EncodesEveryRequiredFieldAndLeavesOutAbsentOnes) {
    auto r = sample();
    // These three bytes encode to "+/8B", which holds both characters that differ in the URL
    // variant of Base64, so a switch of alphabet would show.
    r.bookmarkData = Bytes{0xFB, 0xFF, 0x01};
    r.lastOpenedAt = Date{1.75};
    // The JSON library sorts object keys, which makes the text fit for an exact comparison. Fields
    // without a value, such as the nickname, are left out and not written as null.
    EXPECT_EQ(toJSON(r).dump(),
              R"({"addedAt":789012345.125,"autoFillEnabled":true,"bookmarkData":"+/8B","filename":"Personal.kdbx",)"
              R"("hasUnverifiedRelink":false,"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","isDocumentsResident":false,)"
              R"("isQuickLaunch":false,"isReadOnly":false,"lastOpenedAt":1.75,"source":{"local":{}}})");
}

TEST(DatabaseReference, RoundTripsEveryFieldWithFractionalTimes) {
    auto r = sample();
    r.nickname = "Work";
    r.keyFileBookmarkData = Bytes{1, 2, 3, 4};
    r.keyFileFilename = "key.keyx";
    r.isQuickLaunch = true;
    r.lastOpenedAt = Date{123.000001};
    r.colorTag = "red";
    r.legacyKeychainFilename = "Old.kdbx";
    r.isReadOnly = true;
    r.autoFillEnabled = false;
    r.isDocumentsResident = true;
    // A negative time lies before the reference date and has to survive as well.
    r.lastMasterKeyChangeAt = Date{-5.5};
    r.hasUnverifiedRelink = true;
    CloudSyncMetadata m{"webdav", "acct", "/f.kdbx", "/f.kdbx", "hash", Date{9.125}, "rev", Date{10.5},
                        CloudSyncIssue{CloudSyncIssue::Code::unknown, "boom"}};
    r.source = DatabaseSource::cloudSource(m);
    const auto text = toJSON(r).dump(2);
    EXPECT_EQ(databaseReferenceFromJSON(json::parse(text)), r);
    // Equal references must have equal hashes, or lookups in unordered containers would miss them.
    EXPECT_EQ(std::hash<DatabaseReference>{}(databaseReferenceFromJSON(json::parse(text))), std::hash<DatabaseReference>{}(r));

    auto later = r;
    // Equality covers the whole record and not just the id, so one changed time makes two
    // references differ.
    later.lastOpenedAt = Date{124};
    EXPECT_NE(later, r);
}

TEST(DatabaseReference, MissingOptionalKeysTakeTheirDefaults) {
    // The second variant shows that null counts as a missing key for optional fields, and that
    // unknown keys are skipped.
    for (auto variant : {minimalElement(), [] {
             auto j = minimalElement();
             j["source"] = nullptr;
             j["isReadOnly"] = nullptr;
             j["unknownKey"] = 42;
             return j;
         }()}) {
        const auto r = databaseReferenceFromJSON(variant);
        EXPECT_TRUE(r.autoFillEnabled);
        EXPECT_FALSE(r.isReadOnly);
        EXPECT_FALSE(r.isDocumentsResident);
        EXPECT_FALSE(r.hasUnverifiedRelink);
        EXPECT_TRUE(r.isLocal());
        EXPECT_FALSE(r.nickname);
    }
}

TEST(DatabaseReference, MalformedElementsFailToDecode) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        JSONDecodingErrorCode code;
    };
    // For a required key, null is reported just like a missing one. A value of the wrong JSON type
    // is a typeMismatch, while a string of the right type with unusable contents is dataCorrupted.
    const Case cases[] = {
        {"no id", [](json& j) { j.erase("id"); }, JSONDecodingErrorCode::keyNotFound},
        {"no filename", [](json& j) { j.erase("filename"); }, JSONDecodingErrorCode::keyNotFound},
        {"no isQuickLaunch", [](json& j) { j.erase("isQuickLaunch"); }, JSONDecodingErrorCode::keyNotFound},
        {"null addedAt", [](json& j) { j["addedAt"] = nullptr; }, JSONDecodingErrorCode::keyNotFound},
        {"id not a UUID", [](json& j) { j["id"] = "not-a-uuid"; }, JSONDecodingErrorCode::dataCorrupted},
        {"isReadOnly as text", [](json& j) { j["isReadOnly"] = "yes"; }, JSONDecodingErrorCode::typeMismatch},
        {"bookmark not Base64", [](json& j) { j["bookmarkData"] = "@@@"; }, JSONDecodingErrorCode::dataCorrupted},
        {"source without key", [](json& j) { j["source"] = json::object(); }, JSONDecodingErrorCode::dataCorrupted},
        {"source with both keys",
         [](json& j) { j["source"] = {{"local", json::object()}, {"cloud", json::object()}}; },
         JSONDecodingErrorCode::dataCorrupted},
        {"cloud without fileId",
         [](json& j) { j["source"] = {{"cloud", {{"_0", {{"provider", "ftp"}, {"accountId", "a"}, {"displayPath", "/"}}}}}}; },
         JSONDecodingErrorCode::keyNotFound},
    };
    for (const auto& c : cases) {
        auto j = minimalElement();
        c.change(j);
        try {
            databaseReferenceFromJSON(j);
            ADD_FAILURE() << c.name << " decoded";
        } catch (const JSONDecodingError& e) {
            EXPECT_EQ(e.code(), c.code) << c.name;
            // The prefix fits both "source without key" and "source with both keys": no key and
            // two keys give the same message.
            if (std::string(c.name).starts_with("source with")) {
                EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
            }
        }
    }
}

TEST(DatabaseReference, SyncIssueCodesDecodeByName) {
    using Code = CloudSyncIssue::Code;
    struct Case {
        json input;
        CloudSyncIssue expected;
    };
    // A known code drops any message. A code that is not known becomes unknown with its own name
    // as the message, so "somethingNew" is not lost; unknown without a message falls back to the
    // word itself.
    const Case cases[] = {
        {{{"code", "conflict"}, {"message", "ignored"}}, {Code::conflict, ""}},
        {{{"code", "invalidName"}}, {Code::invalidName, ""}},
        {{{"code", "unknown"}, {"message", "disk on fire"}}, {Code::unknown, "disk on fire"}},
        {{{"code", "somethingNew"}}, {Code::unknown, "somethingNew"}},
        {{{"code", "unknown"}}, {Code::unknown, "unknown"}},
    };
    for (const auto& c : cases) EXPECT_EQ(cloudSyncIssueFromJSON(c.input), c.expected) << c.input.dump();
    EXPECT_EQ(toJSON(CloudSyncIssue{Code::rateLimited, "x"}).dump(), R"({"code":"rateLimited"})");
    EXPECT_EQ(toJSON(CloudSyncIssue{Code::unknown, "x"}).dump(), R"({"code":"unknown","message":"x"})");
    // The match is exact in letter case, so only the stored spelling gives a provider.
    EXPECT_EQ(cloudProviderKind("onedrive"), CloudProviderKind::oneDrive);
    EXPECT_FALSE(cloudProviderKind("OneDrive"));
}

TEST(DatabaseReference, CloudSourceHasItsNestedForm) {
    CloudSyncMetadata m{"ftp", "me@host", "/db.kdbx", "/db.kdbx", {}, {}, {}, {}, {}};
    EXPECT_EQ(toJSON(DatabaseSource::cloudSource(m)).dump(),
              R"({"cloud":{"_0":{"accountId":"me@host","displayPath":"/db.kdbx","fileId":"/db.kdbx","provider":"ftp"}}})");
    // Only the key decides that a source is local; what stands inside its object is ignored.
    EXPECT_TRUE(databaseSourceFromJSON(json::parse(R"({"local":{"whatever":1}})")).isLocal());
}

TEST(DatabaseReference, DisplayNameAndCustomName) {
    struct Case {
        std::optional<std::string> nickname;
        std::string filename;
        std::string display;
        bool custom;
    };
    // The nickname is trimmed first, and one that is blank after that counts as absent. It is
    // custom only if it differs from the filename both with and without its extension; case
    // matters, so "personal" is custom for "Personal.kdbx". The name ".kdbx" is shown whole, as
    // cutting the extension would leave nothing. In the last case an e with a combining accent
    // equals the single accented letter, yet the display keeps the nickname's own form.
    const Case cases[] = {
        {"  Work  ", "Personal.kdbx", "Work", true},
        {"   ", "Personal.kdbx", "Personal", false},
        {std::nullopt, "notes", "notes", false},
        {std::nullopt, ".kdbx", ".kdbx", false},
        {"Personal", "Personal.kdbx", "Personal", false},
        {"Personal.kdbx", "Personal.kdbx", "Personal.kdbx", false},
        {" Personal\n", "Personal.kdbx", "Personal", false},
        {"personal", "Personal.kdbx", "personal", true},
        {"Cafe\u0301", "Caf\u00E9.kdbx", "Cafe\u0301", false},  // canonically equivalent
    };
    for (const auto& c : cases) {
        auto r = sample();
        r.nickname = c.nickname;
        r.filename = c.filename;
        EXPECT_EQ(r.displayName(), c.display) << c.filename;
        EXPECT_EQ(r.hasCustomName(), c.custom) << c.nickname.value_or("<none>");
    }
    auto r = sample();
    EXPECT_FALSE(r.hasAssociatedKeyFile());
    // The filename alone is enough to count as a key file; no bookmark is set here.
    r.keyFileFilename = "k.key";
    EXPECT_TRUE(r.hasAssociatedKeyFile());
}
