#pragma once

// The application's website icons: the icon service with Qt's image reader as its codec.

#include <memory>

#include "Tessaly/ui/entry/FaviconService.hpp"

namespace tessaly {

// Reads sizes from the header and decodes under an allocation limit; safe on any thread.
FaviconService::ImageCodec qtImageCodec();
// One service for the process: the default cache folder and icon service.
std::shared_ptr<const FaviconService> sharedFaviconService();

}  // namespace tessaly
