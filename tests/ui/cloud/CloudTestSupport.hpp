/*
 * Lets a test drive the cloud UI models one step at a time. Work given to the pool stays in a
 * plain vector until the test runs it, while the provider and connector doubles record each
 * listing or connect before answering from maps and function members the test can replace. The
 * sign-in double keeps the completion it receives until the test grants, fails or cancels it.
 * Nothing here locks, so a test that uses these objects from several threads must do its own
 * synchronising.
 */
#pragma once

// Doubles for the cloud browser and form models: a provider whose listings the test
// scripts, workers whose tasks the test runs in any order, and connectors and a browser
// sign-in that answer when told.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/cloud/ftp/FTPCloudProvider.hpp"
#include "Tessaly/cloud/webdav/NextcloudSignInCoordinator.hpp"
#include "Tessaly/cloud/webdav/WebDAVCloudProvider.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/sync/CloudProvider.hpp"

namespace cloudtest {

using namespace tessaly;

// Submitted tasks wait until the test runs one of them, by position.
class StepWorkers final : public WorkerPool {
public:
    void submit(Task task) override { tasks.push_back(std::move(task)); }
    // Takes the task out and erases its slot before calling it, because a task may submit more
    // work and reallocate the vector. Later tasks move down by one: with A, B and C waiting,
    // run(1) runs B and leaves C at index 1. An index past the end throws from at().
    void run(std::size_t index) {
        auto task = std::move(tasks.at(index));
        tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(index));
        task();
    }
    // Checks the vector again on each pass, so tasks submitted by a running task are run too, in
    // submission order.
    void runAll() {
        while (!tasks.empty()) run(0);
    }
    std::vector<Task> tasks;
};

// The name is what follows the last slash, so "/a/b" gives "b" and a trailing slash gives an empty
// name. With no slash, npos + 1 wraps to 0 and the whole path becomes the name.
inline CloudFile folder(const std::string& path) {
    auto name = path.substr(path.find_last_of('/') + 1);
    return {path, name, path, true, std::nullopt, std::nullopt};
}
inline CloudFile file(const std::string& path) {
    auto name = path.substr(path.find_last_of('/') + 1);
    return {path, name, path, false, std::nullopt, std::nullopt};
}

// Listings by "account|folder"; a folder without an entry fails with fileNotFound.
class ScriptedProvider : public CloudProvider {
public:
    explicit ScriptedProvider(std::string id = "webdav") : id_(std::move(id)) {}
    // An unset path stays unset here, so a test can tell it from an explicit "/" although both
    // read the same listing.
    struct Call {
        std::string accountID;
        std::optional<std::string> path;
        std::optional<std::string> query;
        bool allFiles;
    };
    std::map<std::string, std::vector<CloudFile>> listings;
    std::function<void()> failNext;  // throws in the next listFiles
    std::vector<Call> calls;
    int cancelAuthenticationCalls = 0;
    // Until a test replaces this, authenticate() ends as if the user had cancelled.
    std::function<CloudAccount()> signIn = [] () -> CloudAccount {
        throw CloudProviderError(CloudProviderErrorCode::authenticationCancelled);
    };

    std::string id() const override { return id_; }
    // The free function needs its namespace, since the unqualified name would find this member. An
    // id without a known kind is returned unchanged.
    std::string displayName() const override {
        auto kind = cloudProviderKind(id_);
        return kind ? std::string(tessaly::displayName(*kind)) : id_;
    }
    std::string iconName() const override { return "server.rack"; }
    CloudAccount authenticate() override { return signIn(); }
    void cancelAuthentication() override { ++cancelAuthenticationCalls; }
    bool hasCredential(const std::string&) const override { return true; }
    bool signOut(const std::string&) override { return true; }
    std::vector<CloudFile> listFiles(const std::string& accountId, const std::optional<std::string>& folderPath,
                                     const std::optional<std::string>& query, bool includeAllFiles,
                                     const CancellationToken&) override {
        // Recorded before anything can throw, so failed listings are counted as well.
        calls.push_back({accountId, folderPath, query, includeAllFiles});
        if (failNext) {
            // Cleared before the call, because a throwing callback would skip a reset placed after
            // it and the next listing would fail too. A callback that returns normally lets the
            // lookup go on.
            auto fail = std::move(failNext);
            failNext = nullptr;
            fail();
        }
        // The key is matched as text: account "a" without a folder reads "a|/", and "/x" and "/x/"
        // are separate entries.
        auto it = listings.find(accountId + "|" + folderPath.value_or("/"));
        if (it == listings.end()) throw CloudProviderError(CloudProviderErrorCode::fileNotFound);
        return it->second;
    }
    CloudFileMetadata download(const std::string&, const std::string&, const std::filesystem::path&,
                               const ProgressHandler&, const CancellationToken&) override {
        throw CloudProviderError(CloudProviderErrorCode::unknown);
    }
    CloudFileMetadata metadata(const std::string&, const std::string&, const CancellationToken&) override {
        throw CloudProviderError(CloudProviderErrorCode::unknown);
    }
    bool metadataProbeTransfersContent() const override { return false; }
    CloudFileMetadata upload(const std::string&, const std::string&, ByteView, const std::optional<std::string>&,
                             const ProgressHandler&, const CancellationToken&) override {
        throw CloudProviderError(CloudProviderErrorCode::unknown);
    }
    CloudCreatedFile createFile(const std::string&, const std::string&, ByteView, const ProgressHandler&,
                                const CancellationToken&) override {
        throw CloudProviderError(CloudProviderErrorCode::unknown);
    }

private:
    std::string id_;
};

