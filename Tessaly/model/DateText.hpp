#pragma once

#include <string>

#include "Tessaly/platform/Date.hpp"

namespace tessaly {

// The one way the program writes a moment: the locale's medium date and short time
// ("Dec 17, 2026, 5:59 PM" in en_US, "17 Dec 2026, 17:59" in en_GB). An empty locale name is
// the process's locale.
std::string dateTimeText(Date date, const std::string& locale = {});

}  // namespace tessaly
