#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include <zlib.h>

#include "Tessaly/kdbx/Gzip.hpp"
#include "Tessaly/kdbx/GzipPipe.hpp"
#include "Tessaly/kdbx/KDBXErrors.hpp"
#include "kdbx/support/PlainZlib.hpp"
#include "support/ThreadCount.hpp"

namespace tessaly {
namespace {

using KDBXCrypto::CryptoError;
using KDBXCrypto::CryptoErrorCode;

Bytes deflateWith(ByteView data, int windowBits) {
    z_stream s{};
    deflateInit2(&s, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&s, data.size()) + 32);
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// Without a limit, the one that the input's size gives.
bool decompressFails(ByteView data, std::optional<std::size_t> limit = std::nullopt) {
    try {
        if (limit)
            KDBXCrypto::gzipDecompress(data, *limit);
        else
            KDBXCrypto::gzipDecompress(data);
    } catch (const CryptoError& e) {
        return e.code() == CryptoErrorCode::decompressionFailed;
    }
    return false;
}

Bytes sample(std::size_t n) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 7));
    return data;
}

TEST(Gzip, RoundTripsAcrossChunkSizes) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{300000}}) {
        const Bytes data = sample(n);
        const Bytes packed = KDBXCrypto::gzipCompress(data);
        ASSERT_GE(packed.size(), 3u);
        EXPECT_EQ(packed[0], 0x1F);
        EXPECT_EQ(packed[1], 0x8B);
        EXPECT_EQ(packed[2], 0x08);
        if (n == 0) {
            EXPECT_TRUE(decompressFails(packed));  // nothing inside: every attempt yields no bytes
        } else {
            EXPECT_EQ(KDBXCrypto::gzipDecompress(packed), data);
        }
    }
}

// A few hundred bytes that inflate to a megabyte: the output starts near the input's size
// and grows many times over, in every format.
TEST(Gzip, SmallInputGrowsToALargeOutput) {
    Bytes data;
    while (data.size() < (std::size_t{1} << 20)) {
        for (char c : std::string_view("<Entry><String><Key>Title</Key><Value>x</Value></String></Entry>")) data.push_back(static_cast<std::uint8_t>(c));
        data.push_back(static_cast<std::uint8_t>(data.size() >> 12));
    }
    const Bytes packed = KDBXCrypto::gzipCompress(data);
    ASSERT_LT(packed.size() * 64, data.size());
    EXPECT_EQ(KDBXCrypto::gzipDecompress(packed), data);
    EXPECT_EQ(KDBXCrypto::gzipDecompress(deflateWith(data, 15)), data);
    EXPECT_EQ(KDBXCrypto::gzipDecompress(deflateWith(data, -15)), data);
}

TEST(Gzip, ReadsZlibAndRawDeflateToo) {
    const Bytes data = sample(5000);
    EXPECT_EQ(KDBXCrypto::gzipDecompress(deflateWith(data, 15)), data);
    EXPECT_EQ(KDBXCrypto::gzipDecompress(deflateWith(data, -15)), data);
}

TEST(Gzip, StopsAtTheEndOfTheFirstMember) {
    const Bytes first = sample(100);
    Bytes packed = KDBXCrypto::gzipCompress(first);
    const Bytes second = KDBXCrypto::gzipCompress(Bytes(50, 1));
    packed.insert(packed.end(), second.begin(), second.end());
    EXPECT_EQ(KDBXCrypto::gzipDecompress(packed), first);
    packed.insert(packed.end(), {0xDE, 0xAD});
    EXPECT_EQ(KDBXCrypto::gzipDecompress(packed), first);
}

TEST(Gzip, RefusesEmptyCutAndGarbage) {
    EXPECT_TRUE(decompressFails(Bytes()));
    const Bytes packed = KDBXCrypto::gzipCompress(sample(200000));
    EXPECT_TRUE(decompressFails(ByteView(packed).first(packed.size() / 2)));
    EXPECT_TRUE(decompressFails(Bytes{' ', '<', 'x'}));
}

// The limit is counted on what inflates, never on what a header claims.
TEST(Gzip, CapsTheInflatedSize) {
    const Bytes data(200000, 0);
    const Bytes packed = KDBXCrypto::gzipCompress(data);
    EXPECT_EQ(KDBXCrypto::gzipDecompress(packed, data.size()).size(), data.size());
    EXPECT_TRUE(decompressFails(packed, data.size() - 1));
}

