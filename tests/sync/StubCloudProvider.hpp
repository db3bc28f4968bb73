/*
 * Lets a test stand in for a cloud service by overriding just the calls it exercises. Operations
 * that would have to return an account, a listing, metadata or a created file throw instead,
 * through one shared helper, so a forgotten override shows up as an error rather than as made-up
 * data. Cancelling and signing out do nothing, and the plain queries return fixed values.
 */
#pragma once

#include "Tessaly/sync/CloudProvider.hpp"

// A provider whose remote operations all fail with notAuthenticated; tests override what they need.
class StubCloudProvider : public tessaly::CloudProvider {
public:
    // The default lets a test leave the id out; whatever is passed comes back unchanged from id().
    explicit StubCloudProvider(std::string id = "webdav") : id_(std::move(id)) {}

    std::string id() const override { return id_; }
    std::string displayName() const override { return "Stub"; }
    std::string iconName() const override { return "server.rack"; }
    tessaly::CloudAccount authenticate() override { throw fail(); }
    void cancelAuthentication() override {}
    bool hasCredential(const std::string&) const override { return false; }
    void signOut(const std::string&) override {}
    std::vector<tessaly::CloudFile> listFiles(const std::string&, const std::optional<std::string>&,
                                              const std::optional<std::string>&, bool,
                                              const tessaly::CancellationToken&) override {
        throw fail();
    }
    tessaly::CloudFileMetadata download(const std::string&, const std::string&, const std::filesystem::path&,
                                        const ProgressHandler&, const tessaly::CancellationToken&) override {
        throw fail();
    }
    tessaly::CloudFileMetadata metadata(const std::string&, const std::string&,
                                        const tessaly::CancellationToken&) override {
        throw fail();
    }
    bool metadataProbeTransfersContent() const override { return false; }
    tessaly::CloudFileMetadata upload(const std::string&, const std::string&, tessaly::ByteView,
                                      const std::optional<std::string>&, const ProgressHandler&,
                                      const tessaly::CancellationToken&) override {
        throw fail();
    }
    tessaly::CloudCreatedFile createFile(const std::string&, const std::string&, tessaly::ByteView,
                                         const ProgressHandler&, const tessaly::CancellationToken&) override {
        throw fail();
    }

private:
    // Returns the error instead of throwing it, so that the throw stands in each caller and a
    // function with a result can end there without a return statement.
    static tessaly::CloudProviderError fail() {
        return tessaly::CloudProviderError(tessaly::CloudProviderErrorCode::notAuthenticated);
    }
    std::string id_;
};
