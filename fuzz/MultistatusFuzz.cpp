// Feeds one input to the PROPFIND multistatus reader, once for a folder listing and once
// for a single resource. Only its typed error may come out.

#include <cstddef>
#include <cstdint>

#include "Tessaly/cloud/webdav/Multistatus.hpp"

using namespace tessaly;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const URL folder = *URL::parse("https://cloud.example/remote.php/dav/files/a%20b/");
    static const URL file = *URL::parse("https://cloud.example/remote.php/dav/files/a%20b/db.kdbx");
    ByteView body(data, size);
    try {
        MultistatusDelegate::parse(body, folder, false);
        MultistatusDelegate::parse(body, file, true);
    } catch (const WebDAVPropfindParseError&) {
    }
    return 0;
}
