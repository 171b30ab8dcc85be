#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""varnix.exe interrupted by a real Ctrl-C on a Windows console, driven from the Linux side.

wine gives a program a console of its own when it starts on a terminal, and a Ctrl-C typed on
that terminal reaches the program as CTRL_C_EVENT. The input is a FIFO that this script holds
open for writing, so varnix waits for more input until the key comes: the new file that the run
writes beside the output is removed, so the output's name holds the earlier file or nothing,
nothing is printed, and the exit status is that of a Ctrl-C termination. A run whose input ends
instead puts its whole output in place, which shows that the removal is the interrupt's doing. Usage: console_interrupt_test.py WINE VARNIX_EXE
"""
import os
import pty
import select
import shutil
import sys
import tempfile
import time

WINE, VARNIX = sys.argv[1], sys.argv[2]
KEY = "00112233445566778899aabbccddeeff"
# STATUS_CONTROL_C_EXIT is 0xC000013A; wine hands its low byte to the Linux parent.
CONTROL_C_EXIT_LOW_BYTE = 0x3A
PATIENCE = 60  # seconds for a whole run; wine may start slowly on a busy machine


def shown_text(raw):
    """The console's output without the cursor controls wine's console writes around it."""
    for code in (b"\x1b[?25l", b"\x1b[?25h", b"\x1b[K"):
        raw = raw.replace(code, b"")
    return raw.replace(b"\x1b[1C", b" ")


def temporary_files(folder):
    """The run's new files beside the output, under their hidden names."""
    return [n for n in os.listdir(folder) if n.startswith(".") and n.endswith(".varnix-tmp")]


def run_on_console(folder, mode, out_name, interrupt):
    """Runs varnix.exe on a console with in.fifo as input, feeds it 40 KiB, then types Ctrl-C or
    ends the input. Returns (exit status or None when it had to be killed, what the console
    showed)."""
    fifo = os.path.join(folder, "in.fifo")
    os.mkfifo(fifo)
    # Open for reading too, so that this open does not wait and reads wait for more data.
    writer = os.open(fifo, os.O_RDWR)
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(folder)
        os.execvp(WINE, [WINE, VARNIX, "in.fifo", out_name, mode, KEY])
    raw = b""
    deadline = time.time() + PATIENCE

    def pump(seconds):
        nonlocal raw
        end = time.time() + seconds
        while time.time() < end:
            ready, _, _ = select.select([fd], [], [], 0.05)
            if ready:
                try:
                    raw += os.read(fd, 4096)
                except OSError:
                    return

    # The run has begun once its new file is there, beside the output.
    while time.time() < deadline and not temporary_files(folder):
        pump(0.1)
    for _ in range(10):
        os.write(writer, b"y" * 4096)
        pump(0.1)
    if interrupt:
        os.write(fd, b"\x03")
    else:
        os.close(writer)
        writer = None
    status = None
    while time.time() < deadline:
        pump(0.1)
        done, wait_status = os.waitpid(pid, os.WNOHANG)
        if done:
            status = os.WEXITSTATUS(wait_status) if os.WIFEXITED(wait_status) else -1
            break
    if status is None:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    if writer is not None:
        os.close(writer)
    os.close(fd)
    os.unlink(fifo)
    return status, shown_text(raw)


def main():
    failures = []

    def check(name, condition, detail=b""):
        print(("ok   " if condition else "FAIL ") + name)
        if not condition:
            failures.append(name)
            print("     shown: " + repr(detail))

    folder = tempfile.mkdtemp(prefix="console_interrupt_")
    try:
        neighbour = os.path.join(folder, "other.bin")
        with open(neighbour, "wb") as f:
            f.write(b"keep")

        # Encrypting into a new file, and decrypting over an existing one: either way the new
        # file goes, and only it; the earlier output stays as it was.
        for mode, existed in (("e", False), ("d", True)):
            name = "mode %s, output %s" % (mode, "existing" if existed else "new")
            out = os.path.join(folder, "out.bin")
            if existed:
                with open(out, "wb") as f:
                    f.write(b"old content")
            status, shown = run_on_console(folder, mode, "out.bin", interrupt=True)
            check(name + ": ended by Ctrl-C", status == CONTROL_C_EXIT_LOW_BYTE, shown)
            if existed:
                check(name + ": earlier output kept",
                      os.path.exists(out) and open(out, "rb").read() == b"old content")
            else:
                check(name + ": no output", not os.path.exists(out))
            check(name + ": nothing beside it", not temporary_files(folder))
            check(name + ": nothing printed but the echo", shown.strip() in (b"", b"^C"), shown)
            check(name + ": the neighbour stays", open(neighbour, "rb").read() == b"keep")
            if os.path.exists(out):
                os.unlink(out)

        # The same run with its input ended instead: status 0, the whole output kept.
        out = os.path.join(folder, "out.bin")
        status, shown = run_on_console(folder, "e", "out.bin", interrupt=False)
        check("input ended: status 0", status == 0, shown)
        check("input ended: whole output in place",
              os.path.exists(out) and os.path.getsize(out) == 10 * 4096 + 16)
        check("input ended: nothing beside it", not temporary_files(folder))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if failures:
        print("%d of the checks failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
