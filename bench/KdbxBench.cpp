// Speed of the key derivations and payload ciphers. Run a Release build:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCALVENTO_BENCH=ON -DCALVENTO_TESTS=OFF
//   cmake --build build/bench --target kdbx_bench && build/bench/bench/kdbx_bench

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <malloc.h>

#include <cstring>

#include "Tessaly/kdbx/KDBXCiphers.hpp"
#include "Tessaly/kdbx/KDBXXMLSerializer.hpp"
#include "Tessaly/kdbx/KeyDerivation.hpp"
#include "TessalyTwofish/Twofish.hpp"

#if defined(__x86_64__)
#include <wmmintrin.h>
#endif

using namespace tessaly;

namespace {

// Keep freed 64 MiB buffers in the heap: otherwise every iteration maps fresh pages and
// the figure measures the kernel's page faults rather than the cipher.
const bool heapTuned = [] {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return true;
}();

constexpr std::uint64_t kdfRounds = 2000000;
const Bytes key32(32, 0x4B);

void AesKdf(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(KDBXCrypto::aesKDF(key32, Bytes(32, 0x53), kdfRounds));
    state.counters["rounds/s"] =
        benchmark::Counter(static_cast<double>(kdfRounds) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(AesKdf)->Unit(benchmark::kMillisecond);

#if defined(__x86_64__)
// The reference: a plain AES-NI loop, one key schedule, the two halves as two independent
// chains. Round-key values do not change the speed, so any schedule serves.
__attribute__((target("aes,sse2"))) void AesNiReference(benchmark::State& state) {
    __m128i k[15];
    for (int i = 0; i < 15; ++i) k[i] = _mm_set1_epi32(0x01020304 * (i + 1));
    __m128i a = _mm_set1_epi32(1), b = _mm_set1_epi32(2);
    for (auto _ : state) {
        for (std::uint64_t r = 0; r < kdfRounds; ++r) {
            a = _mm_xor_si128(a, k[0]);
            b = _mm_xor_si128(b, k[0]);
            for (int i = 1; i < 14; ++i) {
                a = _mm_aesenc_si128(a, k[i]);
                b = _mm_aesenc_si128(b, k[i]);
            }
            a = _mm_aesenclast_si128(a, k[14]);
            b = _mm_aesenclast_si128(b, k[14]);
        }
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
    state.counters["rounds/s"] =
        benchmark::Counter(static_cast<double>(kdfRounds) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(AesNiReference)->Unit(benchmark::kMillisecond);
#endif

// OpenSSL's EVP interface, one context reused, the 32-byte buffer encrypted in place.
void AesKdfOpenSSLReference(benchmark::State& state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key32.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::uint8_t buffer[32] = {};
    for (auto _ : state) {
        for (std::uint64_t r = 0; r < kdfRounds; ++r) {
            int n = 0;
            EVP_EncryptUpdate(ctx, buffer, &n, buffer, 32);
        }
        benchmark::DoNotOptimize(buffer);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.counters["rounds/s"] =
        benchmark::Counter(static_cast<double>(kdfRounds) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(AesKdfOpenSSLReference)->Unit(benchmark::kMillisecond);

// 64 MiB, 2 iterations, 2 lanes.
void Argon2Run(benchmark::State& state, std::uint32_t type) {
    std::uint8_t out[32];
    const Bytes salt(32, 0x73);
    for (auto _ : state) {
        if (Argon2::hash(key32, salt, out, 2, 65536, 2, type, true) != 0) state.SkipWithError("argon2 failed");
        benchmark::DoNotOptimize(out);
    }
}
void Argon2d(benchmark::State& state) { Argon2Run(state, Argon2::typeArgon2d); }
void Argon2id(benchmark::State& state) { Argon2Run(state, Argon2::typeArgon2id); }
BENCHMARK(Argon2d)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(Argon2id)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

constexpr std::size_t payloadSize = 64 << 20;

const Bytes& payload() {
    static const Bytes data = [] {
        Bytes d(payloadSize);
        for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 131);
        return d;
    }();
    return data;
}

template <class Decrypt>
void decryptBench(benchmark::State& state, const Bytes& encrypted, Decrypt decrypt) {
    for (auto _ : state) benchmark::DoNotOptimize(decrypt(encrypted));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(payloadSize));
}

void DecryptAes256Cbc(benchmark::State& state) {
    const Bytes iv(16, 1);
    const Bytes encrypted = KDBXCrypto::encryptAES256CBC(payload(), key32, iv);
    decryptBench(state, encrypted, [&](const Bytes& e) { return KDBXCrypto::decryptAES256CBC(e, key32, iv); });
}
void DecryptChaCha20(benchmark::State& state) {
    const Bytes nonce(12, 1);
    const Bytes encrypted = KDBXCrypto::encryptChaCha20(payload(), key32, nonce);
    decryptBench(state, encrypted, [&](const Bytes& e) { return KDBXCrypto::decryptChaCha20(e, key32, nonce); });
}
void DecryptTwofishCbc(benchmark::State& state) {
    const Bytes iv(16, 1);
    const Bytes encrypted = TwofishCBC::encrypt(payload(), key32, iv);
    decryptBench(state, encrypted, [&](const Bytes& e) { return TwofishCBC::decrypt(e, key32, iv); });
}
BENCHMARK(DecryptAes256Cbc)->Unit(benchmark::kMillisecond);
BENCHMARK(DecryptChaCha20)->Unit(benchmark::kMillisecond);
BENCHMARK(DecryptTwofishCbc)->Unit(benchmark::kMillisecond);

// Writing a group of N entries, each followed by an element the model does not know:
// the work must grow with N, not with its square.
void SerializeKeptFragments(benchmark::State& state) {
    const auto count = static_cast<std::int64_t>(state.range(0));
    auto group = KPGroup::make(Uuid::random(), "Big");
    std::vector<OpaqueXMLNodes::Node> nodes;
    for (std::int64_t i = 0; i < count; ++i) {
        KPEntry entry;
        entry.id = Uuid::random();
        entry.title = "Entry " + std::to_string(i);
        group->entries.push_back(std::move(entry));
        nodes.push_back({{}, 4 + i + 1, "<Unknown>" + std::to_string(i) + "</Unknown>"});
    }
    group->unknownXML = OpaqueXMLNodes(nodes);
    KPGroup root;
    root.groups.push_back(group);
    const Bytes innerKey(64, 0x11);
    const SymmetricKey sessionKey(Bytes(32, 0x22));
    for (auto _ : state) {
        KDBXXMLSerializer serializer(root, {}, innerKey, sessionKey);
        benchmark::DoNotOptimize(serializer.serialize());
    }
    state.SetComplexityN(count);
}
BENCHMARK(SerializeKeptFragments)->Unit(benchmark::kMillisecond)->Arg(5000)->Arg(40000)->Complexity();

}  // namespace
