/*
 * Runs a browser sign-in against a Nextcloud server in separate blocking calls and keeps no state
 * between them. A caller takes the token and poll address from initiate, passes them to poll until
 * it yields a credential, and may then give that credential to userID. The two sign-in steps share
 * send and judge the status themselves, while userID builds its own GET. JSON is read without
 * exceptions, so a garbled answer fails the same member checks as an incomplete one. Failures in
 * the sign-in steps throw, whereas userID mostly turns them into an empty result.
 */
#include "Tessaly/cloud/webdav/NextcloudLoginFlow.hpp"

#include <nlohmann/json.hpp>

#include "Tessaly/cloud/webdav/WebDAVConfiguration.hpp"

namespace tessaly {
namespace {

const char* const notUnderstoodText = "The server's sign-in response was not understood.";

// Only 500 to 599 suggests trying again: 503 gives the "reported an error" text, while 302 or 429
// gives the "unexpected response" one.
std::string statusText(int status) {
    const std::string code = std::to_string(status);
    if (status >= 500 && status <= 599) return "The server reported an error (HTTP " + code + "). Try again shortly.";
    return "The server returned an unexpected response (HTTP " + code + ").";
}

// The result points into the given object, so it is valid only while that JSON value lives
// unchanged. A value that is no object, a missing member and a member of another type all give
// null.
const std::string* stringMember(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

}  // namespace

// Returns whatever status the server sent, since a 404 means something different to each caller.
NextcloudLoginFlow::Answer NextcloudLoginFlow::send(const URL& url, std::optional<ByteView> body,
                                                    const CancellationToken& cancel) const {
    HTTPRequest request;
    request.method = "POST";
    request.url = url;
    request.timeout = WebDAVClient::requestTimeout;
    request.maxResponseBytes = answerLimit;
    request.setValue("User-Agent", SecureString(userAgent.begin(), userAgent.end()));
    if (body) {
        request.setValue("Content-Type", "application/x-www-form-urlencoded");
        request.body = body;
    }
    HTTPResponse response = WebDAVClient::mappingFailures([&] { return transport(request, cancel); });
    return {std::move(response.body), response.statusCode};
}

NextcloudLoginFlow::InitiateResult NextcloudLoginFlow::initiate(const URL& serverURL,
                                                                const CancellationToken& cancel) const {
    // The reference is relative, so it lands below the server's own path: with the path "/cloud/"
    // it becomes "/cloud/index.php/login/v2". Without the final slash, "cloud" would be replaced.
    auto endpoint = serverURL.resolving(std::string_view("index.php/login/v2"));
    if (!endpoint) throw CloudProviderError::unknown("The server address is not a valid URL.");
    Answer answer = send(*endpoint, std::nullopt, cancel);
    if (answer.statusCode != 200) {
        switch (answer.statusCode) {
        case 401:
        case 403: throw CloudProviderError::unknown("The server refused the sign-in request.");
        case 404:
            throw CloudProviderError::unknown("This doesn't look like a Nextcloud server. Check the server address.");
        default: throw CloudProviderError::unknown(statusText(answer.statusCode));
        }
    }
    // The last argument turns parse exceptions off. Bad JSON gives a discarded value, which is not
    // an object, so the three pointers below stay null and the answer is refused.
    auto json = nlohmann::json::parse(answer.body.begin(), answer.body.end(), nullptr, false);
    const nlohmann::json* pollObject = json.is_object() && json.contains("poll") ? &json["poll"] : nullptr;
    const std::string* token = pollObject ? stringMember(*pollObject, "token") : nullptr;
    const std::string* endpointText = pollObject ? stringMember(*pollObject, "endpoint") : nullptr;
    const std::string* loginText = stringMember(json, "login");
    if (!token || !endpointText || !loginText) throw CloudProviderError::unknown(notUnderstoodText);
    auto loginURL = URL::parse(*loginText);
    auto pollEndpoint = URL::parse(*endpointText);
    if (!loginURL || !pollEndpoint || token->empty()) throw CloudProviderError::unknown(notUnderstoodText);
    // Both addresses come from the server's answer and must pass before either is returned: the
    // user signs in at the first, and the second is sent the token and answers with the app
    // password.
    if (!isExpectedSignInAddress(*loginURL, serverURL) || !isExpectedSignInAddress(*pollEndpoint, serverURL)) {
        throw CloudProviderError::unknown(
            "The server offered an insecure or unexpected sign-in address. Check that the server is set up for "
            "https:// under the address you entered.");
    }
    return {std::move(*loginURL), *token, std::move(*pollEndpoint)};
}

std::optional<NextcloudLoginFlow::Credential> NextcloudLoginFlow::poll(const std::string& pollToken,
                                                                       const URL& pollEndpoint,
                                                                       bool allowsUnencryptedHTTP,
                                                                       const CancellationToken& cancel) const {
    // The token may hold "+", "/" and "=", which a form body would otherwise misread.
    std::string body = "token=" + formURLEncoded(pollToken);
    Answer answer = send(pollEndpoint, ByteView(view(body)), cancel);
    wipe(body);
    // Declared after the answer, so it is destroyed first and clears the body on each way out from
    // here, the 404 return and the throws included.
    struct Wiper {
        Bytes& bytes;
        ~Wiper() { wipe(bytes); }
    } wiper{answer.body};
    // Here 404 means the user has not finished, so it is no error, unlike in initiate.
    if (answer.statusCode == 404) return std::nullopt;
    if (answer.statusCode != 200) throw CloudProviderError::unknown(statusText(answer.statusCode));

    auto json = nlohmann::json::parse(answer.body.begin(), answer.body.end(), nullptr, false);
    // The parsed tree holds its own copy of the password, apart from the body. The type checks
    // matter because get_ref throws on a mismatch, and a throw from a destructor would end the
    // program.
    struct JSONWiper {
        nlohmann::json& json;
        ~JSONWiper() {
            if (json.is_object()) {
                if (auto it = json.find("appPassword"); it != json.end() && it->is_string())
                    wipe(it->get_ref<std::string&>());
            }
        }
    } jsonWiper{json};
    const std::string* server = stringMember(json, "server");
    const std::string* loginName = stringMember(json, "loginName");
    const std::string* appPassword = stringMember(json, "appPassword");
    if (!server || !loginName || !appPassword) throw CloudProviderError::unknown(notUnderstoodText);
    Credential credential;
    try {
        credential.serverURL = WebDAVConnectionConfiguration::normalizedServerURL(*server, allowsUnencryptedHTTP);
    } catch (const WebDAVURLError&) {
        throw CloudProviderError::unknown(notUnderstoodText);
    }
    if (loginName->empty() || appPassword->empty()) throw CloudProviderError::unknown(notUnderstoodText);
    credential.loginName = *loginName;
    // Copied out before the return, because the wiper then clears the string that appPassword
    // points to.
    credential.appPassword.assign(appPassword->begin(), appPassword->end());
    return credential;
}

// A lookup that may fail without undoing the login: a bad status, an unreadable answer or a
// missing id gives an empty result, and only a URLError from the request is passed on.
std::optional<std::string> NextcloudLoginFlow::userID(const Credential& credential,
                                                     const CancellationToken& cancel) const {
    auto endpoint = credential.serverURL.resolving(std::string_view("ocs/v2.php/cloud/user?format=json"));
    if (!endpoint) return std::nullopt;
    HTTPRequest request;
    request.method = "GET";
    request.url = *endpoint;
    request.timeout = WebDAVClient::requestTimeout;
    request.maxResponseBytes = answerLimit;
    request.setValue("User-Agent", SecureString(userAgent.begin(), userAgent.end()));
    request.setValue("OCS-APIRequest", "true");
    request.setValue("Accept", "application/json");
    request.setValue("Authorization", WebDAVClient::basicAuthorization(credential.loginName, credential.appPassword));
    HTTPResponse response;
    try {
        response = WebDAVClient::mappingFailures([&] { return transport(request, cancel); });
    } catch (const URLError&) {
        throw;  // cancelled
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (response.statusCode != 200) return std::nullopt;
    auto json = nlohmann::json::parse(response.body.begin(), response.body.end(), nullptr, false);
    if (!json.is_object() || !json.contains("ocs") || !json["ocs"].is_object()) return std::nullopt;
    const auto& ocs = json["ocs"];
    // Checked first because ocs is const, and reading an absent key with [] on a const JSON object
    // is undefined.
    if (!ocs.contains("data")) return std::nullopt;
    const std::string* id = stringMember(ocs["data"], "id");
    if (!id || id->empty()) return std::nullopt;
    return *id;
}

// The path is not compared, so a login page elsewhere on the same host passes. For an https
// server, an http candidate or one on another port is refused, as is an address lacking a scheme
// or host.
bool NextcloudLoginFlow::isExpectedSignInAddress(const URL& candidate, const URL& serverURL) {
    if (!candidate.scheme || !candidate.host || !serverURL.scheme || !serverURL.host) return false;
    auto scheme = candidate.lowercasedScheme();
    if (scheme != serverURL.lowercasedScheme() || (scheme != "https" && scheme != "http")) return false;
    return candidate.lowercasedHost() == serverURL.lowercasedHost() &&
           candidate.effectivePort() == serverURL.effectivePort();
}

}  // namespace tessaly
