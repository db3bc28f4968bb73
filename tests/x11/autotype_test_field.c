/* A one-line text field for the Auto-Type tests: it keeps what the keyboard types into it
 * (Return, Tab, BackSpace and Control+A as an editor treats them) and prints it, as hex,
 * when it receives the client message AUTOTYPE_DONE. It follows the keyboard map and state
 * through XKB events, as real toolkits do. */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xkb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

/* Shows one window and turns its key presses into UTF-8 text held in a fixed buffer. Startup sets
   up the keymap and state, selects the keyboard events, maps the window and prints its id on
   standard output. The event loop then keeps the XKB state current, edits the buffer on key
   presses and prints it on request. All of it runs on one thread, in the order the events arrive,
   so a printed text reflects exactly the keys handled before the request. */
static char text[65536];
static size_t length;
/* Set by Control+A; the text stays as it is until the next insertion replaces it or a BackSpace
   clears it. */
static int allSelected;

/* Waits for the server's reply, and gives XCB_ATOM_NONE if there is none; free accepts the null
   reply. */
static xcb_atom_t intern(xcb_connection_t *c, const char *name) {
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), NULL);
    xcb_atom_t atom = reply ? reply->atom : XCB_ATOM_NONE;
    free(reply);
    return atom;
}

static void append(const char *bytes, size_t n) {
    if (allSelected) length = 0;
    allSelected = 0;
    /* Bytes go in whole or not at all, so a UTF-8 character is not cut in half at the end of the
       buffer. At most 65535 bytes are held; what does not fit is dropped. */
    if (length + n < sizeof text) {
        memcpy(text + length, bytes, n);
        length += n;
    }
}

static void deleteBackward(void) {
    if (allSelected) {
        length = 0;
        allSelected = 0;
        return;
    }
    /* Removes one UTF-8 character by stepping back over its continuation bytes, those of the form
       10xxxxxx. For "é", C3 A9, the loop drops A9, goes on, drops C3 and stops there. An empty
       text stays empty. */
    while (length > 0) {
        --length;
        if (((unsigned char)text[length] & 0xC0) != 0x80) break;
    }
}

