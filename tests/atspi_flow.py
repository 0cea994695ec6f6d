# SPDX-License-Identifier: MIT
"""Splits a file through the running window as a screen reader's user would (AT-SPI and
the keyboard), with every copy slowed: the path typed and read with Enter, the number of
parts typed, Execute pressed. While the job runs, Execute is Stop and the window answers;
Stop ends it with nothing of it left, and a second Execute writes the parts in full."""
import os
import subprocess
import sys
import time

import pyatspi

pid = int(sys.argv[1])
work = sys.argv[2]
display = os.environ["QUARVEL_TEST_DISPLAY"]
source = os.path.join(work, "flow.bin")


def fail(message):
    sys.exit("window flow: " + message)


def wait_for(condition, what, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    fail("never " + what)


def find_app():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        candidate = desktop.getChildAtIndex(i)
        if candidate is not None and candidate.get_process_id() == pid and candidate.childCount:
            return candidate
    return None


wait_for(lambda: find_app() is not None, "showed up on the accessibility bus")
app = find_app()


def nodes():
    found = []

    def walk(node):
        found.append(node)
        for i in range(node.childCount):
            walk(node.getChildAtIndex(i))

    walk(app)
    return found


def control(role, name):
    for node in nodes():
        if node.getRoleName() == role and node.name == name:
            return node
    fail(f"no {role} named {name!r}")


def keys(*args):
    subprocess.run(["xdotool", *args], check=True, env={**os.environ, "DISPLAY": display})


def listing():
    return sorted(os.listdir(work))


with open(source, "wb") as out:
    out.write(os.urandom(48 << 20))

field = control("text", "File to split")
field.queryComponent().grabFocus()
wait_for(lambda: field.getState().contains(pyatspi.STATE_FOCUSED), "focused the file field")
keys("type", "--delay", "2", source)
keys("key", "Return")  # reads the file, and runs nothing
split_size = control("text", "Split size")
wait_for(lambda: split_size.queryText().getText(0, -1) != "", "read the typed file")
if any(name.startswith("flow.bin.") for name in listing()):
    fail("the Enter that read the path ran the split")
spin = control("spin button", "Number of parts")
spin.queryComponent().grabFocus()
wait_for(lambda: spin.getState().contains(pyatspi.STATE_FOCUSED), "focused the number of parts")
keys("key", "ctrl+a")
keys("type", "3")
wait_for(lambda: split_size.queryText().getText(0, -1) == str(16 << 20), "set three parts")

before = listing()
execute = control("push button", "Execute")
execute.queryAction().doAction(0)
wait_for(lambda: execute.name == "Stop", "turned Execute into Stop")


def click(node):
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    keys("mousemove", str(box.x + box.width // 2), str(box.y + box.height // 2), "click", "1")


def turn_to(caption, shown):
    click(control("page tab", caption))
    field = control("text", shown)
    wait_for(lambda: field.getState().contains(pyatspi.STATE_SHOWING), f"turned to {caption}")


# The window answers meanwhile: a page turned is taken while the job runs.
turn_to("Configurations", "Default split size")
if execute.name != "Stop":
    fail("the job ended before it could be stopped")
execute.queryAction().doAction(0)  # Stop
wait_for(lambda: execute.name == "Execute", "ended the stopped job")
if listing() != before:
    fail(f"a stopped split left {sorted(set(listing()) - set(before))}")

turn_to("Split", "File to split")
execute.queryAction().doAction(0)
wait_for(lambda: execute.name == "Stop", "started the second split")
wait_for(lambda: execute.name == "Execute", "ended the second split", seconds=120)
joined = b""
for k in (1, 2, 3):
    with open(f"{source}._{k}", "rb") as part:
        joined += part.read()
with open(source, "rb") as whole:
    if joined != whole.read():
        fail("the parts do not join into the file")
if os.path.exists(source + "._4") or not os.path.exists(source + ".sfv"):
    fail(f"the run is not what the page showed: {listing()}")
print("a split through AT-SPI: read by Enter, stopped, then done: ok")
