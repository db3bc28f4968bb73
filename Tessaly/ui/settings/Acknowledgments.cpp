/*
 * Keeps one fixed table of outside components and finds the row a shared library belongs to by
 * comparing the start of its file name with the prefixes of each row. The lookup walks the same
 * table that callers receive, so a new row serves both at once.
 */
#include "Tessaly/ui/settings/Acknowledgments.hpp"

namespace tessaly::ui {

const std::vector<AcknowledgedComponent>& acknowledgedComponents() {
    // Built on the first call and kept until the program ends, so the returned reference and the
    // row pointers from componentForLibrary() stay valid. A row with an empty prefix list is
    // listed but never matched to a library.
    static const std::vector<AcknowledgedComponent> components = {
        {"qt6", "Qt 6", "LGPL-3 or GPL-2", "qt6.txt", {"libQt6"}},
        {"openssl", "OpenSSL 3", "Apache-2.0", "openssl.txt", {"libcrypto.so", "libssl.so"}},
        {"argon2", "libargon2 (Argon2 reference implementation)", "CC0 or Apache-2.0", "argon2.txt", {"libargon2.so"}},
        {"libgcrypt", "Libgcrypt", "LGPL-2.1+", "libgcrypt.txt", {"libgcrypt.so"}},
        {"libgpg-error", "libgpg-error", "LGPL-2.1+", "libgpg-error.txt", {"libgpg-error.so"}},
        {"zlib", "zlib", "Zlib", "zlib.txt", {"libz.so"}},
        {"expat", "Expat", "MIT", "expat.txt", {"libexpat.so"}},
        {"icu", "ICU", "MIT (ICU License)", "icu.txt", {"libicu"}},
        {"nlohmann-json", "JSON for Modern C++ (nlohmann-json)", "Expat (MIT)", "nlohmann-json.txt", {}},
        {"curl", "libcurl", "curl", "curl.txt", {"libcurl.so", "libcurl-gnutls.so"}},
        {"libpsl", "libpsl", "MIT", "libpsl.txt", {"libpsl.so"}},
        {"publicsuffix", "Public Suffix List", "MPL-2.0", "publicsuffix.txt", {}},
        {"libsecret", "libsecret", "LGPL-2.1+", "libsecret.txt", {"libsecret-1.so"}},
        {"glib", "GLib", "LGPL-2.1+", "glib.txt", {"libglib-2.0.so", "libgio-2.0.so", "libgobject-2.0.so", "libgmodule-2.0.so"}},
        {"xkbcommon", "libxkbcommon", "MIT", "xkbcommon.txt", {"libxkbcommon.so", "libxkbcommon-x11.so"}},
        {"xcb", "libxcb, with its XTest and XKB extensions", "MIT", "xcb.txt", {"libxcb.so", "libxcb-"}},
        {"breeze-icons", "Breeze icons (the bundled symbols)", "LGPL-3.0-or-later", "breeze-icons.txt", {}},
        {"glvnd", "libglvnd (GLX and OpenGL dispatch)", "MIT", "glvnd.txt", {"libGLX.so", "libOpenGL.so", "libGL.so", "libEGL.so"}},
    };
    return components;
}

const AcknowledgedComponent* componentForLibrary(std::string_view soname) {
    for (const auto& component : acknowledgedComponents()) {
        for (auto prefix : component.libraries) {
            // The first match in table order wins. substr() clamps the count, so a name shorter
            // than the prefix compares unequal. "libGLX.so.0" does not match "libGL.so" because
            // the prefix includes the ".so", while "libxcb-xkb.so.1" misses "libxcb.so" and
            // matches "libxcb-".
            if (soname.substr(0, prefix.size()) == prefix) return &component;
        }
    }
    return nullptr;
}

}  // namespace tessaly::ui
