#include "Tessaly/platform/Date.hpp"

#include <chrono>

namespace tessaly {

Date Date::now() noexcept {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return fromUnixSeconds(static_cast<double>(micros) / 1e6);
}

}  // namespace tessaly
