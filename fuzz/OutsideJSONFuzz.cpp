// The JSON the program reads from outside, through each format's own reader. Only the typed
// errors a reader promises may come out; anything else (a crash, a sanitizer report, a stray
// exception) is a finding. Where a format is also written, what a reader accepts must be
// written and read back to the same value.
//
// The first byte chooses the format (modulo 8):
//   0  Nextcloud's answer that opens a sign-in        4  the database list file
//   1  Nextcloud's answer to a poll (https only)      5  an AutoFill request on standard input
//   2  the same, plain http allowed                   6  an AutoFill request in a browser's frame
//   3  a pending-upload marker                        7  the credential identity store file

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "Tessaly/autofill/AutoFillRequestCodec.hpp"
#include "Tessaly/autofill/CredentialIdentityStore.hpp"
#include "Tessaly/cloud/webdav/NextcloudLoginFlow.hpp"
#include "Tessaly/storage/CloudModels.hpp"
#include "Tessaly/storage/DatabaseReference.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"
#include "Tessaly/sync/CloudProviderError.hpp"

using namespace tessaly;

namespace {

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// A sign-in flow whose server answers every request with the input.
NextcloudLoginFlow answering(ByteView body) {
    NextcloudLoginFlow flow;
    flow.transport = [body](const HTTPRequest&, const CancellationToken&) {
        HTTPResponse response;
        response.statusCode = 200;
        response.body.assign(body.begin(), body.end());
        return response;
    };
    return flow;
}

const URL& server() {
    static const URL url = *URL::parse("https://cloud.example.com/nextcloud/");
    return url;
}

void signIn(ByteView input, int step) {
    const NextcloudLoginFlow flow = answering(input);
    try {
        if (step == 0) {
            flow.initiate(server());
        } else if (auto credential = flow.poll("token", *URL::parse("https://cloud.example.com/login/v2/poll"),
                                               step == 2)) {
            // The user id is asked of the server the answer named, answered alike.
            flow.userID(*credential);
        }
    } catch (const CloudProviderError&) {
    }
}

void pendingUploadMarker(ByteView input) {
    PendingUploadQueue::Marker marker;
    try {
        marker = decodePendingUploadMarker(input);
    } catch (const JSONDecodingError&) {
        return;
    } catch (const nlohmann::json::parse_error&) {
        return;
    } catch (const nlohmann::json::out_of_range& error) {
        if (error.id == 406) return;  // a number too large: the parser's own error
        throw;
    }
    const Bytes written = encodePendingUploadMarker(marker);
    if (decodePendingUploadMarker(written) != marker) finding("A marker read back differs from the one written.");
}

void databaseList(ByteView input) {
    const DecodedDatabaseList decoded = decodeDatabaseList(input);
    const auto written = encodeDatabaseList(decoded.references);
    if (!written) return;  // a text that is not UTF-8: the list is not saved
    const DecodedDatabaseList again = decodeDatabaseList(view(*written));
    if (again.damaged || again.references != decoded.references)
        finding("A database list read back differs from the one written.");
}

void autoFillRequest(ByteView input, bool nativeMessaging) {
    // The request arrives on a descriptor: one in memory, without the file system.
    const int fd = memfd_create("request", 0);
    if (fd < 0) return;
    const auto* bytes = input.data();
    std::size_t left = input.size();
    while (left > 0) {
        const ssize_t n = write(fd, bytes, left);
        if (n <= 0) break;
        bytes += n;
        left -= static_cast<std::size_t>(n);
    }
    lseek(fd, 0, SEEK_SET);
    const auto message = AutoFillRequestCodec::readRequest(fd, nativeMessaging);
    close(fd);
    if (const auto* text = std::get_if<SecureString>(&message))
        AutoFillRequestCodec::parse(std::string_view(text->data(), text->size()));
}

void identityStore(ByteView input) {
    const auto identities =
        SystemCredentialIdentityStore::decode(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
    if (!identities) return;
    const auto again = SystemCredentialIdentityStore::decode(SystemCredentialIdentityStore::encode(*identities));
    if (again != identities) finding("Identities read back differ from those written.");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView input(data + 1, size - 1);
    switch (data[0] % 8) {
        case 0:
        case 1:
        case 2: signIn(input, data[0] % 8); break;
        case 3: pendingUploadMarker(input); break;
        case 4: databaseList(input); break;
        case 5: autoFillRequest(input, false); break;
        case 6: autoFillRequest(input, true); break;
        default: identityStore(input); break;
    }
    return 0;
}
