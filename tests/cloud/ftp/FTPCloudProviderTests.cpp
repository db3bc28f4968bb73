/*
 * Runs the FTP provider against a test server and checks both what each call returns and what the
 * server then holds. A harness gives each test its server, account list and keychain, and
 * connecting yields the account id that the later calls take. Lists of variant words take
 * abilities away from the server, so the same checks run along the provider's different roads. The
 * thread through download, metadata, upload and create is the revision, a hash of the file's
 * content: a caller hands back the one it saw, and an upload goes ahead if the server's file still
 * has it. The mapping tests call the provider's static functions and need no server.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

#include "FTPProviderHarness.hpp"
#include "Tessaly/cloud/ftp/FTPCloudProvider.hpp"
#include "Tessaly/model/HexPairs.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/platform/net/URLError.hpp"

namespace tessaly {
namespace {

using testing::PyFTPServer;

// Turns a thrown provider error into a value that EXPECT_EQ can compare. An empty result means the
// step went through, so comparing it with an expected error fails. An exception of another type
// isn't caught here and fails the test by escaping.
template <class F>
std::optional<CloudProviderError> providerErrorOf(F&& step) {
    try {
        step();
    } catch (const CloudProviderError& error) {
        return error;
    }
    return std::nullopt;
}

// The expected revision is worked out here from the content itself, so a test doesn't compare the
// provider with its own answer. The hex is lowercase, which matters because revisions are compared
// letter for letter.
std::string ftpRevisionOf(std::string_view content) { return "sha256:" + lowercaseHex(crypto::sha256(view(content))); }

// The slash added to folders lets one comparison of strings check path, kind and order together.
std::vector<std::string> pathsOf(const std::vector<CloudFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path + (f.isFolder ? "/" : ""));
    return out;
}

TEST(FTPCloudProvider, IdentityAndTheFixedAnswers) {
    // There is no harness and no server here: these answers must come without a connection or a
    // stored credential.
    FTPCloudProvider provider(FTPCloudProvider::Environment{});
    EXPECT_EQ(provider.id(), "ftp");
    EXPECT_EQ(provider.displayName(), "FTP");
    EXPECT_EQ(provider.iconName(), "externaldrive.connected.to.line.below");
    EXPECT_TRUE(provider.metadataProbeTransfersContent());
    // This call has no parameters for an address, username or password, so it can't reconnect and
    // must say what the user has to do instead.
    EXPECT_EQ(providerErrorOf([&] { provider.authenticate(); }),
              CloudProviderError::unknown(
                  "Reconnect by adding the FTP server again with its address, username, and password."));
    // Nothing is under way to cancel; the call must simply return, as an exception would fail the
    // test.
    provider.cancelAuthentication();
    EXPECT_EQ(providerErrorOf([&] { provider.listFiles("ftp-unknown", std::nullopt, std::nullopt, false); }),
              CloudProviderError(CloudProviderErrorCode::notAuthenticated));
}

TEST(FTPCloudProvider, ConnectStoresTheCredentialAndTheAccountOnlyWhenTheServerAcceptsThem) {
    FTPHarness h;
    // The file is put there so that the folder exists: connecting looks for the folder, and the
    // same call for /Missing below ends in fileNotFound.
    h.server.put("Vaults/db.kdbx", "x");
    CloudAccount account = h.provider->connect(h.configuration("/Vaults"));
    std::string url = h.server.url("/Vaults/");
    // The identifier comes from the normalised address, which ends in a slash although the
    // configuration was given without one.
    EXPECT_EQ(account.id, FTPConnectionConfiguration::accountID(url, h.server.user()));
    EXPECT_EQ(account.displayName, h.server.user() + "@127.0.0.1:" + std::to_string(h.server.port()) + "/Vaults");
    EXPECT_EQ(account.provider, "ftp");
    EXPECT_EQ(h.accounts, std::vector<CloudAccount>{account});
    EXPECT_TRUE(h.provider->hasCredential(account.id));
    EXPECT_EQ(h.provider->loadCredential(account.id),
              (FTPCredential{url, h.server.user(), SecureString(h.server.password().begin(), h.server.password().end())}));
    // Connecting again replaces the same account.
    EXPECT_EQ(h.provider->connect(h.configuration("/Vaults/")).id, account.id);
    // "/Vaults" and "/Vaults/" normalise to one address and so to one account id. The second
    // connect must therefore replace the entry and not add another.
    EXPECT_EQ(h.accounts.size(), 1u);

    // Three connects fail from here on: a wrong password, a missing folder and a keychain that
    // refuses. The counts after them show that none left an account or a credential behind.
    auto wrong = h.configuration();
    wrong.password = "wrong";
    EXPECT_EQ(providerErrorOf([&] { h.provider->connect(wrong); }),
              CloudProviderError(CloudProviderErrorCode::notAuthenticated));
    EXPECT_EQ(providerErrorOf([&] { h.provider->connect(h.configuration("/Missing")); }),
              CloudProviderError(CloudProviderErrorCode::fileNotFound));
    // Now the server accepts the login but the credential can't be kept. The account must not be
    // listed either, since later calls would find no password for it.
    h.refuseStore = true;
    EXPECT_EQ(providerErrorOf([&] { h.provider->connect(h.configuration()); }),
              CloudProviderError::unknown("Could not securely store the FTP credentials."));
    EXPECT_EQ(h.accounts.size(), 1u);
    EXPECT_EQ(h.keychain.size(), 1u);

    auto plain = h.configuration();
    // Without leave for unencrypted FTP the address itself is turned down. That is an FTPURLError
    // and not a provider error, so providerErrorOf would let it escape.
    plain.allowsUnencryptedFTP = false;
    EXPECT_THROW(h.provider->connect(plain), FTPURLError);

    // The entry is valid JSON but lacks the credential's fields. It must count as no credential at
    // all, and an operation on that account then reports notAuthenticated, as for an unknown
    // account.
    h.keychain["ftp-garbled"] = SecureBytes{'{', '}'};
    EXPECT_FALSE(h.provider->hasCredential("ftp-garbled"));
    EXPECT_EQ(providerErrorOf([&] { h.provider->metadata("ftp-garbled", "/db.kdbx"); }),
              CloudProviderError(CloudProviderErrorCode::notAuthenticated));
    h.provider->signOut(account.id);
    EXPECT_FALSE(h.provider->hasCredential(account.id));
    EXPECT_TRUE(h.accounts.empty());
}

TEST(FTPCloudProvider, ListingShowsDatabasesAndFoldersSortedAndHidesScratchFiles) {
    FTPHarness h;
    // The files are put in an order that isn't the expected one, and one has its extension in
    // capitals, which must still count as a database.
    h.server.put("Vaults/b.kdbx", "b");
    h.server.put("Vaults/A.KDBX", "a");
    h.server.put("Vaults/c.kdbx", "c");
    h.server.put("Vaults/notes.txt", "n");
    h.server.put("Vaults/.dotfile", "d");
    h.server.put("Vaults/zeta/inner.kdbx", "z");
    // A folder whose name ends like a database must be listed as a folder, ahead of the files.
    h.server.put("Vaults/Alpha.kdbx/inside", "folder named like a database");
    // Three scratch names: an upload, a backup with a lowercase token, and the form with the mark
    // in it. They must stay hidden even when the listing asks for every kind of file.
    h.server.put("Vaults/.b.kdbx.20291231000000-0A1B2C3D.tessaly-upload", "scratch");
    h.server.put("Vaults/.b.kdbx.20291231000000-0a1b2c3d.tessaly-backup", "scratch");
    h.server.put("Vaults/.b.kdbx.calvento-scratch-20291231000000-0A1B2C3D.tessaly-upload", "scratch");
    std::string id = h.connect("/Vaults");

    // No folder, an empty one and "/" must all mean the folder the account was connected to. Paths
    // are told relative to it: the file Vaults/b.kdbx appears as /b.kdbx.
    for (std::optional<std::string> root : {std::optional<std::string>(), std::optional<std::string>(""),
                                            std::optional<std::string>("/")}) {
        auto files = h.provider->listFiles(id, root, std::nullopt, false);
        EXPECT_EQ(pathsOf(files), (std::vector<std::string>{"/Alpha.kdbx/", "/zeta/", "/A.KDBX", "/b.kdbx", "/c.kdbx"}));
    }
    // The last argument lifts the limit to databases, so the text file and the dot file join the
    // list. The three scratch files still don't.
    auto all = h.provider->listFiles(id, "/", std::nullopt, true);
    EXPECT_EQ(pathsOf(all), (std::vector<std::string>{"/Alpha.kdbx/", "/zeta/", "/.dotfile", "/A.KDBX", "/b.kdbx",
                                                      "/c.kdbx", "/notes.txt"}));
    auto b = std::find_if(all.begin(), all.end(), [](const CloudFile& f) { return f.name == "b.kdbx"; });
    // The content "b" is one byte long.
    EXPECT_EQ(b->size, 1);
    EXPECT_TRUE(b->modifiedDate.has_value());

    // A query of blanks filters nothing, so the same five entries come back.
    EXPECT_EQ(pathsOf(h.provider->listFiles(id, "/", std::string("  "), false)).size(), 5u);
    // The query is trimmed and letter case ignored: " ALP " becomes a search that finds
    // Alpha.kdbx, and the filter applies to folders as well as files.
    EXPECT_EQ(pathsOf(h.provider->listFiles(id, "/", std::string(" ALP "), false)),
              (std::vector<std::string>{"/Alpha.kdbx/"}));
    // A folder may be given without its leading slash and with a trailing one; the paths that come
    // back have the leading slash all the same.
    EXPECT_EQ(pathsOf(h.provider->listFiles(id, "zeta/", std::nullopt, false)),
              (std::vector<std::string>{"/zeta/inner.kdbx"}));
    EXPECT_EQ(providerErrorOf([&] { h.provider->listFiles(id, "/nowhere", std::nullopt, false); }),
              CloudProviderError(CloudProviderErrorCode::fileNotFound));
}

TEST(FTPCloudProvider, DownloadAndMetadataShareTheContentRevision) {
    // The second server has neither of two abilities that tell about a file without sending it.
    // Size and revision must come out the same there, and just the date may differ.
    for (const auto& variant : std::vector<std::vector<std::string>>{{}, {"no-mlsd", "no-size"}}) {
        SCOPED_TRACE(variant.empty() ? "modern" : "bare");
        FTPHarness h(variant);
        h.server.put("db.kdbx", "database bytes");
        h.server.put("Folder/x.kdbx", "x");
        std::string id = h.connect();
        // The folders "new" and "folder" don't exist yet, so the download has to create them. The
        // process id keeps test runs on one machine out of each other's way.
        auto destination = std::filesystem::temp_directory_path() /
                           ("calvento-ftp-dl-" + std::to_string(::getpid())) / "new" / "folder" / "db.kdbx";
        std::vector<double> progress;
        // Taken before the download starts, so that a date set during the download can't be
        // earlier than this.
        Date before = Date::now();
        auto metadata = h.provider->download(id, "/db.kdbx", destination, [&](double f) { progress.push_back(f); });
        EXPECT_EQ(progress, std::vector<double>{1.0});
        std::ifstream in(destination, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "database bytes");
        // Three steps up from the file lead through "folder" and "new" to the folder with the
        // process id, so the whole tree goes. The content has been read by then.
        std::filesystem::remove_all(destination.parent_path().parent_path().parent_path());
        EXPECT_EQ(metadata.rev, ftpRevisionOf("database bytes"));
        // "database bytes" is 8 letters, a space and 5 letters: 14 bytes.
        EXPECT_EQ(metadata.size, 14);
        EXPECT_EQ(metadata.contentHash, std::nullopt);
        if (variant.empty()) {
            // The file was put before the clock was read, so the server's stamp lies at or before
            // that moment. The second added is slack.
            EXPECT_LT(metadata.modifiedDate, before.advanced(1));  // the server's stamp
        } else {
            EXPECT_GE(metadata.modifiedDate, before);  // no stamp: the time of the download
        }
        // The path lacks its leading slash and must still reach the same file. An equal revision
        // means that the probe hashed the same content as the download did.
        auto probed = h.provider->metadata(id, "db.kdbx");
        EXPECT_EQ(probed.rev, metadata.rev);
        EXPECT_EQ(probed.size, 14);

        // A folder exists under this name, but metadata is about files, so the answer is the same
        // as for an absent one.
        EXPECT_EQ(providerErrorOf([&] { h.provider->metadata(id, "/Folder"); }),
                  CloudProviderError(CloudProviderErrorCode::fileNotFound));
        EXPECT_EQ(providerErrorOf([&] { h.provider->metadata(id, "/absent.kdbx"); }),
                  CloudProviderError(CloudProviderErrorCode::fileNotFound));
        EXPECT_EQ(providerErrorOf([&] { h.provider->download(id, "/absent.kdbx", destination, {}); }),
                  CloudProviderError(CloudProviderErrorCode::fileNotFound));
        // In FTP a line break ends a command, so this path sent as it stands would carry a second
        // command that deletes the file. It must be refused as an invalid name, and the read below
        // shows that the file is still there.
        EXPECT_EQ(providerErrorOf([&] { h.provider->metadata(id, "/bad\r\nDELE db.kdbx"); }),
                  CloudProviderError(CloudProviderErrorCode::invalidName));
        EXPECT_EQ(h.server.read("db.kdbx"), "database bytes");
    }
}

TEST(FTPCloudProvider, AFailedDownloadKeepsTheOldFileAndLeavesNoScratchFile) {
    FTPClient::Limits limits;
    limits.downloadBytes = 200 << 10;  // cut off after some pieces are already written
    FTPHarness h({}, limits);
    // The file has 1048576 bytes and the limit is 204800, so the transfer breaks off about a fifth
    // of the way through.
    h.server.put("big.kdbx", std::string(1 << 20, 'n'));
    std::string id = h.connect();
    auto folder = std::filesystem::temp_directory_path() / ("calvento-ftp-failed-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto destination = folder / "db.kdbx";
    // The stream is a temporary and closes at the end of this statement, so the old bytes are in
    // the file before the first download begins.
    std::ofstream(destination, std::ios::binary) << "old bytes";

    // This is the case that could do harm: part of the new content has arrived when the limit
    // stops it, and none of it may reach the destination.
    EXPECT_THROW(h.provider->download(id, "/big.kdbx", destination, nullptr), CloudProviderError);
    EXPECT_EQ(providerErrorOf([&] { h.provider->download(id, "/missing.kdbx", destination, nullptr); }),
              CloudProviderError(CloudProviderErrorCode::fileNotFound));
    // A local failure is reported as one, not as the network's.
    EXPECT_THROW(h.provider->download(id, "/big.kdbx", destination / "inner.kdbx", nullptr),
                 std::filesystem::filesystem_error);

    // Three downloads have failed by now: one over the limit, one of a missing file, and one whose
    // target folder is in truth a file. The old content must have outlived them all.
    std::ifstream in(destination, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old bytes");
    std::vector<std::string> names;
    // The folder is read from disk because a partial file might lie beside the destination under a
    // name the test can't know.
    for (const auto& item : std::filesystem::directory_iterator(folder)) names.push_back(item.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"db.kdbx"});
    std::filesystem::remove_all(folder);
}

TEST(FTPCloudProvider, UploadReplacesOnlyTheRevisionTheCallerSaw) {
    // The second server refuses to rename onto an existing file, so the upload has to move the old
    // one aside first. Callers must see no difference between the two.
    for (const auto& variant : std::vector<std::vector<std::string>>{{}, {"no-rename-over"}}) {
        SCOPED_TRACE(variant.empty() ? "rename over" : "backup road");
        FTPHarness h(variant);
        h.server.put("Vaults/db.kdbx", "version 1");
        std::string id = h.connect("/Vaults");

        // A stale revision, one differing only in letter case, and a missing file: conflicts,
        // nothing changed, no scratch file left.
        std::string current = ftpRevisionOf("version 1");
        // This differs from the true revision in nothing but capitals, prefix included. It must
        // not match, as revisions are compared exactly.
        std::string upper = current;
        // The inner cast is needed because toupper is undefined for a negative value, which a
        // plain char can hold.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The conflict carries the revision the server's file has now, not the one the caller
        // sent.
        EXPECT_EQ(providerErrorOf([&] { h.provider->upload(id, "/db.kdbx", view("lost"), ftpRevisionOf("other"), {}); }),
                  CloudProviderError::conflict(current));
        EXPECT_EQ(providerErrorOf([&] { h.provider->upload(id, "/db.kdbx", view("lost"), upper, {}); }),
                  CloudProviderError::conflict(current));
        // An expected revision says that the file was there. As it is gone there is no current
        // revision to report, and the upload must not create the file.
        EXPECT_EQ(providerErrorOf([&] { h.provider->upload(id, "/new.kdbx", view("lost"), current, {}); }),
                  CloudProviderError::conflict(std::nullopt));
        EXPECT_EQ(h.server.names("Vaults"), std::vector<std::string>{"db.kdbx"});
        EXPECT_EQ(h.server.read("Vaults/db.kdbx"), "version 1");

        std::vector<double> progress;
        auto written = h.provider->upload(id, "/db.kdbx", view("version 2"), current,
                                          [&](double f) { progress.push_back(f); });
        // Progress is told once, as 1.0, on both servers. The three refused uploads passed no
        // callback.
        EXPECT_EQ(progress, std::vector<double>{1.0});
        EXPECT_EQ(written.rev, ftpRevisionOf("version 2"));
        EXPECT_EQ(written.size, 9);
        EXPECT_EQ(h.server.read("Vaults/db.kdbx"), "version 2");
        // On the server that moves the old file aside this also shows that the backup was removed
        // after the new file took its place.
        EXPECT_EQ(h.server.names("Vaults"), std::vector<std::string>{"db.kdbx"});
        EXPECT_EQ(h.provider->metadata(id, "/db.kdbx").rev, written.rev);

        // Without an expected revision whatever is there is replaced, and a new file is made.
        h.provider->upload(id, "/db.kdbx", view("version 3"), std::nullopt, {});
        h.provider->upload(id, "/fresh.kdbx", view("fresh"), std::nullopt, {});
        EXPECT_EQ(h.server.read("Vaults/db.kdbx"), "version 3");
        // The name new.kdbx is absent from the list, so the upload refused earlier didn't create
        // it either.
        EXPECT_EQ(h.server.names("Vaults"), (std::vector<std::string>{"db.kdbx", "fresh.kdbx"}));
    }
}

// When the server will not rename onto the file, the old file is moved aside first; whatever
// fails after that puts it back, and no scratch file stays behind. (A file changed while moved
// aside, and a backup that will not go, are in the scripted tests.)
TEST(FTPCloudProvider, TheBackupRoadPutsTheOldFileBackWhenItFails) {
    // Each case pairs a crippled server with the error its refusal must come out as.
    struct Case {
        std::vector<std::string> variants;
        CloudProviderError error;
    };
    const Case cases[] = {
        // The old file cannot be moved aside.
        {{"no-rename-over", "no-move-aside"}, CloudProviderError(CloudProviderErrorCode::permissionDenied)},
        // Moved aside, but the new file cannot take its place: the old one goes back.
        {{"no-rename-upload"}, CloudProviderError(CloudProviderErrorCode::permissionDenied)},
    };
    for (const auto& c : cases) {
        // The last word is the one that tells the cases apart in a failure message.
        SCOPED_TRACE(c.variants.back());
        FTPHarness h(c.variants);
        h.server.put("Vaults/db.kdbx", "version 1");
        std::string id = h.connect("/Vaults");
        // Counts the progress calls. It must stay at zero, since a report of 1.0 would tell the
        // caller that the save is done.
        int progressCalls = 0;
        // The expected revision is the true one, so the upload gets past the conflict check and
        // fails later, while files are being renamed.
        auto error = providerErrorOf([&] {
            h.provider->upload(id, "/db.kdbx", view("version 2"), ftpRevisionOf("version 1"),
                               [&](double) { ++progressCalls; });
        });
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(progressCalls, 0);
        EXPECT_EQ(h.server.read("Vaults/db.kdbx"), "version 1");
        // Neither the uploaded scratch file nor the backup may remain, whichever of the two
        // renames was refused.
        EXPECT_EQ(h.server.names("Vaults"), std::vector<std::string>{"db.kdbx"});
    }
}

TEST(FTPCloudProvider, CreateFileConflictsAndSuccess) {
    FTPHarness h;
    // Putting a file inside makes a folder with a database's name. It takes the name just as a
    // file would.
    h.server.put("Taken.kdbx/inside", "a folder with the name");
    h.server.put("exists.kdbx", "old");
    std::string id = h.connect();
    EXPECT_EQ(providerErrorOf([&] { h.provider->createFile(id, "/Taken.kdbx", view("x"), {}); }),
              CloudProviderError::conflict(std::nullopt));
    // Creating doesn't replace what is there. Unlike an upload's conflict over an existing file,
    // this one carries no revision.
    EXPECT_EQ(providerErrorOf([&] { h.provider->createFile(id, "exists.kdbx", view("x"), {}); }),
              CloudProviderError::conflict(std::nullopt));
    EXPECT_EQ(h.server.read("exists.kdbx"), "old");
    // Put here so that the folder Sub exists for the creation that succeeds.
    h.server.put("Sub/keep", "");
    std::vector<double> progress;
    // The path is cleaned before use: the outer blanks and the trailing slash go and a leading
    // slash is added, which gives /Sub/new.kdbx as both id and path.
    auto created = h.provider->createFile(id, " Sub/new.kdbx/ ", view("new db"), [&](double f) { progress.push_back(f); });
    EXPECT_EQ(progress, std::vector<double>{1.0});
    EXPECT_EQ(created.file.id, "/Sub/new.kdbx");
    EXPECT_EQ(created.file.path, "/Sub/new.kdbx");
    EXPECT_EQ(created.file.name, "new.kdbx");
    EXPECT_FALSE(created.file.isFolder);
    EXPECT_EQ(created.file.size, 6);
    EXPECT_EQ(created.metadata.rev, ftpRevisionOf("new db"));
    // The file entry and the metadata must tell one and the same date, or a caller holding both
    // would see two versions.
    EXPECT_EQ(created.file.modifiedDate, created.metadata.modifiedDate);
    EXPECT_EQ(h.server.read("Sub/new.kdbx"), "new db");
    EXPECT_EQ(h.server.names("Sub"), (std::vector<std::string>{"keep", "new.kdbx"}));
    // A folder that does not exist refuses the bytes: nothing is left behind.
    EXPECT_EQ(providerErrorOf([&] { h.provider->createFile(id, "/Nowhere/x.kdbx", view("x"), {}); }),
              CloudProviderError(CloudProviderErrorCode::permissionDenied));
    // The root still has its three entries, so the refused creation made neither the folder
    // Nowhere nor a scratch file.
    EXPECT_EQ(h.server.names(), (std::vector<std::string>{"Sub", "Taken.kdbx", "exists.kdbx"}));
}

// The first write into a folder since the start removes upload scratch files an hour old: an
// upload cut off by a quit or a crash left them, and no one remembers them now. Later writes
// remove only those a day old, as another device's upload may still be on its way. Ages are
// the server's: this machine's clock here runs two hours ahead, and the stamp in a name is
// its writer's clock. A server that tells no times has nothing removed. A name of the form
// the program writes goes only with the content the program puts there: nothing, or a KDBX
// file (a server tells no owner or permissions); one with the mark a release wrote goes
// whatever it holds.
TEST(FTPCloudProvider, WritesRemoveStaleUploadScratchFiles) {
    // The first two servers tell when a file was changed, the second without its usual listing.
    // The third tells no times at all.
    const std::vector<std::vector<std::string>> servers = {{}, {"no-mlsd"}, {"no-mlsd", "no-size"}};
    for (const auto& variants : servers) {
        SCOPED_TRACE(::testing::PrintToString(variants));
        // Having both words is what leaves a server without times, hence the count below two.
        const bool tellsTimes = variants.size() < 2;
        FTPHarness h(variants);
        const Date serverNow = Date::now();
        // The provider's clock is set two hours ahead. If ages were reckoned by it, a file stored
        // this moment would look two hours old and be removed on the first write.
        h.now = serverNow.advanced(2 * 3600);
        int token = 0;
        // Builds a scratch name from a stamp, a kind and a mark. The counter becomes the token,
        // 00000001 for the first, so names with equal stamps still differ.
        auto scratch = [&](Date stamp, std::string_view kind = "upload", std::string_view mark = "calvento-scratch-") {
            // Eight hex digits and the closing zero.
            char hex[9];
            std::snprintf(hex, sizeof hex, "%08X", ++token);
            return ".db.kdbx." + std::string(mark) + FTPScratch::timestamp(stamp) + "-" + hex + ".tessaly-" +
                   std::string(kind);
        };
        const double minutes = 60;
        // Another computer's upload a moment ago, and one whose clock is days behind.
        const std::string othersNow = scratch(serverNow), slowClock = scratch(serverNow.advanced(-3 * 86400));
        // Both names hold the same stamp; they are told apart by the ages given to them on the
        // server further down.
        const std::string fiftyMinutes = scratch(h.now), seventyMinutes = scratch(h.now);
        // Backups aren't swept. This one is made ninety days old below and must still be there
        // after both writes, as it may hold the user's previous database.
        const std::string oldBackup = scratch(h.now, "backup");
        const std::string folderLikeScratch = scratch(h.now);
        // An empty mark gives the form the program writes today. These four are equally old and
        // differ in content, which decides which of them go.
        const std::string unmarkedEmpty = scratch(h.now, "upload", ""), unmarkedKDBX = scratch(h.now, "upload", "");
        const std::string unmarkedNotes = scratch(h.now, "upload", ""), unmarkedShort = scratch(h.now, "upload", "");
        h.server.put("db.kdbx", "v1");
        for (const auto& name : {othersNow, slowClock, fiftyMinutes, seventyMinutes, oldBackup, unmarkedEmpty})
            h.server.put(name, "");
        // A large file that starts as a KDBX file does, so its opening bytes are enough to know it
        // by.
        h.server.put(unmarkedKDBX, std::string("\x03\xD9\xA2\x9A\x67\xFB\x4B\xB5", 8) + std::string(100000, 'k'));
        h.server.put(unmarkedNotes, "the user's notes, not a database");
        // The same start cut down to three bytes. That isn't enough to count as a KDBX file, so
        // the file stays.
        h.server.put(unmarkedShort, std::string("\x03\xD9\xA2", 3));
        // A folder with a scratch name, made old like the others. It must not be touched, nor the
        // file inside it.
        h.server.put(folderLikeScratch + "/keep", "");
        // Ten minutes short of the hour; the files in the next loop are ten minutes past it.
        h.server.age(fiftyMinutes, 50 * minutes);
        for (const auto& name : {seventyMinutes, unmarkedEmpty, unmarkedKDBX, unmarkedNotes, unmarkedShort, folderLikeScratch})
            h.server.age(name, 70 * minutes);
        h.server.age(oldBackup, 90 * 86400);
        std::string id = h.connect();
        // The first write into this folder, so the limit is one hour. Of the aged files that could
        // go, the one of fifty minutes stays.
        h.provider->upload(id, "/db.kdbx", view("v2"), std::nullopt, {});
        // What stays on every server: files too young, the backup, the folder, the database itself
        // and the two whose content isn't the program's.
        std::vector<std::string> expected = {othersNow, slowClock, fiftyMinutes, oldBackup, folderLikeScratch, "db.kdbx",
                                             unmarkedNotes, unmarkedShort};
        // With no times there is no age to judge by, so the three that would otherwise go are
        // kept.
        if (!tellsTimes) expected.insert(expected.end(), {seventyMinutes, unmarkedEmpty, unmarkedKDBX});
        // The two lists are compared in order, so the expected names are sorted as the server's
        // are.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(h.server.names(), expected);
        EXPECT_EQ(h.server.read(unmarkedNotes), "the user's notes, not a database");

        // These come after the first write and meet the longer limit: two hours is now too young
        // to remove, while a day and ten minutes is old enough.
        const std::string twoHours = scratch(h.now), dayAndMore = scratch(h.now);
        h.server.put(twoHours, "");
        h.server.put(dayAndMore, "");
        h.server.age(twoHours, 120 * minutes);
        h.server.age(dayAndMore, 86400 + 10 * minutes);
        // The second write through the same provider into the same folder, which is what moves the
        // limit from an hour to a day.
        h.provider->upload(id, "/db.kdbx", view("v3"), std::nullopt, {});
        expected.push_back(twoHours);
        if (!tellsTimes) expected.push_back(dayAndMore);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(h.server.names(), expected);
        EXPECT_EQ(h.server.read("db.kdbx"), "v3");
    }
}

TEST(FTPCloudProvider, RepliesAndFailuresMapToCloudErrors) {
    using C = CloudProviderErrorCode;
    // One reply can mean different things by direction, hence two columns. They differ in one row:
    // 550 is a missing file when reading and a refusal when writing.
    struct Case {
        int code;
        CloudProviderError read, write;
    };
    const Case cases[] = {
        {421, CloudProviderError(C::serviceUnavailable), CloudProviderError(C::serviceUnavailable)},
        {450, CloudProviderError(C::serviceUnavailable), CloudProviderError(C::serviceUnavailable)},
        {451, CloudProviderError(C::serviceUnavailable), CloudProviderError(C::serviceUnavailable)},
        {425, CloudProviderError(C::networkUnavailable), CloudProviderError(C::networkUnavailable)},
        {426, CloudProviderError(C::networkUnavailable), CloudProviderError(C::networkUnavailable)},
        {452, CloudProviderError(C::insufficientSpace), CloudProviderError(C::insufficientSpace)},
        {552, CloudProviderError(C::insufficientSpace), CloudProviderError(C::insufficientSpace)},
        {530, CloudProviderError(C::notAuthenticated), CloudProviderError(C::notAuthenticated)},
        {532, CloudProviderError(C::notAuthenticated), CloudProviderError(C::notAuthenticated)},
        {550, CloudProviderError(C::fileNotFound), CloudProviderError(C::permissionDenied)},
        {553, CloudProviderError(C::invalidName), CloudProviderError(C::invalidName)},
        {502, CloudProviderError::unknown("502 one\ntwo"), CloudProviderError::unknown("502 one\ntwo")},
    };
    for (const auto& c : cases) {
        // Two lines of text, so that a code without a meaning of its own shows how they are
        // joined: 502 gives "502 one", a line break and "two".
        FTPReply reply{c.code, {"one", "two"}};
        EXPECT_EQ(FTPCloudProvider::mapReplyCode(reply, false), c.read) << c.code;
        EXPECT_EQ(FTPCloudProvider::mapReplyCode(reply, true), c.write) << c.code;
    }

    // Sends an exception through mapError and returns what comes out. An empty result means that
    // something other than a provider error came back.
    auto mapped = [](auto error) -> std::optional<CloudProviderError> {
        try {
            // mapError hands back an exception pointer, and throwing it again is how its type and
            // content can be looked at.
            std::rethrow_exception(FTPCloudProvider::mapError(std::make_exception_ptr(error), false));
        } catch (const CloudProviderError& e) {
            return e;
        } catch (...) {
            return std::nullopt;
        }
    };
    // A refused rename is judged by the reply it carries: 553 is an invalid name, as in the table
    // above.
    EXPECT_EQ(mapped(FTPClientError::renameRefused({553, {"no"}})), CloudProviderError(C::invalidName));
    // A denied access isn't looked up by its code: 550 on a read would give fileNotFound, yet this
    // must be permissionDenied.
    EXPECT_EQ(mapped(FTPClientError::accessDenied({550, {"no"}})), CloudProviderError(C::permissionDenied));
    EXPECT_EQ(mapped(FTPClientError::malformedReply("garbage")), CloudProviderError::unknown("garbage"));
    EXPECT_EQ(mapped(FTPClientError::illegalArgument()), CloudProviderError(C::invalidName));
    EXPECT_EQ(mapped(FTPClientError::connectionClosed()), CloudProviderError(C::networkUnavailable));
    EXPECT_EQ(mapped(FTPClientError::timedOut()), CloudProviderError(C::networkUnavailable));
    EXPECT_EQ(mapped(URLError(URLErrorCode::cannotConnectToHost)), CloudProviderError(C::networkUnavailable));
    // An exception that the mapping doesn't know counts as trouble with the network.
    EXPECT_EQ(mapped(std::runtime_error("anything")), CloudProviderError(C::networkUnavailable));
    EXPECT_EQ(mapped(CloudProviderError::conflict("sha256:x")), CloudProviderError::conflict("sha256:x"));
    // A cancellation and an address error pass unchanged.
    EXPECT_EQ(mapped(URLError(URLErrorCode::cancelled)), std::nullopt);
    EXPECT_EQ(mapped(FTPURLError(FTPURLErrorCode::malformed)), std::nullopt);
    // The SHA-256 of no bytes at all, so an empty file has a revision like any other.
    EXPECT_EQ(FTPCloudProvider::revision({}),
              "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FTPCloudProvider, ACancelledOperationStopsWithACancellation) {
    FTPHarness h;
    h.server.put("db.kdbx", "x");
    // The connection is made without the token, so the cancellation can hit nothing but the probe.
    std::string id = h.connect();
    CancellationSource source;
    source.cancel();
    // The cancellation is a URLError, which providerErrorOf doesn't catch. Were it turned into a
    // provider error on the way, it would escape this block and fail the test.
    try {
        h.provider->metadata(id, "/db.kdbx", source.token());
        FAIL() << "a cancelled probe went on";
    } catch (const URLError& error) {
        EXPECT_EQ(error.code(), URLErrorCode::cancelled);
    }
}

}  // namespace
}  // namespace tessaly
