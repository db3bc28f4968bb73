#pragma once

// The outside components the program links or ships, each with the licence its Debian
// copyright file names and that file as its notice (a resource under
// ":/acknowledgments/<notice>"). A library the program needs at run time is matched to its
// row by the start of its file name.

#include <string_view>
#include <vector>

namespace tessaly::ui {

struct AcknowledgedComponent {
    std::string_view id;
    std::string_view name;
    std::string_view license;
    // The notice's file name below ":/acknowledgments/".
    std::string_view notice;
    // Starts of the shared-library names that belong to the component ("libQt6").
    std::vector<std::string_view> libraries;
};

const std::vector<AcknowledgedComponent>& acknowledgedComponents();

// The component a library file name ("libQt6Core.so.6") belongs to; null for none.
const AcknowledgedComponent* componentForLibrary(std::string_view soname);

}  // namespace tessaly::ui
