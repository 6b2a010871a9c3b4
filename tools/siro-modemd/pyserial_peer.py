#!/usr/bin/env python3
"""pySerial, and its miniterm, as clients of siro-modemd's listeners.

    pyserial_peer.py rfc2217|raw|miniterm LISTENER PTY

LISTENER is a device name siro-modemd printed (rfc2217:HOST:PORT or tcp:HOST:PORT), PTY the slave
of a modem it serves under 5551111, which this script answers on, as the far end of the calls
that the client makes. Each mode opens the port, talks AT to the modem, changes the speed, dials
the pty's modem, moves data both ways (0xFF among it) and hangs up: by dropping DTR where the
port has one, else by closing the connection. Exits 0 when everything came as it should, 1 with
the first thing that did not, 77 when pySerial is missing. Every wait is bounded.
"""

import os
import select
import sys
import threading
import time
import tty

try:
    import serial
    import serial.rfc2217
except ImportError:
    print("SKIP: pySerial (Debian's python3-serial) is not installed")
    sys.exit(77)

PATIENCE = 10.0
NUMBER = b"5551111"


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def read_until(read, text, patience=PATIENCE):
    """Calls read() (bytes, or b'' for nothing yet) until text has come: everything read."""
    got = b""
    deadline = time.monotonic() + patience
    while text not in got and time.monotonic() < deadline:
        got += read()
    return got


def expect(read, text, what):
    got = read_until(read, text)
    check(text in got, "%s: wanted %r, got %r" % (what, text, got))
    return got


def wait_for(condition, what):
    deadline = time.monotonic() + PATIENCE
    while not condition():
        check(time.monotonic() < deadline, what)
        time.sleep(0.01)


