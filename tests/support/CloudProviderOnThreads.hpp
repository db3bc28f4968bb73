#pragma once

// One provider used by several threads at once, each on a database of its own, as the
// application's workers use it when databases of one account open, sync and save together.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Tessaly/sync/CloudProvider.hpp"

namespace testsupport {

// Each thread creates its file, then in turns probes it, downloads it, replaces the revision
// it saw and finds it in the folder's listing. Returns what went wrong, one text a failure.
inline std::vector<std::string> useProviderOnThreads(tessaly::CloudProvider& provider, const std::string& account,
                                                     const std::filesystem::path& downloads, int threads = 4,
                                                     int rounds = 3) {
    const auto bytes = [](const std::string& text) {
        return tessaly::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    // Each thread writes only its own slot, read once all are joined.
    std::vector<std::string> failures(threads);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            const std::string name = "thread" + std::to_string(t) + ".kdbx";
            const auto fail = [&](const std::string& what) { failures[t] = name + ": " + what; };
            try {
                std::string content = name + " 0";
                const std::string id = provider.createFile(account, "/" + name, bytes(content), {}).file.id;
                for (int round = 1; round <= rounds; ++round) {
                    auto seen = provider.metadata(account, id).rev;
                    provider.download(account, id, downloads / name, {});
                    std::ifstream in(downloads / name, std::ios::binary);
                    std::string downloaded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                    if (downloaded != content) return fail("downloaded \"" + downloaded + "\"");
                    content = name + " " + std::to_string(round);
                    provider.upload(account, id, bytes(content), seen, {});
                    bool listed = false;
                    for (const auto& file : provider.listFiles(account, std::nullopt, std::nullopt, true))
                        listed = listed || file.id == id;
                    if (!listed) return fail("not listed");
                }
            } catch (const std::exception& error) {
                fail(error.what());
            }
        });
    }
    for (auto& thread : running) thread.join();
    std::erase(failures, std::string());
    return failures;
}

}  // namespace testsupport
