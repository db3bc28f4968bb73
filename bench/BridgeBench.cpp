// The browser bridge: an authenticated "status" round trip over loopback, a search over
// 100,000 entries, and the worst case of the request framing. See README.md.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "Tessaly/bridge/BrowserBridgeHTTP.hpp"
#include "Tessaly/bridge/BrowserBridgeServer.hpp"
#include "Tessaly/platform/net/Tcp.hpp"
#include "bridge/BridgeTestSupport.hpp"

using namespace tessaly;
using namespace tessaly::bridgetest;

// Heap use, to show what one search adds on top of the open database.
namespace {
// Both counters start from constants, so they are ready before any static constructor allocates.
// peakBytes is a high-water mark that Search lowers back to the live count before each measured
// call.
std::atomic<std::size_t> liveBytes{0}, peakBytes{0};
void noteAllocation(std::size_t size) {
    std::size_t now = liveBytes.fetch_add(size) + size;
    std::size_t peak = peakBytes.load();
    // A failed exchange reloads peak, so the loop ends either when now is stored or when another
    // thread has already recorded a peak at least as high.
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {}
}
}  // namespace

void* operator new(std::size_t size) {
    // The size goes in front of the block so that delete can subtract it later. The header takes
    // sizeof(std::max_align_t) rather than sizeof(std::size_t), so the pointer handed out keeps
    // the alignment malloc gave.
    auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
    if (!block) throw std::bad_alloc();
    *block = size;
    noteAllocation(size);
    return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}
void operator delete(void* pointer) noexcept {
    if (!pointer) return;
    // This offset must equal the one operator new adds, or both the size read here and the pointer
    // given to free would be wrong.
    auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(pointer) - sizeof(std::max_align_t));
    liveBytes.fetch_sub(*block);
    std::free(block);
}
// The passed size is ignored, because the header already holds the one that was counted.
void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }

