/*
 * Runs HTTP requests on libcurl, one easy handle per attempt, all attached to the transport's
 * share handle. The public send loops: it makes one attempt, works out the request a redirect
 * answer would lead to, and asks the policy whether to go on. During an attempt libcurl calls back
 * for header lines, body pieces and progress, and these callbacks gather the answer in one
 * Exchange. A callback that stops the transfer first sets a flag there, from which the attempt
 * picks the error to throw once libcurl returns.
 */
#include "Tessaly/platform/net/HTTPTransport.hpp"

#include <charconv>
#include <cmath>
#include <mutex>

#include <curl/curl.h>

#include "Tessaly/platform/net/CurlErrors.hpp"
#include "Tessaly/platform/net/URLError.hpp"

namespace tessaly {
namespace {

// Folds only the ASCII letters A to Z, so the result doesn't depend on the process locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Line ends are stripped only at the back, so a bare "\r\n" becomes empty, which onHeader takes as
// the end of a header block.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one attempt collects from libcurl's callbacks.
struct Exchange {
    // The body limit in bytes; received never passes it, which onBody's subtraction relies on.
    std::size_t limit = 0;
    std::size_t received = 0;
    const HTTPRequest* request = nullptr;
    bool sinkRefused = false;
    const std::function<bool()>* isCancelled = nullptr;
    HTTPResponse response;
    bool tooLarge = false;
    bool cancelled = false;
    // Set only from a well-formed Content-Length within the limit, and used to reserve the body's
    // memory.
    std::optional<unsigned long long> declaredLength;
};

// One header line, a status line, or the empty line that ends a header block (interim 1xx
// answers and their fields are dropped when the next block starts).
size_t onHeader(char* data, size_t size, size_t count, void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    const size_t length = size * count;
    std::string_view line(data, length);
    std::string_view content = trimmed(line);
    if (line.starts_with("HTTP/")) {
        exchange.response.headers.clear();
        exchange.response.statusCode = 0;
        exchange.declaredLength.reset();
        exchange.received = 0;
        auto space = line.find(' ');
        // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404,
        // and "HTTP/2 200" gives 200. The status is needed this early because a bodySink receives
        // the response while the transfer is still running.
        if (space != std::string_view::npos) {
            std::string_view code = line.substr(space + 1, 3);
            int status = 0;
            std::from_chars(code.data(), code.data() + code.size(), status);
            exchange.response.statusCode = status;
        }
        return length;
    }
    if (content.empty()) {
        return length;
    }
    // A line that begins with a blank continues the field before it: "X-A: one" followed by "
    // two" is stored as "one two". This test must come before the search for a colon, as a
    // continuation may contain one.
    if ((line.front() == ' ' || line.front() == '\t') && !exchange.response.headers.empty()) {
        auto& last = exchange.response.headers.back().second;
        last += " ";
        last += content;
        return length;
    }
    auto colon = content.find(':');
    if (colon == std::string_view::npos) return length;
    std::string name(trimmed(content.substr(0, colon)));
    std::string value(trimmed(content.substr(colon + 1)));
    if (equalsIgnoringCase(name, "Content-Length")) {
        unsigned long long declared = 0;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), declared);
        // Only a value that is a number to its last character counts. "12abc" declares nothing and
        // the field is merely stored, while a number too big for the type is certainly over the
        // limit and is refused like one.
        if (error == std::errc::result_out_of_range || (error == std::errc() && end == value.data() + value.size())) {
            if (error == std::errc::result_out_of_range || declared > exchange.limit) {
                // Refused on the declared length: not one byte of such a body is read.
                exchange.tooLarge = true;
                return 0;
            }
            exchange.declaredLength = declared;
        }
    }
    exchange.response.headers.emplace_back(std::move(name), std::move(value));
    return length;
}

// Counts a piece against the limit before storing it or handing it to the sink. Returning less
// than the length given makes libcurl end the transfer, so the flag set beforehand is what tells
// the reasons apart.
size_t onBody(char* data, size_t size, size_t count, void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    const size_t length = size * count;
    // Written as a subtraction because received + length could wrap around. With a limit of 10 and
    // 8 received, a piece of 2 still fits and one of 3 is refused.
    if (length > exchange.limit - exchange.received) {
        exchange.tooLarge = true;
        return 0;
    }
    exchange.received += length;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    if (exchange.request->bodySink) {
        if (!exchange.request->bodySink(exchange.response, ByteView(bytes, length))) {
            exchange.sinkRefused = true;
            return 0;
        }
        return length;
    }
    // Room for the declared body at once (never for a HEAD answer, which has none).
    if (exchange.response.body.capacity() == 0 && exchange.declaredLength) {
        exchange.response.body.reserve(
            static_cast<std::size_t>(std::min<unsigned long long>(*exchange.declaredLength, exchange.limit)));
    }
    exchange.response.body.insert(exchange.response.body.end(), bytes, bytes + length);
    return length;
}

