// Creating a database against the two key derivations it cannot avoid: one to write the new
// file and one to read it back under the AutoFill process's limit. Prints one JSON line per
// run and a summary line per preset.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/kdbx/KeyDerivation.hpp"
#include "Tessaly/model/SecureRandom.hpp"
#include "Tessaly/storage/Bookmark.hpp"
#include "Tessaly/sync/DatabaseCreationService.hpp"

using namespace tessaly;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    std::vector<DatabaseCreationKDFPreset> presets;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (auto preset = DatabaseCreationKDFPresets::fromRawValue(argument)) {
            presets.push_back(*preset);
        } else {
            std::fprintf(stderr, "usage: creation-bench [--runs N] [balanced|strong|maximum ...]\n");
            return 64;
        }
    }
    if (presets.empty()) presets = {DatabaseCreationKDFPreset::balanced, DatabaseCreationKDFPreset::strong};

    std::string pattern = (fs::temp_directory_path() / "calvento-creation-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path folder = pattern;
    ::setenv("CALVENTO_APP_GROUP_CONTAINER", (folder / "container").c_str(), 1);
    const auto env = DatabaseCreationService::Environment::live();
    const std::string password = "creation bench";
    const auto compositeKey = KDBXCrypto::compositeKey(password, std::nullopt);

    int made = 0;
    for (const auto preset : presets) {
        std::vector<double> derivations, creations, overheads, finishes;
        for (int run = 0; run < runs; ++run) {
            // The same parameters creation uses, each derivation with a salt of its own; one
            // before and one after the creation, so that a change of the machine's load
            // weighs on both sides alike.
            const auto deriveOnce = [&] {
                const auto start = Clock::now();
                const auto parameters = DatabaseCreationService::kdfParameters(
                    preset, SecureRandom::bytes<Bytes>(32), env.processorCount());
                KDBXCrypto::deriveKey(compositeKey.bytes(), parameters, KDFExecutionPolicy::application());
                return msSince(start);
            };
            const fs::path target = folder / ("Bench " + std::to_string(++made) + ".kdbx");
            // As the save panel leaves it: an empty file the bookmark can name.
            std::fclose(std::fopen(target.c_str(), "w"));
            DatabaseCreationRequest request;
            request.displayName = target.stem().string();
            request.password = password;
            request.kdfPreset = preset;
            request.destination = {DatabaseCreationDestination::Files{target, storage::Bookmark::create(target)}};

            double twoDerivations = deriveOnce();
            // What create does, in its two stages: the file made and read back, then written
            // and listed (no key derivation in the second).
            auto start = Clock::now();
            const auto prepared = DatabaseCreationService::prepare(request, env);
            const double prepare = msSince(start);
            start = Clock::now();
            DatabaseCreationService::finish(prepared, request.destination, env);
            const double finish = msSince(start);
            twoDerivations += deriveOnce();
            const double derive = twoDerivations;
            const double create = prepare + finish;
            finishes.push_back(finish);
            derivations.push_back(derive);
            creations.push_back(create);
            overheads.push_back(create - derive);
            std::printf("{\"preset\":\"%s\",\"run\":%d,\"two_derivations_ms\":%.1f,\"create_ms\":%.1f,"
                        "\"finish_ms\":%.1f,\"overhead_ms\":%.1f}\n",
                        DatabaseCreationKDFPresets::rawValue(preset).c_str(), run + 1, derive, create, finish,
                        create - derive);
        }
        std::printf("{\"preset\":\"%s\",\"runs\":%d,\"median_two_derivations_ms\":%.1f,\"median_create_ms\":%.1f,"
                    "\"median_overhead_ms\":%.1f,\"min_two_derivations_ms\":%.1f,\"min_create_ms\":%.1f,"
                    "\"median_finish_ms\":%.1f}\n",
                    DatabaseCreationKDFPresets::rawValue(preset).c_str(), runs, median(derivations), median(creations),
                    median(overheads), *std::min_element(derivations.begin(), derivations.end()),
                    *std::min_element(creations.begin(), creations.end()), median(finishes));
        std::fflush(stdout);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
