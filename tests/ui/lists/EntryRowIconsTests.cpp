#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/ui/lists/EntryRowIcons.hpp"

namespace tessaly {
namespace {

using Content = WebsiteIconChoice::Content;

struct NamedImage final : EntryRowIcons::Image {
    explicit NamedImage(std::string png) : png(std::move(png)) {}
    std::string png;
};

std::string nameOf(const EntryRowIcons::ImagePtr& image) {
    return image ? static_cast<const NamedImage&>(*image).png : std::string();
}

// A lookup standing in for the loader: it records the hosts asked and answers on the manual
// main queue when the test says so, never for a released request.
class RowIconsTest : public ::testing::Test {
protected:
    struct Asked {
        std::string host;
        std::weak_ptr<void> request;
        WebsiteIconLoader::Done done;
    };

    EntryRowIcons make(EntryRowIcons::Limits limits = {}) {
        return EntryRowIcons(
            [this](const std::string& host, WebsiteIconLoader::Done done) {
                auto request = std::make_shared<int>(0);
                asked.push_back({host, request, std::move(done)});
                return std::shared_ptr<void>(request);
            },
            [](const WebsiteIcon& icon) -> EntryRowIcons::ImagePtr {
                if (icon.png.empty()) return nullptr;  // does not decode
                return std::make_shared<NamedImage>(std::string(icon.png.begin(), icon.png.end()));
            },
            [this] { return settingOn; }, [this] { return unlocked; }, limits);
    }

    // Answers the i-th lookup on the main queue with the given bytes (none: no icon).
    void answer(std::size_t i, std::optional<std::string> png) {
        auto& one = asked.at(i);
        main.post([request = one.request, done = one.done, png] {
            if (request.expired()) return;
            std::optional<WebsiteIcon> icon;
            if (png) icon = WebsiteIcon{Bytes(png->begin(), png->end()), {16, 16}};
            done(std::move(icon), false);
        });
    }

    static EntryRowIcons::Row website(std::string host) { return {false, false, std::move(host)}; }
    // Custom icon bytes that decode or not, beside a website. Rows are made by these
    // functions: GCC 12 at -O2 takes a text braced into a table row's optional host for an
    // uninitialised read (-Wmaybe-uninitialized).
    static EntryRowIcons::Row custom(bool decodes, std::string host) { return {decodes, true, std::move(host)}; }