// A nonzero return makes libcurl abort. The inner function is tested before the call because
// callers may pass an empty one, and calling that would throw.
int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& exchange = *static_cast<Exchange*>(context);
    if (exchange.isCancelled && *exchange.isCancelled && (*exchange.isCancelled)()) {
        exchange.cancelled = true;
        return 1;
    }
    return 0;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// Header lines may hold a credential: they are zeroed before libcurl frees them.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() {
        // libcurl holds its own copies of the lines, so zeroing the caller's SecureString alone
        // would leave these behind. The walk has to come before the list is freed.
        for (auto* item = list; item; item = item->next) secureZero(item->data, std::char_traits<char>::length(item->data));
        curl_slist_free_all(list);
    }
    void append(const SecureString& line) {
        // curl_slist_append returns null on failure and leaves the old list intact, so the pointer
        // is replaced only on success and the destructor can still release what was there.
        if (auto* grown = curl_slist_append(list, line.c_str())) list = grown;
    }
};

bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Holds what attempts on several threads reuse. There is one mutex for each kind of shared data,
// so a DNS lookup doesn't wait for a thread that is busy with TLS sessions. libcurl keeps the
// address of this object for its lock callbacks, so it must stay in place, which holding it by
// unique_ptr ensures.
struct HTTPTransport::Share {
    CURLSH* handle = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    Share() {
        // Global initialisation has to precede the first use of libcurl, and creating the share
        // handle is that first use here.
        initialiseCurlOnce();
        handle = curl_share_init();
        // The plus sign turns the lambda into a plain function pointer; curl_share_setopt is
        // variadic and can't take a closure object.
        curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
            static_cast<Share*>(self)->locks[data].lock();
        });
        curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* self) {
            static_cast<Share*>(self)->locks[data].unlock();
        });
        curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    // Cleanup runs in the destructor's body, while the mutexes still exist, because libcurl may
    // call the lock callbacks during it.
    ~Share() { curl_share_cleanup(handle); }
};

// The new field goes to the end of the list, whatever the position of those it replaces.
void HTTPRequest::setValue(std::string_view name, SecureString newValue) {
    removeValue(name);
    headers.push_back({std::string(name), std::move(newValue)});
}

void HTTPRequest::removeValue(std::string_view name) {
    std::erase_if(headers, [&](const HTTPHeaderField& field) { return equalsIgnoringCase(field.name, name); });
}

// The pointer refers into headers and is valid only until that list changes.
const SecureString* HTTPRequest::value(std::string_view name) const {
    for (const auto& field : headers) {
        if (equalsIgnoringCase(field.name, name)) return &field.value;
    }
    return nullptr;
}

std::optional<std::string> HTTPResponse::value(std::string_view name) const {
    for (const auto& [fieldName, fieldValue] : headers) {
        if (equalsIgnoringCase(fieldName, name)) return fieldValue;
    }
    return std::nullopt;
}

HTTPTransport::HTTPTransport() : HTTPTransport(Options{}) {}

HTTPTransport::HTTPTransport(Options options) : options_(std::move(options)), share_(std::make_unique<Share>()) {}

// Defined here because destroying the unique_ptr needs the complete Share type.
HTTPTransport::~HTTPTransport() = default;

// Each round sends the current request, starting with a copy of the caller's. The policy always
// sees the caller's original beside the proposal, so it can compare origins or restore a removed
// credential. The limit is checked only once the policy agrees to go on: with maxRedirects 16, the
// 17th accepted redirect throws, but a declined one is still returned as an answer.
HTTPResponse HTTPTransport::send(const HTTPRequest& request, const std::function<bool()>& isCancelled) const {
    HTTPRequest current = request;
    for (int followed = 0;; ++followed) {
        HTTPResponse response = sendOnce(current, isCancelled);
        if (!options_.redirectPolicy) return response;
        auto proposed = proposedRedirect(current, response);
        if (!proposed) return response;
        auto next = options_.redirectPolicy(request, *proposed, response);
        if (!next) return response;
        if (followed >= options_.maxRedirects) throw URLError(URLErrorCode::httpTooManyRedirects);
        current = std::move(*next);
    }
}

