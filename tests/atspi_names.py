# SPDX-License-Identifier: MIT
"""Reads the running program's window as a screen reader does (AT-SPI) and fails on any
control a person can reach that has no name, or on an update label that is no link."""
import sys
import time

import pyatspi

pid = int(sys.argv[1])
desktop = pyatspi.Registry.getDesktop(0)
app = None
for _ in range(200):
    for i in range(desktop.childCount):
        candidate = desktop.getChildAtIndex(i)
        if candidate is not None and candidate.get_process_id() == pid:
            app = candidate
    if app is not None and app.childCount > 0:
        break
    time.sleep(0.1)
if app is None:
    sys.exit("the program never showed up on the accessibility bus")

wanted = [("spin button", "Number of parts"), ("text", "Default split size"),
          ("progress bar", "Progress"), ("push button", "Choose the file to split…"),
          ("push button", "Choose the first part to merge…"), ("link", "update"),
          ("image", "Quarvel"), ("panel", "Default operation"), ("radio button", "None")]


def walk(node, into):
    into.append(node)
    for i in range(node.childCount):
        walk(node.getChildAtIndex(i), into)


# The About page follows the window's first show: read again until it is there.
for _ in range(50):
    nodes = []
    walk(app, nodes)
    by_name = {(n.getRoleName(), n.name) for n in nodes}
    missing = [w for w in wanted if w not in by_name]
    if not missing:
        break
    time.sleep(0.1)
focusable = [n for n in nodes if n.getState().contains(pyatspi.STATE_FOCUSABLE)]
unnamed = [n.getRoleName() for n in focusable if not n.name]
print(f"{len(focusable)} focusable controls")
if unnamed or missing or len(focusable) < 15:
    sys.exit(f"unnamed: {unnamed}; missing: {missing}")
# The number of parts says what it holds and its range, through the value interface, and
# its description states the same range.
spin = next(n for n in nodes if n.getRoleName() == "spin button")
value = spin.queryValue()
if (value.currentValue, value.minimumValue, value.maximumValue) != (1, 1, 1000):
    sys.exit(f"number of parts: {value.currentValue} in {value.minimumValue}..{value.maximumValue}")
if not spin.description.startswith("1 to 1000"):
    sys.exit(f"number of parts described as: {spin.description}")
# A field is editable or read-only, never both.
for field in (n for n in nodes if n.getRoleName() == "text"):
    states = field.getState()
    editable = states.contains(pyatspi.STATE_EDITABLE)
    if editable == states.contains(pyatspi.STATE_READ_ONLY):
        sys.exit(f"{field.name}: reported both editable and read-only, or neither")
read_only = sorted(n.name for n in nodes if n.getRoleName() == "text"
                   and n.getState().contains(pyatspi.STATE_READ_ONLY))
if read_only != ["Output file", "Output file", "Split size"]:
    sys.exit(f"read-only fields: {read_only}")
print("every focusable control has a name; update is a link: ok")
