#pragma once

// zlib as every other reader of our files has it, with none of our own fallbacks.

#include <zlib.h>

#include <optional>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly::testing {

// One gzip member, inflated to its end with nothing left over; nullopt when zlib refuses it.
inline std::optional<Bytes> plainInflate(ByteView member) {
    z_stream s{};
    if (inflateInit2(&s, 31) != Z_OK) return std::nullopt;
    Bytes out(std::size_t{1} << 16);
    std::size_t used = 0;
    s.next_in = const_cast<Bytef*>(member.data());
    s.avail_in = static_cast<uInt>(member.size());
    int status;
    do {
        if (out.size() - used < 65536) out.resize(out.size() * 2);
        s.next_out = out.data() + used;
        s.avail_out = static_cast<uInt>(out.size() - used);
        status = inflate(&s, Z_NO_FLUSH);
        used = out.size() - s.avail_out;
    } while (status == Z_OK);
    const bool whole = status == Z_STREAM_END && s.avail_in == 0;
    inflateEnd(&s);
    if (!whole) return std::nullopt;
    out.resize(used);
    return out;
}

}  // namespace tessaly::testing
