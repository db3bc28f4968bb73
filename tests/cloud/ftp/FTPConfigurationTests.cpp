/*
 * Checks the parts of the FTP provider that need no server: addresses, account identifiers, the
 * stored credential and scratch file names. A typed address is first normalised, and the
 * normalised text is what the server location, the account id and the display name are worked out
 * from. The credential and the scratch names are each written and read back, with near misses that
 * the reader must turn down. The last test draws random tokens, whose being different keeps two
 * saves apart.
 */
#include <gtest/gtest.h>

#include <set>

#include "Tessaly/cloud/ftp/FTPConfiguration.hpp"
#include "Tessaly/cloud/ftp/FTPScratchFiles.hpp"

namespace tessaly {
namespace {

using Config = FTPConnectionConfiguration;

// An empty result means that the address was accepted. The flag is the leave to use unencrypted
// FTP, given unless a test takes it away.
std::optional<FTPURLErrorCode> errorOf(const char* text, bool allowed = true) {
    try {
        Config::normalizedServerURL(text, allowed);
    } catch (const FTPURLError& error) {
        return error.code();
    }
    return std::nullopt;
}

TEST(FTPAddress, NormalisesWhatTheUserTyped) {
    // Scheme and host become lowercase, a missing scheme is added, and user, password, query and
    // fragment are dropped. Port 21 goes as it is the default, while 2121 stays. The path ends in
    // exactly one slash, but a double slash at its start is kept because it means an absolute
    // path.
    const std::pair<const char*, const char*> cases[] = {
        {"files.example.org/Vaults", "ftp://files.example.org/Vaults/"},
        {"FTP://Files.Example.ORG", "ftp://files.example.org/"},
        {"ftp://user:pw@host.example/dir/?q=1#frag", "ftp://host.example/dir/"},
        {"ftp://host.example:21", "ftp://host.example/"},
        {"ftp://host.example:2121/a", "ftp://host.example:2121/a/"},
        {"ftp://host.example/a///", "ftp://host.example/a/"},
        {"ftp://host.example//abs/", "ftp://host.example//abs/"},
        {"  ftp://host.example/my vault \n", "ftp://host.example/my%20vault/"},
        {"ftp://[::1]:2121/x", "ftp://[::1]:2121/x/"},
        {"ftp://host.example/caf%C3%A9", "ftp://host.example/caf%C3%A9/"},
    };
    for (auto [typed, expected] : cases) {
        EXPECT_EQ(Config::normalizedServerURL(typed, true), expected) << typed;
    }
}

TEST(FTPAddress, RejectionsInTheirOrder) {
    EXPECT_EQ(errorOf(" \n\t "), FTPURLErrorCode::empty);
    // An address without a scheme is taken as FTP, so it is stopped for want of leave and not for
    // its scheme.
    EXPECT_EQ(errorOf("files.example.org/Vaults", false), FTPURLErrorCode::unencryptedNotAllowed);
    // Both values of the flag give the same error: the scheme is judged before the leave, so a
    // user isn't asked to allow something that would not work anyway.
    for (const char* scheme : {"ftps://host/", "sftp://host/", "https://host/", "http://host/", "FTPES://host"}) {
        EXPECT_EQ(errorOf(scheme, true), FTPURLErrorCode::unsupportedScheme) << scheme;
        EXPECT_EQ(errorOf(scheme, false), FTPURLErrorCode::unsupportedScheme) << scheme;
    }
    // An empty scheme isn't the same as none: no "ftp" is put in its place.
    EXPECT_EQ(errorOf("://host/"), FTPURLErrorCode::unsupportedScheme);
    // Ports 0 and 65536 lie just outside the range of 1 to 65535.
    EXPECT_EQ(errorOf("ftp://host:0/"), FTPURLErrorCode::malformed);
    EXPECT_EQ(errorOf("ftp://host:65536/"), FTPURLErrorCode::malformed);
    // Twenty digits don't fit in 64 bits. The number must be refused and not wrap round to some
    // valid port.
    EXPECT_EQ(errorOf("ftp://host:99999999999999999999/"), FTPURLErrorCode::malformed);
    EXPECT_EQ(errorOf("ftp://host:2x/"), FTPURLErrorCode::malformed);
    EXPECT_EQ(errorOf("ftp:///path"), FTPURLErrorCode::missingHost);
    // The user name before the sign doesn't stand in for a host.
    EXPECT_EQ(errorOf("ftp://user@:2121/"), FTPURLErrorCode::missingHost);
}

TEST(FTPServerLocation, FromNormalisedAddresses) {
    // With no port in the address it is 21, and the bare slash gives an empty path.
    EXPECT_EQ(FTPServerLocation::from("ftp://host.example/"), (FTPServerLocation{"host.example", 21, ""}));
    EXPECT_EQ(FTPServerLocation::from("ftp://host.example:2121/a/b/"), (FTPServerLocation{"host.example", 2121, "a/b"}));
    // The first slash just separates host and path, so "/a/b/" gives the relative "a/b" and
    // "//srv/ftp/" the absolute "/srv/ftp".
    EXPECT_EQ(FTPServerLocation::from("ftp://host.example//srv/ftp/"), (FTPServerLocation{"host.example", 21, "/srv/ftp"}));
    // An encoded slash is decoded after the separator is taken off, so it also makes the path
    // absolute.
    EXPECT_EQ(FTPServerLocation::from("ftp://host.example/%2Fsrv/"), (FTPServerLocation{"host.example", 21, "/srv"}));
    EXPECT_EQ(FTPServerLocation::from("ftp://host.example/my%20vault/"), (FTPServerLocation{"host.example", 21, "my vault"}));
    // The brackets belong to the written address and aren't part of the host.
    EXPECT_EQ(FTPServerLocation::from("ftp://[::1]:2121/"), (FTPServerLocation{"::1", 2121, ""}));
    EXPECT_EQ(FTPServerLocation::from("ftp:///x/"), std::nullopt);
}

TEST(FTPAccount, IdentifiersAndDisplayNames) {
    std::string url = "ftp://host.example:2121/Vaults/";
    std::string id = Config::accountID(url, "alice");
    // Four characters of prefix and 16 bytes as 32 hex digits make 36.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id.substr(0, 4), "ftp-");
    // SHA-256("ftp://host.example:2121/Vaults/\nalice"), first 16 bytes.
    EXPECT_EQ(id, "ftp-778e8390a35112f6dcf8e550c8356ad4");
    // Letter case in the username counts, so "Alice" and "alice" are two accounts. So are two
    // ports on one host.
    EXPECT_NE(Config::accountID(url, "Alice"), id);
    EXPECT_NE(Config::accountID("ftp://host.example/Vaults/", "alice"), id);
    EXPECT_EQ(Config::accountID(url, "alice"), id);

    // The name leaves out the scheme and the last slash. It is for people to read, so %20 becomes
    // a space again in the third case.
    EXPECT_EQ(Config::displayName(url, "alice"), "alice@host.example:2121/Vaults");
    EXPECT_EQ(Config::displayName("ftp://host.example/", "alice"), "alice@host.example");
    EXPECT_EQ(Config::displayName("ftp://host.example/my%20vault/", "bob"), "bob@host.example/my vault");
}

TEST(FTPCredential, JSONForm) {
    // The password has a quote and a backslash, which JSON must escape, and a letter beyond ASCII,
    // which is written as it is.
    FTPCredential credential{"ftp://host.example/", "alice", SecureString("p\"w\\ é")};
    SecureString json = credential.encodedJSON();
    EXPECT_EQ(std::string(json.begin(), json.end()),
              "{\"serverURL\":\"ftp://host.example/\",\"username\":\"alice\",\"password\":\"p\\\"w\\\\ é\"}");
    EXPECT_EQ(FTPCredential::decodeJSON(ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size())),
              credential);
    // The order of the members doesn't matter and an unknown one is passed over.
    EXPECT_EQ(FTPCredential::decodeJSON(view(R"({"password":"p","extra":1,"username":"u","serverURL":"ftp://h/"})")),
              (FTPCredential{"ftp://h/", "u", SecureString("p")}));
    // A missing member, a password that is a number and text that isn't JSON each give an empty
    // result and no exception.
    EXPECT_EQ(FTPCredential::decodeJSON(view(R"({"serverURL":"ftp://h/","username":"u"})")), std::nullopt);
    EXPECT_EQ(FTPCredential::decodeJSON(view(R"({"serverURL":"ftp://h/","username":"u","password":5})")), std::nullopt);
    EXPECT_EQ(FTPCredential::decodeJSON(view("not json")), std::nullopt);
}

TEST(FTPScratch, NamesAreBuiltAndReadBack) {
    Date clock = Date::fromUnixSeconds(1741064767.75);  // 2025-03-04 05:06:07.75 UTC
    // The fraction is cut off, not rounded: 7.75 seconds become 07.
    EXPECT_EQ(FTPScratch::timestamp(clock), "20250304050607");
    // The folder stays in front and the dot goes before the file name, so the scratch file lies
    // beside the file it is for.
    EXPECT_EQ(FTPScratch::path("home/vault.kdbx", FTPScratch::Kind::upload, clock, "0A1B2C3D"),
              "home/.vault.kdbx.20250304050607-0A1B2C3D.tessaly-upload");
    std::string bare = FTPScratch::path("vault.kdbx", FTPScratch::Kind::backup, clock, "0A1B2C3D");
    EXPECT_EQ(bare, ".vault.kdbx.20250304050607-0A1B2C3D.tessaly-backup");
    auto parsed = FTPScratch::parse(bare);
    ASSERT_TRUE(parsed);
    // The stamp comes back in whole seconds, as the name holds no fraction. The last field says
    // whether the name had the mark.
    EXPECT_EQ(*parsed, (FTPScratch::Parsed{FTPScratch::Kind::backup, Date::fromUnixSeconds(1741064767.0), false}));
    // The form with the mark that one release wrote is still read, so that its files go too.
    auto marked = FTPScratch::parse(".vault.kdbx.calvento-scratch-20250304050607-0A1B2C3D.tessaly-upload");
    ASSERT_TRUE(marked);
    EXPECT_EQ(*marked, (FTPScratch::Parsed{FTPScratch::Kind::upload, parsed->stamp, true}));
    EXPECT_TRUE(FTPScratch::parse(".v.kdbx.20250304050607-0a1b2c3d.tessaly-backup"));
    // The file name may hold dots of its own, so the stamp can't be found by counting dots from
    // the start.
    EXPECT_TRUE(FTPScratch::parse(".my.vault.kdbx.20250304050607-0A1B2C3D.tessaly-upload"));
    // Each of these is close to a valid name and breaks it in one place. A looser reader would
    // take a user's file for a scratch file.
    for (const char* rejected : {
             "v.kdbx.20250304050607-0A1B2C3D.tessaly-upload",     // no leading dot
             "..20250304050607-0A1B2C3D.tessaly-upload",          // empty file-name piece
             ".v.2025030405060-0A1B2C3D.tessaly-upload",          // 13 digits
             ".v.202503040506070-0A1B2C3D.tessaly-upload",        // 15 digits
             ".v.20250304050607-0A1B2C3.tessaly-upload",          // 7-character token
             ".v.20250304050607-0A1B2C3D4.tessaly-upload",        // 9-character token
             ".v.20250304050607-0A1B2C3G.tessaly-upload",         // beyond F
             ".v.20250304050607--0A1B2C3D.tessaly-upload",        // three pieces
             ".v.20251304050607-0A1B2C3D.tessaly-upload",         // month 13
             ".v.202503040506070A1B2C3D.tessaly-upload",          // no hyphen
             ".v.20250304050607-0A1B2C3D.tessaly-uploads",
             ".v.calvento-scratch20250304050607-0A1B2C3D.tessaly-upload",   // the mark without its hyphen
             ".v.calvento-scratch-20250304050607.tessaly-upload",           // no token
             ".v.kdbx",
         }) {
        EXPECT_EQ(FTPScratch::parse(rejected), std::nullopt) << rejected;
    }
}

// Two saves of one database at the same second differ only in the token: a repeated one
// would have them write one scratch file. (One repeat among these draws is chance, once in
// about 130000 runs; two are not.)
TEST(FTPScratch, TokensAreFreshRandomHexEachTime) {
    // A set keeps a repeated token once, so its size is the number of different draws.
    std::set<std::string> drawn;
    for (int i = 0; i < 256; ++i) {
        const std::string token = FTPScratch::randomToken();
        EXPECT_EQ(token.size(), 8u) << token;
        EXPECT_EQ(token.find_first_not_of("0123456789ABCDEF"), std::string::npos) << token;
        drawn.insert(token);
    }
    EXPECT_GE(drawn.size(), 255u);
}

}  // namespace
}  // namespace tessaly
