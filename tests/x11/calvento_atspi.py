#!/usr/bin/python3
"""Follows the running Calvento on the accessibility bus.

Finds its widgets by role and name (Qt 6.4 does not publish objectName there) and prints
one line as each state the test drives it through is reached: "ready" (the main window
with its menu bar and the empty detail), "opened" (a database session showing), "closed"
(back to the list); with "quit", "unlocked" and then "gone" (the program left the bus);
with "unlock": "refused" (the failure card over a focused password field) and "unlocked";
with "autotype": the Auto-Type stages; with "browser": the settings window's "Allow Browser
Extension" switched on ("accepts": the bridge's port takes a connection) and off again; with
"conflict": "new-group" (the sheet's field focused), then it chooses "Merge Changes" in "Save
Conflict" ("save-conflict") and OK in "Changes Merged" ("changes-merged"), and prints "merged"
once both alerts went. Waits on accessibility events, with a deadline per state; clicks
only what is showing, enabled and on the screen.

With "dblist" and a database path it also acts, as a user with a mouse and keyboard does:
from the list's empty state it adds the database through Qt's own file dialog, renames it
and removes it through its row menu. With "delete" and a database path it confirms an entry's
deletion and waits for the file to be replaced; with "edit" and a database path it opens
the selected entry's editor from its detail, retypes the title, saves and waits for the
file to be replaced; with "searchedit" and a database path it puts the focus in the search
field and opens the selected entry's editor with Ctrl+E ("editor"); with "savefail" it answers the failed save,
waits for the unsaved-changes banner and locks through the lock alert. With "editlock" and a
database path it retypes the selected entry's title in the editor and stops there ("typed");
when the session is asked to lock, it answers "Save your changes before locking?" with
"Save and Lock" ("lock-prompt") and waits for the unlock screen over the replaced file.

With "create", a database path and a password it creates a database from the list's empty
state: the form's name and passwords, Create, the path typed into Qt's own save dialog; the
new database opens in the workspace ("unlocked").

With "fits", a screen's width and height: the main window, then the entry editor opened from
the selected entry's detail and the history browser opened from the detail's foot (the test
closes each with Escape), each once its bottom row lies within the screen ("window-fits",
"editor-fits", "history-fits"); one outside fails with its place.

With "detail" and a folder of gates it copies the selected entry's password ("copied": the
clipboard offers it with the password manager's hint) and reveals it ("revealed"); once the gate "denied" exists it hides it
and asks again, where the master password is asked for instead ("asked"); a wrong one
typed by the test keeps the prompt up and says so ("told-wrong"); once the test cancelled
that prompt, "still-hidden": the password stays hidden. With "preview"
and a folder of gates it opens the entry's attachment ("previewing"), closes the preview at
the gate "close", opens it again at "again" ("previewing-again"), waits for the lock the
test brings ("locked"), and after the unlock opens it a third time ("previewing-third").
A gate is a file the test makes when it has looked at the files on disk.

With "closeunsaved" and a button's name it does what "savefail" does up to the banner, then
answers the close prompt with that button and waits for the program to leave the bus.

With "otpauth" and a database path it waits for the one-time-code sheet the test's link
brings, chooses "New Entry", the group "Codes" and the editor's Create, and waits for the
file to be replaced.

With "webdav", a server address, a user name and a password it adds a database from a
WebDAV server: the add menu's "WebDAV", Connect, the form filled in, then the file picked
in the browser; the database is listed, its unlock screen shows and it unlocks.

With "autofill" it presses the database list's AutoFill tip ("tip": "Open AutoFill
Settings…") and waits until the tip is gone, the provider turned on ("turned-on").

With "nextcloud" and a server address it signs in through the add menu's "Nextcloud": the
form's "Sign in with Nextcloud", the wait window while the browser (the desktop's handler)
has the login page, then the granted account's files in the browser.
"""
import os
import subprocess
import sys

import pyatspi
from gi.repository import GLib

state = {"stage": 0, "timer": None, "created": set()}

# Per stage: wide enough for a loaded machine, and within the test's own budget.
DEADLINE_MS = 90000


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        child = desktop.getChildAtIndex(index)
        if child is not None and (child.name or "").lower() == "calvento":
            return child
    return None


def find(node, role, name):
    return pyatspi.findDescendant(node, lambda n: n is not None and n.getRole() == role and n.name == name)


def showing(node):
    return node is not None and node.getState().contains(pyatspi.STATE_SHOWING)


