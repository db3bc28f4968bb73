/*
 * Drives FTPSession against a scripted peer that sends exact bytes and expects exact commands, to
 * pin down the protocol where real servers differ. The script runs alongside the client: the test
 * calls the session while the script answers, so the order of the expect lines is the order in
 * which commands must arrive. Results are compared as replies, entries or FTPClientError values.
 * Where a test calls finish(), it checks that the script had nothing to report, and an extra or
 * missing command upsets the script that follows it.
 */
#include <gtest/gtest.h>

#include <variant>

#include "ScriptedFTPServer.hpp"
#include "Tessaly/platform/net/URLError.hpp"

namespace tessaly {
namespace {

using testing::ScriptedFTPServer;
using testing::ScriptedPeer;

// Returns nothing when the step succeeds, so a missing error shows up as a failed comparison. Only
// FTPClientError is caught; another exception leaves the helper and fails the test.
template <class F>
std::optional<FTPClientError> clientErrorOf(F&& step) {
    try {
        step();
    } catch (const FTPClientError& error) {
        return error;
    }
    return std::nullopt;
}

FTPReply reply(int code, std::vector<std::string> lines) { return {code, std::move(lines)}; }

struct FramingCase {
    const char* name;
    std::string bytes;  // what the server sends; the connection then closes
    // The alternative held here picks the check: a reply is compared with the result, an error
    // with what was thrown.
    std::variant<FTPReply, FTPClientError> expected;
};

TEST(FTPReplyFraming, LinesAndRepliesAsTheServerWroteThem) {
    // Three digits from 100 to 599 are the code, and the next character is dropped whatever it is:
    // "200x-y" gives "-y" and does not open a multi-line reply. A hyphen in that place does, and
    // only the same code followed by a space or the line's end closes it, so "220-again" and "200
    // inner" stay whole as text. Malformed lines are quoted in the error, cut to 80 characters.
    const FramingCase cases[] = {
        {"CR LF", "220 hello\r\n", reply(220, {"hello"})},
        {"LF alone", "220 hello\n", reply(220, {"hello"})},
        {"multi-line", "220-greeting\r\n220-again\r\n indented\r\n220 done\r\n",
         reply(220, {"greeting", "220-again", " indented", "done"})},
        {"closed by the bare code", "211-a\r\n211\r\n", reply(211, {"a", ""})},
        {"another code inside", "211-a\r\n200 inner\r\n211 end\r\n", reply(211, {"a", "200 inner", "end"})},
        {"bare code", "200\r\n", reply(200, {""})},
        {"letter then hyphen", "200x-y\r\n", reply(200, {"-y"})},
        {"CR CR LF keeps one CR", "200 a\r\r\n", reply(200, {"a\r"})},
        {"Latin-1", "200 \xE9\r\n", reply(200, {"\xC3\xA9"})},
        {"UTF-8", "200 caf\xC3\xA9\r\n", reply(200, {"caf\xC3\xA9"})},
        {"code 099", "099 low\r\n", FTPClientError::malformedReply("099 low")},
        {"code 600", "600 high\r\n", FTPClientError::malformedReply("600 high")},
        {"two characters", "22\r\n", FTPClientError::malformedReply("22")},
        {"letters", "abc def\r\n", FTPClientError::malformedReply("abc def")},
        {"closed mid-line", "220 hel", FTPClientError::connectionClosed()},
        {"closed inside a multi-line reply", "220-a\r\n", FTPClientError::connectionClosed()},
        {"65536 bytes without LF", std::string(65536, 'x'), FTPClientError::malformedReply(std::string(80, 'x'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The script ends after one send, which closes the connection; the truncated cases rely on
        // this to get connectionClosed rather than a timeout.
        ScriptedFTPServer server([&](ScriptedPeer& peer) { peer.send(c.bytes); });
        auto session = server.connect();
        if (auto* expected = std::get_if<FTPReply>(&c.expected)) {
            EXPECT_EQ(session->readReply(), *expected);
        } else {
            EXPECT_EQ(clientErrorOf([&] { session->readReply(); }), std::get<FTPClientError>(c.expected));
        }
    }
}

TEST(FTPReplyFraming, BytesAfterAReplyWaitForTheNextAndALineEndingPastTheLimitIsWhole) {
    // With its code this line has 70004 bytes, more than the 65536 that are refused above when no
    // LF is among them.
    std::string longLine = "200 " + std::string(70000, 'y');
    ScriptedFTPServer server([&](ScriptedPeer& peer) {
        // The first send ends in the middle of the second reply. The session has to keep "200 tw"
        // after returning the first one and join it to what comes next.
        peer.send("200 one\r\n200 tw");
        peer.send("o\r\n" + longLine + "\r\n");
    });
    auto session = server.connect();
    EXPECT_EQ(session->readReply(), reply(200, {"one"}));
    EXPECT_EQ(session->readReply(), reply(200, {"two"}));
    // The LF arrived in the receive that took the buffer past the limit: still one line.
    EXPECT_EQ(session->readReply().lines[0].size(), 70000u);
}

TEST(FTPReplyFraming, AReplyOfMoreThanOneMebibyteIsRefused) {
    ScriptedFTPServer server([](ScriptedPeer& peer) {
        peer.send("211-start\r\n");
        std::string line = std::string(1000, 'z') + "\r\n";
        std::string block;
        for (int i = 0; i < 100; ++i) block += line;
        try {
            // Twenty blocks of 100 lines, each 1002 bytes, make 2,004,000 bytes against a bound of
            // 1,048,576. Each line is far below the line limit and no closing 211 line comes, so
            // only the bound on the whole reply can end the reading.
            for (int i = 0; i < 20; ++i) peer.send(block);
        } catch (const URLError&) {
            // the client gave up, as it should
        }
    });
    auto session = server.connect();
    auto error = clientErrorOf([&] { session->readReply(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), FTPClientErrorCode::malformedReply);
}

TEST(FTPCommand, AnArgumentWithALineBreakOrNULNeverReachesTheServer) {
    // NOOP is the only command in the script, so a byte sent for one of the refused arguments
    // would arrive in its place.
    ScriptedFTPServer server([](ScriptedPeer& peer) { peer.expect("NOOP", "200 fine"); });
    auto session = server.connect();
    // The last string gives its length because the constructor would otherwise stop at the NUL and
    // pass a harmless "a".
    for (std::string bad : {std::string("a\r\nDELE x"), std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
        auto error = clientErrorOf([&] { session->command("RETR", bad); });
        EXPECT_EQ(error, FTPClientError::illegalArgument());
    }
    // The refusal happens before sending, so the connection is still in step and can be used.
    EXPECT_EQ(session->command("NOOP").code, 200);
}

TEST(FTPLogin, GreetingsAndLoginReplies) {
    struct Case {
        const char* name;
        std::function<void(ScriptedPeer&)> script;
        // Empty when the login has to succeed.
        std::optional<FTPClientErrorCode> error;
    };
    // A login waits for the greeting, then sends USER, PASS if asked for, OPTS UTF8 ON and TYPE I.
    // A refused OPTS is ignored, since a server may lack it, but a refused TYPE ends the login
    // because transfers need binary mode. A 332 asks for an account, which the client does not
    // supply.
    const Case cases[] = {
        {"120 then 220", [](ScriptedPeer& p) {
             p.reply("120 soon");
             p.reply("220 ready");
             p.expect("USER u", "331 pw");
             p.expect("PASS p", "230 in");
             p.expect("OPTS UTF8 ON", "500 no such option");
             p.expect("TYPE I", "200 ok");
         }, std::nullopt},
        {"421 greeting", [](ScriptedPeer& p) { p.reply("421 busy"); }, FTPClientErrorCode::unexpectedReply},
        {"eleven 120 greetings", [](ScriptedPeer& p) {
             // One 120 is waited out in the first case, but eleven are too many: login gives up
             // without reaching the 220, so a server cannot hold it with endless delays.
             for (int i = 0; i < 11; ++i) p.reply("120 soon");
             p.reply("220 too late");
         }, FTPClientErrorCode::malformedReply},
        {"USER 230 skips PASS", [](ScriptedPeer& p) {
             p.reply("220 hi");
             p.expect("USER u", "230 no password needed");
             p.expect("OPTS UTF8 ON", "200 ok");
             p.expect("TYPE I", "200 ok");
         }, std::nullopt},
        {"USER 332", [](ScriptedPeer& p) {
             p.reply("220 hi");
             p.expect("USER u", "332 need account");
         }, FTPClientErrorCode::unexpectedReply},
        {"PASS 530", [](ScriptedPeer& p) {
             p.reply("220 hi");
             p.expect("USER u", "331 pw");
             p.expect("PASS p", "530 Login incorrect.");
         }, FTPClientErrorCode::unexpectedReply},
        {"TYPE 504", [](ScriptedPeer& p) {
             p.reply("220 hi");
             p.expect("USER u", "331 pw");
             p.expect("PASS p", "230 in");
             p.expect("OPTS UTF8 ON", "200 ok");
             p.expect("TYPE I", "504 no binary");
         }, FTPClientErrorCode::unexpectedReply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFTPServer server(c.script);
        auto session = server.connect();
        auto error = clientErrorOf([&] { session->login("u", "p"); });
        EXPECT_EQ(error ? std::optional(error->code()) : std::nullopt, c.error);
        // Closing first lets a script that still waits on the connection come to its end before
        // finish() is asked for its result.
        session->close();
        EXPECT_EQ(server.finish(), "");
    }
}

TEST(FTPPassive, EPSVFallsBackToPASVOnlyWhenTheServerLacksIt) {
    // These four codes say that the command or its form is not supported, which is the only reason
    // to try PASV. The 503 further down must be passed on instead.
    for (int code : {500, 501, 502, 504}) {
        SCOPED_TRACE(code);
        ScriptedFTPServer server([code](ScriptedPeer& p) {
            p.login();
            p.expect("EPSV", std::to_string(code) + " no");
            // Port 0 lets the system choose a free port. The reply splits it into two numbers:
            // 50001 would be sent as 195,81, since 195 * 256 + 81 = 50001.
            auto listener = net::TcpListener::bind("127.0.0.1", 0);
            // The reply names another address: the client must still use the control peer.
            p.expect("PASV", "227 Entering Passive Mode (10,9,8,7," + std::to_string(listener->port() / 256) + "," +
                                 std::to_string(listener->port() % 256) + ")");
            // The data connection is accepted before RETR is expected: the client has to connect
            // first and ask for the file afterwards.
            auto data = listener->accept(5);
            p.expect("RETR f", "150 here");
            data->send(view("content"));
            // The end of the data connection marks the end of the content; the 226 follows on the
            // control connection.
            data->close();
            p.reply("226 done");
        });
        auto session = server.connect();
        session->login("u", "p");
        Bytes got = session->retrieve("f");
        EXPECT_EQ(std::string(got.begin(), got.end()), "content");
    }
    ScriptedFTPServer refusing([](ScriptedPeer& p) {
        p.login();
        p.expect("EPSV", "503 bad sequence");
        // A client that tried PASV after the 503 would send it here, where NOOP is expected.
        p.expect("NOOP", "200 and no PASV came first");
    });
    auto session = refusing.connect();
    session->login("u", "p");
    auto error = clientErrorOf([&] { session->openDataStream(); });
    EXPECT_EQ(error, FTPClientError::unexpectedReply(reply(503, {"bad sequence"})));
    EXPECT_EQ(session->command("NOOP").code, 200);

    ScriptedFTPServer portless([](ScriptedPeer& p) {
        p.login();
        // EPSV is supported here but names port 0. That is a malformed reply, not a missing
        // command, so the script has no PASV after it.
        p.expect("EPSV", "229 Entering Extended Passive Mode (|||0|)");
    });
    session = portless.connect();
    session->login("u", "p");
    EXPECT_EQ(clientErrorOf([&] { session->openDataStream(); }),
              FTPClientError::malformedReply("Entering Extended Passive Mode (|||0|)"));
}

TEST(FTPTransfers, RetrieveRefusalsAndTheDownloadBound) {
    ScriptedFTPServer immediate([](ScriptedPeer& p) {
        p.login();
        auto data = p.passive();
        // A transfer has to be opened by a preliminary reply such as 150. A 226 straight away is
        // treated as unexpected, although it is a success code, because otherwise an empty file
        // would be reported.
        p.expect("RETR f", "226 nothing to send?");
        // The client closed its end of the data connection.
        EXPECT_EQ(data->receive(), std::nullopt);
    });
    auto session = immediate.connect();
    session->login("u", "p");
    EXPECT_EQ(clientErrorOf([&] { session->retrieve("f"); }),
              FTPClientError::unexpectedReply(reply(226, {"nothing to send?"})));
    session->close();
    EXPECT_EQ(immediate.finish(), "");

    ScriptedFTPServer endless([](ScriptedPeer& p) {
        p.login();
        auto data = p.passive();
        p.expect("RETR big", "150 here");
        Bytes chunk(4096, 'b');
        try {
            // The script offers 4,096,000 bytes against a limit of 10000, which the third chunk
            // passes at 12288. The client then drops the connection, and the failing send ends the
            // loop.
            for (int i = 0; i < 1000; ++i) data->send(chunk);
        } catch (const URLError&) {
        }
    });
    // The limit has to be set before the session is opened, so this session is made from its own
    // client instead of through the server's connect().
    FTPClient client = FTPClient::standard();
    client.timeout = 5;
    client.limits.downloadBytes = 10000;
    session = FTPSession::open(client, "127.0.0.1", endless.port());
    session->login("u", "p");
    auto error = clientErrorOf([&] { session->retrieve("big"); });
    ASSERT_TRUE(error);
    // Passing the download bound is reported as malformedReply; no shortened content is returned.
    EXPECT_EQ(error->code(), FTPClientErrorCode::malformedReply);
}

TEST(FTPTransfers, StoreSendsEveryByteThenEndsTheDataConnection) {
    // Zero checks that an empty file still opens and closes a data connection. 65537 is one byte
    // more than 64 KiB, so a sender working in pieces of that size has a last piece of one byte.
    for (std::size_t size : {std::size_t{0}, std::size_t{65537}}) {
        SCOPED_TRACE(size);
        Bytes content(size);
        // The pattern repeats every 251 bytes, which does not fit power-of-two blocks: byte 0 is 0
        // but byte 65536 is 25, so a repeated or misplaced block shows up.
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(i % 251);
        ScriptedFTPServer server([&](ScriptedPeer& p) {
            p.login();
            auto data = p.passive();
            p.expect("STOR up", "150 send it");
            // The loop below ends only when the client closes the data connection. If store()
            // waited for the 226 first, both sides would wait for each other.
            Bytes got;
            while (auto piece = data->receive()) got.insert(got.end(), piece->begin(), piece->end());
            EXPECT_EQ(got, content);
            p.reply("226 stored");
        });
        auto session = server.connect();
        session->login("u", "p");
        session->store("up", content);
        EXPECT_EQ(server.finish(), "");
    }
}

TEST(FTPRename, RefusalsOfEachHalf) {
    // The two halves fail differently. A refused RNFR means that the source is the trouble and
    // gives unexpectedReply; a refused RNTO gives renameRefused, which lets a caller tell a target
    // the server will not accept from a missing source.
    ScriptedFTPServer server([](ScriptedPeer& p) {
        p.login();
        p.expect("RNFR missing", "550 no such file");
        p.expect("RNFR a", "350 ready");
        p.expect("RNTO b", "553 name not allowed");
        // After a refused RNTO the source has to be named again, so the next rename starts over
        // with RNFR.
        p.expect("RNFR a", "350 ready");
        p.expect("RNTO c", "250 renamed");
        // This has to be the next command after the rename, which shows that the empty directory
        // sent nothing.
        p.expect("CWD dir", "250 ok");
    });
    auto session = server.connect();
    session->login("u", "p");
    EXPECT_EQ(clientErrorOf([&] { session->rename("missing", "x"); }),
              FTPClientError::unexpectedReply(reply(550, {"no such file"})));
    EXPECT_EQ(clientErrorOf([&] { session->rename("a", "b"); }),
              FTPClientError::renameRefused(reply(553, {"name not allowed"})));
    session->rename("a", "c");
    session->changeDirectory("");  // sends nothing
    session->changeDirectory("dir");
}

TEST(FTPListings, FallbacksAndLineForms) {
    ScriptedFTPServer server([](ScriptedPeer& p) {
        p.login();
        {
            // The data connection is opened before the command, so a refused MLSD uses one up and
            // LIST needs another. The braces close each one before the script goes on.
            auto data = p.passive();
            p.expect("MLSD", "500 unknown");
        }
        {
            auto data = p.passive();
            p.expect("LIST", "150 listing");
            // One listing mixes Unix and DOS lines with CR LF, a lone CR, a lone LF and a last
            // line with no ending. The total, the blank line and the junk match neither form and
            // are skipped without failing the rest. The E9 bytes are not UTF-8 and come out as
            // Latin-1 text.
            data->send(view("total 2\r\n-rw-r--r-- 1 o g 10 Jan 31 12:00 unix.kdbx\r\n\r\n"
                            "01-31-24  12:00PM  20 dos.kdbx\rcaf\xE9 junk\n"
                            "-rw-r--r-- 1 o g 30 Feb  1  2023 caf\xE9.kdbx"));
        }
        p.reply("226 done");
        for (int i = 0; i < 2; ++i) {
            auto data = p.passive();
            p.expect(i == 0 ? "MLSD sub" : "LIST sub", "502 not here");
        }
        {
            auto data = p.passive();
            p.expect("MLSD gone", "502 no");
        }
        {
            auto data = p.passive();
            p.expect("LIST gone", "550 no folder");
        }
        {
            auto data = p.passive();
            p.expect("MLSD gone", "502 no");
        }
        {
            auto data = p.passive();
            p.expect("LIST gone", "550 no folder");
        }
        {
            auto data = p.passive();
            p.expect("MLSD gone", "550 no folder");
        }
    });
    auto session = server.connect();
    session->login("u", "p");
    auto listing = session->list("", false);
    EXPECT_FALSE(listing.fromMLSD);
    EXPECT_EQ(listing.entries, (std::vector<FTPListEntry>{{"unix.kdbx", false, 10, std::nullopt},
                                                          {"dos.kdbx", false, 20, std::nullopt},
                                                          {"caf\xC3\xA9.kdbx", false, 30, std::nullopt}}));
    EXPECT_TRUE(session->list("sub", false).entries.empty());
    // The second argument decides what a 550 to LIST means after MLSD was missing: false gives an
    // empty listing, true throws the reply.
    EXPECT_TRUE(session->list("gone", false).entries.empty());
    EXPECT_EQ(clientErrorOf([&] { session->list("gone", true); }),
              FTPClientError::unexpectedReply(reply(550, {"no folder"})));
    // Here MLSD itself answers 550. The command exists and the folder is refused, so there is no
    // LIST and the error is thrown even with false.
    EXPECT_EQ(clientErrorOf([&] { session->list("gone", false); }),
              FTPClientError::unexpectedReply(reply(550, {"no folder"})));
}

TEST(FTPFacts, MLSTThenSIZEAndMDTMThenTheParentListing) {
    ScriptedFTPServer server([](ScriptedPeer& p) {
        p.login();
        // The fact line sits inside a multi-line reply and starts with a space; its full path is
        // cut to db.kdbx in the entry.
        p.send("250-Listing /v/db.kdbx\r\n type=file;size=99;modify=20240131120000; /v/db.kdbx\r\n250 End\r\n");
        EXPECT_EQ(p.command(), "MLST /v/db.kdbx");
        // MLST succeeded but told nothing. That is an error of the reply, so SIZE is not tried.
        p.expect("MLST one", "250 no fact line");
        p.expect("MLST /v/s.kdbx", "550 unknown");
        // Spaces around the number are accepted. The unreadable MDTM answer that follows only
        // costs the stamp, so the entry is still returned with size 42.
        p.expect("SIZE /v/s.kdbx", "213  42 ");
        p.expect("MDTM /v/s.kdbx", "213 yesterday");
        p.expect("MLST /v/n", "550 unknown");
        // A 213 without a number cannot give a size, and the session throws that reply instead of
        // asking for MDTM or the parent listing.
        p.expect("SIZE /v/n", "213 many");
        // Neither MLST nor SIZE: the parent's MLSD listing decides, letter case ignored.
        for (const char* name : {"/v/DB.KDBX", "/v/absent"}) {
            p.expect(std::string("MLST ") + name, "502 no");
            p.expect(std::string("SIZE ") + name, "502 no");
            // The same listing answers both names. /v/DB.KDBX finds db.kdbx and returns the
            // server's spelling; /v/absent gives an empty result, because an MLSD listing is
            // trusted to show what is there.
            p.transfer("MLSD /v", "type=file;size=5; db.kdbx\r\n");
        }
        // LIST hides dot files: a missing one cannot be called absent.
        for (const char* sizeReply : {"502 no", "550 no"}) {
            p.expect("MLST /v/.hidden", "502 no");
            // The error carries the reply to SIZE, so the two rounds end in accessDenied with 502
            // and with 550.
            p.expect("SIZE /v/.hidden", sizeReply);
            {
                auto data = p.passive();
                p.expect("MLSD /v", "500 no");
            }
            p.transfer("LIST /v", "-rw-r--r-- 1 o g 5 Jan 31 12:00 db.kdbx\r\n");
        }
        // A parent that cannot be listed: access denied with the reply that led there.
        p.expect("MLST /locked/f", "502 no");
        p.expect("SIZE /locked/f", "550 no");
        auto data = p.passive();
        // Its text differs from the reply to SIZE, which makes visible that the error carries "550
        // no" and not this later refusal.
        p.expect("MLSD /locked", "550 denied");
    });
    auto session = server.connect();
    session->login("u", "p");
    EXPECT_EQ(session->facts("/v/db.kdbx"), (FTPListEntry{"db.kdbx", false, 99, "20240131120000"}));
    EXPECT_EQ(clientErrorOf([&] { session->facts("one"); }), FTPClientError::malformedReply("no fact line"));
    EXPECT_EQ(session->facts("/v/s.kdbx"), (FTPListEntry{"s.kdbx", false, 42, std::nullopt}));
    EXPECT_EQ(clientErrorOf([&] { session->facts("/v/n"); }), FTPClientError::unexpectedReply(reply(213, {"many"})));
    EXPECT_EQ(session->facts("/v/DB.KDBX"), (FTPListEntry{"db.kdbx", false, 5, std::nullopt}));
    EXPECT_EQ(session->facts("/v/absent"), std::nullopt);
    EXPECT_EQ(clientErrorOf([&] { session->facts("/v/.hidden"); }),
              FTPClientError::accessDenied(reply(502, {"no"})));
    EXPECT_EQ(clientErrorOf([&] { session->facts("/v/.hidden"); }),
              FTPClientError::accessDenied(reply(550, {"no"})));
    EXPECT_EQ(clientErrorOf([&] { session->facts("/locked/f"); }), FTPClientError::accessDenied(reply(550, {"no"})));
}

TEST(FTPTimeouts, AServerThatNeverAnswersEndsTheStepAndTheConnection) {
    ScriptedFTPServer server([](ScriptedPeer& p) {
        // Silence, then the client must have given up and closed.
        EXPECT_EQ(p.command(), "<end>");
    });
    // The timeout is 0.05 seconds, so the test ends quickly although the server stays silent.
    auto session = server.connect(0.05);
    EXPECT_EQ(clientErrorOf([&] { session->readReply(); }), FTPClientError::timedOut());
    // The session object is still alive at this point, so the end that the script sees comes from
    // the timed-out step closing the connection, not from the destructor.
    EXPECT_EQ(server.finish(), "");
}

}  // namespace
}  // namespace tessaly
