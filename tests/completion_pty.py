#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The bash completion as a user meets it: an interactive bash on a pseudo-terminal, with
bash-completion and the program's completion loaded, a command line typed and Tab pressed;
what bash writes back is the completion.

    python3 tests/completion_pty.py COMPLETION_FILE
"""
import os
import pty
import select
import sys
import tempfile
import time


def read_until(fd, wanted, seconds=10):
    """What the terminal shows until `wanted` appears in it (or the time runs out)."""
    seen = b""
    deadline = time.monotonic() + seconds
    while wanted not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
    return seen


def main():
    completion = os.path.abspath(sys.argv[1])
    if not os.path.isfile(completion):
        sys.exit(f"completion through a terminal: no {completion}")
    work = tempfile.mkdtemp()
    for name in ("a._1", "a._2", "notes.txt"):
        open(os.path.join(work, name), "w").close()
    rc = os.path.join(work, "rc")
    with open(rc, "w") as f:
        f.write("PS1='READY> '\nsource /usr/share/bash-completion/bash_completion\n"
                f"source '{completion}'\ncd '{work}'\nbind 'set bell-style none'\n"
                "echo LOADED\n")
    pid, fd = pty.fork()
    if pid == 0:
        os.execvpe("bash", ["bash", "--noprofile", "--rcfile", rc, "-i"],
                   {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "dumb",
                    "HOME": work, "LANG": "C.UTF-8"})
    failures = []
    try:
        if b"READY> " not in read_until(fd, b"READY> "):
            sys.exit("completion through a terminal: bash did not start")
        cases = [
            # Typed, then what the line must come to after Tab.
            ("quarvel --split --reco", b"--recovery="),
            ("quarvel --split --suffix-style=", b"--suffix-style=001"),
            ("quarvel --split --checksum=sh", b"--checksum=sha256"),
            ("quarvel --rep", b"--repair"),
            ("quarvel --merge a.", b"a._1"),
        ]
        for typed, wanted in cases:
            os.write(fd, typed.encode() + b"\t")
            shown = read_until(fd, wanted, 5)
            if wanted not in shown:
                failures.append(f"'{typed}' + Tab showed {shown!r}, not {wanted!r}")
            # The line thrown away: Ctrl+U, then a fresh prompt.
            os.write(fd, b"\x15\n")
            read_until(fd, b"READY> ", 5)
    finally:
        os.write(fd, b"exit\n")
        os.waitpid(pid, 0)
    if failures:
        sys.exit("completion through a terminal:\n  " + "\n  ".join(failures))
    print("completion through a terminal: ok")


if __name__ == "__main__":
    main()
