#include <gtest/gtest.h>

#include "ScriptedFTPServer.hpp"
#include "Tessaly/cloud/ftp/FTPCloudProvider.hpp"
#include "Tessaly/model/HexPairs.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly {
namespace {

using testing::ScriptedFTPServer;
using testing::ScriptedPeer;

// The provider against a scripted server, for the recovery roads a real server does not take
// on its own: the file changing while it is moved aside, a backup that will not go away.
std::shared_ptr<FTPCloudProvider> providerFor(const ScriptedFTPServer& server) {
    FTPCloudProvider::Environment environment;
    environment.client = FTPClient::standard();
    environment.client.timeout = 5;
    environment.now = [] { return Date::fromUnixSeconds(1741064767); };  // 2025-03-04 05:06:07 UTC
    environment.makeScratchToken = [] { return std::string("0A1B2C3D"); };
    std::string url = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/";
    environment.loadCredential = [url](std::string_view) -> std::optional<SecureBytes> {
        SecureString json = FTPCredential{url, "u", SecureString("p")}.encodedJSON();
        return SecureBytes(json.begin(), json.end());
    };
    return std::make_shared<FTPCloudProvider>(environment);
}

std::string revisionOf(std::string_view content) { return "sha256:" + lowercaseHex(crypto::sha256(view(content))); }

// The names every copy of the program sharing the folder reads.
const std::string uploadScratch = ".db.kdbx.20250304050607-0A1B2C3D.tessaly-upload";
const std::string backupScratch = ".db.kdbx.20250304050607-0A1B2C3D.tessaly-backup";

// STOR of the new bytes, then the check of the expected revision against "old".
void storeAndCheck(ScriptedPeer& p, std::string_view content) {
    p.login();
    {
        auto data = p.passive();
        p.expect("STOR " + uploadScratch, "150 go");
        Bytes got;
        while (auto piece = data->receive()) got.insert(got.end(), piece->begin(), piece->end());
        EXPECT_EQ(std::string(got.begin(), got.end()), content);
        p.reply("226 stored");
    }
    p.send("250-facts\r\n type=file;size=3; db.kdbx\r\n250 end\r\n");
    EXPECT_EQ(p.command(), "MLST db.kdbx");
    p.transfer("RETR db.kdbx", "old");
    p.expect("RNFR " + uploadScratch, "350 ready");
    p.expect("RNTO db.kdbx", "550 File exists.");
    p.expect("RNFR db.kdbx", "350 ready");
    p.expect("RNTO " + backupScratch, "250 moved aside");
}

TEST(FTPCloudProviderRecovery, AFileThatChangedWhileMovedAsideGoesBackAndTheUploadConflicts) {
    ScriptedFTPServer server([](ScriptedPeer& p) {
        storeAndCheck(p, "new");
        p.transfer("RETR " + backupScratch, "changed meanwhile");
        // The target is absent: the moved-aside file goes back, the scratch file goes.
        p.expect("MLST db.kdbx", "550 no such file");
        p.expect("SIZE db.kdbx", "550 no such file");
        p.transfer("MLSD", "type=file;size=18; " + backupScratch + "\r\n");
        p.expect("RNFR " + backupScratch, "350 ready");
        p.expect("RNTO db.kdbx", "250 restored");
        p.expect("DELE " + uploadScratch, "250 deleted");
        EXPECT_EQ(p.command(), "<end>");  // closed without QUIT
    });
    auto provider = providerFor(server);
    try {
        provider->upload("ftp-x", "/db.kdbx", view("new"), revisionOf("old"), {});
        FAIL() << "the upload went through";
    } catch (const CloudProviderError& error) {
        EXPECT_EQ(error, CloudProviderError::conflict(revisionOf("changed meanwhile")));
    }
    EXPECT_EQ(server.finish(), "");
}

TEST(FTPCloudProviderRecovery, ABackupThatWillNotGoIsTriedOnceMoreOnAFreshSessionAndTheUploadSucceeds) {
    ScriptedFTPServer server([](ScriptedPeer& p) {
        storeAndCheck(p, "new");
        p.transfer("RETR " + backupScratch, "old");
        p.expect("RNFR " + uploadScratch, "350 ready");
        p.expect("RNTO db.kdbx", "250 in place");
        p.expect("DELE " + backupScratch, "550 busy");
        {
            ScriptedPeer fresh = p.next();
            fresh.login();
            fresh.expect("DELE " + backupScratch, "550 still busy");
            EXPECT_EQ(fresh.command(), "<end>");
        }
        // The final facts, the clean-up listing, QUIT refused.
        p.send("250-facts\r\n type=file;size=99;modify=20250304050607; db.kdbx\r\n250 end\r\n");
        EXPECT_EQ(p.command(), "MLST db.kdbx");
        p.transfer("MLSD", "type=file;size=3;modify=20250304050607; db.kdbx\r\n");
        p.expect("QUIT", "500 not today");
    });
    auto provider = providerFor(server);
    auto metadata = provider->upload("ftp-x", "/db.kdbx", view("new"), revisionOf("old"), {});
    EXPECT_EQ(metadata.rev, revisionOf("new"));
    EXPECT_EQ(metadata.size, 3);  // the bytes sent, not the server's figure
    EXPECT_EQ(metadata.modifiedDate.unixSeconds(), 1741064767);
    EXPECT_EQ(server.finish(), "");
}

// After a write, upload scratch files go by the server's clock: the target it has just
// stamped tells its "now" and the listing (or MDTM) each file's last write. This machine's
// clock (05:06:07) runs two hours ahead of the server's (03:06:07), and a name's stamp is its
// writer's clock. When the server does not stamp the target, nothing is even listed.
TEST(FTPCloudProviderRecovery, StaleScratchFilesAreAgedByTheServersClock) {
    const auto scratch = [](std::string_view stamp, std::string_view token) {
        return ".db.kdbx." + std::string(stamp) + "-" + std::string(token) + ".tessaly-upload";
    };
    const std::string othersNow = scratch("20250304030600", "11111111");  // another computer, seconds ago
    const std::string hour = scratch("20250304050607", "22222222");       // exactly an hour: kept
    const std::string hourAndSecond = scratch("20250304050607", "33333333");
    const std::string mdtmOld = scratch("20250304050607", "44444444"), mdtmUnknown = scratch("20250304050607", "55555555");
    const auto storeAndRename = [&](ScriptedPeer& p) {
        p.login();
        {
            auto data = p.passive();
            p.expect("STOR " + uploadScratch, "150 go");
            while (data->receive()) {
            }
            p.reply("226 stored");
        }
        p.expect("RNFR " + uploadScratch, "350 ready");
        p.expect("RNTO db.kdbx", "250 in place");
    };
    for (const bool stamped : {true, false}) {
        SCOPED_TRACE(stamped);
        ScriptedFTPServer server([&](ScriptedPeer& p) {
            storeAndRename(p);
            const std::string modify = stamped ? "modify=20250304030607;" : "";
            p.send("250-facts\r\n type=file;size=3;" + modify + " db.kdbx\r\n250 end\r\n");
            EXPECT_EQ(p.command(), "MLST db.kdbx");
            if (stamped) {
                p.transfer("MLSD", "type=file;size=3;modify=20250304030607; db.kdbx\r\n"
                                   "type=file;size=0;modify=20250304030600; " + othersNow + "\r\n"
                                   "type=file;size=0;modify=20250304020607; " + hour + "\r\n"
                                   "type=file;size=0;modify=20250304020606; " + hourAndSecond + "\r\n"
                                   "type=file;size=0; " + mdtmOld + "\r\n"
                                   "type=file;size=0; " + mdtmUnknown + "\r\n");
                p.expect("DELE " + hourAndSecond, "250 deleted");
                p.expect("MDTM " + mdtmOld, "213 20250304010607");
                p.expect("DELE " + mdtmOld, "250 deleted");
                p.expect("MDTM " + mdtmUnknown, "550 not telling");
            }
            p.expect("QUIT", "221 bye");
        });
        auto metadata = providerFor(server)->upload("ftp-x", "/db.kdbx", view("new"), std::nullopt, {});
        EXPECT_EQ(metadata.rev, revisionOf("new"));
        EXPECT_EQ(server.finish(), "");
    }
}

// An upload that fails while its scratch file cannot be removed (the connection is going
// away) leaves it on the server only until the account's next connection removes it.
TEST(FTPCloudProviderRecovery, AScratchFileAnUploadLeftIsRemovedOnTheNextConnection) {
    ScriptedFTPServer server([](ScriptedPeer& p) {
        p.login();
        {
            auto data = p.passive();
            p.expect("STOR " + uploadScratch, "150 go");
            while (data->receive()) {
            }
            p.reply("226 stored");
        }
        p.expect("MLST db.kdbx", "421 shutting down");
        p.expect("DELE " + uploadScratch, "421 shutting down");
        EXPECT_EQ(p.command(), "<end>");
        ScriptedPeer next = p.next();
        next.login();
        next.expect("DELE " + uploadScratch, "250 deleted");
        next.transfer("MLSD", "type=file;size=3; db.kdbx\r\n");
        next.expect("QUIT", "221 bye");
        // Removed once: the connection after that has nothing to remove.
        ScriptedPeer third = next.next();
        third.login();
        third.transfer("MLSD", "type=file;size=3; db.kdbx\r\n");
        third.expect("QUIT", "221 bye");
    });
    auto provider = providerFor(server);
    EXPECT_THROW(provider->upload("ftp-x", "/db.kdbx", view("new"), revisionOf("old"), {}), CloudProviderError);
    EXPECT_EQ(provider->listFiles("ftp-x", std::nullopt, std::nullopt, false).size(), 1u);
    EXPECT_EQ(provider->listFiles("ftp-x", std::nullopt, std::nullopt, false).size(), 1u);
    EXPECT_EQ(server.finish(), "");
}

TEST(FTPCloudProviderRecovery, TheSharedProviderIsTheRegistrysFTPProvider) {
    CloudProviderRegistry::resetForTesting();
    EXPECT_TRUE(FTPCloudProvider::registerWithRegistry());
    EXPECT_EQ(CloudProviderRegistry::provider("ftp"), FTPCloudProvider::shared());
    EXPECT_EQ(CloudProviderRegistry::provider(CloudProviderKind::ftp)->id(), "ftp");
    CloudProviderRegistry::resetForTesting();
}

}  // namespace
}  // namespace tessaly