def ready(app):
    frame = find(app, pyatspi.ROLE_FRAME, "Calvento")
    menus = frame and find(frame, pyatspi.ROLE_MENU_BAR, "") or (frame and pyatspi.findDescendant(
        frame, lambda n: n is not None and n.getRole() == pyatspi.ROLE_MENU_BAR))
    file_menu = menus and pyatspi.findDescendant(
        menus, lambda n: n is not None and n.name.replace("&", "") == "File")
    return bool(frame and file_menu and showing(find(frame, pyatspi.ROLE_LABEL, "Select a Database")))


def opened(app):
    return showing(find(app, pyatspi.ROLE_PUSH_BUTTON, "Unlock Database")) and \
        showing(find(app, pyatspi.ROLE_LABEL, "KeepassxcEdited"))


def active_window(app):
    return any(window is not None and window.getState().contains(pyatspi.STATE_ACTIVE) for window in app)


def closed(app):
    return showing(find(app, pyatspi.ROLE_LABEL, "Select a Database")) and \
        find(app, pyatspi.ROLE_PUSH_BUTTON, "Unlock Database") is None


def refused(app):
    field = password_field(app)
    return showing(find(app, pyatspi.ROLE_LABEL, "Couldn't Unlock Database")) and field is not None and \
        field.getState().contains(pyatspi.STATE_FOCUSED)


def password_field(app):
    return pyatspi.findDescendant(app, lambda n: n is not None and n.getRole() == pyatspi.ROLE_PASSWORD_TEXT
                                  and n.name == "Master Password" and showing(n))


def typing_reaches_password(app):
    # The test types the password next: its field has the focus in the active window.
    field = password_field(app)
    return field is not None and field.getState().contains(pyatspi.STATE_FOCUSED) and active_window(app)


def unlocked(app):
    # The workspace: its search field stands in the window.
    return password_field(app) is None and showing(pyatspi.findDescendant(
        app, lambda n: n is not None and n.getRole() == pyatspi.ROLE_TEXT and n.name == "Search entries"))


def picker(app):
    return pyatspi.findDescendant(app, lambda n: n is not None and n.getRole() == pyatspi.ROLE_LABEL
                                  and (n.name or "").startswith("Auto-Type into") and showing(n)) is not None


def found(app):
    return pyatspi.findDescendant(app, lambda n: n is not None and n.getRole() == pyatspi.ROLE_LIST_ITEM
                                  and n.name == "Inbox" and showing(n)) is not None


def prompt(app):
    dialog = pyatspi.findDescendant(app, lambda n: n is not None and n.name == "Enter Master Password"
                                    and n.getRole() in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW))
    return dialog is not None and password_field(dialog) is not None


def xdotool(*arguments):
    subprocess.run(["xdotool", *arguments], check=True)


def pointer():
    location = subprocess.run(["xdotool", "getmouselocation"], capture_output=True, text=True).stdout.split()
    fields = dict(part.split(":", 1) for part in location if ":" in part)
    return fields.get("x"), fields.get("y")


def click(node, button="1"):
    x, y, width, height = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    target = (str(x + width // 2), str(y + height // 2))
    # "--sync" waits for the pointer to move: a second click at the same place must not wait.
    if pointer() != target:
        xdotool("mousemove", "--sync", *target)
    xdotool("click", button)


def visible_windows():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "calvento"], capture_output=True,
                           text=True)
    return set(found.stdout.split())


def in_popup(node, button, *keys):
    """Opens a menu with a click, waits until its window is mapped, then chooses by keys:
    Qt's pop-up menus are not published on the accessibility bus."""
    before = visible_windows()
    click(node, button)
    deadline = GLib.get_monotonic_time() + DEADLINE_MS * 1000
    while not (visible_windows() - before):
        if GLib.get_monotonic_time() > deadline:
            fail("waiting for a menu")
    xdotool("key", *keys)


def showing_node(app, role, name=None, prefix=None):
    return pyatspi.findDescendant(app, lambda n: n is not None and n.getRole() == role and showing(n) and (
        (name is not None and n.name == name) or (prefix is not None and (n.name or "").startswith(prefix))))


def screen_size():
    if "screen" not in state:
        width, height = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True,
                                       check=True).stdout.split()
        state["screen"] = (int(width), int(height))
    return state["screen"]


BUTTON_ROLES = (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_TOGGLE_BUTTON)


