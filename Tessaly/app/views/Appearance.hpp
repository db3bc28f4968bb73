#pragma once

#include "Tessaly/model/SettingsEnumerations.hpp"

namespace tessaly {

// Light and dark are the Fusion style with a light or dark palette; system keeps the
// desktop's own style and palette. Call first once at start, before any change.
void applyAppearance(SettingsService::AppearanceMode mode);

}  // namespace tessaly