// The boundary itself is shown above with a small limit; this shows the default applies
// to a small payload (this one is about 260 KB).
TEST(Gzip, DefaultLimitRefusesOneByteOver256MiB) {
    static_assert(KDBXCrypto::maxInflatedSize == 268435456);
    const Bytes packed = KDBXCrypto::gzipCompress(Bytes(KDBXCrypto::maxInflatedSize + 1, 'a'));
    EXPECT_TRUE(decompressFails(packed));
}

// A large database's payload may inflate past 256 MiB: keepassxc-cli's KDBX 3.1 file of
// 100,000 entries with one history version each is 11.6 MB and inflates to about 270 MB.
// Small payloads keep the 256 MiB cap, and nothing passes 2 GiB.
TEST(Gzip, TheLimitGrowsWithTheCompressedSize) {
    using KDBXCrypto::inflateLimit;
    const struct {
        std::size_t compressed;
        std::size_t limit;
    } cases[] = {
        {0, 268435456},
        {65536, 268435456},
        {2097152, 268435456},                            // 128 times this is exactly 256 MiB
        {2097153, 268435584},
        {11600000, 1484800000},                          // the 100,000-entry file
        {16777216, std::size_t{1} << 31},                // 2 GiB reached
        {std::size_t{1} << 40, std::size_t{1} << 31},    // no overflow
        {SIZE_MAX, std::size_t{1} << 31},
    };
    for (const auto& c : cases) EXPECT_EQ(inflateLimit(c.compressed), c.limit) << c.compressed;
    EXPECT_GT(inflateLimit(11600000), std::size_t{300'000'000});
}

// The member must not depend on how the input was split, so that a document compressed
// piece by piece is the file a one-shot compression gives.
TEST(Gzip, WriterGivesTheOneShotBytesForAnySplit) {
    const Bytes data = sample(400000);
    const Bytes expected = KDBXCrypto::gzipCompress(data);
    // Byte by byte over a shorter input: each write costs a chunk of output room.
    const Bytes shortData = sample(20000);
    const Bytes shortExpected = KDBXCrypto::gzipCompress(shortData);
    struct Split {
        std::size_t piece;
        const Bytes& data;
        const Bytes& expected;
    };
    for (const Split& split : {Split{std::size_t{1} << 20, data, expected}, Split{65536, data, expected},
                               Split{65537, data, expected}, Split{7000, data, expected},
                               Split{1, shortData, shortExpected}}) {
        KDBXCrypto::GzipWriter writer;
        SecureBytes packed;
        const std::size_t size = split.data.size();
        for (std::size_t at = 0; at < size; at += split.piece) {
            writer.write(ByteView(split.data).subspan(at, std::min(split.piece, size - at)), packed);
        }
        writer.write({}, packed);
        writer.finish(packed);
        EXPECT_TRUE(std::equal(packed.begin(), packed.end(), split.expected.begin(), split.expected.end()))
            << split.piece;
    }
    KDBXCrypto::GzipWriter empty;
    SecureBytes packed{0xAA};
    empty.finish(packed);
    const Bytes expectedEmpty = KDBXCrypto::gzipCompress({});
    EXPECT_EQ(packed.at(0), 0xAA) << "output is appended";
    EXPECT_TRUE(std::equal(packed.begin() + 1, packed.end(), expectedEmpty.begin(), expectedEmpty.end()));
    try {
        empty.write(data, packed);
        ADD_FAILURE() << "a finished member takes no more input";
    } catch (const CryptoError& e) {
        EXPECT_EQ(e.code(), CryptoErrorCode::compressionFailed);
    }
}

// Compressible text with stretches of noise, which deflate cannot shrink and which make a
// block's output larger than its input.
Bytes mixed(std::size_t n) {
    Bytes data = sample(n);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 1103515245u + 12345u;
        if ((i / 50000) % 3 == 1) data[i] = static_cast<std::uint8_t>(state >> 16);
    }
    return data;
}

SecureBytes pipeCompress(ByteView data, std::size_t workers, std::size_t piece) {
    KDBXCrypto::GzipPipe pipe(workers);
    for (std::size_t at = 0; at < data.size(); at += piece) pipe.write(data.subspan(at, std::min(piece, data.size() - at)));
    return pipe.finish();
}