def clickable(node):
    """Whether a click now lands on the node: showing, a button enabled, all of it on the screen.
    One that keeps its place off the screen fails the stage at once: waiting would not bring it."""
    states = node.getState()
    if not states.contains(pyatspi.STATE_SHOWING):
        return False
    if node.getRole() in BUTTON_ROLES and not (states.contains(pyatspi.STATE_ENABLED) and
                                               states.contains(pyatspi.STATE_SENSITIVE)):
        return False
    x, y, width, height = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    screen_width, screen_height = screen_size()
    if width > 0 and height > 0 and 0 <= x and 0 <= y and x + width <= screen_width and y + height <= screen_height:
        state["off_screen"] = None
        return True
    # Laid out but not yet placed, a window's parts can be anywhere for a moment: the same place
    # read on three looks is where it stays.
    place = (node.name, x, y, width, height)
    seen = state.get("off_screen")
    count = seen[1] + 1 if seen and seen[0] == place else 1
    state["off_screen"] = (place, count)
    if count >= 3:
        fail("%s: \"%s\" at %d,%d %dx%d lies outside the %dx%d screen" % (
            STAGES[state["stage"]][0], node.name, x, y, width, height, screen_width, screen_height))
    return False


def then(reached, action):
    """A stage that acts once it is reached; a click waits until it can land."""
    def stage(app):
        node = reached(app)
        if node is None or node is False:
            return False
        if action is click and not clickable(node):
            return False
        action(node)
        return True
    return stage


def empty_state(app):
    return showing(find(app, pyatspi.ROLE_LABEL, "No Databases")) and \
        showing_node(app, pyatspi.ROLE_PUSH_BUTTON, "Import Existing Database")


def file_dialog(app):
    dialog = pyatspi.findDescendant(app, lambda n: n is not None and n.name == "Open Database"
                                    and n.getRole() in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW)
                                    and showing(n))
    return dialog and pyatspi.findDescendant(dialog, lambda n: n is not None and n.getRole() == pyatspi.ROLE_TEXT
                                             and n.getState().contains(pyatspi.STATE_FOCUSED))


def type_path(_):
    xdotool("type", "--delay", "0", sys.argv[2])
    xdotool("key", "Return")


def database_row(prefix):
    return lambda app: showing_node(app, pyatspi.ROLE_LIST_ITEM, prefix=prefix)


def rename_field(app):
    dialog = pyatspi.findDescendant(app, lambda n: n is not None and n.name == "Rename Database"
                                    and n.getRole() in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW)
                                    and showing(n))
    return dialog and pyatspi.findDescendant(dialog, lambda n: n is not None and n.getRole() == pyatspi.ROLE_TEXT
                                             and n.getState().contains(pyatspi.STATE_FOCUSED))


def type_nickname(_):
    xdotool("key", "ctrl+a")
    xdotool("type", "--delay", "0", "Work Vault")
    xdotool("key", "Return")


def removal_button(app):
    question = pyatspi.findDescendant(app, lambda n: n is not None and n.getRole() == pyatspi.ROLE_LABEL
                                      and (n.name or "").startswith("\u201cWork Vault\u201d will be removed")
                                      and showing(n))
    return question and showing_node(app, pyatspi.ROLE_PUSH_BUTTON, "Remove")


def empty_again(app):
    return showing(find(app, pyatspi.ROLE_LABEL, "No Databases")) and \
        find(app, pyatspi.ROLE_PUSH_BUTTON, "Back to Databases") is None


def gone(app):
    return app is None


def named_window(app, name):
    return pyatspi.findDescendant(app, lambda n: n is not None and n.name == name and showing(n)
                                  and n.getRole() in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW,
                                                      pyatspi.ROLE_ALERT))


def focused_text_in(window):
    # Keys typed now reach the window: it is active and one of its text fields has the focus.
    return window is not None and window.getState().contains(pyatspi.STATE_ACTIVE) and pyatspi.findDescendant(
        window, lambda n: n is not None and n.getRole() in (pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_TEXT)
        and n.getState().contains(pyatspi.STATE_FOCUSED)) is not None


def sheet(app):
    return focused_text_in(named_window(app, "Master Key"))


def confirmation(app):
    window = named_window(app, "Change Master Key?")
    return window is not None and window.getState().contains(pyatspi.STATE_ACTIVE)


def owner_prompt(app):
    return named_window(app, "Enter Master Password") is not None


def changed(app):
    return named_window(app, "Master Key") is None and unlocked(app)


def relocked(app):
    field = password_field(app)
    return field is not None and field.getState().contains(pyatspi.STATE_FOCUSED)


def cloud_connect(app):
    browser = named_window(app, "WebDAV")
    return browser and showing_node(browser, pyatspi.ROLE_PUSH_BUTTON, "Connect")


def connect_form(app):
    form = named_window(app, "Connect WebDAV")
    return form and showing_node(form, pyatspi.ROLE_TEXT, "Server")