// Makes one attempt without following redirects. The Exchange, the header list and the request's
// body must live until curl_easy_perform returns, since libcurl holds only pointers to them.
HTTPResponse HTTPTransport::sendOnce(const HTTPRequest& request, const std::function<bool()>& isCancelled) const {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw URLError(URLErrorCode::unknown, "curl_easy_init failed");
    CURL* handle = easy.get();
    Exchange exchange;
    exchange.limit = request.maxResponseBytes;
    exchange.request = &request;
    exchange.isCancelled = &isCancelled;
    exchange.response.url = request.url;
    char errorText[CURL_ERROR_SIZE] = {};

    const std::string address = request.url.string();
    // Rounds up to whole seconds, at least 1: 0.2 gives 1 and 2.5 gives 3. A 0 must not get
    // through, because libcurl reads it as no limit or as its own default.
    const auto seconds = [](double value) { return static_cast<long>(std::ceil(std::max(value, 1.0))); };
    curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
    curl_easy_setopt(handle, CURLOPT_SHARE, share_->handle);
    // Keeps libcurl from using signals for timeouts, which would be unsafe with several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, seconds(request.timeout));
    // An idle transfer (not one byte a second for the whole interval) has timed out.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, seconds(request.timeout));
    // Set on each attempt, so every redirect that is followed starts with a fresh allowance.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, seconds(options_.resourceTimeout));
    if (options_.testCertificateAuthorities) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, options_.testCertificateAuthorities->c_str());
    }

    if (request.method == "HEAD") {
        // NOBODY also tells libcurl not to wait for a body; merely changing the method's name
        // would leave it waiting for the declared length.
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (request.body) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        // An empty body still needs a non-null pointer, since with null libcurl would ask a read
        // callback for the data.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->empty() ? "" : reinterpret_cast<const char*>(request.body->data()));
        // The POST option arranges the sending of the body, and CUSTOMREQUEST then replaces only
        // the verb, as for a PUT with a body.
        if (request.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    HeaderList headers;
    for (const auto& field : request.headers) {
        SecureString line(field.name.begin(), field.name.end());
        // In libcurl's syntax "Name;" sends a field with an empty value, whereas "Name:" would
        // remove the field.
        if (field.value.empty()) {
            line += ";";
        } else {
            line += ": ";
            line += field.value;
        }
        headers.append(line);
    }
    // libcurl would label a body as a form otherwise.
    if (request.body && !request.value("Content-Type")) headers.append("Content-Type:");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);

    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    // Progress reports are off by default, and without this onProgress would not be called and
    // cancelling would have no effect.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &exchange);

    CURLcode result = curl_easy_perform(handle);
    // The flags come before the result code, because a refusal in a callback reaches us as a
    // general write error that the mapping would turn into unknown.
    if (exchange.tooLarge) throw URLError(URLErrorCode::dataLengthExceedsMaximum);
    if (exchange.cancelled) throw URLError(URLErrorCode::cancelled);
    if (exchange.sinkRefused) throw URLError(URLErrorCode::cannotWriteToFile);
    if (result != CURLE_OK) {
        long verifyResult = 0;
        curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
        const char* detail = errorText[0]                     ? errorText
                             : result == CURLE_OUT_OF_MEMORY ? "The server sent a response header line that is too long."
                                                             : curl_easy_strerror(result);
        throw URLError(urlErrorCodeForCurl(result, verifyResult, errorText), detail);
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    exchange.response.statusCode = static_cast<int>(status);
    // The move is spelled out because a member of a local object is not moved implicitly on
    // return, and the body may be large.
    return std::move(exchange.response);
}

std::optional<HTTPRequest> proposedRedirect(const HTTPRequest& sent, const HTTPResponse& answer) {
    if (!isRedirectStatus(answer.statusCode)) return std::nullopt;
    auto location = answer.value("Location");
    if (!location || location->empty()) return std::nullopt;
    // Location may be relative, so it is resolved against the URL just sent, not the one the
    // caller started with.
    auto target = sent.url.resolving(*location);
    if (!target || !target->host || target->host->empty()) return std::nullopt;
    auto scheme = target->lowercasedScheme();
    if (scheme != "http" && scheme != "https") return std::nullopt;

    HTTPRequest next = sent;
    next.url = std::move(*target);
    // A 303 turns a PUT into a GET, while a 302 after a PUT keeps its method and body; only a POST
    // changes on 301 or 302. HEAD stays HEAD throughout. The fields that described the dropped
    // body go with it.
    const bool becomesGet = (answer.statusCode == 303 && sent.method != "HEAD") ||
                            ((answer.statusCode == 301 || answer.statusCode == 302) && sent.method == "POST");
    if (becomesGet) {
        next.method = "GET";
        next.body.reset();
        next.removeValue("Content-Type");
        next.removeValue("Content-Length");
    }
    // A credential is never carried on by default; a policy that wants it sets it again.
    next.removeValue("Authorization");
    return next;
}

}  // namespace tessaly
