/*
 * Follows which window is in front and brings a chosen one to the front. Property changes on the
 * root window arrive through processEvents(), which updates the tracker and, if the window waited
 * for is now active, completes the pending activation. At most one activation is pending; it ends
 * by success, by its deadline, or by being replaced with a newer one. The file also decides
 * whether this session allows Auto-Type and probes for a foreign keyboard grab.
 */
#include "Tessaly/x11/X11Workspace.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <xcb/xtest.h>

namespace tessaly {

X11Workspace::X11Workspace(std::int32_t ownProcessIdentifier, std::shared_ptr<Scheduler> scheduler,
                           const std::optional<std::string>& display)
    : connection_(display), tracker_(ownProcessIdentifier), scheduler_(std::move(scheduler)) {
    if (!scheduler_) throw std::invalid_argument("X11Workspace needs a scheduler for activation deadlines");
    netActiveWindow_ = connection_.atom("_NET_ACTIVE_WINDOW");
    netWmName_ = connection_.atom("_NET_WM_NAME");
    netWmPid_ = connection_.atom("_NET_WM_PID");
    utf8String_ = connection_.atom("UTF8_STRING");
}

// The deadline's callback holds a plain pointer to this object, so it must not fire after
// destruction.
X11Workspace::~X11Workspace() {
    // Its owner is going: the answer is dropped, not given to code that may be gone too.
    if (pending_) pending_->deadline.cancel();
}

void X11Workspace::start() {
    if (tracker_.isStarted()) return;
    // Events are selected before the front window is read: a switch between the two steps then
    // still arrives as an event, whereas the other order would miss it.
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    connection_.check(xcb_change_window_attributes_checked(connection_.get(), connection_.root(), XCB_CW_EVENT_MASK, &mask),
                      "Watching the active window");
    tracker_.start(frontmost());
}

void X11Workspace::handle(xcb_generic_event_t* event) {
    if ((event->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return;
    auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
    if (notify->window == connection_.root() && notify->atom == netActiveWindow_) {
        // The event only says that the property changed, so its value is read again and may
        // already be newer than this event. The tracker is updated first, so the activation's
        // callback sees the new state.
        auto front = activeWindow();
        tracker_.applicationDidActivate(front ? targetForWindow(*front) : std::nullopt);
        if (pending_ && front == pending_->window) finishActivation(true);
    }
}

void X11Workspace::processEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_.get())) {
        handle(event);
        std::free(event);
    }
}

std::optional<xcb_window_t> X11Workspace::activeWindow() {
    auto window = connection_.cardinalProperty(connection_.root(), netActiveWindow_, XCB_ATOM_WINDOW);
    if (!window || *window == XCB_WINDOW_NONE) return std::nullopt;
    return *window;
}

