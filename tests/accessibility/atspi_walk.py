#!/usr/bin/python3
"""Walks what a screen reader is told about one running application, over AT-SPI.

Usage: atspi_walk.py PID

Prints one line for each object a screen reader lands on (anything focusable) or
announces by name (controls, fields, lists, tables, images, tabs) whose name is empty,
said twice ("Linked clone Linked clone") or a toolkit class name ("GtkListBox",
"gtkmm__GtkFlowBoxChild"), with its role and path; prints nothing when all are well.
Only visible widgets count; what a control holds is part of the control, unless the
focus can land on it; a row, a cell or a scrolled window without a name of its own is
read by its content; libadwaita's own lists and row icons are the library's.
Exits 2 when the application is not on the accessibility bus.
"""
import re
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

R = Atspi.Role
ANNOUNCED = {
    R.PUSH_BUTTON, R.TOGGLE_BUTTON, R.CHECK_BOX, R.RADIO_BUTTON, R.MENU_ITEM, R.CHECK_MENU_ITEM,
    R.RADIO_MENU_ITEM, R.TEXT, R.ENTRY, R.PASSWORD_TEXT, R.SPIN_BUTTON, R.COMBO_BOX, R.LIST, R.LIST_BOX,
    R.TABLE, R.TREE_TABLE, R.IMAGE, R.PAGE_TAB, R.SLIDER, R.LINK,
}
if hasattr(R, "SWITCH"):
    ANNOUNCED.add(R.SWITCH)
# Read out when a screen reader moves through a table or a list.
ANNOUNCED |= {R.TABLE_CELL, R.LIST_ITEM, R.TABLE_COLUMN_HEADER, R.TABLE_ROW_HEADER}
CLASS_NAME = re.compile(r"^(gtkmm__)?(Gtk|Adw|Gdk)[A-Z][A-Za-z0-9]*$")


def doubled(name):
    words = name.split(" ")
    half = len(words) // 2
    return len(words) % 2 == 0 and half > 0 and words[:half] == words[half:]


def has_focusable_inside(obj, depth=0):
    if depth > 60:
        return False
    for i in range(obj.get_child_count()):
        child = obj.get_child_at_index(i)
        if child is None:
            continue
        try:
            if child.get_state_set().contains(Atspi.StateType.FOCUSABLE) or has_focusable_inside(child, depth + 1):
                return True
        except GLib.GError as error:
            if "No such interface" not in str(error):  # else dropped meanwhile
                raise
    return False


def describe(obj, path):
    return "%s %s in %s" % (obj.get_role_name(), '"%s"' % (obj.get_name() or ""), " > ".join(path))


# Read out by their content when they have no name of their own: a row, a cell, a
# scrolled window. Their name, when they have one, must still be a real one.
READ_BY_CONTENT = {R.LIST_ITEM, R.TABLE_CELL, R.SCROLL_PANE}
# libadwaita's own structure, made by the library (so named by a bare class name,
# where ours read "gtkmm__…"): the list a preferences group or an expander row keeps
# its rows in, a combo row's list of choices, and a row's icon.
LIBRARY_PARTS = {(R.LIST, "GtkListBox"), (R.LIST, "GtkListView"), (R.IMAGE, "GtkImage")}

# Spoken as one thing by their name: what they hold is part of them, unless the focus
# can land on it (a drop-down's button).
ATOMIC = {
    R.PUSH_BUTTON, R.TOGGLE_BUTTON, R.CHECK_BOX, R.RADIO_BUTTON, R.MENU_ITEM, R.CHECK_MENU_ITEM,
    R.RADIO_MENU_ITEM, R.TEXT, R.ENTRY, R.PASSWORD_TEXT, R.SPIN_BUTTON, R.COMBO_BOX, R.PAGE_TAB, R.LINK,
}


def walk(obj, path, out, inside_control=False, inside_combo=False):
    if len(path) > 60:  # deeper than any window of the application: a loop
        out.append("loop: " + " > ".join(path[:8]))
        return
    try:
        read(obj, path, out, inside_control, inside_combo)
    except GLib.GError as error:
        # A widget the window dropped while it was being walked (a dialog closing,
        # a row replaced) is no longer there to be heard; anything else is a fault.
        if not path or "No such interface" not in str(error):
            raise


def read(obj, path, out, inside_control, inside_combo):
    role = obj.get_role()
    states = obj.get_state_set()
    name = obj.get_name() or ""
    focusable = states.contains(Atspi.StateType.FOCUSABLE)
    # Hidden widgets show later, when they are walked again; the toolkit reports
    # SHOWING for hardly anything, so VISIBLE is what tells them apart.
    showing = states.contains(Atspi.StateType.VISIBLE)
    # The toolkit's scrolled windows take the focus only when nothing inside them can.
    if focusable and role == R.SCROLL_PANE and has_focusable_inside(obj):
        focusable = False
    why = None
    # A drop-down is its name and its button; its list is read when it opens.
    in_list_of_choices = inside_combo and role not in (R.PUSH_BUTTON, R.TOGGLE_BUTTON)
    if not showing or (inside_control and not focusable) or in_list_of_choices or (role, name) in LIBRARY_PARTS:
        pass
    elif focusable or role in ANNOUNCED:
        if not name.strip():
            why = None if role in READ_BY_CONTENT else "no name"
        elif CLASS_NAME.match(name):
            why = "class name"
        elif doubled(name):
            why = "doubled name"
    elif name.startswith("gtkmm__") and role not in (R.FILLER, R.PANEL):
        # One of the application's own widgets that a screen reader reads (a label
        # without text, an image), by its class name; containers and drawings
        # (fillers, panels) are passed over.
        why = "class name"
    if why:
        out.append("%s: %s" % (why, describe(obj, path)))
    step = obj.get_role_name() + ("[%s]" % name if name and len(name) < 40 else "")
    for i in range(obj.get_child_count()):
        child = obj.get_child_at_index(i)
        if child is not None:
            walk(child, path + [step], out, inside_control or role in ATOMIC, inside_combo or role == R.COMBO_BOX)


def main():
    pid = int(sys.argv[1])
    Atspi.init()
    desktop = Atspi.get_desktop(0)
    app = None
    # The toolkit announces the application on the bus once its main loop has run a
    # while; a slow start (a sanitized build, a loaded machine) is waited for.
    deadline = time.monotonic() + 60
    while app is None and time.monotonic() < deadline:
        for i in range(desktop.get_child_count()):
            candidate = desktop.get_child_at_index(i)
            try:
                if candidate is not None and candidate.get_process_id() == pid:
                    app = candidate
            except Exception:
                continue
        if app is None:
            # What the registry said meanwhile is read on this thread's main context.
            context = GLib.MainContext.default()
            while context.iteration(False):
                pass
            desktop.clear_cache()
            time.sleep(0.05)
    if app is None:
        print("application %d is not on the accessibility bus" % pid)
        return 2
    out = []
    walk(app, [], out)
    for line in out:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
