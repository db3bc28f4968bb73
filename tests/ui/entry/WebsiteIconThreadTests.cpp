#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/ui/entry/WebsiteIconLookup.hpp"

namespace tessaly {
namespace {

// The icon lookups on real threads, as the application runs them: answers on the main
// queue, at most four at a time, none for a released request.
class WebsiteIconThreads : public ::testing::Test {
protected:
    template <class F>
    auto onMain(F work) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        main.post([&task] { task(); });
        return result.get();
    }
    template <class F>
    void waitOnMain(F done) {
        while (!onMain(done)) {
        }
    }
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "calvento-iconthreads-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        cache = pattern;
    }
    void TearDown() override {
        pool.reset();
        std::filesystem::remove_all(cache);
    }
    std::filesystem::path cache;
    ThreadMainQueue main;
    std::unique_ptr<ThreadWorkerPool> pool = std::make_unique<ThreadWorkerPool>(3);
};

TEST_F(WebsiteIconThreads, LookupsAnswerOnTheMainQueue) {
    FaviconService::Environment environment;
    environment.cacheDirectory = cache;
    environment.baseAddress = "http://127.0.0.1:1";
    // Any bytes in the cache are a 16 x 16 image here.
    environment.codec.size = [](ByteView) { return std::optional<ImageSize>(ImageSize{16, 16}); };
    environment.codec.scaledPNG = [](ByteView bytes, ImageSize) { return std::optional<Bytes>(Bytes(bytes.begin(), bytes.end())); };
    for (int i = 0; i < 10; i += 2) {
        std::ofstream(cache / FaviconService::cacheFileName("host" + std::to_string(i) + ".example.com")) << "icon" << i;
    }
    auto service = std::make_shared<const FaviconService>(environment);
    std::shared_ptr<WebsiteIconLoader> loader;
    std::vector<std::shared_ptr<WebsiteIconLoader::Request>> requests;
    int answered = 0, icons = 0;
    std::size_t mostInFlight = 0;
    onMain([&] {
        loader = WebsiteIconLoader::make(service, main, *pool);
        for (int i = 0; i < 10; ++i) {
            requests.push_back(loader->load("host" + std::to_string(i) + ".example.com",
                                            [&](std::optional<WebsiteIcon> icon, bool) {
                                                EXPECT_TRUE(main.isCurrentThread());
                                                ++answered;
                                                if (icon) ++icons;
                                                mostInFlight = std::max(mostInFlight, loader->inFlight() + 1);
                                            }));
        }
        mostInFlight = std::max(mostInFlight, loader->inFlight());
        requests[9].reset();
        return true;
    });
    waitOnMain([&] { return answered + 1 >= 10 && loader->inFlight() == 0 && loader->waiting() == 0; });
    onMain([&] {
        EXPECT_EQ(answered, 9);
        EXPECT_EQ(icons, 5);
        EXPECT_LE(mostInFlight, WebsiteIconLoader::defaultMaxInFlight);
        return true;
    });
    pool.reset();
    onMain([&] {
        loader.reset();
        return true;
    });
}

}  // namespace
}  // namespace tessaly