// Answers every connect with the scripted outcome and records the configurations.
template <class Interface, class Configuration>
class ScriptedConnector : public Interface {
public:
    std::vector<Configuration> configurations;
    // By default the user name shapes the account: "bob" gives "id-bob" and "bob@server". The
    // third field is "webdav" for both connectors, so a test that depends on another value sets
    // its own answer.
    std::function<CloudAccount(const Configuration&)> answer = [](const Configuration& c) {
        return CloudAccount{"id-" + c.username, c.username + "@server", "webdav"};
    };
    // The configuration is kept before the answer runs, so a connect that throws can still be
    // inspected.
    CloudAccount connectImpl(const Configuration& configuration) {
        configurations.push_back(configuration);
        return answer(configuration);
    }
};

class FakeWebDAVConnector final : public ScriptedConnector<WebDAVConnecting, WebDAVConnectionConfiguration> {
public:
    CloudAccount connect(const WebDAVConnectionConfiguration& c, const CancellationToken& = {}) override {
        return connectImpl(c);
    }
};

class FakeFTPConnector final : public ScriptedConnector<FTPConnecting, FTPConnectionConfiguration> {
public:
    CloudAccount connect(const FTPConnectionConfiguration& c) override { return connectImpl(c); }
};

// A scripted provider that also connects FTP accounts: the connect stores the account
// where the browser's account source finds it.
class ScriptedFTPProvider final : public ScriptedProvider, public FTPConnecting {
public:
    // Holds a reference, so the vector must outlive the provider.
    explicit ScriptedFTPProvider(std::vector<CloudAccount>& stored) : ScriptedProvider("ftp"), stored_(stored) {}
    std::vector<FTPConnectionConfiguration> configurations;
    CloudAccount connect(const FTPConnectionConfiguration& c) override {
        configurations.push_back(c);
        CloudAccount account{"ftp-" + c.username, c.username + "@nas.local", "ftp"};
        stored_.push_back(account);
        return account;
    }

private:
    std::vector<CloudAccount>& stored_;
};

// A browser sign-in the test completes; cancel ends a waiting one as the coordinator does.
class FakeSignIn final : public NextcloudSigningIn {
public:
    BrowserOpener opener;
    std::vector<URL> servers;
    Completion waiting;
    // Only stores the request; the caller hears nothing until grant, fail or cancel.
    void signIn(const URL& serverURL, bool, Completion completion) override {
        servers.push_back(serverURL);
        waiting = std::move(completion);
    }
    void cancel() override {
        if (!waiting) return;
        // Emptied before the call, so a completion that starts another sign-in does not have its
        // new completion wiped afterwards.
        auto completion = std::move(waiting);
        waiting = nullptr;
        completion({std::nullopt, std::make_exception_ptr(CloudProviderError(CloudProviderErrorCode::authenticationCancelled))});
    }
    // Unlike cancel, grant and fail do not check for a waiting completion, so signIn must have
    // been called first.
    void grant(NextcloudLoginFlow::Credential credential) {
        auto completion = std::move(waiting);
        waiting = nullptr;
        completion({std::move(credential), nullptr});
    }
    void fail(std::exception_ptr error) {
        auto completion = std::move(waiting);
        waiting = nullptr;
        completion({std::nullopt, error});
    }
};

}  // namespace cloudtest
