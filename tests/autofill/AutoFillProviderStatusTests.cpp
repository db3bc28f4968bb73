#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "Tessaly/autofill/AutoFillProviderStatus.hpp"
#include "storage/StorageTestSupport.hpp"

namespace tessaly {
namespace {

using namespace tessaly::testing;
namespace Status = AutoFillProviderStatus;
using nlohmann::json;

constexpr const char* extension = "kahmgfidgllpipiidpacneflibmlmoam";

// A config home of its own and a stand-in provider program.
class ProviderStatusTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        configHome = root / "config";
        fs::create_directories(configHome);
        fs::create_directories(root / "bin");
        writeFile(root / "bin" / "calvento-autofill", "#!/bin/sh\n");
        host = {root / "bin" / "calvento-autofill", extension, configHome};
    }

    fs::path manifest(const fs::path& browser) const {
        return configHome / browser / "NativeMessagingHosts" / "qx.lume.calvento.autofill.json";
    }

    fs::path configHome;
    Status::Host host;
};

TEST_F(ProviderStatusTest, TurningOnWritesIntoEveryInstalledBrowserOnly) {
    EXPECT_FALSE(Status::isEnabled(host));
    EXPECT_FALSE(Status::requestToTurnOn(host));  // no browser installed: nothing to write into
    EXPECT_FALSE(fs::exists(configHome / "chromium"));

    fs::create_directories(configHome / "chromium");
    fs::create_directories(configHome / "BraveSoftware" / "Brave-Browser");
    EXPECT_FALSE(Status::isEnabled(host));
    EXPECT_TRUE(Status::requestToTurnOn(host));
    EXPECT_TRUE(Status::isEnabled(host));
    EXPECT_TRUE(fs::exists(manifest("chromium")));
    EXPECT_TRUE(fs::exists(manifest(fs::path("BraveSoftware") / "Brave-Browser")));
    EXPECT_FALSE(fs::exists(configHome / "google-chrome"));

    json written = json::parse(readText(manifest("chromium")));
    EXPECT_EQ(written["name"], "qx.lume.calvento.autofill");
    EXPECT_EQ(written["type"], "stdio");
    EXPECT_EQ(written["path"], host.program.string());
    EXPECT_EQ(written["allowed_origins"], json::array({std::string("chrome-extension://") + extension + "/"}));
    struct stat info {};
    ASSERT_EQ(::stat(manifest("chromium").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);  // the browser reads it

    // Uninstalling the browser (its folder gone) turns it off again.
    fs::remove_all(configHome / "chromium");
    fs::remove_all(configHome / "BraveSoftware");
    EXPECT_FALSE(Status::isEnabled(host));
}

TEST_F(ProviderStatusTest, OnlyAValidManifestNamingThisProgramCounts) {
    fs::create_directories(configHome / "vivaldi");
    ASSERT_TRUE(Status::requestToTurnOn(host));
    const std::string good = readText(manifest("vivaldi"));
    fs::create_symlink(host.program, root / "bin" / "link");
    writeFile(root / "bin" / "other", "#!/bin/sh\n");

    auto edited = [&](const std::function<void(json&)>& change) {
        json value = json::parse(good);
        change(value);
        return value.dump();
    };
    struct Case {
        const char* name;
        std::string text;
        bool counts;
    } cases[] = {
        {"as written", good, true},
        {"the path through a link", edited([&](json& m) { m["path"] = (root / "bin" / "link").string(); }), true},
        {"a further origin", edited([](json& m) { m["allowed_origins"].push_back("chrome-extension://x/"); }), true},
        {"another program", edited([&](json& m) { m["path"] = (root / "bin" / "other").string(); }), false},
        {"a program that is gone", edited([&](json& m) { m["path"] = (root / "bin" / "gone").string(); }), false},
        {"another name", edited([](json& m) { m["name"] = "org.example.host"; }), false},
        {"another type", edited([](json& m) { m["type"] = "socket"; }), false},
        {"no origins", edited([](json& m) { m["allowed_origins"] = json::array(); }), false},
        {"origins not a list", edited([](json& m) { m["allowed_origins"] = m["allowed_origins"][0]; }), false},
        {"no path", edited([](json& m) { m.erase("path"); }), false},
        {"not JSON", "{\"name\": ", false},
        {"empty", "", false},
        {"a list", "[]", false},
    };
    for (const auto& c : cases) {
        writeFile(manifest("vivaldi"), c.text);
        EXPECT_EQ(Status::isEnabled(host), c.counts) << c.name;
    }
    // Turning on again repairs it.
    EXPECT_TRUE(Status::requestToTurnOn(host));
    EXPECT_EQ(readText(manifest("vivaldi")), good);
}

TEST_F(ProviderStatusTest, TheConfigHomeFollowsXDG) {
    auto saved = [](const char* name) { return std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt; };
    auto restore = [](const char* name, const std::optional<std::string>& value) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    };
    const auto home = saved("HOME");
    const auto xdg = saved("XDG_CONFIG_HOME");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
    EXPECT_EQ(Status::defaultConfigHome(), configHome);
    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);  // not absolute: ignored
    EXPECT_EQ(Status::defaultConfigHome(), root / "home" / ".config");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(Status::defaultConfigHome(), root / "home" / ".config");
    restore("HOME", home);
    restore("XDG_CONFIG_HOME", xdg);
}

}  // namespace
}  // namespace tessaly