def fill_form(server_field):
    form = named_window(application(), "Connect WebDAV")
    click(server_field)
    xdotool("type", "--delay", "0", sys.argv[2])
    click(showing_node(form, pyatspi.ROLE_TEXT, "Username"))
    xdotool("type", "--delay", "0", sys.argv[3])
    click(showing_node(form, pyatspi.ROLE_PASSWORD_TEXT, "Password"))
    xdotool("type", "--delay", "0", sys.argv[4])
    click(showing_node(form, pyatspi.ROLE_CHECK_BOX, "Allow Unencrypted HTTP"))
    click(showing_node(form, pyatspi.ROLE_PUSH_BUTTON, "Connect"))


def remote_file(app):
    browser = named_window(app, "WebDAV")
    return browser and named_window(app, "Connect WebDAV") is None and \
        showing_node(browser, pyatspi.ROLE_LIST_ITEM, prefix="db.kdbx")


def cloud_opened(app):
    return named_window(app, "WebDAV") is None and password_field(app) is not None and \
        database_row("db")(app) is not None


def port_open(port=19735):
    import socket
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def settings_shortcut(app):
    return find(app, pyatspi.ROLE_FRAME, "Calvento") if ready(app) else None


def autofill_tab(app):
    return showing_node(app, pyatspi.ROLE_PAGE_TAB, "AutoFill")


def browser_toggle(app):
    return showing_node(app, pyatspi.ROLE_CHECK_BOX, "Allow Browser Extension")


# The port, not the check box's state: the bus is slow to tell a changed check state.
def listening(app):
    toggle = browser_toggle(app)
    return toggle if toggle is not None and port_open() else None


def not_listening(app):
    return browser_toggle(app) is not None and not port_open()


def autofill_tip(app):
    return showing_node(app, pyatspi.ROLE_PUSH_BUTTON, "Open AutoFill Settings\u2026")


def new_group_sheet(app):
    return focused_text_in(named_window(app, "New Group"))


def window_button(title, button):
    def reached(app):
        window = named_window(app, title)
        return window and pyatspi.findDescendant(window, lambda n: n is not None and n.getRole() ==
                                                 pyatspi.ROLE_PUSH_BUTTON and n.name == button and showing(n))
    return reached


def within_screen(node):
    x, y, width, height = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    inside = 0 <= x and 0 <= y and x + width <= int(sys.argv[2]) and y + height <= int(sys.argv[3])
    if not inside:
        fail("%s at %d,%d %dx%d outside %sx%s" % (node.name, x, y, width, height, sys.argv[2], sys.argv[3]))
    return True


def inside(reached):
    """A stage whose node, once reached, must lie within the screen."""
    def stage(app):
        node = reached(app)
        return node if node is not None and within_screen(node) else None
    return stage


def window_inside(app):
    # The main window's content, its status bar at the foot, within the screen.
    frame = pyatspi.findDescendant(app, lambda n: n is not None and n.getRole() == pyatspi.ROLE_FRAME and showing(n))
    return frame is not None and within_screen(frame)


def scroll_to_history(edit):
    # The detail's History button stands at its foot: the wheel over the detail brings it up.
    x, y, width, height = edit.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    xdotool("mousemove", "--sync", str(x), str(y + height + 150))
    for _ in range(20):
        xdotool("click", "5")
    app = application()
    click(showing_node(app, pyatspi.ROLE_PUSH_BUTTON, "History"))


def merged_and_read(app):
    return named_window(app, "Changes Merged") is None and named_window(app, "Save Conflict") is None and \
        unlocked(app)


def alert_button(title):
    return lambda app: showing_node(app, pyatspi.ROLE_PUSH_BUTTON, title)


def alert_titled(title, button):
    def reached(app):
        if not showing(find(app, pyatspi.ROLE_LABEL, title)):
            return None
        return showing_node(app, pyatspi.ROLE_PUSH_BUTTON, button)
    return reached


def file_identity(path):
    status = os.stat(path)
    return (status.st_ino, status.st_mtime_ns, status.st_size)


def replaced(path):
    # The save replaces the file atomically: another inode, time or size.
    original = file_identity(path)
    return lambda app: file_identity(path) != original


def unsaved_banner(app):
    return showing(find(app, pyatspi.ROLE_LABEL, "Changes not saved")) and \
        find(app, pyatspi.ROLE_PUSH_BUTTON, "OK") is None


def title_field(window):
    return window and pyatspi.findDescendant(window, lambda n: n is not None and n.getRole() == pyatspi.ROLE_TEXT
                                             and n.name == "Title" and showing(n))


def retype_title(field):
    click(field)
    xdotool("key", "--clearmodifiers", "ctrl+a")
    xdotool("type", "--delay", "0", "Renamed Entry")