    ManualMainQueue main;
    std::vector<Asked> asked;
    bool settingOn = true;
    bool unlocked = true;
};

TEST_F(RowIconsTest, CustomThenWebsiteThenStandard) {
    auto icons = make();
    icons.shown(website("shop.example.com"));
    answer(0, "shop-icon");
    main.runUntilIdle();
    asked.clear();

    struct Case {
        const char* name;
        EntryRowIcons::Row row;
        bool settingOn;
        Content content;
        std::string image;
        std::size_t lookups;
    };
    const Case cases[] = {
        {"custom icon wins", custom(true, "shop.example.com"), true, Content::custom, "", 0},
        {"custom bytes that do not decode stop the website icon", custom(false, "shop.example.com"), true,
         Content::standard, "", 0},
        {"website icon when the setting is on", website("shop.example.com"), true, Content::website, "shop-icon", 0},
        {"setting off: the standard icon, nothing asked", website("shop.example.com"), false, Content::standard, "", 0},
        {"setting off, icon not here: nothing asked", website("new.example.com"), false, Content::standard, "", 0},
        {"no public host", {false, false, std::nullopt}, true, Content::standard, "", 0},
        {"not here yet: standard meanwhile, asked", website("new.example.com"), true, Content::standard, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settingOn = c.settingOn;
        asked.clear();
        const auto shown = icons.shown(c.row);
        EXPECT_EQ(shown.content, c.content);
        EXPECT_EQ(nameOf(shown.website), c.image);
        EXPECT_EQ(asked.size(), c.lookups);
    }
}

TEST_F(RowIconsTest, OneLookupPerHostHoweverManyRowsAndPaints) {
    auto icons = make();
    std::vector<std::string> arrived;
    icons.setOnArrived([&](const std::string& host) { arrived.push_back(host); });
    const std::string hosts[] = {"a.example.com", "b.example.com", "c.example.com"};
    // A thousand rows over three hosts, painted three times before any answer.
    for (int paint = 0; paint < 3; ++paint)
        for (int row = 0; row < 1000; ++row) icons.shown(website(hosts[row % 3]));
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(main.pendingCount(), 0u) << "rows never wait for a lookup";

    answer(0, "a-icon");
    answer(1, std::nullopt);  // no icon anywhere
    answer(2, "");            // bytes that do not decode
    main.runUntilIdle();
    EXPECT_EQ(arrived, std::vector<std::string>{"a.example.com"}) << "only a found icon repaints its rows";
    for (int paint = 0; paint < 3; ++paint)
        for (int row = 0; row < 1000; ++row) {
            const auto shown = icons.shown(website(hosts[row % 3]));
            EXPECT_EQ(nameOf(shown.website), row % 3 == 0 ? "a-icon" : "");
        }
    EXPECT_EQ(asked.size(), 3u) << "a host found or missing is not asked again";
    EXPECT_EQ(icons.iconsHeld(), 1u);
    EXPECT_EQ(icons.waiting(), 0u);
}

TEST_F(RowIconsTest, AnswersAfterALockAreDropped) {
    auto icons = make();
    int arrivals = 0;
    icons.setOnArrived([&](const std::string&) { ++arrivals; });
    icons.shown(website("a.example.com"));
    icons.shown(website("b.example.com"));
    ASSERT_EQ(asked.size(), 2u);

    // The session locks: its lists reset their icons, which ends the lookups on their way.
    answer(0, "a-icon");
    icons.reset();
    main.runUntilIdle();
    EXPECT_TRUE(asked[0].request.expired());
    EXPECT_EQ(arrivals, 0);
    EXPECT_EQ(icons.iconsHeld(), 0u);

    // An answer that comes before the reset, while the session is already locked, is dropped too.
    icons.shown(website("c.example.com"));
    ASSERT_EQ(asked.size(), 3u);
    unlocked = false;
    answer(2, "c-icon");
    main.runUntilIdle();
    EXPECT_EQ(arrivals, 0);
    EXPECT_EQ(icons.iconsHeld(), 0u);

    // Unlocked again: the rows ask again and the icon is shown.
    unlocked = true;
    icons.reset();
    EXPECT_EQ(icons.shown(website("a.example.com")).content, Content::standard);
    ASSERT_EQ(asked.size(), 4u);
    answer(3, "a-icon");
    main.runUntilIdle();
    EXPECT_EQ(nameOf(icons.shown(website("a.example.com")).website), "a-icon");
    EXPECT_EQ(arrivals, 1);
}

TEST_F(RowIconsTest, WaitingHostsAndHeldIconsAreBounded) {
    auto icons = make({/*waiting*/ 2, /*icons*/ 2});
    icons.shown(website("a.example.com"));
    icons.shown(website("b.example.com"));
    icons.shown(website("c.example.com"));  // scrolled on: the oldest waiting host makes room
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_TRUE(asked[0].request.expired()) << "a dropped host's lookup is ended";
    EXPECT_EQ(icons.waiting(), 2u);
    answer(1, "b-icon");
    answer(2, "c-icon");
    main.runUntilIdle();
    // Painted again, the dropped host asks again.
    icons.shown(website("a.example.com"));
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[3].host, "a.example.com");

    // Beyond two icons the least recently shown goes, and is asked again when shown again.
    icons.shown(website("b.example.com"));  // b more recent than c
    answer(3, "a-icon");
    main.runUntilIdle();
    EXPECT_EQ(icons.iconsHeld(), 2u);
    EXPECT_EQ(nameOf(icons.shown(website("b.example.com")).website), "b-icon");
    EXPECT_EQ(nameOf(icons.shown(website("a.example.com")).website), "a-icon");
    EXPECT_EQ(asked.size(), 4u);
    EXPECT_EQ(icons.shown(website("c.example.com")).content, Content::standard);
    EXPECT_EQ(asked.size(), 5u);
}

// Through the entry detail's loader and its disk cache: nothing is read on the main thread.
TEST(RowIconsLoader, TheCacheIsReadOffTheMainThread) {
    std::string pattern = (std::filesystem::temp_directory_path() / "calvento-rowicons-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path cache = pattern;
    std::ofstream(cache / FaviconService::cacheFileName("shop.example.com")) << "cached";
    FaviconService::Environment environment;
    environment.cacheDirectory = cache;
    environment.baseAddress = "http://127.0.0.1:1";
    environment.codec.size = [](ByteView) { return std::optional<ImageSize>(ImageSize{16, 16}); };
    environment.codec.scaledPNG = [](ByteView bytes, ImageSize) {
        return std::optional<Bytes>(Bytes(bytes.begin(), bytes.end()));
    };
    ManualMainQueue main;
    ManualWorkerPool workers;
    auto loader = WebsiteIconLoader::make(std::make_shared<const FaviconService>(environment), main, workers);
    EntryRowIcons icons(
        [loader](const std::string& host, WebsiteIconLoader::Done done) {
            return std::shared_ptr<void>(loader->load(host, std::move(done)));
        },
        [](const WebsiteIcon& icon) -> EntryRowIcons::ImagePtr {
            return std::make_shared<NamedImage>(std::string(icon.png.begin(), icon.png.end()));
        },
        [] { return true; }, [] { return true; }, {});
    for (int paint = 0; paint < 5; ++paint) icons.shown({false, false, "shop.example.com"});
    EXPECT_EQ(workers.pendingCount(), 1u);
    EXPECT_EQ(icons.shown({false, false, "shop.example.com"}).content, Content::standard);
    workers.runUntilIdle();
    main.runUntilIdle();
    EXPECT_EQ(nameOf(icons.shown({false, false, "shop.example.com"}).website), "cached");
    EXPECT_EQ(workers.pendingCount(), 0u);
    std::filesystem::remove_all(cache);
}

}  // namespace
}  // namespace tessaly