class Far:
    """The pty's modem, answering the client's calls."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.write(b"ATS0=1\r")
        expect(self.read, b"OK\r\n", "the far modem's auto-answer")

    def read(self):
        ready, _, _ = select.select([self.fd], [], [], 0.05)
        return os.read(self.fd, 4096) if ready else b""

    def write(self, data):
        os.write(self.fd, data)

    def close(self):
        os.close(self.fd)


def url_of(listener):
    scheme, rest = listener.split(":", 1)
    return ("rfc2217://" if scheme == "rfc2217" else "socket://") + rest


def call_and_talk(port, far):
    """Dials the far modem from an open pySerial port and moves data both ways."""
    read = lambda: port.read(port.in_waiting or 1)
    port.write(b"ATDT" + NUMBER + b"\r")
    expect(read, b"CONNECT 9600\r\n", "the caller's connection")
    expect(far.read, b"CONNECT 9600\r\n", "the far modem's connection")
    to_far = b"to the far end \xff\x00\xfe\r\n"
    port.write(to_far)
    expect(far.read, to_far, "data to the far end")
    to_client = b"\xff\xfa\x2c from the far end \xff\xf0"
    far.write(to_client)
    expect(read, to_client, "data from the far end")


def open_rfc2217(url, late_offers):
    """Opens the port; late_offers holds pySerial's own offers back until the server's have come,
    which is how most connections go: pySerial then counts the server's DO as its own WILL
    agreed and never sends WILL COM-PORT."""
    if not late_offers:
        return serial.serial_for_url(url, baudrate=9600, timeout=0.05)
    original = serial.rfc2217.Serial.telnet_send_option
    held = {"done": False}

    def late(self, action, option):
        if threading.current_thread() is threading.main_thread() and not held["done"]:
            held["done"] = True
            time.sleep(0.3)
        original(self, action, option)

    serial.rfc2217.Serial.telnet_send_option = late
    try:
        return serial.serial_for_url(url, baudrate=9600, timeout=0.05)
    finally:
        serial.rfc2217.Serial.telnet_send_option = original


def run_rfc2217(listener, far):
    for late_offers in (True, False):
        order = "offers held back" if late_offers else "offers as they come"
        try:
            port = open_rfc2217(url_of(listener), late_offers)
        except serial.SerialException as e:
            raise Failure("open (%s): %s" % (order, e))
        read = lambda: port.read(port.in_waiting or 1)
        try:
            port.write(b"AT\r")
            expect(read, b"OK\r\n", "AT (%s)" % order)
            # A speed the server does not answer raises in pySerial.
            port.baudrate = 19200
            port.write(b"ATS7?\r")
            expect(read, b"OK\r\n", "AT at the new speed")
            check(port.dsr, "DSR, as notified")
            check(not port.cd, "no carrier before the call")
            call_and_talk(port, far)
            wait_for(lambda: port.cd, "CD up during the call")
            # DTR dropped hangs the modem up (&D2): both ends hear of it.
            port.dtr = False
            expect(read, b"NO CARRIER", "the caller's hang-up on DTR")
            expect(far.read, b"NO CARRIER", "the far modem's hang-up")
            wait_for(lambda: not port.cd, "CD down after the hang-up")
            port.dtr = True
            port.write(b"AT\r")
            expect(read, b"OK\r\n", "AT after the hang-up")
        except serial.SerialException as e:
            raise Failure("%s: %s" % (order, e))
        finally:
            port.close()


def run_raw(listener, far):
    port = serial.serial_for_url(url_of(listener), baudrate=9600, timeout=0.05)
    read = lambda: port.read(port.in_waiting or 1)
    try:
        port.write(b"AT\r")
        expect(read, b"OK\r\n", "AT")
        port.baudrate = 19200  # a raw port has no speed to send; the modem goes on all the same
        port.write(b"ATS7?\r")
        expect(read, b"OK\r\n", "AT after the speed change")
        call_and_talk(port, far)
    finally:
        port.close()
    # Without DTR, the connection's end is the hang-up.
    expect(far.read, b"NO CARRIER", "the far modem's hang-up when the client closed")


def run_miniterm(listener, far):
    """miniterm on a terminal of its own: typed at, read from the screen."""
    pid, terminal = os.forkpty()
    if pid == 0:
        os.execv(sys.executable, [sys.executable, "-m", "serial.tools.miniterm", "--eol", "CR",
                                  "-q", url_of(listener), "9600"])
    screen = [b""]

    def read(ending=False):
        ready, _, _ = select.select([terminal], [], [], 0.05)
        if not ready:
            return b""
        try:
            data = os.read(terminal, 4096)
        except OSError:
            if ending:
                return b""
            raise Failure("miniterm ended")
        screen[0] += data
        return data

    def typed(text):
        for byte in text:
            os.write(terminal, bytes([byte]))
            time.sleep(0.002)

    try:
        typed(b"AT\r")
        expect(read, b"OK", "miniterm: AT")
        typed(b"ATDT" + NUMBER + b"\r")
        expect(read, b"CONNECT 9600", "miniterm: the call")
        expect(far.read, b"CONNECT 9600\r\n", "miniterm: the far modem's connection")
        typed(b"typed at miniterm")
        expect(far.read, b"typed at miniterm", "miniterm: data to the far end")
        far.write(b"shown by miniterm")
        expect(read, b"shown by miniterm", "miniterm: data from the far end")
        typed(b"\x14\x04")  # the menu key, then DTR off
        expect(far.read, b"NO CARRIER", "miniterm: the hang-up on DTR")
        typed(b"\x1d")  # quits
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            read(ending=True)
            done, status = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                pid = 0
                check(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0,
                      "miniterm's exit status %d" % status)
                break
        check(pid == 0, "miniterm did not quit")
    except Failure as e:
        raise Failure("%s; the screen: %r" % (e, screen[0]))
    finally:
        if pid != 0:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        os.close(terminal)


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("rfc2217", "raw", "miniterm"):
        print(__doc__)
        return 2
    mode, listener, pty_path = sys.argv[1:]
    far = Far(pty_path)
    try:
        {"rfc2217": run_rfc2217, "raw": run_raw, "miniterm": run_miniterm}[mode](listener, far)
    except Failure as e:
        print("FAIL: %s" % e)
        return 1
    finally:
        far.close()
    print("OK: pySerial %s, %s" % (serial.__version__, mode))
    return 0


if __name__ == "__main__":
    sys.exit(main())
