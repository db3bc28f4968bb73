#pragma once

// What every cloud provider must do, as one typed suite run against each real server.
//
// A test executable includes this header and instantiates the suite with its server traits:
//   namespace testsupport {
//   INSTANTIATE_TYPED_TEST_SUITE_P(WebDAV, CloudProviderContract, ::testing::Types<Apache>, ContractNames);
//   }
// A trait is a class whose object starts a server, makes a provider and signs in (one per test):
//   static constexpr const char* name;                 // the instance's name in test names
//   static constexpr testsupport::ContractRules rules; // where the server departs from the rule
//   tessaly::CloudProvider& provider();
//   std::string account();                             // signed in, its base folder empty
//   void put(const std::string& path, std::string_view content);  // another device writes
//   std::optional<std::string> read(const std::string& path);     // what the server holds
//   void makeFolder(const std::string& path);
//   std::optional<std::string> accountWithWrongPassword();        // none: no passwords
// Paths are file ids as the provider lists them ("/Vaults/db.kdbx").

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/platform/net/URLError.hpp"
#include "Tessaly/sync/CloudProvider.hpp"
#include "platform/TempFolder.hpp"

namespace testsupport {

// A server that honestly cannot meet a rule says so here; the suite then checks what it
// does instead.
struct ContractRules {
    // metadata and upload report a revision.
    bool reportsRevisions = true;
    // An upload with a stale expected revision is refused. A server that ignores the condition
    // replaces the file.
    bool honoursExpectedRevision = true;
    bool metadataProbeTransfersContent = false;
    // Listed files carry their modification dates.
    bool listsModificationDates = true;
    // The revision an upload reports is the one later probes report for those bytes.
    bool uploadRevisionIsFinal = true;
};

struct ContractNames {
    template <class Trait>
    static std::string GetName(int) {
        return Trait::name;
    }
};

template <class Trait>
class CloudProviderContract : public ::testing::Test {
protected:
    using Code = tessaly::CloudProviderErrorCode;
    static constexpr ContractRules rules = Trait::rules;

    Trait server;
    tessaly::CloudProvider& provider = server.provider();
    const std::string account = server.account();
    TempFolder local;

    static tessaly::ByteView bytes(std::string_view text) {
        return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    }

    static std::optional<Code> failure(const std::function<void()>& action) {
        try {
            action();
        } catch (const tessaly::CloudProviderError& error) {
            return error.code();
        }
        ADD_FAILURE() << "no CloudProviderError";
        return std::nullopt;
    }

    static std::optional<tessaly::CloudProviderError> conflictOf(const std::function<void()>& action) {
        try {
            action();
        } catch (const tessaly::CloudProviderError& error) {
            if (error.code() == Code::conflict) return error;
            ADD_FAILURE() << "not a conflict: " << error.what();
        }
        return std::nullopt;
    }