namespace {

constexpr const char* extensionID = "abcdefghijklmnopabcdefghijklmnop";

// An authenticated "status" request over a fresh loopback connection each time, as the
// extension makes them, with the pairing store in memory.
void StatusRoundTrip(benchmark::State& state) {
    ThreadMainQueue main;
    auto store = std::make_shared<BrowserBridgePairingStore>(std::make_shared<InMemorySecretBackend>(),
                                                             "bench", nullptr);
    TreeVault vault;
    BrowserBridgeRequestHandler handler{{[&]() -> BrowserBridgeVault* { return &vault; }, store,
                                         nullptr, nullptr, nullptr, [] { return Date::now(); }}};
    // The callbacks hold references to vault and handler, so both are declared before the server
    // and outlive it when the function returns.
    BrowserBridgeServer server(
        extensionID, [&](Bytes body, std::function<void(Bytes)> reply) { handler.handle(body, std::move(reply)); },
        main, SystemClock::shared(), 0);
    server.start();
    server.sync();
    Extension extension;
    extension.secret = SecureBytes(32, 5);
    // The pairing is stored under the same client ID and secret that the Extension object uses for
    // its envelopes, and before the first request goes out.
    store->savePairing(extension.clientID, extension.secret, "Bench");
    // The head stops at the length field because the body, and so its size, is made anew in each
    // iteration.
    std::string head = std::string("POST / HTTP/1.1\r\nOrigin: chrome-extension://") + extensionID +
                       "\r\nContent-Length: ";
    for (auto _ : state) {
        // Building the envelope happens inside the loop, so its cost is part of the measured round
        // trip.
        std::string body = extension.envelope({{"action", "status"}}, Date::now().unixSeconds() * 1000).dump();
        std::string request = head + std::to_string(body.size()) + "\r\n\r\n" + body;
        auto stream = net::TcpStream::connect("127.0.0.1", server.listeningPort(), 10);
        stream->send(bytes(request));
        // Reading goes on until receive() yields nothing, so the whole answer is counted. Only its
        // size is checked: under 100 bytes ends the run with an error.
        std::size_t received = 0;
        while (auto chunk = stream->receive()) received += chunk->size();
        if (received < 100) state.SkipWithError("no answer");
    }
    state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall time is used because the round trip includes waiting for the server, which the processor
// time of this thread would leave out.
BENCHMARK(StatusRoundTrip)->UseRealTime()->MinTime(2.0);

// Every seventh title ends in " mail", and 5,000 hosts share 100,000 entries, 20 to a host. The
// host site42 belongs to entries 42, 5042 and so on up to 95042; of these only 42, 35042 and 70042
// also have " mail". The password is sealed once and assigned to every entry, which keeps the
// setup short.
struct BigVault {
    TreeVault vault;
    BigVault() {
        auto& entries = vault.root->entries;
        entries.reserve(100000);
        SecureBytes plain{'p', 'w'};
        EncryptedValue password = EncryptedValue::seal(ByteView(plain.data(), plain.size()), vault.key);
        for (int i = 0; i < 100000; ++i) {
            KPEntry entry;
            entry.id = Uuid::random();
            entry.title = "Account " + std::to_string(i) + (i % 7 == 0 ? " mail" : "");
            entry.username = "user" + std::to_string(i) + "@example.org";
            entry.url = "https://site" + std::to_string(i % 5000) + ".example.com/login";
            entry.password = password;
            entries.push_back(std::move(entry));
        }
    }
};

void Search(benchmark::State& state, nlohmann::json request) {
    // The vault is built on the first call and shared by all the Search variants, outside the
    // timed loop.
    static BigVault big;
    BrowserBridgeRequestHandler handler{{nullptr, nullptr, nullptr, nullptr, nullptr, [] { return Date::now(); }}};
    std::size_t results = 0;
    std::size_t extraPeak = 0;
    for (auto _ : state) {
        std::size_t before = liveBytes.load();
        // Resetting the peak to the live count makes the later difference the extra heap of this
        // search alone. With 50,000,000 bytes live and a peak of 50,307,200, the extra is 307,200
        // bytes, or 300 KiB. The results are still alive when the peak is read, so they are
        // included.
        peakBytes = before;
        auto found = handler.searchEntries(big.vault, request);
        extraPeak = std::max(extraPeak, peakBytes.load() - before);
        results = found.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["results"] = static_cast<double>(results);
    state.counters["peak extra KiB"] = static_cast<double>(extraPeak) / 1024.0;
}
BENCHMARK_CAPTURE(Search, siteOnly, nlohmann::json{{"url", "https://site42.example.com/x"}})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Search, siteAndQuery, nlohmann::json{{"url", "https://site42.example.com/x"}, {"query", "mail"}})
    ->Unit(benchmark::kMillisecond);
// The titles begin with a capital "Account", so this lower-case query finds them by title only if
// case is ignored.
BENCHMARK_CAPTURE(Search, queryMatchingAll, nlohmann::json{{"query", "account"}})->Unit(benchmark::kMillisecond);

// One 64 KiB request arriving a byte at a time, framed as the server frames it.
void FramingByteAtATime(benchmark::State& state) {
    std::string head = "POST / HTTP/1.1\r\nOrigin: chrome-extension://x\r\nContent-Length: ";
    // The 5 stands for the digits of the length and the 4 for the blank line's "\r\n\r\n", so the
    // request fills the limit exactly. With a limit of 65,536 and this head of 63 bytes, the body
    // is 65,464 bytes, which does have five digits.
    std::size_t bodySize = BrowserBridgeHTTP::requestLimit - head.size() - 5 - 4;
    std::string request = head + std::to_string(bodySize) + "\r\n\r\n" + std::string(bodySize, 'x');
    for (auto _ : state) {
        BrowserBridgeHTTP::RequestAccumulator accumulator;
        BrowserBridgeHTTP::ParseResult result = BrowserBridgeHTTP::Incomplete{};
        // Each append overwrites the result, so the check below sees only what the last byte
        // produced: a complete request.
        for (char c : request) result = accumulator.append(ByteView(reinterpret_cast<const std::uint8_t*>(&c), 1));
        if (!std::holds_alternative<BrowserBridgeHTTP::Request>(result)) state.SkipWithError("not framed");
    }
}
BENCHMARK(FramingByteAtATime)->Unit(benchmark::kMillisecond);

}  // namespace
