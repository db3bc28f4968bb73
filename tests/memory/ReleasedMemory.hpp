#pragma once

// Watches every heap block the process releases (malloc's and operator new's, so also
// zlib's, expat's and ICU's) for known secrets, on every thread.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::testing {

// What the watch found in one released block.
struct ReleasedSecret {
    std::string secret;  // which secret, as the test named it
    std::size_t blockSize = 0;
};

// A secret whose bytes would make a poor name (random ones), and the name reported instead.
struct NamedSecret {
    std::string name;
    std::string bytes;
    bool binary = false;  // not looked for in UTF-16
};

class ReleasedMemoryWatch {
public:
    // Each secret is looked for in UTF-8 and in UTF-16 (ICU's strings hold UTF-16).
    explicit ReleasedMemoryWatch(std::initializer_list<std::string_view> secrets);
    explicit ReleasedMemoryWatch(const std::vector<NamedSecret>& secrets);
    // Stops watching if still watching.
    ~ReleasedMemoryWatch();
    ReleasedMemoryWatch(const ReleasedMemoryWatch&) = delete;
    ReleasedMemoryWatch& operator=(const ReleasedMemoryWatch&) = delete;

    // Whether released blocks can be seen in this build.
    static bool available();

    void start();
    // The blocks released since start() that held a secret.
    std::vector<ReleasedSecret> stop();

private:
    std::vector<std::string> names_;
    std::vector<std::string> patterns_;
    std::vector<std::size_t> patternNames_;  // the index in names_ of each pattern's secret
    bool watching_ = false;
};

}  // namespace tessaly::testing
