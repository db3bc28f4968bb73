#pragma once

// One connection to the X server. Requests whose failure matters are checked one by one:
// an X error comes back as an X11Error, never as the end of the process.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <xcb/xcb.h>

#include "Tessaly/platform/Error.hpp"

namespace tessaly {

enum class X11ErrorCode { cannotConnect, missingExtension, requestFailed };

class X11Error : public TypedError<X11ErrorCode> {
public:
    X11Error(X11ErrorCode code, std::string text, std::uint8_t xError = 0)
        : TypedError(code, std::move(text)), xError_(xError) {}
    std::uint8_t xError() const noexcept { return xError_; }

private:
    std::uint8_t xError_;
};

class X11Connection {
public:
    // `display` none: $DISPLAY.
    explicit X11Connection(const std::optional<std::string>& display = std::nullopt);
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    xcb_connection_t* get() const noexcept { return connection_; }
    xcb_window_t root() const noexcept { return root_; }
    int fileDescriptor() const { return xcb_get_file_descriptor(connection_); }

    xcb_atom_t atom(std::string_view name);
    // Throws X11Error when the request failed.
    void check(xcb_void_cookie_t cookie, std::string_view what);
    // A round trip: everything sent before has been processed by the server.
    void sync();

    // A property's bytes; none when absent or on error.
    std::optional<std::string> property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                        std::uint32_t maxLength = 4096);
    std::optional<std::uint32_t> cardinalProperty(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);
    bool windowExists(xcb_window_t window);

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
};

}  // namespace tessaly