ITEM_ROLES = (pyatspi.ROLE_TREE_ITEM, pyatspi.ROLE_TABLE_CELL, pyatspi.ROLE_LIST_ITEM)


def item(prefix):
    return lambda app: pyatspi.findDescendant(app, lambda n: n is not None and n.getRole() in ITEM_ROLES and (
        n.name or "").startswith(prefix) and showing(n))


# The fixture's one entry lies in a group hidden from search: chosen in the tree, then in the list.
TO_THE_ENTRY = [("ready", ready), ("opened", typing_reaches_password), ("unlocked", unlocked),
                ("group", then(item("Codes"), click)), ("selected", then(item("With code"), click))]

def text_of(node):
    text = node.queryText()
    return text.getText(0, text.characterCount)


def focused_search(app):
    field = showing_node(app, pyatspi.ROLE_TEXT, "Search entries")
    return field if field is not None and field.getState().contains(pyatspi.STATE_FOCUSED) else None


def typed_title(app):
    field = title_field(named_window(app, "Edit Entry"))
    return field is not None and text_of(field) == "Renamed Entry"


def creation_form(app):
    window = named_window(app, "New Database")
    return window if focused_text_in(window) else None


def fill_creation_form(window):
    # The name field has the focus; the password fields are reached by their names.
    xdotool("key", "--clearmodifiers", "ctrl+a")
    xdotool("type", "--delay", "0", "Created Vault")
    for name in ("Master password", "Confirm password"):
        click(showing_node(window, pyatspi.ROLE_PASSWORD_TEXT, name))
        xdotool("type", "--delay", "0", sys.argv[3])


def create_button(app):
    # The typed keys and the click reach the window in the order they were sent.
    window = creation_form(app)
    return window and showing_node(window, pyatspi.ROLE_PUSH_BUTTON, "Create")


def save_panel(app):
    dialog = named_window(app, "Save New Database")
    return dialog and pyatspi.findDescendant(dialog, lambda n: n is not None and n.getRole() == pyatspi.ROLE_TEXT
                                             and n.getState().contains(pyatspi.STATE_FOCUSED))


def type_new_path(_):
    # The panel suggests a file name; the whole path replaces it.
    xdotool("key", "--clearmodifiers", "ctrl+a")
    xdotool("type", "--delay", "0", sys.argv[2])
    xdotool("key", "Return")


def created_and_open(app):
    return named_window(app, "Save New Database") is None and named_window(app, "New Database") is None and \
        unlocked(app) and os.path.exists(sys.argv[2])

def gated(gate, reached):
    """A stage that is reached only once the test made the gate's file."""
    return lambda app: reached(app) if os.path.exists(os.path.join(sys.argv[2], gate)) else None


def button(name):
    return lambda app: showing_node(app, pyatspi.ROLE_PUSH_BUTTON, name)


def password_copy(app):
    # The password's own copy button stands beside its reveal button.
    reveal = button("Show Password")(app)
    return reveal and pyatspi.findDescendant(reveal.parent, lambda n: n is not None and n.name == "Copy Password"
                                             and n.getRole() == pyatspi.ROLE_PUSH_BUTTON)


def copied(app):
    # The badge shows for a moment only, which a loaded machine can miss; the clipboard keeps
    # the copy until the program clears it.
    targets = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"], capture_output=True,
                             text=True, timeout=30).stdout
    return "x-kde-passwordManagerHint" in targets.split()


# The revealed password is painted, not published: the label of the dots stands for the
# hidden state (Qt announces when it shows or hides, not when the button's name changes).
def dots(app):
    return pyatspi.findDescendant(app, lambda n: n is not None and n.getRole() == pyatspi.ROLE_LABEL
                                  and n.name == "Hidden password")


def revealed(app):
    label = dots(app)
    return label is not None and not showing(label)


def hidden(app):
    return showing(dots(app)) and reveal_button(app)


# The one button that shows and hides the password, whichever name the bus still has for it.
def reveal_button(app):
    return button("Show Password")(app) or button("Hide Password")(app)


def still_hidden(app):
    return named_window(app, "Enter Master Password") is None and hidden(app)


def preview_window(app):
    return named_window(app, "data.bin")


def attachment_row(app):
    # The row's name; a click on it reaches the row.
    return named_window(app, "data.bin") is None and showing_node(app, pyatspi.ROLE_LABEL, "data.bin")

# The entry's deletion confirmed, its save refused by the file-size limit, the edit kept.
UP_TO_THE_UNSAVED_BANNER = TO_THE_ENTRY + [
    ("confirm", then(alert_titled("Delete Entry?", "Delete"), click)),
    ("save-error", then(alert_titled("Couldn't Save Database", "OK"), click)),
    ("unsaved", unsaved_banner)]


