/*
 * Drives FTPSession against a live FTP server on loopback, checking results both through the
 * session and in the folder the server serves. One test repeats the same transfers, listings,
 * facts and rename against servers that lack different commands; the other covers a refused login
 * and a refused rename. Each test declares its server before its sessions, so the sessions are
 * destroyed while the server still runs.
 */
#include <gtest/gtest.h>

#include "PyFTPServer.hpp"
#include "Tessaly/cloud/ftp/FTPSession.hpp"

namespace tessaly {
namespace {

using testing::PyFTPServer;

std::unique_ptr<FTPSession> loggedIn(const PyFTPServer& server) {
    FTPClient client = FTPClient::standard();
    client.timeout = 10;
    auto session = FTPSession::open(client, "127.0.0.1", server.port());
    session->login(server.user(), server.password());
    return session;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(FTPSessionWithServer, EveryOperationOnServersWithAndWithoutTheModernCommands) {
    const std::vector<std::vector<std::string>> variants = {
        {}, {"no-epsv"}, {"no-mlsd"}, {"no-mlsd", "no-size"}, {"no-epsv", "no-mlsd", "no-size"}};
    Bytes big(200000);
    // The step of 7 is odd, so the pattern runs through all 256 byte values before repeating, line
    // ends included: index 1 gives 10 and index 38 gives 269, cut to 13. A transfer that
    // translated line ends would change the content.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + 3);
    for (const auto& variant : variants) {
        std::string label;
        for (auto& v : variant) label += v + " ";
        SCOPED_TRACE(label);
        PyFTPServer server(variant);
        server.put("Vaults/db.kdbx", "database bytes");
        server.put("Vaults/.hidden.kdbx", "dot");
        server.put("Vaults/Sub/x.txt", "x");
        auto session = loggedIn(server);

        EXPECT_EQ(text(session->retrieve("Vaults/db.kdbx")), "database bytes");
        session->store("Vaults/big.bin", big);
        EXPECT_EQ(session->retrieve("Vaults/big.bin"), big);
        session->store("Vaults/empty.bin", {});
        // An empty upload must still create the file: read() gives nullopt for a missing file,
        // which differs from "".
        EXPECT_EQ(server.read("Vaults/empty.bin"), "");

        auto listing = session->list("Vaults", false);
        bool mlsd = std::find(variant.begin(), variant.end(), "no-mlsd") == variant.end();
        EXPECT_EQ(listing.fromMLSD, mlsd);
        std::vector<std::string> names;
        for (auto& e : listing.entries) names.push_back(e.name + (e.isFolder ? "/" : ""));
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".hidden.kdbx", "Sub/", "big.bin", "db.kdbx", "empty.bin"}));

        auto facts = session->facts("Vaults/db.kdbx");
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->name, "db.kdbx");
        EXPECT_FALSE(facts->isFolder);
        EXPECT_EQ(facts->size, 14);
        // The time stamp can come by way of MLSD or without it, so only the two variants with both
        // "no-mlsd" and "no-size" expect none.
        bool stamps = mlsd || std::find(variant.begin(), variant.end(), "no-size") == variant.end();
        EXPECT_EQ(facts->modifiedStamp.has_value(), stamps);
        EXPECT_EQ(session->facts("Vaults/missing.kdbx"), std::nullopt);

        // This comes last because it moves the session's working folder; server.read() still
        // counts from the root.
        session->changeDirectory("Vaults");
        session->rename("db.kdbx", "renamed.kdbx");
        EXPECT_EQ(server.read("Vaults/renamed.kdbx"), "database bytes");
        session->quit();
    }
}

TEST(FTPSessionWithServer, AWrongPasswordAndARenameOntoAnExistingFile) {
    PyFTPServer server({"no-rename-over"});
    server.put("a.kdbx", "a");
    server.put("b.kdbx", "b");
    FTPClient client = FTPClient::standard();
    auto session = FTPSession::open(client, "127.0.0.1", server.port());
    try {
        session->login(server.user(), "wrong");
        FAIL() << "logged in with a wrong password";
    } catch (const FTPClientError& error) {
        // ASSERT leaves the test on another code, before the next line dereferences a reply that
        // such an error need not carry.
        ASSERT_EQ(error.code(), FTPClientErrorCode::unexpectedReply);
        EXPECT_EQ(error.reply()->code, 530);
    }

    session = loggedIn(server);
    try {
        session->rename("a.kdbx", "b.kdbx");
        FAIL() << "renamed onto an existing file";
    } catch (const FTPClientError& error) {
        EXPECT_EQ(error.code(), FTPClientErrorCode::renameRefused);
    }
    EXPECT_EQ(server.read("b.kdbx"), "b");
    // The same session must stay usable after the refusal, and a.kdbx must still be there to
    // rename.
    session->rename("a.kdbx", "c.kdbx");
    EXPECT_EQ(server.names(), (std::vector<std::string>{"b.kdbx", "c.kdbx"}));
}

}  // namespace
}  // namespace tessaly