int main(int argc, char **argv) {
    const char *title = argc > 1 ? argv[1] : "Field";
    int screenNumber = 0;
    xcb_connection_t *c = xcb_connect(NULL, &screenNumber);
    /* The exit codes tell the failures apart: 2 for no connection to the display, 3 for no usable
       XKB extension. */
    if (xcb_connection_has_error(c)) return 2;
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;

    /* The server assigns this event code at run time; all XKB events share it, and the loop
       compares against it. */
    uint8_t xkbEvent = 0;
    if (!xkb_x11_setup_xkb_extension(c, 1, 0, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, NULL, NULL, &xkbEvent, NULL)) return 3;
    int32_t device = xkb_x11_get_core_keyboard_device_id(c);
    struct xkb_context *context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    struct xkb_keymap *keymap = xkb_x11_keymap_new_from_device(context, c, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
    struct xkb_state *state = xkb_x11_state_new_from_device(keymap, c, device);

    static const xcb_xkb_select_events_details_t details = {
        .affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES,
        .newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES,
        .affectState = 0x3FFF,
        .stateDetails = 0x3FFF,
    };
    uint16_t mapParts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
                        XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS |
                        XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    /* mapParts is passed twice: first as the parts whose selection changes, then as the parts
       selected. */
    xcb_xkb_select_events_aux(c, (xcb_xkb_device_spec_t)device,
                              XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY |
                                  XCB_XKB_EVENT_TYPE_STATE_NOTIFY,
                              0, 0, mapParts, mapParts, &details);

    xcb_window_t window = xcb_generate_id(c);
    uint32_t values[2] = {screen->white_pixel, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 10, 10, 320, 40, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    /* WM_CLASS holds two strings, instance and class, each ended by a NUL. sizeof counts both
       NULs, 29 bytes in all, where strlen would stop after the first string. */
    static const char wmClass[] = "autotype-field\0AutoTypeField";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wmClass, wmClass);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, intern(c, "_NET_WM_NAME"), intern(c, "UTF8_STRING"), 8,
                        (uint32_t)strlen(title), title);
    uint32_t pid = (uint32_t)getpid();
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, intern(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_atom_t done = intern(c, "AUTOTYPE_DONE");
    xcb_map_window(c, window);
    xcb_flush(c);
    /* The starting test waits for this line. Output to a pipe is buffered in blocks, so without
       the flush the line would stay here while the test waits. */
    printf("window %u\n", window);
    fflush(stdout);

    xcb_generic_event_t *event;
    /* The wait returns NULL when the connection breaks, for example when the server stops, and the
       program then ends with 0. */
    while ((event = xcb_wait_for_event(c))) {
        /* The top bit marks events sent by another client with SendEvent, as AUTOTYPE_DONE is;
           without the mask its type would not match. */
        uint8_t type = event->response_type & 0x7F;
        if (type == xkbEvent) {
            /* The second byte of an XKB event holds its kind. */
            uint8_t xkbType = ((uint8_t *)event)[1];
            if (xkbType == XCB_XKB_STATE_NOTIFY) {
                xcb_xkb_state_notify_event_t *s = (xcb_xkb_state_notify_event_t *)event;
                xkb_state_update_mask(state, s->baseMods, s->latchedMods, s->lockedMods, (xkb_layout_index_t)s->baseGroup,
                                      (xkb_layout_index_t)s->latchedGroup, s->lockedGroup);
            } else if (xkbType == XCB_XKB_MAP_NOTIFY || xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY) {
                struct xkb_keymap *fresh = xkb_x11_keymap_new_from_device(context, c, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
                /* If the new keymap cannot be fetched, the old keymap and state stay in use. */
                if (fresh) {
                    /* Keep the state the events told us: asking the server for it now would give
                     * the state after keys still queued for us (the new keyboard is announced
                     * when another device, such as XTest's, types its first key). */
                    struct xkb_state *freshState = xkb_state_new(fresh);
                    xkb_state_update_mask(freshState, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
                                          xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
                                          xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
                                          xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_DEPRESSED),
                                          xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_LATCHED),
                                          xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_LOCKED));
                    /* The old state is released after its modifiers and layouts have been copied
                       out above. The new state holds its own reference to the new keymap. */
                    xkb_state_unref(state);
                    xkb_keymap_unref(keymap);
                    keymap = fresh;
                    state = freshState;
                }
            }
        } else if (type == XCB_KEY_PRESS) {
            xcb_key_press_event_t *press = (xcb_key_press_event_t *)event;
            xkb_keysym_t sym = xkb_state_key_get_one_sym(state, press->detail);
            /* Control is looked up by name in the effective modifiers, so a latched or locked
               Control counts as well as a held one. */
            int control = xkb_state_mod_name_is_active(state, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE) > 0;
            /* These keys are matched by keysym before the general case, since their own UTF-8
               forms are control characters; Return would give a carriage return, not a newline. */
            if (sym == XKB_KEY_BackSpace) {
                deleteBackward();
            } else if (sym == XKB_KEY_Return) {
                append("\n", 1);
            } else if (sym == XKB_KEY_Tab) {
                append("\t", 1);
            } else if (control && (sym == XKB_KEY_a || sym == XKB_KEY_A)) {
                allSelected = 1;
            } else if (!control) {
                /* With Control active the lookup would yield control characters, so such keys add
                   nothing. A result of 0 means the key has no text, as with Shift alone; one of 64
                   or more means it was cut short, and it is left out. */
                char utf8[64];
                int n = xkb_state_key_get_utf8(state, press->detail, utf8, sizeof utf8);
                if (n > 0 && (size_t)n < sizeof utf8) append(utf8, (size_t)n);
            }
        } else if (type == XCB_CLIENT_MESSAGE) {
            xcb_client_message_event_t *message = (xcb_client_message_event_t *)event;
            /* Printing leaves the text and the selection unchanged, so a second request gives the
               same answer. Hex keeps typed newlines from splitting the line: "a" and Return print
               as "text 610a", an empty field as "text " with nothing after it. */
            if (message->type == done) {
                printf("text ");
                for (size_t i = 0; i < length; ++i) printf("%02x", (unsigned char)text[i]);
                printf("\n");
                fflush(stdout);
            }
        }
        free(event);
    }
    return 0;
}