def enrollment_group(name):
    def reached(app):
        window = named_window(app, "Add Verification Code")
        return window and pyatspi.findDescendant(window, lambda n: n is not None and n.getRole() in ITEM_ROLES
                                                 and n.name == name and showing(n))
    return reached


def start_nextcloud_sign_in(server_field):
    form = named_window(application(), "Connect WebDAV")
    click(server_field)
    xdotool("type", "--delay", "0", sys.argv[2])
    click(showing_node(form, pyatspi.ROLE_CHECK_BOX, "Allow Unencrypted HTTP"))
    click(showing_node(form, pyatspi.ROLE_PUSH_BUTTON, "Sign in with Nextcloud"))


def waiting_for_browser(app):
    # The wait window lasts two polls of the server, which a loaded machine's look at the tree
    # can miss: its creation, once announced, counts too.
    if "Sign in with Nextcloud" in state["created"]:
        return True
    window = named_window(app, "Sign in with Nextcloud")
    return window is not None and showing_node(window, pyatspi.ROLE_PUSH_BUTTON, "Open Browser Again") is not None


def granted_files(app):
    return named_window(app, "Sign in with Nextcloud") is None and remote_file(app)


if len(sys.argv) > 2 and sys.argv[1] == "nextcloud":
    STAGES = [
        # Files, Nextcloud: the second item of the import menu.
        ("empty", then(empty_state, lambda button: in_popup(button, "1", "Down", "Down", "Return"))),
        ("browser", then(cloud_connect, click)),
        ("form", then(connect_form, start_nextcloud_sign_in)),
        ("waiting", waiting_for_browser),
        ("listed", granted_files),
    ]
elif len(sys.argv) > 4 and sys.argv[1] == "webdav":
    STAGES = [
        # Files, Nextcloud, WebDAV: the third item of the import menu.
        ("empty", then(empty_state, lambda button: in_popup(button, "1", "Down", "Down", "Down", "Return"))),
        ("browser", then(cloud_connect, click)),
        ("form", then(connect_form, fill_form)),
        ("listed", then(remote_file, click)),
        ("opened", cloud_opened),
        ("unlocked", unlocked),
    ]
elif len(sys.argv) > 2 and sys.argv[1] == "delete":
    STAGES = TO_THE_ENTRY + [
              ("confirm", then(alert_titled("Delete Entry?", "Delete"), click)),
              ("saved", replaced(sys.argv[2]))]
elif len(sys.argv) > 2 and sys.argv[1] == "edit":
    # The detail shows the entry's fields; its Edit opens the editor, whose title is retyped
    # and saved.
    STAGES = TO_THE_ENTRY + [
              ("detail", then(lambda app: showing_node(app, pyatspi.ROLE_LABEL, "carol") and
                              showing_node(app, pyatspi.ROLE_PUSH_BUTTON, "Edit"), click)),
              ("editor", then(lambda app: title_field(named_window(app, "Edit Entry")), retype_title)),
              ("typed", then(window_button("Edit Entry", "Save"), click)),
              ("saved", replaced(sys.argv[2]))]
elif len(sys.argv) > 3 and sys.argv[1] == "fits":
    # The main window, the entry editor and the history browser, each with its bottom row
    # inside the screen the test gives as width and height.
    STAGES = TO_THE_ENTRY + [
              ("window-fits", then(lambda app: showing_node(app, pyatspi.ROLE_LABEL, "carol") and
                                   window_inside(app), lambda _: None)),
              ("detail", then(lambda app: showing_node(app, pyatspi.ROLE_PUSH_BUTTON, "Edit"), click)),
              ("editor-fits", inside(window_button("Edit Entry", "Cancel"))),
              ("editor-closed", then(lambda app: named_window(app, "Edit Entry") is None and
                                     showing_node(app, pyatspi.ROLE_PUSH_BUTTON, "Edit"), scroll_to_history)),
              ("history-fits", inside(window_button("History", "Done"))),
              ("history-closed", lambda app: named_window(app, "History") is None)]
elif len(sys.argv) > 2 and sys.argv[1] == "searchedit":
    # With the entry selected, Find puts the focus in the search field, where Edit Entry's
    # Ctrl+E still opens the editor.
    STAGES = TO_THE_ENTRY + [
              ("detail", then(lambda app: showing_node(app, pyatspi.ROLE_LABEL, "carol"),
                              lambda _: xdotool("key", "--clearmodifiers", "ctrl+f"))),
              ("searching", then(focused_search, lambda _: xdotool("key", "--clearmodifiers", "ctrl+e"))),
              ("editor", lambda app: title_field(named_window(app, "Edit Entry")))]
