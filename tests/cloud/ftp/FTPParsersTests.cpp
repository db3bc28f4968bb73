/*
 * Feeds fixed strings to the FTP text parsers and compares what comes back, with no server or
 * socket involved. Listing lines go through three parsers, one for each line form, and all give
 * the same entry type or nothing; the other tests take modification stamps, passive-mode ports,
 * paths, integers and text decoding. Refusal is a normal result here: a parser answers bad input
 * with an empty optional, or false, and the tables mix accepted and refused input. The tests share
 * no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "Tessaly/cloud/ftp/FTPParsers.hpp"

namespace tessaly {
namespace {

// Size has no default, so a row whose size could not be read has to say std::nullopt openly. The
// stamp may be left out, since only machine listings carry one.
FTPListEntry file(std::string name, std::optional<std::int64_t> size, std::optional<std::string> stamp = std::nullopt) {
    return {std::move(name), false, size, std::move(stamp)};
}
FTPListEntry folder(std::string name) { return {std::move(name), true, std::nullopt, std::nullopt}; }

// An empty expected value means that the line must give no entry at all, which differs from an
// entry whose size or stamp is missing.
struct LineCase {
    const char* line;
    std::optional<FTPListEntry> expected;
};

TEST(FTPListEntry, MachineListingFacts) {
    // A bad fact costs only that fact: size=abc leaves the entry without a size, and a 13-digit
    // modify leaves it without a stamp. A missing type, a missing name, cdir or pdir costs the
    // whole entry. Keys and the value DIR match in either letter case, the later of two sizes
    // wins, and a path is cut to its last component. Spaces inside the name are kept.
    const LineCase cases[] = {
        {"type=file;size=1024;modify=20240131120000; db.kdbx", file("db.kdbx", 1024, "20240131120000")},
        {"TYPE=DIR;modify=20240131120000; Vaults", FTPListEntry{"Vaults", true, std::nullopt, "20240131120000"}},
        {"type=dir; Sub", folder("Sub")},
        {"type=cdir; .", std::nullopt},
        {"type=pdir; ..", std::nullopt},
        {"size=10;modify=20240131120000; nameless.kdbx", std::nullopt},
        {" type=file;size=5; /vault/db.kdbx", file("db.kdbx", 5)},
        {"type=file;size=7; my  vault .kdbx", file("my  vault .kdbx", 7)},
        {"type=file;modify=2024013112000; short-stamp", file("short-stamp", std::nullopt)},
        {"type=file;size=abc; lettered", file("lettered", std::nullopt)},
        {"type=OS.unix=slink:/x;size=3; link", file("link", 3)},
        {"type=file;;noequals;size=1;size=2; later-wins", file("later-wins", 2)},
        {"type=file;modify=20240131120000.5; fractional", file("fractional", std::nullopt, "20240131120000.5")},
        {"type=file;size=1;", std::nullopt},
        {"type=file;size=1; ", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FTPListEntry::parseFacts(c.line), c.expected) << c.line;
    }
}

// The month has to be found by what follows it, because the columns before it vary. In the row
// whose group is jan, the next word is 1024, which is no day, so the search must go on to Apr; the
// number before Apr is the size. After the day comes a time or a four-digit year, so 123 is
// refused. The date itself is not returned, and a folder's 4096 is dropped.
TEST(FTPListEntry, UnixListLines) {
    const LineCase cases[] = {
        {"-rw-r--r--   1 owner group     1024 Jan 31 12:00 my file.kdbx", file("my file.kdbx", 1024)},
        {"-rw-r--r--   1 owner group     1024 Jan 31  2023 old.kdbx", file("old.kdbx", 1024)},
        {"drwxr-xr-x   2 owner group     4096 Feb  1 09:30 Sub", folder("Sub")},
        {"lrwxrwxrwx   1 owner group       11 Mar  3 10:00 link -> target.kdbx", file("link", 11)},
        {"-rw-r--r--   1 owner jan       1024 Apr  5 10:00 grouped.kdbx", file("grouped.kdbx", 1024)},
        {"-rw-r--r--   1 1000 1000 2048 DEC 24 18:00 upper.kdbx", file("upper.kdbx", 2048)},
        {"drwxr-xr-x   2 owner group     4096 Jan  1 00:00 .", std::nullopt},
        {"drwxr-xr-x   2 owner group     4096 Jan  1 00:00 ..", std::nullopt},
        {"total 12", std::nullopt},
        {"", std::nullopt},
        {"crw-r--r--   1 owner group     1, 3 Jan 31 12:00 null", std::nullopt},
        {"-rw-r--r--   1 owner group     1024 Jan 32 12:00 badday", std::nullopt},
        {"-rw-r--r--   1 owner group     1024 Jan 31 123 noyear", std::nullopt},
        {"-rw-r--r-- 1 owner group 1024 Jan 31 12:00", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FTPListEntry::parseUnixListLine(c.line), c.expected) << c.line;
    }
}

// Both date forms that are accepted, 01-31-24 and 2024/01/31, have two-digit months; 1-31-24, with
// seven characters, is refused. After the time comes either the folder mark, in either letter
// case, or a number, so "big" fails as a size.
TEST(FTPListEntry, DOSListLines) {
    const LineCase cases[] = {
        {"01-31-24  12:00PM       <DIR>          Sub Folder", folder("Sub Folder")},
        {"01-31-24  12:00PM                 1024 db.kdbx", file("db.kdbx", 1024)},
        {"01-31-24  12:00PM       <dir>          lower", folder("lower")},
        {"2024/01/31 08:15 77 slashes.kdbx", file("slashes.kdbx", 77)},
        {"1-31-24  12:00PM  1024 seven", std::nullopt},
        {"01-31-24  1200PM  1024 notime", std::nullopt},
        {"01-31-24  12:00PM  big name", std::nullopt},
        {"01-31-24  12:00PM  <DIR> .", std::nullopt},
        {"01-31-24  12:00PM  <DIR>", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FTPListEntry::parseDOSListLine(c.line), c.expected) << c.line;
    }
}

TEST(FTPModifyStamp, ValidityAndDates) {
    // The form is 14 digits, optionally followed by a point and at least one more digit. This
    // check does not look at the calendar; date() does that below.
    EXPECT_TRUE(FTPModifyStamp::isValid("20240131120000"));
    EXPECT_TRUE(FTPModifyStamp::isValid("20240131120000.5"));
    for (const char* bad : {"20240131120000.", "2024013112000a", "2024013112000", " 20240131120000", "20240131120000.5x",
                            "", "202401311200001"}) {
        EXPECT_FALSE(FTPModifyStamp::isValid(bad)) << bad;
    }
    auto noon = FTPModifyStamp::date("20240131120000");
    ASSERT_TRUE(noon);
    // The stamp is read as UTC: 1706702400 is noon on 31 January 2024 there. Whole and half
    // seconds are exact in a double, while .123 is not and needs the tolerance below.
    EXPECT_EQ(noon->unixSeconds(), 1706702400.0);
    EXPECT_DOUBLE_EQ(FTPModifyStamp::date("20240131120000.5")->unixSeconds(), 1706702400.5);
    EXPECT_NEAR(FTPModifyStamp::date("20240131120000.123")->unixSeconds(), 1706702400.123, 1e-6);
    EXPECT_TRUE(FTPModifyStamp::date("20240229120000"));  // a leap day
    // Each of these has 14 digits and fails only as a date: 30 February, 29 February in a common
    // year, month 13, 31 April, hour 24 and day 0.
    for (const char* impossible : {"20240230120000", "20230229120000", "20241301000000", "20240431000000",
                                   "20240131240000", "20240100000000"}) {
        EXPECT_EQ(FTPModifyStamp::date(impossible), std::nullopt) << impossible;
    }
}

TEST(FTPPassiveReply, EPSVAndPASVPorts) {
    using P = std::optional<std::uint16_t>;
    EXPECT_EQ(FTPPassiveReply::epsvPort("Entering Extended Passive Mode (|||6446|)"), P(6446));
    // The delimiter need not be a bar, but it has to stand three times before the port and once
    // after it.
    EXPECT_EQ(FTPPassiveReply::epsvPort("Entering Extended Passive Mode (!!!6446!)"), P(6446));
    for (const char* bad : {"(|||0|)", "(|||70000|)", "(||6446|)", "no parentheses |||6446|", "(|||)", "()",
                            "(|||64a6|)", "(|||6446|"}) {
        EXPECT_EQ(FTPPassiveReply::epsvPort(bad), std::nullopt) << bad;
    }
    // The port is the fifth number times 256 plus the sixth: 4 * 256 + 1 = 1025, and below 19 *
    // 256 + 137 = 5001.
    EXPECT_EQ(FTPPassiveReply::pasvPort("Entering Passive Mode (10,0,0,5,4,1)."), P(1025));
    EXPECT_EQ(FTPPassiveReply::pasvPort("Entering Passive Mode (192,168,1,20,19,137)"), P(5001));
    // Parentheses are optional for PASV, and the leading 227 must not be taken for the first of
    // the six numbers.
    EXPECT_EQ(FTPPassiveReply::pasvPort("227 =10,0,0,5,4,1"), P(1025));
    // The refusals cover port 0, a number above 255, spaces after the commas, five numbers instead
    // of six, and a number too long for an integer.
    for (const char* bad : {"(10,0,0,5,0,0)", "(10,0,0,300,4,1)", "(10, 0, 0, 5, 4, 1)", "(10,0,0,5,4)",
                            "(99999999999999999999,0,0,5,4,1)", ""}) {
        EXPECT_EQ(FTPPassiveReply::pasvPort(bad), std::nullopt) << bad;
    }
}

TEST(FTPPath, ComponentsParentsNormalisationAndResolution) {
    EXPECT_EQ(FTPPath::lastComponent("/a/b.kdbx"), "b.kdbx");
    EXPECT_EQ(FTPPath::lastComponent("a/b/"), "b");
    // A path of slashes alone has no component to return, so it comes back unchanged.
    EXPECT_EQ(FTPPath::lastComponent("//"), "//");
    EXPECT_EQ(FTPPath::lastComponent(""), "");

    EXPECT_EQ(FTPPath::parent("/a/b/"), "/a");
    EXPECT_EQ(FTPPath::parent("/a"), "/");
    EXPECT_EQ(FTPPath::parent("a/b"), "a");
    // A relative name with no slash has the empty path as its parent, not the root.
    EXPECT_EQ(FTPPath::parent("a"), "");
    EXPECT_EQ(FTPPath::parent("/"), "/");

    EXPECT_EQ(FTPPath::normalized("  /Vaults/db.kdbx/ \n"), "/Vaults/db.kdbx");
    EXPECT_EQ(FTPPath::normalized(""), "/");
    EXPECT_EQ(FTPPath::normalized("/"), "/");
    EXPECT_EQ(FTPPath::normalized("   "), "/");
    EXPECT_EQ(FTPPath::normalized("db.kdbx"), "/db.kdbx");

    // A leading slash in the second path means the base folder, not the server's root. With an
    // empty base the result is therefore relative, and "/" resolves to the base itself.
    EXPECT_EQ(FTPPath::resolved("/home/u", "/db.kdbx"), "/home/u/db.kdbx");
    EXPECT_EQ(FTPPath::resolved("/home/u/", "/db.kdbx"), "/home/u/db.kdbx");
    EXPECT_EQ(FTPPath::resolved("", "/db.kdbx"), "db.kdbx");
    EXPECT_EQ(FTPPath::resolved("/home/u", "/"), "/home/u");
    EXPECT_EQ(FTPPath::resolved("", "/"), "");
}

TEST(FTPText, IntegersAndLatin1Fallback) {
    EXPECT_EQ(readFTPInteger("+42"), 42);
    EXPECT_EQ(readFTPInteger("-9223372036854775808"), INT64_MIN);
    // One more than the largest signed 64-bit value is refused rather than wrapped or clamped.
    EXPECT_EQ(readFTPInteger("9223372036854775808"), std::nullopt);
    EXPECT_EQ(readFTPInteger("1 "), std::nullopt);
    EXPECT_EQ(readFTPInteger("-"), std::nullopt);
    // E9 on its own is not valid UTF-8, so the bytes are read as Latin-1 and re-encoded as C3 A9.
    // Text that is already valid, as on the next line, must not be encoded twice.
    EXPECT_EQ(decodeUTF8OrLatin1("caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(decodeUTF8OrLatin1("caf\xC3\xA9"), "caf\xC3\xA9");
}

}  // namespace
}  // namespace tessaly
