#pragma once

// The two HTTP steps of Nextcloud's Login Flow v2: open a login (a page for the browser and
// a poll endpoint with a token), then ask the endpoint whether the user has granted access
// (the login name, an app password and the server address to use).

#include <optional>
#include <string>

#include "Tessaly/cloud/webdav/WebDAVClient.hpp"
#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Cancellation.hpp"
#include "Tessaly/platform/net/URL.hpp"

namespace tessaly {

struct NextcloudLoginFlow {
    struct InitiateResult {
        URL loginURL;
        std::string pollToken;  // never empty
        URL pollEndpoint;
        bool operator==(const InitiateResult&) const = default;
    };

    struct Credential {
        URL serverURL;  // normalised as a WebDAV address
        std::string loginName;
        SecureString appPassword;
        bool operator==(const Credential&) const = default;
    };

    // Real answers take well under a kilobyte; a larger one is refused before it is parsed.
    static constexpr std::size_t answerLimit = 64 * 1024;

    WebDAVClient::Transport transport;
    std::string userAgent = "Calvento";

    // serverURL: a normalised address (ending in "/"). Throws CloudProviderError.
    InitiateResult initiate(const URL& serverURL, const CancellationToken& cancel = {}) const;
    // None while the user has not finished. Throws CloudProviderError.
    std::optional<Credential> poll(const std::string& pollToken, const URL& pollEndpoint, bool allowsUnencryptedHTTP,
                                   const CancellationToken& cancel = {}) const;

    // The user id behind a granted login (OCS "cloud/user", asked on the credential's own
    // server with the login name and app password). With e-mail or LDAP logins it differs
    // from the login name, and the files folder is named after it. None when the server
    // does not say.
    std::optional<std::string> userID(const Credential& credential, const CancellationToken& cancel = {}) const;

    struct Answer {
        Bytes body;
        int statusCode = 0;
    };
    // A POST with the user agent and, with a body, the form content type.
    Answer send(const URL& url, std::optional<ByteView> body, const CancellationToken& cancel) const;

    // Same scheme (http or https), host and effective port as the server address.
    static bool isExpectedSignInAddress(const URL& candidate, const URL& serverURL);
};

}  // namespace tessaly