elif len(sys.argv) > 2 and sys.argv[1] == "editlock":
    # The title retyped and left unsaved; the test then sends the session's Lock.
    STAGES = TO_THE_ENTRY + [
              ("detail", then(lambda app: showing_node(app, pyatspi.ROLE_LABEL, "carol") and
                              showing_node(app, pyatspi.ROLE_PUSH_BUTTON, "Edit"), click)),
              ("editor", then(lambda app: title_field(named_window(app, "Edit Entry")), retype_title)),
              ("typed", typed_title),
              ("lock-prompt", then(alert_titled("Save your changes before locking?", "Save and Lock"), click)),
              ("locked", lambda app: named_window(app, "Edit Entry") is None and relocked(app)),
              ("saved", replaced(sys.argv[2]))]
elif len(sys.argv) > 3 and sys.argv[1] == "create":
    STAGES = [("empty", then(lambda app: empty_state(app) and
                             showing_node(app, pyatspi.ROLE_PUSH_BUTTON, "Create New Database"), click)),
              ("form", then(creation_form, fill_creation_form)),
              ("filled", then(create_button, click)),
              ("save-panel", then(save_panel, type_new_path)),
              ("unlocked", created_and_open)]

elif len(sys.argv) > 2 and sys.argv[1] == "detail":
    STAGES = TO_THE_ENTRY + [
        ("copy", then(password_copy, click)),
        ("copied", copied),
        ("reveal", then(button("Show Password"), click)),
        ("revealed", revealed),
        ("hide", then(gated("denied", reveal_button), click)),
        ("hidden", hidden),
        ("ask", then(reveal_button, click)),
        ("asked", lambda app: named_window(app, "Enter Master Password")),
        ("told-wrong", lambda app: named_window(app, "Enter Master Password") and
         showing_node(app, pyatspi.ROLE_LABEL, "The master password is incorrect. Try again.")),
        ("still-hidden", still_hidden)]
elif len(sys.argv) > 2 and sys.argv[1] == "preview":
    STAGES = TO_THE_ENTRY + [
        ("open", then(attachment_row, click)),
        ("previewing", preview_window),
        ("close", then(gated("close", window_button("data.bin", "Close")), click)),
        ("closed", lambda app: preview_window(app) is None),
        ("open-again", then(gated("again", attachment_row), click)),
        ("previewing-again", preview_window),
        ("locked", lambda app: relocked(app) and preview_window(app) is None),
        ("unlocked-again", unlocked),
        ("group-again", then(item("Codes"), click)),
        ("selected-again", then(item("With code"), click)),
        ("open-third", then(attachment_row, click)),
        ("previewing-third", preview_window)]
elif len(sys.argv) > 1 and sys.argv[1] == "savefail":
    STAGES = UP_TO_THE_UNSAVED_BANNER + [
              ("lock-alert", then(alert_titled("Lock and discard unsaved changes?", "Lock and Discard"), click)),
              ("locked", relocked)]
elif len(sys.argv) > 2 and sys.argv[1] == "otpauth":
    # The test hands the link over once the database is unlocked.
    STAGES = [("ready", ready), ("opened", typing_reaches_password), ("unlocked", unlocked),
              ("enrollment", then(window_button("Add Verification Code", "New Entry"), click)),
              ("group", then(enrollment_group("Codes"), click)),
              ("editor", then(alert_button("Create"), click)),
              ("saved", replaced(sys.argv[2]))]
elif len(sys.argv) > 2 and sys.argv[1] == "closeunsaved":
    # The test closes the window through the window manager once the banner shows; the
    # prompt is answered with the button named after the mode.
    STAGES = UP_TO_THE_UNSAVED_BANNER + [
              ("close-prompt", then(alert_titled("Save your changes before closing?", sys.argv[2]), click)),
              ("gone", gone)]
elif len(sys.argv) > 2 and sys.argv[1] == "dblist":
    STAGES = [
        # "Files" is the first item of the import menu.
        ("empty", then(empty_state, lambda button: in_popup(button, "1", "Down", "Return"))),
        ("file-dialog", then(file_dialog, type_path)),
        # "Rename" is the first item of the row menu, "Remove" the last.
        ("opened", then(lambda app: opened(app) and database_row("KeepassxcEdited")(app),
                        lambda row: in_popup(row, "3", "Down", "Return"))),
        ("rename", then(rename_field, type_nickname)),
        ("renamed", then(database_row("Work Vault"), lambda row: in_popup(row, "3", "Up", "Return"))),
        ("confirm", then(removal_button, click)),
        ("empty-again", empty_again),
    ]