    static std::string contents(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static std::vector<std::string> ids(const std::vector<tessaly::CloudFile>& files) {
        std::vector<std::string> out;
        for (const auto& file : files) out.push_back(file.id + (file.isFolder ? "/" : ""));
        return out;
    }

    // A progress handler that counts its calls and checks it only ever hears completion.
    tessaly::CloudProvider::ProgressHandler counting(int& calls) {
        calls = 0;
        return [&calls](double fraction) {
            EXPECT_EQ(fraction, 1.0);
            ++calls;
        };
    }
};

TYPED_TEST_SUITE_P(CloudProviderContract);

TYPED_TEST_P(CloudProviderContract, ListsFoldersThenDatabasesByName) {
    auto& p = this->provider;
    this->server.put("/b.kdbx", "b");
    this->server.put("/A.KDBX", "a");
    this->server.put("/c.kdbx", "cc");
    this->server.put("/notes.txt", "n");
    this->server.put("/zeta/inner.kdbx", "z");
    this->server.put("/Alpha.kdbx/inside.txt", "a folder named like a database");

    for (std::optional<std::string> root : {std::optional<std::string>(), std::optional<std::string>("/")}) {
        EXPECT_EQ(this->ids(p.listFiles(this->account, root, std::nullopt, false)),
                  (std::vector<std::string>{"/Alpha.kdbx/", "/zeta/", "/A.KDBX", "/b.kdbx", "/c.kdbx"}));
    }
    auto all = p.listFiles(this->account, "/", std::nullopt, true);
    EXPECT_EQ(this->ids(all),
              (std::vector<std::string>{"/Alpha.kdbx/", "/zeta/", "/A.KDBX", "/b.kdbx", "/c.kdbx", "/notes.txt"}));
    auto c = std::find_if(all.begin(), all.end(), [](const tessaly::CloudFile& f) { return f.name == "c.kdbx"; });
    ASSERT_NE(c, all.end());
    EXPECT_EQ(c->path, "/c.kdbx");
    EXPECT_EQ(c->size, 2);
    EXPECT_EQ(c->modifiedDate.has_value(), TestFixture::rules.listsModificationDates);

    EXPECT_EQ(this->ids(p.listFiles(this->account, "/", std::string("\t ALP\n"), false)),
              (std::vector<std::string>{"/Alpha.kdbx/"}));
    EXPECT_EQ(p.listFiles(this->account, "/", std::string("  "), false).size(), 5u);
    auto inner = p.listFiles(this->account, "/zeta", std::nullopt, false);
    ASSERT_EQ(this->ids(inner), std::vector<std::string>{"/zeta/inner.kdbx"});
    EXPECT_EQ(inner[0].name, "inner.kdbx");
    EXPECT_EQ(inner[0].path, "/zeta/inner.kdbx");
    EXPECT_FALSE(inner[0].isFolder);

    EXPECT_EQ(this->failure([&] { p.listFiles(this->account, "/nowhere", std::nullopt, false); }),
              TestFixture::Code::fileNotFound);
}

TYPED_TEST_P(CloudProviderContract, DownloadAndMetadataDescribeTheContent) {
    auto& p = this->provider;
    constexpr auto rules = TestFixture::rules;
    this->server.put("/db.kdbx", "database bytes");
    EXPECT_EQ(p.metadataProbeTransfersContent(), rules.metadataProbeTransfersContent);

    auto probe = p.metadata(this->account, "/db.kdbx");
    EXPECT_EQ(probe.size, 14);
    EXPECT_EQ(probe.rev.has_value(), rules.reportsRevisions);

    int calls = 0;
    auto destination = this->local.path() / "new/folders/db.kdbx";
    auto fetched = p.download(this->account, "/db.kdbx", destination, this->counting(calls));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(this->contents(destination), "database bytes");
    // An older, longer copy is replaced whole.
    std::ofstream(this->local.path() / "old.kdbx") << "an older copy of the database";
    p.download(this->account, "/db.kdbx", this->local.path() / "old.kdbx", {});
    EXPECT_EQ(this->contents(this->local.path() / "old.kdbx"), "database bytes");
    EXPECT_EQ(fetched.size, 14);
    EXPECT_EQ(fetched.rev, probe.rev);

    // A missing file fails both and leaves the earlier download as it was.
    EXPECT_EQ(this->failure([&] { p.metadata(this->account, "/gone.kdbx"); }), TestFixture::Code::fileNotFound);
    EXPECT_EQ(this->failure([&] { p.download(this->account, "/gone.kdbx", destination, this->counting(calls)); }),
              TestFixture::Code::fileNotFound);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(this->contents(destination), "database bytes");
    EXPECT_THROW(p.download(this->account, "/gone.kdbx", this->local.path() / "never/db.kdbx", {}),
                 tessaly::CloudProviderError);
    EXPECT_FALSE(std::filesystem::exists(this->local.path() / "never/db.kdbx"));
}

TYPED_TEST_P(CloudProviderContract, UploadReplacesOnlyTheRevisionTheCallerSaw) {
    auto& p = this->provider;
    constexpr auto rules = TestFixture::rules;
    this->server.put("/db.kdbx", "version one");
    auto seen = p.metadata(this->account, "/db.kdbx").rev;

    int calls = 0;
    auto stored = p.upload(this->account, "/db.kdbx", this->bytes("version two!"), seen, this->counting(calls));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(stored.size, 12);
    EXPECT_EQ(this->server.read("/db.kdbx"), "version two!");
    if (rules.reportsRevisions) {
        ASSERT_TRUE(stored.rev);
        EXPECT_NE(stored.rev, seen);
    }

    // Another device writes; an upload from the older revision must not replace its bytes.
    this->server.put("/db.kdbx", "another device's version");
    auto current = p.metadata(this->account, "/db.kdbx").rev;
    std::function<void()> stale = [&] {
        p.upload(this->account, "/db.kdbx", this->bytes("lost"), seen.value_or("stale"), this->counting(calls));
    };
    if (rules.reportsRevisions && rules.honoursExpectedRevision) {
        auto conflict = this->conflictOf(stale);
        ASSERT_TRUE(conflict);
        EXPECT_EQ(conflict->remoteRev(), current);
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(this->server.read("/db.kdbx"), "another device's version");
    } else {
        // Such a server cannot refuse: the caller has to probe before it uploads.
        EXPECT_NO_THROW(stale());
        EXPECT_EQ(this->server.read("/db.kdbx"), "lost");
    }

    // Without an expected revision whatever is there is replaced, and a missing file is made.
    p.upload(this->account, "/db.kdbx", this->bytes("version three"), std::nullopt, {});
    EXPECT_EQ(this->server.read("/db.kdbx"), "version three");
    p.upload(this->account, "/fresh.kdbx", this->bytes("fresh"), std::nullopt, {});
    EXPECT_EQ(this->server.read("/fresh.kdbx"), "fresh");
    if (rules.reportsRevisions) {
        auto written = p.upload(this->account, "/db.kdbx", this->bytes("version four"), std::nullopt, {}).rev;
        auto probed = p.metadata(this->account, "/db.kdbx").rev;
        if (rules.uploadRevisionIsFinal) {
            EXPECT_EQ(written, probed);
        } else {
            // A tag that is weak right after the write: it differs from a later probe's, so the
            // next comparison sees a change and downloads once more.
            EXPECT_TRUE(written && written->starts_with("W/")) << written.value_or("none");
        }
    }

    // An expected revision for a file that is not there: nothing to replace.
    if (rules.reportsRevisions && rules.honoursExpectedRevision) {
        auto conflict = this->conflictOf([&] {
            p.upload(this->account, "/absent.kdbx", this->bytes("x"), current.value_or("any"), {});
        });
        ASSERT_TRUE(conflict);
        EXPECT_EQ(conflict->remoteRev(), std::nullopt);
        EXPECT_EQ(this->server.read("/absent.kdbx"), std::nullopt);
    }
}

TYPED_TEST_P(CloudProviderContract, CreateFileNeverOverwrites) {
    auto& p = this->provider;
    this->server.makeFolder("/Vaults");
    int calls = 0;
    auto created = p.createFile(this->account, "/Vaults/New.kdbx", this->bytes("fresh"), this->counting(calls));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(created.file.id, "/Vaults/New.kdbx");
    EXPECT_EQ(created.file.path, "/Vaults/New.kdbx");
    EXPECT_EQ(created.file.name, "New.kdbx");
    EXPECT_FALSE(created.file.isFolder);
    EXPECT_EQ(created.file.size, 5);
    EXPECT_EQ(created.metadata.size, 5);
    EXPECT_EQ(created.file.modifiedDate, created.metadata.modifiedDate);
    EXPECT_EQ(created.metadata.rev.has_value(), TestFixture::rules.reportsRevisions);
    EXPECT_EQ(this->server.read("/Vaults/New.kdbx"), "fresh");
    EXPECT_EQ(p.createFile(this->account, "Loose.kdbx", this->bytes("x"), {}).file.id, "/Loose.kdbx");

    // An existing file, and a folder of that name, are conflicts without a revision.
    this->server.makeFolder("/Taken.kdbx");
    for (const char* path : {"/Vaults/New.kdbx", "/Taken.kdbx"}) {
        auto conflict = this->conflictOf([&] { p.createFile(this->account, path, this->bytes("other"), this->counting(calls)); });
        ASSERT_TRUE(conflict) << path;
        EXPECT_EQ(conflict->remoteRev(), std::nullopt);
        EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(this->server.read("/Vaults/New.kdbx"), "fresh");

    // A folder that does not exist: refused, nothing made.
    EXPECT_THROW(p.createFile(this->account, "/Nowhere/x.kdbx", this->bytes("x"), {}), tessaly::CloudProviderError);
    EXPECT_EQ(this->server.read("/Nowhere/x.kdbx"), std::nullopt);
}

TYPED_TEST_P(CloudProviderContract, StrangersAndWrongPasswordsAreNotAuthenticated) {
    auto& p = this->provider;
    this->server.put("/db.kdbx", "bytes");
    std::vector<std::string> refused = {"no-such-account"};
    if (auto wrong = this->server.accountWithWrongPassword()) refused.push_back(*wrong);
    for (const auto& account : refused) {
        SCOPED_TRACE(account);
        using C = typename TestFixture::Code;
        EXPECT_EQ(this->failure([&] { p.listFiles(account, std::nullopt, std::nullopt, false); }), C::notAuthenticated);
        EXPECT_EQ(this->failure([&] { p.metadata(account, "/db.kdbx"); }), C::notAuthenticated);
        EXPECT_EQ(this->failure([&] { p.download(account, "/db.kdbx", this->local.path() / "x", {}); }),
                  C::notAuthenticated);
        EXPECT_EQ(this->failure([&] { p.upload(account, "/db.kdbx", this->bytes("lost"), std::nullopt, {}); }),
                  C::notAuthenticated);
        EXPECT_EQ(this->failure([&] { p.createFile(account, "/new.kdbx", this->bytes("lost"), {}); }),
                  C::notAuthenticated);
    }
    EXPECT_FALSE(p.hasCredential("no-such-account"));
    EXPECT_EQ(this->server.read("/db.kdbx"), "bytes");
    EXPECT_EQ(this->server.read("/new.kdbx"), std::nullopt);

    EXPECT_TRUE(p.hasCredential(this->account));
    p.signOut(this->account);
    EXPECT_FALSE(p.hasCredential(this->account));
    EXPECT_EQ(this->failure([&] { p.metadata(this->account, "/db.kdbx"); }), TestFixture::Code::notAuthenticated);
}

TYPED_TEST_P(CloudProviderContract, ACancelledOperationChangesNothing) {
    auto& p = this->provider;
    this->server.put("/db.kdbx", "bytes");
    tessaly::CancellationSource source;
    source.cancel();
    auto cancelled = [](const std::function<void()>& action) {
        try {
            action();
        } catch (const tessaly::URLError& error) {
            return error.code() == tessaly::URLErrorCode::cancelled;
        }
        return false;
    };
    auto token = source.token();
    EXPECT_TRUE(cancelled([&] { p.listFiles(this->account, std::nullopt, std::nullopt, false, token); }));
    EXPECT_TRUE(cancelled([&] { p.metadata(this->account, "/db.kdbx", token); }));
    EXPECT_TRUE(cancelled([&] { p.download(this->account, "/db.kdbx", this->local.path() / "db.kdbx", {}, token); }));
    EXPECT_TRUE(cancelled([&] { p.upload(this->account, "/db.kdbx", this->bytes("lost"), std::nullopt, {}, token); }));
    EXPECT_TRUE(cancelled([&] { p.createFile(this->account, "/new.kdbx", this->bytes("lost"), {}, token); }));
    EXPECT_FALSE(std::filesystem::exists(this->local.path() / "db.kdbx"));
    EXPECT_EQ(this->server.read("/db.kdbx"), "bytes");
    EXPECT_EQ(this->server.read("/new.kdbx"), std::nullopt);
}

REGISTER_TYPED_TEST_SUITE_P(CloudProviderContract, ListsFoldersThenDatabasesByName,
                            DownloadAndMetadataDescribeTheContent, UploadReplacesOnlyTheRevisionTheCallerSaw,
                            CreateFileNeverOverwrites, StrangersAndWrongPasswordsAreNotAuthenticated,
                            ACancelledOperationChangesNothing);

}  // namespace testsupport