namespace tessaly {
namespace {

// A listing names entries of the folder itself: names that climb out of it, name another
// place or carry a NUL are left out rather than turned into ids a later RETR would follow.
TEST(FTPCloudProviderListing, NamesLeadingOutOfTheFolderAreLeftOut) {
    ScriptedFTPServer server([](ScriptedPeer& p) {
        p.login();
        p.transfer("MLSD", std::string("type=file;size=1; ../../evil.kdbx\r\n"
                                       "type=file;size=1; /etc/abs.kdbx\r\n"
                                       "type=dir; ..\r\n"
                                       "type=dir; .\r\n"
                                       "type=file;size=1; nul\0.kdbx\r\n"
                                       "type=file;size=1; ..fine.kdbx\r\n"
                                       "type=file;size=1; db.kdbx\r\n",
                                       182));
        p.expect("QUIT", "221 bye");
    });
    auto files = providerFor(server)->listFiles("ftp-x", std::nullopt, std::nullopt, false);
    std::vector<std::string> ids;
    for (const auto& file : files) ids.push_back(file.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"/..fine.kdbx", "/db.kdbx"}));
    EXPECT_EQ(server.finish(), "");
}


// A listing of endless tiny lines is refused at the cap, before it is held entry by entry.
TEST(FTPCloudProviderListing, AListingPastTheCapIsRefused) {
    for (std::size_t count : {FTPSession::maxListingEntries, FTPSession::maxListingEntries + 1}) {
        ScriptedFTPServer server([count](ScriptedPeer& p) {
            p.login();
            std::string listing;
            for (std::size_t i = 0; i < count; ++i) listing += "type=file; f\r\n";
            p.transfer("MLSD", listing);
            if (count <= FTPSession::maxListingEntries) p.expect("QUIT", "221 bye");
        });
        try {
            auto files = providerFor(server)->listFiles("ftp-x", std::nullopt, std::nullopt, true);
            EXPECT_EQ(count, FTPSession::maxListingEntries);
            EXPECT_EQ(files.size(), count);
        } catch (const CloudProviderError& error) {
            EXPECT_EQ(count, FTPSession::maxListingEntries + 1);
            EXPECT_NE(std::string(error.what()).find("more than 100000 entries"), std::string::npos) << error.what();
        }
        server.finish();
    }
}