elif len(sys.argv) > 1 and sys.argv[1] == "browser":
    STAGES = [("ready", then(settings_shortcut, lambda _: xdotool("key", "--clearmodifiers", "ctrl+comma"))),
              ("settings", then(autofill_tab, click)),
              ("refused", then(lambda app: browser_toggle(app) if not_listening(app) else None, click)),
              ("accepts", then(listening, click)),
              ("refused-again", not_listening)]
elif len(sys.argv) > 1 and sys.argv[1] == "autofill":
    STAGES = [("tip", then(autofill_tip, click)),
              ("turned-on", lambda app: app is not None and autofill_tip(app) is None and
               showing(find(app, pyatspi.ROLE_FRAME, "Calvento")))]
elif len(sys.argv) > 1 and sys.argv[1] == "conflict":
    STAGES = [("ready", ready), ("opened", typing_reaches_password), ("unlocked", unlocked),
              ("new-group", new_group_sheet),
              ("save-conflict", then(window_button("Save Conflict", "Merge Changes"), click)),
              ("changes-merged", then(window_button("Changes Merged", "OK"), click)),
              ("merged", merged_and_read)]
elif len(sys.argv) > 1 and sys.argv[1] == "quit":
    STAGES = [("ready", ready), ("opened", typing_reaches_password), ("unlocked", unlocked),
              ("gone", gone)]
elif len(sys.argv) > 1 and sys.argv[1] == "rekey":
    STAGES = [("ready", ready), ("opened", typing_reaches_password), ("unlocked", unlocked),
              ("sheet", sheet), ("confirmation", confirmation), ("owner-prompt", owner_prompt), ("changed", changed),
              ("locked", relocked), ("unlocked-again", unlocked)]
elif len(sys.argv) > 1 and sys.argv[1] == "unlock":
    STAGES = [("ready", ready), ("opened", typing_reaches_password), ("refused", refused),
              ("unlocked", unlocked)]
elif len(sys.argv) > 1 and sys.argv[1] == "autotype":
    STAGES = [("ready", ready), ("opened", typing_reaches_password), ("unlocked", unlocked),
              ("picker", picker), ("found", found), ("prompt", prompt)]
else:
    STAGES = [("ready", ready), ("opened", opened), ("closed", closed)]


def fail(reason):
    print("failed " + reason, flush=True)
    pyatspi.Registry.stop()
    sys.exit(1)


def arm_deadline():
    if state["timer"] is not None:
        GLib.source_remove(state["timer"])
    name = STAGES[state["stage"]][0]
    state["timer"] = GLib.timeout_add(DEADLINE_MS, lambda: fail("waiting for " + name))


def check(event=None):
    if event is not None and event.type.startswith("window:create"):
        # The event carries the window's title; its source may be gone by now.
        if isinstance(event.any_data, str):
            state["created"].add(event.any_data)
        try:
            state["created"].add(event.source.name)
        except Exception:
            pass
    if event is not None:
        # One look at the tree after a burst of events, not one per event: on a loaded machine
        # a look per event falls behind the program by minutes.
        if not state.get("look_pending"):
            state["look_pending"] = True
            GLib.idle_add(look_once)
        return
    # Reading the tree can deliver events, and so call check again: one check at a time.
    if state.get("checking"):
        return
    state["checking"] = True
    try:
        advance()
    finally:
        state["checking"] = False


def look_once():
    state["look_pending"] = False
    check()
    return False


def advance():
    while state["stage"] < len(STAGES):
        name, reached = STAGES[state["stage"]]
        app = application()
        try:
            if (app is None and reached is not gone) or not reached(app):
                return
        except Exception:  # a widget went away while it was being read: the next event tells
            return
        print(name, flush=True)
        state["stage"] += 1
        if state["stage"] == len(STAGES):
            pyatspi.Registry.stop()
            return
        arm_deadline()


if len(sys.argv) > 1 and sys.argv[1] in ("quit", "closeunsaved"):
    # The program leaving the bus is seen on the desktop's list, or by looking again.
    GLib.timeout_add(200, lambda: check() or True)

for event in ("object:children-changed", "object:state-changed:showing", "object:property-change:accessible-name",
              "window:create", "window:activate", "window:deactivate", "window:destroy",
              "object:state-changed:visible", "focus:"):
    pyatspi.Registry.registerEventListener(check, event)
arm_deadline()
GLib.idle_add(lambda: check() and False)
# A closing window does not always raise an event the listener hears: look again now and then.
GLib.timeout_add(500, lambda: (check(), True)[1])
pyatspi.Registry.start()
