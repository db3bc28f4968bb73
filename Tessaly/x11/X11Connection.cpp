/*
 * Owns one xcb connection and turns cookies and malloc'ed replies into plain values. The
 * constructor either leaves a working connection and the root window of the chosen screen or
 * throws, and the other methods rely on that. Lookups wait for their reply and report failure in
 * the return value; check() is the one that throws.
 */
#include "Tessaly/x11/X11Connection.hpp"

#include <cstdlib>
#include <cstring>

namespace tessaly {

X11Connection::X11Connection(const std::optional<std::string>& display) {
    int screenNumber = 0;
    connection_ = xcb_connect(display ? display->c_str() : nullptr, &screenNumber);
    // xcb_connect reports failure through an error state on a non-null object, which still has to
    // be released. The destructor does not run when a constructor throws, so that happens here.
    if (!connection_ || xcb_connection_has_error(connection_)) {
        if (connection_) xcb_disconnect(connection_);
        connection_ = nullptr;
        throw X11Error(X11ErrorCode::cannotConnect, "Cannot connect to the X display.");
    }
    auto iterator = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber && iterator.rem; ++i) xcb_screen_next(&iterator);
    if (!iterator.data) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
        throw X11Error(X11ErrorCode::cannotConnect, "The X display has no screen.");
    }
    root_ = iterator.data->root;
}

X11Connection::~X11Connection() {
    if (connection_) xcb_disconnect(connection_);
}

xcb_atom_t X11Connection::atom(std::string_view name) {
    auto cookie = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data());
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection_, cookie, nullptr), &std::free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The cookie has to come from a _checked request. xcb_request_check also returns null on a broken
// connection, so the connection's own state is tested before the request counts as done.
void X11Connection::check(xcb_void_cookie_t cookie, std::string_view what) {
    if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
        std::uint8_t code = error->error_code;
        std::free(error);
        throw X11Error(X11ErrorCode::requestFailed, std::string(what) + " failed.", code);
    }
    if (xcb_connection_has_error(connection_)) {
        throw X11Error(X11ErrorCode::requestFailed, "The connection to the X display was lost.");
    }
}

void X11Connection::sync() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

std::optional<std::string> X11Connection::property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                                   std::uint32_t maxLength) {
    // The length goes out in 4-byte units, rounded up: 4096 bytes ask for 1024 units and 5 bytes
    // for 2, so up to 3 bytes more than maxLength can come back. A longer property is cut off.
    auto cookie = xcb_get_property(connection_, 0, window, property, type, 0, (maxLength + 3) / 4);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(connection_, cookie, nullptr), &std::free);
    // A property of another type than the one asked for arrives with its real type and no bytes,
    // so it gives an empty string here, not none.
    if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
    int length = xcb_get_property_value_length(reply.get());
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())), static_cast<std::size_t>(length));
}

std::optional<std::uint32_t> X11Connection::cardinalProperty(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    auto value = this->property(window, property, type, 4);
    if (!value || value->size() < 4) return std::nullopt;
    std::uint32_t result = 0;
    std::memcpy(&result, value->data(), 4);
    return result;
}

bool X11Connection::windowExists(xcb_window_t window) {
    if (window == XCB_WINDOW_NONE) return false;
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), &error);
    std::free(error);
    bool exists = reply != nullptr;
    std::free(reply);
    return exists;
}

}  // namespace tessaly
