/*
 * Carries one JSON request from a file descriptor to the credential coordinator and one answer
 * back. readRequest collects the text of a single message, parse checks it and fills a Request,
 * dispatch picks the coordinator call for its entry point, encode builds the answer and
 * writeAnswer sends it. No state is kept between these calls: the caller hands each result to the
 * next and has to stop at a Fault. Within parse, the helpers throw Malformed from whatever depth
 * they have reached, and parse turns that into Fault::malformed. The nativeMessaging flag decides
 * whether a length frame precedes the JSON, in both directions.
 */
#include "Tessaly/autofill/AutoFillRequestCodec.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "Tessaly/autofill/CredentialIdentityUpdater.hpp"

namespace tessaly::AutoFillRequestCodec {
namespace {

using nlohmann::json;
namespace U = CredentialIdentityUpdater;
using EntryPoint = Request::EntryPoint;

// Thrown by the helpers below to leave nested calls at once. It carries no detail, and parse
// catches it, so it does not escape this file.
struct Malformed {};

// A missing key and an explicit null both give the shared null, so callers test an optional member
// with one is_null(). The result refers into `object` or to that static, so the document must
// outlive it. A value that is no object throws, which is also how an absent nested object is
// refused: without "identity", the next call is member(null, "type").
const json& member(const json& object, const char* key) {
    static const json null;
    if (!object.is_object()) throw Malformed{};
    auto found = object.find(key);
    return found == object.end() ? null : *found;
}

std::string text(const json& value, bool required = true) {
    // Only null is excused when the text is optional; a number or an object in its place still
    // throws.
    if (value.is_null() && !required) return {};
    if (!value.is_string()) throw Malformed{};
    return value.get<std::string>();
}

// An absent value gives empty bytes rather than a fault, so a member read through here is
// optional. Text that does not decode throws.
Bytes bytes(const json& value) {
    if (value.is_null()) return {};
    auto decoded = U::decodeBase64URL(text(value));
    if (!decoded) throw Malformed{};
    return std::move(*decoded);
}

// An absent list reads as an empty one, and a single bad item refuses the whole request.
std::vector<Bytes> byteList(const json& value) {
    std::vector<Bytes> out;
    if (value.is_null()) return out;
    if (!value.is_array()) throw Malformed{};
    for (const auto& item : value) out.push_back(bytes(item));
    return out;
}

CredentialServiceIdentifier service(const json& value) {
    CredentialServiceIdentifier identifier;
    identifier.identifier = text(member(value, "identifier"));
    std::string type = text(member(value, "type"), false);
    // A service without a type counts as a URL. Text other than the three names throws instead of
    // falling back to it.
    if (type.empty() || type == "URL") identifier.type = CredentialServiceIdentifier::Type::URL;
    else if (type == "domain") identifier.type = CredentialServiceIdentifier::Type::domain;
    else if (type == "app") identifier.type = CredentialServiceIdentifier::Type::app;
    else throw Malformed{};
    return identifier;
}

CredentialIdentity::Kind kindOf(const std::string& type) {
    if (type == "password") return CredentialIdentity::Kind::password;
    if (type == "passkey") return CredentialIdentity::Kind::passkey;
    if (type == "oneTimeCode") return CredentialIdentity::Kind::oneTimeCode;
    throw Malformed{};
}

CredentialIdentity identity(const json& value) {
    CredentialIdentity out;
    out.kind = kindOf(text(member(value, "type")));
    out.serviceIdentifier = service(member(value, "serviceIdentifier"));
    out.user = text(member(value, "user"), false);
    const json& record = member(value, "recordIdentifier");
    // The field stays unset when the member is absent, so no record identifier remains distinct
    // from an empty one.
    if (!record.is_null()) out.recordIdentifier = text(record);
    out.credentialID = bytes(member(value, "credentialID"));
    out.userHandle = bytes(member(value, "userHandle"));
    return out;
}

AutoFillCredentialRequest credentialRequest(const json& value) {
    AutoFillCredentialRequest out;
    std::string type = text(member(value, "type"));
    // An unknown type is kept as `other` here, while the type inside the identity must be one of
    // the three names or kindOf throws. So "type": "x" passes with an identity of type "password",
    // but not with one of type "x".
    if (type == "password") out.type = AutoFillCredentialRequest::Type::password;
    else if (type == "passkey") out.type = AutoFillCredentialRequest::Type::passkey;
    else if (type == "oneTimeCode") out.type = AutoFillCredentialRequest::Type::oneTimeCode;
    else out.type = AutoFillCredentialRequest::Type::other;
    out.identity = identity(member(value, "credentialIdentity"));
    out.clientDataHash = bytes(member(value, "clientDataHash"));
    const json& algorithms = member(value, "supportedAlgorithms");
    if (!algorithms.is_null()) {
        if (!algorithms.is_array()) throw Malformed{};
        for (const auto& item : algorithms) {
            // The library counts signed and unsigned whole numbers as integers but not
            // floating-point ones: -7 passes, -7.0 throws.
            if (!item.is_number_integer()) throw Malformed{};
            out.supportedAlgorithms.push_back(item.get<std::int64_t>());
        }
    }
    out.excludedCredentials = byteList(member(value, "excludedCredentials"));
    return out;
}

// Names are compared whole and with case. A new entry point needs a line here, a case in parse for
// the members it takes and a case in dispatch; without the line here parse answers
// unknownEntryPoint.
std::optional<EntryPoint> entryPointNamed(const std::string& name) {
    static const std::pair<const char*, EntryPoint> names[] = {
        {"prepareCredentialList", EntryPoint::prepareCredentialList},
        {"prepareInterfaceToProvideCredentialForIdentity", EntryPoint::prepareInterfaceToProvideCredentialForIdentity},
        {"prepareInterfaceToProvideCredentialForRequest", EntryPoint::prepareInterfaceToProvideCredentialForRequest},
        {"prepareInterfaceForPasskeyRegistration", EntryPoint::prepareInterfaceForPasskeyRegistration},
        {"provideCredentialWithoutUserInteractionForIdentity",
         EntryPoint::provideCredentialWithoutUserInteractionForIdentity},
        {"provideCredentialWithoutUserInteractionForRequest",
         EntryPoint::provideCredentialWithoutUserInteractionForRequest},
        {"prepareInterfaceForExtensionConfiguration", EntryPoint::prepareInterfaceForExtensionConfiguration},
    };
    for (const auto& [text, value] : names)
        if (name == text) return value;
    return std::nullopt;
}

}  // namespace

// The default answers true, so an entry point added to the enum counts as interactive until it is
// listed above.
bool Request::isInteractive() const {
    switch (entryPoint) {
    case EntryPoint::provideCredentialWithoutUserInteractionForIdentity:
    case EntryPoint::provideCredentialWithoutUserInteractionForRequest:
    case EntryPoint::prepareInterfaceForExtensionConfiguration:
        return false;
    default:
        return true;
    }
}

std::string_view describe(Fault fault) {
    switch (fault) {
    case Fault::noRequest: return "no request: the input ended before one began";
    case Fault::cutShort: return "the input ended inside the request";
    case Fault::tooLarge: return "the request is larger than the 1 MiB limit";
    case Fault::unreadable: return "standard input could not be read";
    case Fault::notJSON: return "the request is not JSON";
    case Fault::notAnObject: return "the request is not a JSON object";
    case Fault::unknownEntryPoint: return "the request names an unknown entry point";
    case Fault::malformed: return "a member of the request is missing or malformed";
    }
    // Reached only by a value outside the enum. Keeping it after the switch, not in a default
    // case, lets compilers warn when a new Fault has no text.
    return "the request was refused";
}

std::variant<Request, Fault> parse(std::string_view jsonText) {
    // The arguments mean no callback and no exceptions: broken text comes back as a discarded
    // value, so it can be told apart from a well-formed request with bad members.
    json document = json::parse(jsonText, nullptr, false);
    if (document.is_discarded()) return Fault::notJSON;
    if (!document.is_object()) return Fault::notAnObject;
    try {
        Request request;
        // A missing or non-text "entryPoint" throws inside text() and ends as malformed; only a
        // text that matches no name gives unknownEntryPoint.
        auto entryPoint = entryPointNamed(text(member(document, "entryPoint")));
        if (!entryPoint) return Fault::unknownEntryPoint;
        request.entryPoint = *entryPoint;
        // Only the members belonging to the entry point are read. The other fields of Request keep
        // their defaults, and surplus members are ignored, whatever they hold.
        switch (request.entryPoint) {
        case EntryPoint::prepareCredentialList: {
            const json& list = member(document, "serviceIdentifiers");
            if (!list.is_null()) {
                if (!list.is_array()) return Fault::malformed;
                for (const auto& item : list) request.serviceIdentifiers.push_back(service(item));
            }
            const json& parameters = member(document, "requestParameters");
            // `parameters` is set only when the member is there, and dispatch chooses between the
            // two prepareCredentialList overloads by that alone.
            if (!parameters.is_null()) {
                AutoFillPasskeyRequestParameters p;
                p.relyingPartyIdentifier = text(member(parameters, "relyingPartyIdentifier"));
                p.clientDataHash = bytes(member(parameters, "clientDataHash"));
                p.allowedCredentials = byteList(member(parameters, "allowedCredentials"));
                request.parameters = std::move(p);
            }
            break;
        }
        case EntryPoint::prepareInterfaceToProvideCredentialForIdentity:
        case EntryPoint::provideCredentialWithoutUserInteractionForIdentity:
            request.identity = identity(member(document, "identity"));
            break;
        case EntryPoint::prepareInterfaceToProvideCredentialForRequest:
        case EntryPoint::prepareInterfaceForPasskeyRegistration:
        case EntryPoint::provideCredentialWithoutUserInteractionForRequest:
            request.request = credentialRequest(member(document, "request"));
            break;
        case EntryPoint::prepareInterfaceForExtensionConfiguration:
            break;
        }
        return request;
    } catch (const Malformed&) {
        return Fault::malformed;
    } catch (const json::exception&) {
        // The library's own exceptions get the same answer as Malformed, so a failed conversion
        // does not leave parse as an exception.
        return Fault::malformed;
    }
}

// Reads just the fields that parse fills for the entry point, so a Request built by hand has to
// set the matching one. The coordinator's calls give nothing back here.
void dispatch(const Request& request, CredentialProviderCoordinator& coordinator) {
    switch (request.entryPoint) {
    case EntryPoint::prepareCredentialList:
        if (request.parameters) return coordinator.prepareCredentialList(request.serviceIdentifiers, *request.parameters);
        return coordinator.prepareCredentialList(request.serviceIdentifiers);
    case EntryPoint::prepareInterfaceToProvideCredentialForIdentity:
        return coordinator.prepareInterfaceToProvideCredential(request.identity);
    case EntryPoint::prepareInterfaceToProvideCredentialForRequest:
        return coordinator.prepareInterfaceToProvideCredential(request.request);
    case EntryPoint::prepareInterfaceForPasskeyRegistration:
        return coordinator.prepareInterfaceForPasskeyRegistration(request.request);
    case EntryPoint::provideCredentialWithoutUserInteractionForIdentity:
        return coordinator.providePasswordWithoutUserInteraction(request.identity);
    case EntryPoint::provideCredentialWithoutUserInteractionForRequest:
        return coordinator.provideCredentialWithoutUserInteraction(request.request);
    case EntryPoint::prepareInterfaceForExtensionConfiguration:
        return coordinator.prepareInterfaceForExtensionConfiguration();
    }
}

namespace {
// The JSON text of a string value, escaped, written into zeroing storage.
void appendQuoted(SecureString& out, std::string_view value) {
    out += '"';
    // The characters are taken as unsigned because a plain char may be signed: a UTF-8 byte such
    // as 0xC3 would then be negative, pass the test for control characters below and be written as
    // an escape.
    for (unsigned char c : value) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                static const char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

// `first` leaves out the comma, so the opening field of each object must pass true and the later
// ones must not.
void appendField(SecureString& out, std::string_view name, std::string_view value, bool first = false) {
    if (!first) out += ',';
    appendQuoted(out, name);
    out += ':';
    appendQuoted(out, value);
}
}  // namespace

SecureString encode(const Answer& answer) {
    SecureString out;
    // One outer key names the kind of answer, and the tests cover the five alternatives of Answer.
    // A new alternative without a branch would leave the output empty.
    if (auto* code = std::get_if<AutoFillCancelCode>(&answer)) {
        out += "{\"cancel\":";
        // The code is written as a bare number, the only value in an answer that is not a quoted
        // string.
        out += std::to_string(static_cast<int>(*code));
        out += '}';
    } else if (auto* password = std::get_if<AutoFillPasswordCredential>(&answer)) {
        out += "{\"password\":{";
        appendField(out, "user", password->user, true);
        appendField(out, "password", password->password);
        out += "}}";
    } else if (auto* assertion = std::get_if<AutoFillPasskeyAssertionCredential>(&answer)) {
        out += "{\"passkeyAssertion\":{";
        // Raw bytes need not be valid UTF-8 and could not stand in a JSON string, so the binary
        // fields go through base64url; names and codes are written as text.
        appendField(out, "userHandle", U::encodeBase64URL(assertion->userHandle), true);
        appendField(out, "relyingParty", assertion->relyingParty);
        appendField(out, "signature", U::encodeBase64URL(assertion->signature));
        appendField(out, "clientDataHash", U::encodeBase64URL(assertion->clientDataHash));
        appendField(out, "authenticatorData", U::encodeBase64URL(assertion->authenticatorData));
        appendField(out, "credentialID", U::encodeBase64URL(assertion->credentialID));
        out += "}}";
    } else if (auto* registration = std::get_if<AutoFillPasskeyRegistrationCredential>(&answer)) {
        out += "{\"passkeyRegistration\":{";
        appendField(out, "relyingParty", registration->relyingParty, true);
        appendField(out, "clientDataHash", U::encodeBase64URL(registration->clientDataHash));
        appendField(out, "credentialID", U::encodeBase64URL(registration->credentialID));
        appendField(out, "attestationObject", U::encodeBase64URL(registration->attestationObject));
        out += "}}";
    } else if (auto* code = std::get_if<AutoFillOneTimeCodeCredential>(&answer)) {
        out += "{\"oneTimeCode\":{";
        appendField(out, "code", code->code, true);
        out += "}}";
    }
    return out;
}

namespace {

// Reads what is there, retrying interrupted calls; 0 at the end of input, -1 on error.
ssize_t readSome(int fd, char* buffer, std::size_t size) {
    // A signal can interrupt a read before data arrives; that is no failure, so the call is
    // repeated. Other errors go back to the caller as -1.
    while (true) {
        ssize_t n = ::read(fd, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// None when all came; otherwise why not, given that `started` input came before.
std::optional<Fault> readExactly(int fd, char* buffer, std::size_t size, bool started) {
    std::size_t done = 0;
    // A pipe may deliver fewer bytes than asked, so the loop goes on from `done` until the size is
    // reached. If input ends after 2 of the 4 length bytes the fault is cutShort; if it ends
    // before the first, noRequest. A size of 0 succeeds without reading.
    while (done < size) {
        ssize_t n = readSome(fd, buffer + done, size - done);
        if (n < 0) return Fault::unreadable;
        if (n == 0) return started || done > 0 ? Fault::cutShort : Fault::noRequest;
        done += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

}  // namespace

std::variant<SecureString, Fault> readRequest(int fd, bool nativeMessaging) {
    if (nativeMessaging) {
        std::uint32_t length = 0;
        if (auto fault = readExactly(fd, reinterpret_cast<char*>(&length), sizeof length, false)) return *fault;
        // The length is checked before the buffer is allocated, so a huge value costs no memory.
        if (length > maximumRequestSize) return Fault::tooLarge;
        SecureString message(length, '\0');
        // `started` is true because the length has already come: input ending right after it is
        // cutShort, not noRequest. A length of 0 yields an empty message, which parse answers with
        // notJSON.
        if (auto fault = readExactly(fd, message.data(), length, true)) return *fault;
        return message;
    }
    // One JSON object or array: read until its closing bracket, whatever follows.
    SecureString message;
    // Counts braces and square brackets together, outside strings only. In {"a":["}"]} it goes 1,
    // 2, skips the quoted brace, then 1 and 0, where the message ends. Which bracket closes which
    // is left to parse.
    int depth = 0;
    bool inString = false, escaped = false, started = false;
    // Whatever follows the closing bracket in the same chunk is dropped with this buffer, so a
    // second request sent along with the first is not kept for a later call.
    char buffer[4096];
    while (true) {
        ssize_t n = readSome(fd, buffer, sizeof buffer);
        if (n < 0) return Fault::unreadable;
        if (n == 0) return started ? Fault::cutShort : Fault::noRequest;
        for (ssize_t i = 0; i < n; ++i) {
            char c = buffer[i];
            // Tested before a character is added, so a message of exactly maximumRequestSize
            // characters is accepted if its last one closes it.
            if (message.size() >= maximumRequestSize) return Fault::tooLarge;
            if (!started) {
                // Leading white space is neither stored nor counted towards the limit, and input
                // holding nothing else ends as noRequest.
                if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
                if (c != '{' && c != '[') return Fault::notJSON;
                started = true;
            }
            message += c;
            if (inString) {
                // A backslash covers just the one character after it. Without this flag the quote
                // in "a\"b" would end the string early, and brackets after it would be counted.
                if (escaped) escaped = false;
                else if (c == '\\') escaped = true;
                else if (c == '"') inString = false;
                continue;
            }
            if (c == '"') inString = true;
            else if (c == '{' || c == '[') ++depth;
            else if (c == '}' || c == ']') {
                if (--depth == 0) return message;
            }
        }
    }
}

bool writeAnswer(int fd, std::string_view jsonText, bool nativeMessaging) {
    auto writeAll = [fd](const char* data, std::size_t size) {
        while (size > 0) {
            ssize_t n = ::write(fd, data, size);
            if (n < 0 && errno == EINTR) continue;
            // A write of 0 bytes counts as a failure too, since repeating it might never make
            // progress.
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    };
    if (nativeMessaging) {
        // The frame holds the length of the JSON alone, in bytes, and must go out before it.
        auto length = static_cast<std::uint32_t>(jsonText.size());
        if (!writeAll(reinterpret_cast<const char*>(&length), sizeof length)) return false;
    }
    if (!writeAll(jsonText.data(), jsonText.size())) return false;
    // The line feed ends the answer for a caller reading lines. In a framed stream it would lie
    // outside the counted length and be taken for the start of the next frame.
    if (!nativeMessaging && !writeAll("\n", 1)) return false;
    return true;
}

}  // namespace tessaly::AutoFillRequestCodec
