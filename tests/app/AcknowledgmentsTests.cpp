/*
 * Runs readelf over the application binary, collects the distinct shared libraries its dynamic
 * section names, and checks that those outside the runtime list have an acknowledgment component.
 * The components found are gathered by id, so the closing checks also prove that the scan reached
 * libraries the program is expected to use.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <set>
#include <string>

#include "Tessaly/ui/settings/Acknowledgments.hpp"

namespace tessaly {
namespace {

// The C and C++ runtimes and the sanitizers come with the system and the compiler, not
// with the program.
bool isRuntime(const std::string& library) {
    static const char* runtimes[] = {"libc.so",     "libm.so",    "libstdc++.so", "libgcc_s.so", "ld-linux",
                                     "libpthread.so", "libdl.so", "librt.so",     "libasan.so",  "libubsan.so",
                                     "libtsan.so",  "liblsan.so"};
    for (const char* runtime : runtimes) {
        // rfind from position 0 can match just at the start, so this is a prefix test: "libc.so.6"
        // matches "libc.so", while "libcrypto.so.3" does not.
        if (library.rfind(runtime, 0) == 0) return true;
    }
    return false;
}

TEST(AcknowledgmentsTest, EveryLibraryTheProgramNeedsHasARow) {
    // The redirect puts readelf's error text into the output as well, which is then printed if no
    // library was found.
    std::string command = std::string("readelf -d '") + CALVENTO_APP_BINARY + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_TRUE(pipe);
    std::string output;
    char buffer[4096];
    while (std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe.get())) output.append(buffer, read);
    std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    std::set<std::string> libraries;
    for (std::sregex_iterator it(output.begin(), output.end(), needed), end; it != end; ++it) libraries.insert((*it)[1]);
    ASSERT_FALSE(libraries.empty()) << output;
    std::set<std::string_view> used;
    for (const auto& library : libraries) {
        if (isRuntime(library)) continue;
        const auto* component = ui::componentForLibrary(library);
        EXPECT_TRUE(component) << library << " is linked but not acknowledged";
        if (component) used.insert(component->id);
    }
    EXPECT_TRUE(used.count("qt6"));
    EXPECT_TRUE(used.count("openssl"));
}

}  // namespace
}  // namespace tessaly