std::optional<AutoTypeTarget> X11Workspace::targetForWindow(xcb_window_t window) {
    if (!connection_.windowExists(window)) return std::nullopt;
    AutoTypeTarget target;
    target.window = window;
    // A window that does not publish its process gets the identifier 0.
    target.processIdentifier = static_cast<std::int32_t>(connection_.cardinalProperty(window, netWmPid_, XCB_ATOM_CARDINAL).value_or(0));
    // WM_CLASS holds two NUL-terminated strings, instance and class. "xterm\0XTerm\0" splits at
    // index 5 into "xterm", stored as bundleIdentifier, and "XTerm", stored as name. Without any
    // NUL the whole value counts as the instance and the name stays unset.
    if (auto wmClass = connection_.property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
        std::string_view both = *wmClass;
        auto split = both.find('\0');
        std::string_view instance = both.substr(0, split);
        std::string_view className = split == std::string_view::npos ? std::string_view() : both.substr(split + 1);
        if (auto end = className.find('\0'); end != std::string_view::npos) className = className.substr(0, end);
        if (!instance.empty()) target.bundleIdentifier = std::string(instance);
        if (!className.empty()) target.name = std::string(className);
    }
    auto title = connection_.property(window, netWmName_, utf8String_);
    // The older property is read only when _NET_WM_NAME is missing, not when it is empty.
    if (!title) title = connection_.property(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
    if (title && !title->empty()) target.windowTitle = *title;
    return target;
}

std::optional<AutoTypeTarget> X11Workspace::frontmost() {
    auto window = activeWindow();
    if (!window) return std::nullopt;
    return targetForWindow(*window);
}

std::optional<AutoTypeTarget> X11Workspace::target() {
    // Takes in switches that are still queued, so the tracker answers from the latest known state.
    // This can also complete a pending activation and run its callback before target() returns.
    processEvents();
    return tracker_.target([this](const AutoTypeTarget& target) { return isRunning(target); });
}

bool X11Workspace::isRunning(const AutoTypeTarget& target) {
    if (target.window != 0) return connection_.windowExists(target.window);
    return false;
}

bool X11Workspace::requestActivation(const AutoTypeTarget& target) {
    if (target.window == 0 || !isRunning(target)) return false;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = target.window;
    message.type = netActiveWindow_;
    message.data.data32[0] = 2;  // from a pager-like tool: honoured without focus-stealing checks
    message.data.data32[1] = XCB_CURRENT_TIME;
    message.data.data32[2] = activeWindow().value_or(XCB_WINDOW_NONE);
    // The root's property changes tell when the window manager has done it.
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Selected here as well, so that an activation is noticed even if start() was not called, and
    // before the message goes out, so that a quick answer is not missed.
    xcb_change_window_attributes(connection_.get(), connection_.root(), XCB_CW_EVENT_MASK, &mask);
    connection_.check(
        xcb_send_event_checked(connection_.get(), 0, connection_.root(),
                               XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                               reinterpret_cast<const char*>(&message)),
        "Activating a window");
    return true;
}

void X11Workspace::finishActivation(bool activated) {
    if (!pending_) return;
    // The callback is moved out and pending_ cleared before it runs, since it may call activate()
    // again and must not find the finished request. A second call for the same request returns at
    // the top, so it is answered once.
    auto done = std::move(pending_->done);
    pending_->deadline.cancel();
    pending_.reset();
    if (done) done(activated);
}

void X11Workspace::activate(const AutoTypeTarget& target, std::function<void(bool)> done) {
    // A newer request replaces the one still waiting, which is answered as not activated.
    finishActivation(false);
    bool sent = false;
    try {
        if (target.window != 0 && activeWindow() == target.window) return done(true);
        sent = requestActivation(target);
    } catch (const X11Error&) {
    }
    if (!sent) return done(false);
    pending_ = PendingActivation{target.window, std::move(done), {}};
    // The scheduler takes seconds, so 2000 ms become 2.0.
    pending_->deadline = scheduler_->schedule(std::chrono::duration<double>(activationTimeout).count(),
                                              [this] { finishActivation(false); });
    // The window manager may have acted already. The callback can thus run before activate()
    // returns, here or in processEvents() below.
    if (pending_ && activeWindow() == pending_->window) return finishActivation(true);
    // The change may already be in the connection's queue, read while waiting for a reply,
    // where the socket no longer shows it: empty the queue before the caller waits on it.
    processEvents();
}

// Either sign is enough: WAYLAND_DISPLAY counts even if XDG_SESSION_TYPE says "x11". An empty
// WAYLAND_DISPLAY is taken as unset.
bool X11AutoTypePermission::isWaylandSession(const std::function<const char*(const char*)>& environment) {
    const char* type = environment("XDG_SESSION_TYPE");
    if (type && std::string_view(type) == "wayland") return true;
    const char* wayland = environment("WAYLAND_DISPLAY");
    return wayland && *wayland;
}

AutoTypeAvailability X11AutoTypePermission::availability() {
    // Has to come before the DISPLAY test, because a Wayland session with Xwayland sets DISPLAY
    // too and a connection would succeed.
    if (isWaylandSession(environment_)) return AutoTypeAvailability::needsX11Session;
    const char* display = environment_("DISPLAY");
    if (!display || !*display) return AutoTypeAvailability::needsX11Session;
    try {
        X11Connection connection(std::string{display});
        // The reply belongs to the connection's cache: it must not be freed and is valid only
        // while the connection is open.
        const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection.get(), &xcb_test_id);
        return xtest && xtest->present ? AutoTypeAvailability::allowed : AutoTypeAvailability::missingXTest;
    } catch (const X11Error&) {
        return AutoTypeAvailability::needsX11Session;
    }
}

// Asks for the keyboard and judges by the status. A grab made through this same connection does
// not count as foreign, and the probe would end it. No reply is treated as grabbed, so the
// doubtful case holds keystrokes back; other refusals, such as an invalid time, are not.
bool keyboardGrabbedByAnotherClient(X11Connection& connection) {
    auto cookie = xcb_grab_keyboard(connection.get(), 0, connection.root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                                    XCB_GRAB_MODE_ASYNC);
    std::unique_ptr<xcb_grab_keyboard_reply_t, decltype(&std::free)> reply(
        xcb_grab_keyboard_reply(connection.get(), cookie, nullptr), &std::free);
    if (!reply) return true;
    if (reply->status == XCB_GRAB_STATUS_SUCCESS) {
        xcb_ungrab_keyboard(connection.get(), XCB_CURRENT_TIME);
        // The release would otherwise stay in the output buffer, and the probe itself would keep
        // the keyboard from everyone else.
        xcb_flush(connection.get());
        return false;
    }
    return reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED || reply->status == XCB_GRAB_STATUS_FROZEN;
}

}  // namespace tessaly
