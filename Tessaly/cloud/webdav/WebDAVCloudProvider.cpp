/*
 * Offers the files on a WebDAV server as a cloud provider: connecting, listing, reading and
 * writing. File operations start with accountContext, which loads the stored credential, then
 * build an address with requestURL, send the request and pass the status to judge. Writes prefer a
 * detour: uploadThroughScratch stores the bytes under a hidden name and moves them into place, and
 * an empty result sends the caller to a single PUT. After an upload removeAbandonedScratch tidies
 * the folder. Its table of due times is shared between calls and guarded by tidiedFoldersMutex_.
 */
#include "Tessaly/cloud/webdav/WebDAVCloudProvider.hpp"

#include <algorithm>
#include <memory>

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/AtomicFile.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/sync/CloudAccountStore.hpp"
#include "Tessaly/sync/CloudCredentialKeychain.hpp"

namespace tessaly {
namespace {

bool endsWithKdbx(const std::string& name) { return unicode::lowercased(name).ends_with(".kdbx"); }

// How a name stands to the upload scratch files of `target` (of any file when it is empty):
// marked as every scratch file the program makes now, the form an earlier release wrote
// (".<name>.upload-" and sixteen lower-case hex digits), which a user may give a file too, or
// neither.
storage::ScratchName uploadScratchNameOf(std::string_view name, std::string_view target) {
    using storage::ScratchName;
    if (storage::scratchNameOf(name, target) == ScratchName::marked) return ScratchName::marked;
    constexpr std::string_view marker = ".upload-";
    constexpr std::size_t tokenLength = 16;
    // The shortest name that fits has 26 characters: the dot, one for the owner, 8 for the marker
    // and 16 for the token. The test also keeps the subtraction below from wrapping around.
    if (name.size() < 2 + marker.size() + tokenLength || name.front() != '.') return ScratchName::none;
    const std::size_t markerAt = name.size() - tokenLength - marker.size();
    if (name.substr(markerAt, marker.size()) != marker ||
        name.substr(markerAt + marker.size()).find_first_not_of("0123456789abcdef") != std::string_view::npos) {
        return ScratchName::none;
    }
    // For ".a.upload-0123456789abcdef" the size is 26, markerAt is 2 and the owner is "a".
    const std::string_view owner = name.substr(1, markerAt - 1);
    if (owner.empty() || (!target.empty() && owner != target)) return ScratchName::none;
    return ScratchName::unmarked;
}

// Nextcloud's and ownCloud's files folders, under whatever path the server has.
bool isNextcloudFilesAddress(const URL& baseURL) {
    return baseURL.path.find("/remote.php/dav/files/") != std::string::npos ||
           baseURL.path.find("/remote.php/webdav/") != std::string::npos;
}

const Bytes& fileIdPropfindBody() {
    static const Bytes body = toBytes(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<D:propfind xmlns:D=\"DAV:\" xmlns:oc=\"http://owncloud.org/ns\">\n"
        "  <D:prop><oc:fileid/></D:prop>\n"
        "</D:propfind>");
    return body;
}

void reportDone(const CloudProvider::ProgressHandler& progress) {
    if (progress) progress(1.0);
}

}  // namespace

WebDAVCloudProvider::WebDAVCloudProvider(WebDAVClient client, Stores stores)
    : client_(std::move(client)), stores_(std::move(stores)) {}

WebDAVCloudProvider::Stores WebDAVCloudProvider::keychainStores() {
    Stores stores;
    stores.loadCredential = [](std::string_view accountId) { return CloudCredentialKeychain::load(providerId, accountId); };
    stores.saveCredential = [](ByteView credential, std::string_view accountId) {
        return CloudCredentialKeychain::save(credential, providerId, accountId);
    };
    stores.recordAccount = [](const CloudAccount& account) { CloudAccountStore::upsert(account); };
    stores.signOut = [](std::string_view accountId) { return CloudCredentialKeychain::signOut(providerId, accountId); };
    return stores;
}

// One instance for the process, built on the first call; the language makes that happen once even
// with several threads. Its users thus share the connections and the table of folders already
// tidied.
std::shared_ptr<WebDAVCloudProvider> WebDAVCloudProvider::shared() {
    static const auto provider =
        std::make_shared<WebDAVCloudProvider>(WebDAVClient(WebDAVClient::makeSessionTransport()), keychainStores());
    return provider;
}

bool WebDAVCloudProvider::installInRegistry() {
    return CloudProviderRegistry::install(CloudProviderKind::webDAV, [] { return shared(); });
}

CloudAccount WebDAVCloudProvider::authenticate() {
    throw CloudProviderError::unknown(
        "WebDAV connections are added with a server address, username, and password. Use Add Database \u2192 WebDAV "
        "to reconnect.");
}

// Missing data and data that cannot be decoded give the same empty result, so accountContext
// reports both as notAuthenticated instead of letting a decoding error out.
std::optional<WebDAVCredential> WebDAVCloudProvider::loadCredential(std::string_view accountId) const {
    auto data = stores_.loadCredential(accountId);
    if (!data) return std::nullopt;
    try {
        return WebDAVCredential::decoded(*data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool WebDAVCloudProvider::hasCredential(const std::string& accountId) const {
    return loadCredential(accountId).has_value();
}

bool WebDAVCloudProvider::signOut(const std::string& accountId) { return stores_.signOut(accountId); }

// Reads the store anew for each operation, so a credential saved by connect in the meantime is
// used by the next one. The URL is parsed again because the credential keeps it as text.
WebDAVCloudProvider::AccountContext WebDAVCloudProvider::accountContext(std::string_view accountId) const {
    auto credential = loadCredential(accountId);
    if (!credential) throw CloudProviderError(CloudProviderErrorCode::notAuthenticated);
    auto baseURL = URL::parse(credential->serverURL);
    if (!baseURL) throw CloudProviderError(CloudProviderErrorCode::invalidConfiguration);
    return {std::move(*baseURL), std::move(*credential)};
}

URL WebDAVCloudProvider::validatedBaseURL(std::string_view address, bool allowsUnencryptedHTTP) {
    try {
        return WebDAVConnectionConfiguration::normalizedServerURL(address, allowsUnencryptedHTTP);
    } catch (const WebDAVURLError& error) {
        if (error.code() == WebDAVURLErrorCode::insecureScheme) {
            throw CloudProviderError::unknown(
                "WebDAV requires an https:// server address unless unencrypted HTTP is explicitly allowed.");
        }
        throw CloudProviderError::unknown("The server address is not a valid URL.");
    }
}

// Gives paths one form: a leading slash, none at the end, and "/" for the root. " docs/a.kdbx/ "
// becomes "/docs/a.kdbx" and "//" becomes "/". Doubled slashes inside are left, and requestURL
// drops them.
std::string WebDAVCloudProvider::normalizedRemotePath(std::string_view path) {
    std::string text(unicode::trimmed(path));
    if (text.empty() || text == "/") return "/";
    if (text.front() != '/') text.insert(text.begin(), '/');
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Joins a plain, not yet encoded path to the base path. With "/dav" as base, "/My Files//a.kdbx"
// gives "/dav/My%20Files/a.kdbx"; the pieces are encoded one by one so that their separators stay
// slashes, and empty pieces vanish. A folder address ends in a slash.
URL WebDAVCloudProvider::requestURL(const URL& baseURL, std::string_view path, bool isFolder) {
    std::string joined;
    while (!path.empty()) {
        auto slash = path.find('/');
        std::string_view piece = path.substr(0, slash);
        if (!piece.empty()) {
            if (!joined.empty()) joined += '/';
            joined += percentEncoded(piece, URLCharacters::pathSegment);
        }
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    URL url = baseURL;
    if (url.path.empty() || url.path.back() != '/') url.path += '/';
    url.path += joined;
    if (isFolder && url.path.back() != '/') url.path += '/';
    return url;
}

// Picks the best mark the server offers: ETag, then OC-ETag, then the date with a prefix that lets
// ifMatchValue tell it from an entity tag. An empty result means the answer holds nothing to
// recognise a version by.
std::optional<std::string> WebDAVCloudProvider::revision(const WebDAVClient::Response& response) {
    // An ETag that is present but empty does not fall back to OC-ETag.
    const auto& tag = response.eTag ? response.eTag : response.ocETag;
    if (tag && !tag->empty()) return tag;
    if (response.lastModified && !response.lastModified->empty()) return "lastmod:" + *response.lastModified;
    return std::nullopt;
}

// W/"a" and "a" count as the same, while two different "lastmod:" texts do not, because what is
// left after the prefix must begin with a quote.
bool WebDAVCloudProvider::sameRevision(const std::string& known, const std::string& current) const {
    if (known == current) return true;
    const auto opaque = [](std::string_view tag) {
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        return tag;
    };
    // Only entity tags: a "lastmod:" revision names no content. Apache's own If condition on a
    // MOVE compares tags this way too.
    return opaque(known) == opaque(current) && opaque(known).starts_with('"');
}

std::optional<Date> WebDAVCloudProvider::lastModifiedDate(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    return MultistatusDelegate::parseHTTPDate(*text);
}

// Decides whether a write can carry a condition. A strong tag such as "abc" passes unchanged,
// quotes included; an empty result makes upload write without one.
std::optional<std::string> WebDAVCloudProvider::ifMatchValue(const std::optional<std::string>& expectedRev) {
    if (!expectedRev || expectedRev->empty()) return std::nullopt;
    // Apache refuses a weak If-Match, and a date is no entity tag at all.
    if (expectedRev->starts_with("lastmod:") || expectedRev->starts_with("W/") || expectedRev->starts_with("w/")) {
        return std::nullopt;
    }
    return expectedRev;
}

std::vector<CloudFile> WebDAVCloudProvider::filterBySearchText(std::vector<CloudFile> files,
                                                               const std::optional<std::string>& query) {
    if (!query) return files;
    std::string needle = unicode::lowercased(unicode::trimmed(*query));
    if (needle.empty()) return files;
    std::erase_if(files, [&](const CloudFile& file) {
        return unicode::lowercased(file.name).find(needle) == std::string::npos;
    });
    return files;
}

// Folders come before files, then names in localized order. Of two names that compare equal
// neither is less than the other, so stable_sort keeps them as the server sent them.
bool WebDAVCloudProvider::listingOrder(const CloudFile& a, const CloudFile& b) {
    if (a.isFolder != b.isFolder) return a.isFolder;
    return unicode::localizedCaseInsensitiveCompare(a.name, b.name) < 0;
}

// Common road for requests that need extra headers or a sink. The body is only a view and must
// stay alive until the call returns. The status comes back unjudged, because several callers give
// 404, 405 or 412 a meaning of their own.
WebDAVClient::Response WebDAVCloudProvider::send(const AccountContext& context, const URL& url, std::string method,
                                                 std::optional<ByteView> body,
                                                 const std::vector<HTTPHeaderField>& extraHeaders,
                                                 const CancellationToken& cancel, HTTPRequest::BodySink sink) const {
    HTTPRequest request =
        WebDAVClient::makeRequest(url, std::move(method), context.credential.username, context.credential.password);
    for (const auto& field : extraHeaders) request.setValue(field.name, field.value);
    request.body = body;
    request.bodySink = std::move(sink);
    return WebDAVClient::makeResponse(
        WebDAVClient::mappingFailures([&] { return client_.transport()(request, cancel); }));
}

void WebDAVCloudProvider::judge(const WebDAVClient::Response& response, bool afterPropfind) {
    if (auto error = WebDAVClient::errorForStatus(response.statusCode, afterPropfind)) throw *error;
}

CloudAccount WebDAVCloudProvider::connect(const WebDAVConnectionConfiguration& configuration,
                                          const CancellationToken& cancel) {
    URL baseURL = validatedBaseURL(configuration.serverURL, configuration.allowsUnencryptedHTTP);
    WebDAVCredential credential{baseURL.string(), configuration.username, configuration.password};
    // The server must accept the login before anything is saved, so a mistyped password leaves no
    // trace in the stores.
    judge(client_.propfind(baseURL, "0", credential.username, credential.password, cancel), true);
    std::string accountId = WebDAVConnectionConfiguration::accountID(baseURL, credential.username);
    if (!stores_.saveCredential(credential.encoded(), accountId)) {
        throw CloudProviderError::unknown("Could not securely store the WebDAV credentials.");
    }
    CloudAccount account{accountId, WebDAVConnectionConfiguration::displayName(baseURL, credential.username),
                         providerId};
    // Recorded after the credential is saved: a failed save then leaves no account that cannot
    // sign in.
    stores_.recordAccount(account);
    return account;
}

std::vector<CloudFile> WebDAVCloudProvider::listFiles(const std::string& accountId,
                                                      const std::optional<std::string>& folderPath,
                                                      const std::optional<std::string>& query, bool includeAllFiles,
                                                      const CancellationToken& cancel) {
    AccountContext context = accountContext(accountId);
    std::string folder = normalizedRemotePath(folderPath.value_or("/"));
    // The root is asked for at the very address connect has tested; going through requestURL could
    // add a slash.
    URL url = folder == "/" ? context.baseURL : requestURL(context.baseURL, folder, true);
    auto response = client_.propfind(url, "1", context.credential.username, context.credential.password, cancel);
    judge(response, true);
    std::vector<CloudFile> files;
    for (auto& resource : MultistatusDelegate::parse(response.data, url, false)) {
        // The test by name comes first since it costs no request; the scratch check below may have
        // to read the start of the file from the server.
        if (!resource.isFolder && !includeAllFiles && !endsWithKdbx(resource.name)) continue;
        CloudFile file;
        file.path = folder == "/" ? "/" + resource.name : folder + "/" + resource.name;
        // Hidden are only the scratch files that a clean-up would remove.
        if (isOwnUploadScratch(context, file.path, resource, {}, WebDAVClient::requestTimeout, cancel)) continue;
        file.id = file.path;
        file.name = std::move(resource.name);
        file.isFolder = resource.isFolder;
        file.modifiedDate = resource.lastModified;
        file.size = resource.contentLength;
        files.push_back(std::move(file));
    }
    files = filterBySearchText(std::move(files), query);
    std::stable_sort(files.begin(), files.end(), listingOrder);
    return files;
}

// The sink writes the body piece by piece as it arrives. The destination changes at commit, which
// comes after the status was judged; a failure before that leaves it as it was.
CloudFileMetadata WebDAVCloudProvider::download(const std::string& accountId, const std::string& fileId,
                                                const std::filesystem::path& destination,
                                                const ProgressHandler& progress, const CancellationToken& cancel) {
    AccountContext context = accountContext(accountId);
    URL url = requestURL(context.baseURL, fileId, false);
    // The body goes straight into a scratch file beside the destination, which replaces the
    // destination by rename once it is complete: the old file stays whole until then.
    std::optional<AtomicFileWriter> writer;
    std::exception_ptr writeFailure;
    auto sink = [&](const HTTPResponse& head, ByteView piece) {
        if (head.statusCode < 200 || head.statusCode > 299) return true;  // an error page is not kept
        try {
            if (!writer) writer.emplace(destination, true);
            writer->append(piece);
            return true;
        } catch (...) {
            // Kept aside, and false stops the transfer. The transport then fails with an error of
            // its own, and the handler below throws this one in its place, as it names the real
            // cause.
            writeFailure = std::current_exception();
            return false;
        }
    };
    WebDAVClient::Response response;
    try {
        response = send(context, url, "GET", std::nullopt, {}, cancel, sink);
    } catch (...) {
        if (writeFailure) std::rethrow_exception(writeFailure);
        throw;
    }
    judge(response, false);
    // An empty file may bring no piece, so the sink has made no writer; without this line there
    // would be nothing to commit and the destination would not be replaced.
    if (!writer) writer.emplace(destination, true);
    writer->commit();
    reportDone(progress);
    CloudFileMetadata metadata;
    metadata.modifiedDate = lastModifiedDate(response.lastModified).value_or(stores_.now());
    metadata.size = static_cast<std::int64_t>(writer->size());
    metadata.rev = revision(response);
    return metadata;
}

CloudFileMetadata WebDAVCloudProvider::metadata(const std::string& accountId, const std::string& fileId,
                                                const CancellationToken& cancel) {
    AccountContext context = accountContext(accountId);
    URL url = requestURL(context.baseURL, fileId, false);
    auto response = client_.propfind(url, "0", context.credential.username, context.credential.password, cancel);
    judge(response, true);
    auto resources = MultistatusDelegate::parse(response.data, url, true);
    if (resources.empty()) throw CloudProviderError(CloudProviderErrorCode::fileNotFound);
    const auto& resource = resources.front();
    CloudFileMetadata metadata;
    metadata.modifiedDate = resource.lastModified.value_or(stores_.now());
    metadata.size = resource.contentLength.value_or(0);
    if (resource.eTag && !resource.eTag->empty()) metadata.rev = resource.eTag;
    return metadata;
}

std::pair<Date, std::optional<std::string>> WebDAVCloudProvider::storedState(const AccountContext& context,
                                                                             const URL& url,
                                                                             const WebDAVClient::Response& put,
                                                                             const CancellationToken& cancel) const {
    if (auto rev = revision(put)) return {lastModifiedDate(put.lastModified).value_or(stores_.now()), rev};
    try {
        auto head = send(context, url, "HEAD", std::nullopt, {}, cancel);
        return {lastModifiedDate(head.lastModified).value_or(stores_.now()), revision(head)};
    } catch (...) {
        // The content is stored; only its new revision is unknown. A cancellation that
        // lands here is not reported either: the server holds the bytes.
        return {stores_.now(), std::nullopt};
    }
}

CloudFileMetadata WebDAVCloudProvider::upload(const std::string& accountId, const std::string& fileId, ByteView bytes,
                                              const std::optional<std::string>& expectedRev,
                                              const ProgressHandler& progress, const CancellationToken& cancel) {
    AccountContext context = accountContext(accountId);
    URL url = requestURL(context.baseURL, fileId, false);
    const auto condition = ifMatchValue(expectedRev);
    // Called when a 412 arrives. The extra HEAD lets the error carry the server's current
    // revision; if it fails with a CloudProviderError the conflict is reported without one, while
    // a cancellation, which is not mapped to that type, leaves the upload as itself.
    const auto conflict = [&]() -> CloudProviderError {
        std::optional<std::string> current;
        try {
            current = revision(send(context, url, "HEAD", std::nullopt, {}, cancel));
        } catch (const CloudProviderError&) {
        }
        return CloudProviderError::conflict(current);
    };

    // A server that writes a PUT in place would leave the database torn by an interrupted
    // upload: the bytes go to a hidden scratch file beside it first, which then replaces it
    // in one MOVE. Where a MOVE onto the file would make it another file (a new id, its shares
    // gone) the server stores a PUT whole, and the single PUT replaces it; servers that refuse
    // either step of the scratch road get it too.
    std::optional<WebDAVClient::Response> stored;
    if (!keepsIdentityThroughPut(context, url, cancel)) {
        if (auto moved = uploadThroughScratch(context, fileId, url, bytes, condition, cancel)) {
            if (moved->statusCode == 412) throw conflict();
            judge(*moved, false);
            stored = std::move(moved);
        }
    }
    // Reached when the file keeps its identity through a PUT or when the scratch road was refused.
    // A failure status from the MOVE does not come here, as judge has already thrown.
    if (!stored) {
        std::vector<HTTPHeaderField> headers = {{"Content-Type", "application/octet-stream"}};
        if (condition) headers.push_back({"If-Match", SecureString(condition->begin(), condition->end())});
        auto put = send(context, url, "PUT", bytes, headers, cancel);
        if (put.statusCode == 412) throw conflict();
        judge(put, false);
        stored = std::move(put);
    }
    // Done once the content is stored, so tidying cannot get in the way of the save; its request
    // failures stay inside.
    removeAbandonedScratch(context, fileId);
    reportDone(progress);
    auto [date, rev] = storedState(context, url, *stored, cancel);
    return {date, std::nullopt, static_cast<std::int64_t>(bytes.size()), rev};
}

// Names a fresh scratch file in the folder of fileId. Eight random bytes give a token of 16 hex
// digits, each byte as its high and low half: 167 becomes "a7". The random part keeps two uploads
// of one file from writing to the same name.
std::string WebDAVCloudProvider::scratchPath(std::string_view fileId) {
    const std::string path = normalizedRemotePath(fileId);
    const auto slash = path.rfind('/');
    std::uint8_t random[8];
    if (crypto::randomFill(random) != 0) throw CloudProviderError::unknown("No random numbers are available.");
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    for (auto byte : random) {
        token += digits[byte >> 4];
        token += digits[byte & 15];
    }
    return path.substr(0, slash + 1) + scratchFileName(std::string_view(path).substr(slash + 1), token);
}

// Tells upload whether a plain PUT is the better choice. A recognised address answers without a
// request; elsewhere the server shows it by reporting a file id. A status other than 207 or a body
// that cannot be parsed counts as no, but a transport failure is thrown.
bool WebDAVCloudProvider::keepsIdentityThroughPut(const AccountContext& context, const URL& url,
                                                  const CancellationToken& cancel) const {
    if (isNextcloudFilesAddress(context.baseURL)) return true;
    auto response = send(context, url, "PROPFIND", ByteView(fileIdPropfindBody()),
                         {{"Depth", "0"}, {"Content-Type", "application/xml; charset=utf-8"}}, cancel);
    if (response.statusCode != 207) return false;
    try {
        auto resources = MultistatusDelegate::parse(response.data, url, true);
        return !resources.empty() && resources.front().fileId.has_value();
    } catch (const WebDAVPropfindParseError&) {
        return false;
    }
}

std::optional<Bytes> WebDAVCloudProvider::fileStart(const AccountContext& context, const URL& url, double timeout,
                                                    const CancellationToken& cancel) const {
    constexpr std::size_t length = storage::scratchFileStartLength;
    HTTPRequest request =
        WebDAVClient::makeRequest(url, "GET", context.credential.username, context.credential.password);
    request.timeout = timeout;
    // Both ends of a byte range are included, hence length - 1 for length bytes.
    request.setValue("Range", SecureString("bytes=0-" + std::to_string(length - 1)));
    // A server that ignores the range sends the whole file: reading stops after its start.
    Bytes start;
    // Returning false ends the transfer: at once for an error page, or when enough bytes are in.
    // The last piece is cut to wanted, so start does not grow beyond length.
    request.bodySink = [&](const HTTPResponse& head, ByteView piece) {
        if (head.statusCode != 200 && head.statusCode != 206) return false;
        const std::size_t wanted = std::min(piece.size(), length - start.size());
        start.insert(start.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(wanted));
        return start.size() < length;
    };
    try {
        const HTTPResponse response = client_.transport()(request, cancel);
        if (response.statusCode != 200 && response.statusCode != 206) return std::nullopt;
    } catch (...) {
        if (cancel.isCancelled()) throw;
        // A stop by the sink surfaces as an exception too. A full start means that it was such a
        // stop and counts as success; with less, the file's start is unknown. A file shorter than
        // length ends normally and is returned as it is.
        if (start.size() < length) return std::nullopt;
    }
    return start;
}

// Decides by name first, which costs no request, and hands the content over as a function, so that
// the start is fetched only if the check calls for it. An empty target accepts the scratch files
// of any file, as listFiles wants; the clean-up passes the one file it tidies for.
bool WebDAVCloudProvider::isOwnUploadScratch(const AccountContext& context, const std::string& path,
                                             const WebDAVResource& resource, std::string_view target, double timeout,
                                             const CancellationToken& cancel) const {
    if (resource.isFolder) return false;
    const storage::ScratchName form = uploadScratchNameOf(resource.name, target);
    if (form == storage::ScratchName::none) return false;
    // A server tells no owner or permissions: the older name goes by content alone.
    storage::ScratchFileFacts facts;
    // A missing or negative length leaves the size unset rather than wrapping to a huge one.
    if (resource.contentLength && *resource.contentLength >= 0) {
        facts.size = static_cast<std::uint64_t>(*resource.contentLength);
    }
    facts.start = [&] { return fileStart(context, requestURL(context.baseURL, path, false), timeout, cancel); };
    return storage::isOwnScratchFile(form, facts);
}

// The result has three forms. Empty means the server refuses this way of storing, and the caller
// sends a single PUT instead; a Response is the MOVE's answer, good or bad, for the caller to
// judge; a transport failure or cancellation is thrown after an attempt to remove the scratch
// file. Passing false for overwrite is how createFile keeps an existing file from being replaced.
std::optional<WebDAVClient::Response> WebDAVCloudProvider::uploadThroughScratch(
    const AccountContext& context, std::string_view fileId, const URL& target, ByteView bytes,
    const std::optional<std::string>& condition, const CancellationToken& cancel, bool overwrite) const {
    const URL scratch = requestURL(context.baseURL, scratchPath(fileId), false);
    // Whatever ends the upload early, the scratch file does not stay behind. Its removal
    // does not wait on the caller's cancellation, and is brief.
    const auto removeScratch = [&] {
        try {
            HTTPRequest request = WebDAVClient::makeRequest(scratch, "DELETE", context.credential.username,
                                                            context.credential.password);
            request.timeout = scratchRemovalTimeout;
            client_.transport()(request, CancellationToken{});
        } catch (...) {
        }
    };
    WebDAVClient::Response put;
    try {
        put = send(context, scratch, "PUT", bytes, {{"Content-Type", "application/octet-stream"}}, cancel);
    } catch (...) {
        // A broken PUT may have left part of the bytes under the scratch name.
        removeScratch();
        throw;
    }
    if (put.statusCode < 200 || put.statusCode > 299) {
        // A server that keeps no such name (or refuses it) is judged on the file itself.
        if (put.statusCode != 404 && put.statusCode != 409) removeScratch();
        return std::nullopt;
    }

    const auto move = [&](bool conditional) {
        std::vector<HTTPHeaderField> headers = {
            {"Destination", SecureString(target.string())}, {"Overwrite", overwrite ? "T" : "F"}};
        // If-Match on a MOVE speaks of its source; the tagged If speaks of the target.
        if (conditional && condition) {
            // The target's address in angle brackets ties the condition to it; the entity tag
            // follows in square brackets inside round ones, with its own quotes kept.
            const std::string tagged = "<" + target.string() + "> ([" + *condition + "])";
            headers.push_back({"If", SecureString(tagged.begin(), tagged.end())});
        }
        return send(context, scratch, "MOVE", std::nullopt, headers, cancel);
    };
    try {
        auto moved = move(true);
        // Without a condition a 412 comes from Overwrite F meeting an existing file, which is a
        // true conflict, so it is not tried again.
        if (moved.statusCode == 412 && condition) {
            // Some servers confirm a tagged If only against their locks and refuse every
            // entity tag. When the target still is the revision expected, that refusal
            // was no conflict: the replacement goes ahead as a PUT there would.
            auto head = send(context, target, "HEAD", std::nullopt, {}, cancel);
            if (head.statusCode >= 200 && head.statusCode <= 299 && revision(head) == condition) moved = move(false);
        }
        if (moved.statusCode == 405 || moved.statusCode == 501) {
            removeScratch();
            return std::nullopt;
        }
        // After a successful MOVE the scratch name is gone, so there is nothing to delete.
        if (moved.statusCode < 200 || moved.statusCode > 299) removeScratch();
        return moved;
    } catch (...) {
        // If the MOVE did take effect before the failure, the scratch name no longer exists and
        // the DELETE leaves the target alone.
        removeScratch();
        throw;
    }
}

// Deletes scratch files that broken uploads of this file left behind. A folder is looked at about
// once an hour, or sooner when a younger scratch file was seen. The work follows a finished save,
// so request failures end it quietly and the caller's cancellation does not apply.
void WebDAVCloudProvider::removeAbandonedScratch(const AccountContext& context, std::string_view fileId) const {
    static constexpr double abandonedAfter = 3600;
    const std::string path = normalizedRemotePath(fileId);
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    const std::string target = path.substr(folder.size());
    const std::string key = context.baseURL.string() + folder;
    const Date lookedAt = stores_.now();
    // Can only bring the next look forward, since it takes the earlier of the two times.
    const auto lookAgainIn = [&](double seconds) {
        std::lock_guard lock(tidiedFoldersMutex_);
        auto& due = nextTidying_[key];
        due = std::min(due, lookedAt.advanced(seconds));
    };
    {
        std::lock_guard lock(tidiedFoldersMutex_);
        auto [due, first] = nextTidying_.try_emplace(key, lookedAt);
        if (!first && lookedAt < due->second) return;
        // The next look is booked before the requests start and the lock is let go, so a second
        // save arriving meanwhile skips the folder and the network is not used under the lock.
        due->second = lookedAt.advanced(abandonedAfter);
    }
    try {
        const URL folderURL = folder == "/" ? context.baseURL : requestURL(context.baseURL, folder, true);
        // Brief, like the removals: the upload it follows is already stored.
        HTTPRequest listing = WebDAVClient::makeRequest(folderURL, "PROPFIND", context.credential.username,
                                                        context.credential.password);
        listing.body = ByteView(WebDAVClient::propfindBody());
        listing.setValue("Depth", "1");
        listing.setValue("Content-Type", "application/xml; charset=utf-8");
        listing.timeout = scratchRemovalTimeout;
        const HTTPResponse response = client_.transport()(listing, CancellationToken{});
        if (response.statusCode < 200 || response.statusCode > 299) return;
        // The server wrote the files' dates by its own clock, which this machine's may be far from.
        const auto now = lastModifiedDate(response.value("Date"));
        // Without the server's own time no age can be told, and nothing is deleted.
        if (!now) return;
        for (const auto& resource : MultistatusDelegate::parse(response.body, folderURL, false)) {
            // A scratch file an upload is writing now is younger: only the forgotten go, and a
            // later save looks again once this one would be.
            if (!resource.lastModified) continue;
            // Both times come from the server. With a Date of 12:00 and a file last changed at
            // 11:20 the age is 2400 seconds, so the file stays and, if it is a scratch file, the
            // folder is due again in 1200.
            const double age = now->timeIntervalSince(*resource.lastModified);
            if (age < abandonedAfter) {
                // A date ahead of the server's clock gives a negative age; it counts as 0, which
                // keeps the wait within the hour.
                if (!resource.isFolder && uploadScratchNameOf(resource.name, target) != storage::ScratchName::none)
                    lookAgainIn(abandonedAfter - std::max(age, 0.0));
                continue;
            }
            // The name alone does not allow a deletion, as a user's file may have the older form.
            if (!isOwnUploadScratch(context, folder + resource.name, resource, target, scratchRemovalTimeout, {}))
                continue;
            HTTPRequest removal = WebDAVClient::makeRequest(requestURL(context.baseURL, folder + resource.name, false),
                                                            "DELETE", context.credential.username,
                                                            context.credential.password);
            removal.timeout = scratchRemovalTimeout;
            client_.transport()(removal, CancellationToken{});
        }
    } catch (...) {
    }
}

// Creates a file under a name that must be free. That is tested by the PROPFIND before the
// transfer and again by the server as the file is put in place, since another client may take the
// name in between.
CloudCreatedFile WebDAVCloudProvider::createFile(const std::string& accountId, const std::string& remotePath,
                                                 ByteView bytes, const ProgressHandler& progress,
                                                 const CancellationToken& cancel) {
    AccountContext context = accountContext(accountId);
    URL url = requestURL(context.baseURL, remotePath, false);
    // Some servers ignore If-None-Match and would overwrite: ask first whether anything is there.
    auto probe = client_.propfind(url, "0", context.credential.username, context.credential.password, cancel);
    if (probe.statusCode >= 200 && probe.statusCode <= 299) throw CloudProviderError::conflict(std::nullopt);
    // 404 is the answer wanted. Another status here lies outside 2xx, so judge throws and nothing
    // is written.
    if (probe.statusCode != 404) judge(probe, true);

    // As an upload, through a scratch file moved into place without overwriting: an
    // interrupted create leaves no torn database under the name. Servers that refuse the
    // scratch road get the single PUT.
    std::optional<WebDAVClient::Response> stored =
        uploadThroughScratch(context, remotePath, url, bytes, std::nullopt, cancel, false);
    if (!stored) {
        // If-None-Match with a star asks the server to refuse the PUT when the name exists; it
        // then answers 412, as a MOVE without overwriting does.
        stored = send(context, url, "PUT", bytes,
                      {{"Content-Type", "application/octet-stream"}, {"If-None-Match", "*"}}, cancel);
    }
    const WebDAVClient::Response& put = *stored;
    if (put.statusCode == 412) throw CloudProviderError::conflict(std::nullopt);
    judge(put, false);
    reportDone(progress);
    auto [date, rev] = storedState(context, url, put, cancel);
    const auto size = static_cast<std::int64_t>(bytes.size());
    CloudCreatedFile created;
    // The normalised path is the id, in the same form as listFiles gives: "docs/new.kdbx" becomes
    // "/docs/new.kdbx".
    created.file.path = normalizedRemotePath(remotePath);
    created.file.id = created.file.path;
    created.file.name = WebDAVPath::lastComponent(created.file.path);
    created.file.isFolder = false;
    created.file.modifiedDate = date;
    created.file.size = size;
    created.metadata = {date, std::nullopt, size, rev};
    return created;
}

}  // namespace tessaly
