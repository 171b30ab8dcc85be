#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Ostrel's prompt on a Windows console, driven from the Linux side of the Windows leg.

wine gives a program a console of its own when it starts on a terminal, so ostrel.exe runs here
on a pseudo-terminal and the key is typed at its prompt: a key the ANSI code page cannot hold is
refused as on the command line, a key it holds gives the same file as on the command line, when
encrypting the key is asked for twice, and a Ctrl-C at the prompt ends the run.
Usage: console_prompt_test.py WINE OSTREL_EXE
"""
import os
import pty
import select
import shutil
import sys
import tempfile
import time

WINE, OSTREL = sys.argv[1], sys.argv[2]
REFUSED = b"The key has characters the system code page cannot hold, file left unchanged"
DIFFER = b"ostrel: error - the two String replies differ!"
# STATUS_CONTROL_C_EXIT is 0xC000013A; wine hands its low byte to the Linux parent.
CONTROL_C_EXIT_LOW_BYTE = 0x3A
PATIENCE = 60  # seconds for a whole run; wine may start slowly on a busy machine


def shown_text(raw):
    """The console's output without the cursor controls wine's console writes around it."""
    for code in (b"\x1b[?25l", b"\x1b[?25h", b"\x1b[K"):
        raw = raw.replace(code, b"")
    return raw.replace(b"\x1b[1C", b" ")


def run_on_console(args, replies, folder):
    """Runs ostrel.exe with PROMPT_USER set; types each reply once its prompt has shown.
    Returns (exit status or None when it had to be killed, what the console showed)."""
    env = dict(os.environ, PROMPT_USER="1", USAGE_LEVEL="0")
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(folder)
        os.execvpe(WINE, [WINE, OSTREL] + args, env)
    raw = b""
    answered = 0
    status = None
    deadline = time.time() + PATIENCE
    while time.time() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                data = b""
            raw += data
        if shown_text(raw).count(b"Enter String") > answered and answered < len(replies):
            # The console takes typed keys only once the program reads with echo off.
            time.sleep(0.5)
            reply = replies[answered].encode("utf-8")
            # A reply cut short by Ctrl-C gets no line end.
            os.write(fd, reply if reply.endswith(b"\x03") else reply + b"\r")
            answered += 1
        done, wait_status = os.waitpid(pid, os.WNOHANG)
        if done:
            status = os.WEXITSTATUS(wait_status) if os.WIFEXITED(wait_status) else -1
            break
    # What the program wrote just before it ended may still wait in the terminal: on a loaded
    # machine the end of the last prompt was seen to arrive after the exit.
    while status is not None:
        ready, _, _ = select.select([fd], [], [], 0.5)
        try:
            data = os.read(fd, 4096) if ready else b""
        except OSError:
            data = b""
        if not data:
            break
        raw += data
    if status is None:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    os.close(fd)
    return status, shown_text(raw)


def run_plain(args, folder):
    """ostrel.exe without a terminal: its exit status."""
    pid = os.fork()
    if pid == 0:
        os.chdir(folder)
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        os.execvp(WINE, [WINE, OSTREL] + args)
    _, wait_status = os.waitpid(pid, 0)
    return os.WEXITSTATUS(wait_status) if os.WIFEXITED(wait_status) else -1


def main():
    failures = []
    plain = bytes(range(256)) * 2

    def check(name, condition, detail=b""):
        print(("ok   " if condition else "FAIL ") + name)
        if not condition:
            failures.append(name)
            print("     shown: " + repr(detail))

    folder = tempfile.mkdtemp(prefix="console_prompt_")
    try:
        path = os.path.join(folder, "f.bin")

        def fresh():
            with open(path, "wb") as f:
                f.write(plain)

        def content():
            with open(path, "rb") as f:
                return f.read()

        # A Chinese key when decrypting (asked once): refused, the file untouched.
        fresh()
        status, shown = run_on_console(["f.bin"], ["密码密码"], folder)
        check("decrypting, Chinese key: status 8", status == 8, shown)
        check("decrypting, Chinese key: one line says why", REFUSED in shown, shown)
        check("decrypting, Chinese key: file untouched", content() == plain)

        # The same when encrypting, after the key was typed twice.
        fresh()
        status, shown = run_on_console(["-e", "f.bin"], ["密码", "密码"], folder)
        check("encrypting, Chinese key: asked again", b"Enter String again: " in shown, shown)
        check("encrypting, Chinese key: status 8", status == 8, shown)
        check("encrypting, Chinese key: file untouched", content() == plain)

        # Two different replies: status 2, the file untouched.
        fresh()
        status, shown = run_on_console(["-e", "f.bin"], ["café", "cafe"], folder)
        check("replies differ: status 2", status == 2, shown)
        check("replies differ: one line says so", DIFFER in shown, shown)
        check("replies differ: file untouched", content() == plain)

        # Ctrl-C at the hidden prompt ends ostrel as a Ctrl-C does (the console handler puts the
        # echo back and leaves the event to the system), before the file is looked at: no reply
        # cut short is taken, nothing is printed after the prompt. The system's own end gives
        # STATUS_CONTROL_C_EXIT on Windows, 0 under wine.
        fresh()
        status, shown = run_on_console(["-e", "f.bin"], ["hun\x03"], folder)
        check("Ctrl-C at the prompt: ended by it", status in (0, CONTROL_C_EXIT_LOW_BYTE),
              repr(status).encode() + b" " + shown)
        check("Ctrl-C at the prompt: nothing after the prompt",
              shown.rstrip().endswith(b"Enter String:"), shown)
        check("Ctrl-C at the prompt: the typed part is not shown", b"hun" not in shown, shown)
        check("Ctrl-C at the prompt: file untouched", content() == plain)

        # café typed at the prompt gives the file that café on the command line gives (whose
        # bytes the test suite checks against libcrypto).
        fresh()
        status, shown = run_on_console(["-e", "f.bin"], ["café", "café"], folder)
        prompted = content()
        check("café at the prompt: status 0", status == 0, shown)
        check("café at the prompt: the key is not shown", "café".encode() not in shown, shown)
        fresh()
        check("café on the command line: status 0", run_plain(["-e", "-k", "café", "f.bin"],
                                                             folder) == 0)
        check("café: the same file from the prompt and the command line",
              prompted == content() and prompted != plain)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if failures:
        print("%d of the checks failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