// The blocks, deflated apart on any number of workers, join into one member that plain zlib
// reads back whole, with the CRC and length it states; its bytes depend only on the input.
TEST(Gzip, PipeMemberInflatesWithPlainZlibForAnyWorkersAndSplit) {
    using KDBXCrypto::GzipPipe;
    constexpr std::size_t block = GzipPipe::blockSize;
    const std::size_t sizes[] = {0, 1, GzipPipe::dictionarySize, block - 1, block, block + 1, 2 * block,
                                 7 * block + 12345};
    for (const std::size_t size : sizes) {
        const Bytes data = mixed(size);
        const SecureBytes reference = pipeCompress(data, 0, std::size_t{1} << 20);
        const auto inflated = testing::plainInflate(reference);
        ASSERT_TRUE(inflated) << size;
        EXPECT_TRUE(*inflated == data) << size;
        ASSERT_GE(reference.size(), 18u);
        EXPECT_EQ(reference[0], 0x1f);
        EXPECT_EQ(reference[1], 0x8b);
        const std::pair<std::size_t, std::size_t> runs[] = {{1, 4096}, {3, 65537}, {4, std::size_t{1} << 20}, {16, 300000}};
        for (const auto& [workers, piece] : runs) {
            const SecureBytes packed = pipeCompress(data, workers, piece);
            EXPECT_TRUE(packed == reference) << size << " bytes, " << workers << " workers, pieces of " << piece;
        }
    }
}

// A member whose first input comes last: the lead, deflated on its own, goes before the
// pipe's blocks and into their trailer, and the whole inflates with plain zlib.
TEST(Gzip, PipeMemberWithALeadGivenLast) {
    using KDBXCrypto::GzipPipe;
    constexpr std::size_t block = GzipPipe::blockSize;
    const Bytes data = mixed(3 * block + 777);
    const std::size_t leads[] = {0, 1, 5000, block + 3};
    for (const std::size_t workers : {std::size_t{0}, std::size_t{3}}) {
        for (const std::size_t split : leads) {
            SCOPED_TRACE(::testing::Message() << workers << " workers, lead of " << split);
            GzipPipe pipe(workers, {}, true);
            pipe.write(ByteView(data).subspan(split));
            const GzipPipe::Lead lead = GzipPipe::lead(SecureBytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(split)));
            const SecureBytes rest = pipe.finish(&lead);
            SecureBytes member = lead.bytes;
            member.insert(member.end(), rest.begin(), rest.end());
            const auto inflated = testing::plainInflate(member);
            ASSERT_TRUE(inflated);
            EXPECT_TRUE(*inflated == data);
        }
    }
    // A pipe waiting for a lead is not finished without one, nor the other way round.
    GzipPipe waiting(0, {}, true);
    EXPECT_THROW(waiting.finish(), KDBXCrypto::CryptoError);
    GzipPipe plain(0);
    const GzipPipe::Lead lead = GzipPipe::lead(SecureBytes(data.begin(), data.begin() + 10));
    EXPECT_THROW(plain.finish(&lead), KDBXCrypto::CryptoError);
}

// Each block is primed with the input before it: input that repeats across blocks costs
// its first occurrence only, as in one stream.
TEST(Gzip, PipeBlocksSeeTheInputBeforeThem) {
    Bytes noise(20000);
    std::uint32_t state = 99;
    for (auto& byte : noise) byte = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 16);
    Bytes data;
    while (data.size() < 6 * KDBXCrypto::GzipPipe::blockSize) data.insert(data.end(), noise.begin(), noise.end());
    const SecureBytes packed = pipeCompress(data, 3, std::size_t{1} << 20);
    EXPECT_LT(packed.size(), noise.size() + 20000) << "every block compressed on its own";
    const auto inflated = testing::plainInflate(packed);
    ASSERT_TRUE(inflated);
    EXPECT_TRUE(*inflated == data);
}

// A pipe dropped half-way (the document failed) stops its workers without waiting for more
// input, a small payload starts none, and a finished pipe takes no more.
TEST(Gzip, PipeStopsWhenDroppedAndRefusesInputOnceFinished) {
    const Bytes data = sample(1500000);
    const std::size_t before = testing::threadCountBeforeWorkers();
    {
        KDBXCrypto::GzipPipe dropped(3);
        dropped.write(data);
        dropped.write(data);
        EXPECT_EQ(dropped.workers(), 3u);
    }
    EXPECT_EQ(testing::processThreadCount(), before);
    KDBXCrypto::GzipPipe small(3);
    small.write(ByteView(data).first(KDBXCrypto::GzipPipe::blockSize - 1));
    (void)small.finish();
    EXPECT_EQ(small.workers(), 0u) << "a payload of one block starts no thread";
    KDBXCrypto::GzipPipe pipe(2);
    pipe.write(data);
    (void)pipe.finish();
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            if (attempt == 0) pipe.write(data);
            else (void)pipe.finish();
            ADD_FAILURE() << "a finished pipe took more";
        } catch (const CryptoError& e) {
            EXPECT_EQ(e.code(), CryptoErrorCode::compressionFailed);
        }
    }
}

}  // namespace
}  // namespace tessaly