// Each step has its own time limit, which a server can meet again and again; the operation
// as a whole ends once its own time is up, as a timeout, not as the caller's cancellation.
TEST(FTPCloudProviderLimits, AnOperationEndsWhenItsTimeIsUp) {
    auto clock = std::make_shared<std::atomic<double>>(0);
    ScriptedFTPServer server([clock](ScriptedPeer& p) {
        p.login();
        // The server goes quiet, well within a step's time, once the operation's is up:
        // the client gives up before or after asking for the data connection.
        clock->store(FTPCloudProvider::Environment{}.operationTimeLimit + 1);
        std::string next = p.command();
        if (next == "EPSV") next = p.command();
        EXPECT_EQ(next, "<end>");
    });
    FTPCloudProvider::Environment environment;
    environment.client = FTPClient::standard();
    environment.client.timeout = 3600;
    environment.uptime = [clock] { return clock->load(); };
    std::string url = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/";
    environment.loadCredential = [url](std::string_view) -> std::optional<SecureBytes> {
        SecureString json = FTPCredential{url, "u", SecureString("p")}.encodedJSON();
        return SecureBytes(json.begin(), json.end());
    };
    FTPCloudProvider provider(environment);
    try {
        provider.listFiles("ftp-x", std::nullopt, std::nullopt, false);
        FAIL() << "the listing went on";
    } catch (const CloudProviderError& error) {
        EXPECT_EQ(error.code(), CloudProviderErrorCode::networkUnavailable);
    }
    EXPECT_EQ(server.finish(), "");
}

}  // namespace
}  // namespace tessaly
