/*
 * Drives the bridge end to end with a real browser. An extension in headless Chromium pairs,
 * searches and fetches credentials over HTTP, then posts a report of what it received. The test
 * compares that report with what the server side saw: the approval callback, the vault's entries
 * and the pairing store.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "BridgeTestSupport.hpp"
#include "support/HeadlessChromium.hpp"
#include "Tessaly/bridge/BrowserBridgeServer.hpp"
#include "Tessaly/platform/keychain/SecretBackend.hpp"

namespace tessaly {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace bridgetest;

// The id that the fixture's manifest key gives the extension.
constexpr const char* extensionID = "kahmgfidgllpipiidpacneflibmlmoam";

// Runs as the ctest entry bridge_chromium_end_to_end (label "browser").
TEST(BrowserBridgeChromium, ExtensionPairsSearchesAndFetchesCredentials) {
    // An ordinary test run has no such variable and skips here, before anything touches the disk
    // or needs a browser.
    if (!std::getenv("CALVENTO_BROWSER_TEST")) GTEST_SKIP() << "runs as the ctest entry bridge_chromium_end_to_end";
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "scripts/install-deps.sh installs chromium";

    // The process id keeps runs at the same time apart. A directory left behind under the same id
    // is cleared first.
    fs::path work = fs::path(::testing::TempDir()) / ("bridge-chromium-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    // Works on a copy, because config.json is written into the extension's directory below.
    fs::copy(fs::path(CALVENTO_FIXTURES_DIR) / "bridge-extension", work / "extension");

    TreeVault vault;
    vault.add("Example login", "alice@example.com", "https://example.com/login", "correct horse");
    vault.add("Elsewhere", "bob", "https://elsewhere.test", "other");
    auto store = std::make_shared<BrowserBridgePairingStore>(std::make_shared<InMemorySecretBackend>(), "e2e", nullptr);
    std::string approvedName, approvedCode;
    ThreadMainQueue main;
    BrowserBridgeRequestHandler handler{{
        [&]() -> BrowserBridgeVault* { return &vault; }, store,
        [&](std::string name, std::string code, std::function<void(bool)> done) {
            approvedName = name;
            approvedCode = code;
            done(true);
        },
        nullptr, nullptr, [] { return Date::now(); }}};
    std::promise<json> reported;
    BrowserBridgeServer server(
        extensionID,
        [&](Bytes body, std::function<void(Bytes)> reply) {
            // With exceptions turned off, a malformed body gives a value that is not an object and
            // so goes on to the handler like other requests.
            json message = json::parse(text(body), nullptr, false);
            if (message.is_object() && message.value("action", "") == "report") {
                reply(bytes("{}"));
                // A promise takes a single value, so the extension may report only once.
                reported.set_value(message["report"]);
                return;
            }
            handler.handle(body, std::move(reply));
        },
        main, SystemClock::shared(), 0);
    server.start();
    server.sync();
    // The port is known only once the server is listening, and the file has to be in place before
    // the browser loads the extension.
    std::ofstream(work / "extension" / "config.json") << json{{"port", server.listeningPort()}}.dump();

    json report;
    {
        // The inner scope ends the browser's lifetime before the report is judged and before its
        // profile directory is removed.
        testing::HeadlessChromium browser(work / "extension", work / "profile", work / "chromium.log");
        ASSERT_TRUE(browser.started());
        auto future = reported.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready)
            << "no report from the extension; see " << (work / "chromium.log");
        report = future.get();
    }
    ASSERT_FALSE(report.contains("error")) << report.dump(2);
    EXPECT_EQ(report["code"], approvedCode);
    EXPECT_EQ(approvedName, "Chromium test");
    EXPECT_EQ(report["clientId"], report["pairStart"]["clientId"]);
    EXPECT_EQ(report["pairedMacValid"], true);
    EXPECT_EQ(report["paired"], (json{{"ok", true}, {"paired", true}}));
    EXPECT_EQ(report["status"], (json{{"ok", true}, {"paired", true}, {"unlocked", true}, {"database", "Family.kdbx"}}));
    // The vault also holds an entry for elsewhere.test, so exactly one result shows that the
    // search filters by site.
    ASSERT_EQ(report["search"]["entries"].size(), 1u) << report.dump(2);
    EXPECT_EQ(report["search"]["entries"][0]["title"], "Example login");
    EXPECT_EQ(report["search"]["entries"][0]["siteMatch"], true);
    EXPECT_EQ(report["credentials"], (json{{"ok", true}, {"username", "alice@example.com"}, {"password", "correct horse"}}));
    // The key must be in the store under the id the extension reports, not merely have worked
    // during the session.
    EXPECT_TRUE(store->key(report["clientId"].get<std::string>()).has_value());
    fs::remove_all(work);
}

}  // namespace
}  // namespace tessaly
