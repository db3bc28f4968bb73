#pragma once

// The provider program's wire: one JSON request in, one JSON answer out. Bytes travel as
// unpadded base64url. With a browser as the caller each message carries the browser's
// native-messaging frame: a 4-byte length in the machine's byte order before the JSON.
//
// Request: {"entryPoint": NAME, ...} with NAME one of
//   prepareCredentialList               "serviceIdentifiers": [service], "requestParameters"?: parameters
//   prepareInterfaceToProvideCredentialForIdentity      "identity": identity
//   prepareInterfaceToProvideCredentialForRequest       "request": request
//   prepareInterfaceForPasskeyRegistration              "request": request
//   provideCredentialWithoutUserInteractionForIdentity  "identity": identity
//   provideCredentialWithoutUserInteractionForRequest   "request": request
//   prepareInterfaceForExtensionConfiguration
// service:    {"identifier": text, "type": "domain" | "URL" | "app"}
// identity:   {"type": "password" | "passkey" | "oneTimeCode", "serviceIdentifier": service,
//              "user": text, "recordIdentifier"?: text, "credentialID"?: bytes, "userHandle"?: bytes}
//             (a passkey identity names its relying party as the service identifier)
// request:    {"type": "password" | "passkey" | "oneTimeCode", "credentialIdentity": identity,
//              "clientDataHash"?: bytes, "supportedAlgorithms"?: [int], "excludedCredentials"?: [bytes]}
// parameters: {"relyingPartyIdentifier": text, "clientDataHash": bytes, "allowedCredentials"?: [bytes]}
// Answer: {"cancel": code} | {"password": {"user", "password"}} |
//   {"passkeyAssertion": {"userHandle", "relyingParty", "signature", "clientDataHash",
//    "authenticatorData", "credentialID"}} |
//   {"passkeyRegistration": {"relyingParty", "clientDataHash", "credentialID", "attestationObject"}} |
//   {"oneTimeCode": {"code"}}

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Tessaly/autofill/CredentialProviderCoordinator.hpp"
#include "Tessaly/platform/SecureString.hpp"

namespace tessaly::AutoFillRequestCodec {

// Requests are small; anything larger is refused unread.
inline constexpr std::size_t maximumRequestSize = 1u << 20;

struct Request {
    enum class EntryPoint {
        prepareCredentialList,
        prepareInterfaceToProvideCredentialForIdentity,
        prepareInterfaceToProvideCredentialForRequest,
        prepareInterfaceForPasskeyRegistration,
        provideCredentialWithoutUserInteractionForIdentity,
        provideCredentialWithoutUserInteractionForRequest,
        prepareInterfaceForExtensionConfiguration,
    };
    EntryPoint entryPoint = EntryPoint::prepareInterfaceForExtensionConfiguration;
    std::vector<CredentialServiceIdentifier> serviceIdentifiers;
    std::optional<AutoFillPasskeyRequestParameters> parameters;
    CredentialIdentity identity;
    AutoFillCredentialRequest request;

    // Whether it may show the window (the fills without user interaction and the
    // configuration never do).
    bool isInteractive() const;
};

// Why a request was refused. The program names the kind on standard error, never the
// request's text, which may hold a secret.
enum class Fault {
    noRequest,          // the input ended before a request began
    cutShort,           // the input ended inside the request
    tooLarge,           // above maximumRequestSize
    unreadable,         // reading standard input failed
    notJSON,            // the text is no JSON value
    notAnObject,        // a JSON value other than an object
    unknownEntryPoint,  // "entryPoint" names none of the entry points
    malformed,          // a member is missing or of the wrong type or value
};
// One line for the log, without a trailing line feed.
std::string_view describe(Fault fault);

// The request, or why the text is not one of this shape.
std::variant<Request, Fault> parse(std::string_view json);

// Calls the coordinator's entry point.
void dispatch(const Request& request, CredentialProviderCoordinator& coordinator);

using Answer = std::variant<AutoFillCancelCode, AutoFillPasswordCredential, AutoFillPasskeyAssertionCredential,
                            AutoFillPasskeyRegistrationCredential, AutoFillOneTimeCodeCredential>;
// The answer's JSON, in zeroing storage (it may hold a password).
SecureString encode(const Answer& answer);

// Reads one request from the descriptor: one JSON value (stopping at its end, not at the
// end of input), or one framed message. A fault when the input ends first, exceeds the
// cap, cannot be read or does not start a JSON object or array.
std::variant<SecureString, Fault> readRequest(int fd, bool nativeMessaging);
// Writes the whole message; false when the descriptor refuses it.
bool writeAnswer(int fd, std::string_view json, bool nativeMessaging);

}  // namespace tessaly::AutoFillRequestCodec
