"""The progress window on a virtual X display: found by its title, driven with the mouse and with
the window manager's close request, and looked at through screenshots."""
import ctypes
import ctypes.util
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import UPDATER, default_config, wait_for

TITLE = "Korvane v0.8.6.13"
WIDTH, HEIGHT = 540, 200
ERROR_RED = (0xB0, 0x00, 0x20)
DRIVER = Path(UPDATER).parent / "gui_driver"


@pytest.fixture(scope="module")
def display():
    """A private Xvfb server on a display number it picks itself."""
    if not shutil.which("Xvfb") or not shutil.which("xdotool"):
        pytest.skip("Xvfb and xdotool are needed for the window tests")
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                               "-screen", "0", "1024x768x24"], pass_fds=(write_end,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        number = numbers.readline().strip()
    assert number, "Xvfb did not report its display"
    yield f":{number}"
    server.terminate()
    server.wait(timeout=10)


def with_display(display):
    env = dict(os.environ, DISPLAY=display)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def x_tool(display, *args):
    return subprocess.run(list(args), env=with_display(display), capture_output=True, text=True,
                          timeout=30)


def find_window(display, timeout=20.0):
    found = []

    def look():
        result = x_tool(display, "xdotool", "search", "--onlyvisible", "--name", f"^{TITLE}$")
        found[:] = result.stdout.split()
        return bool(found)

    assert wait_for(look, timeout=timeout), "the progress window did not appear"
    return found[0]


def click_close(display, window):
    # The button sits at the bottom right: 16 pixels from the right and bottom edges.
    x_tool(display, "xdotool", "mousemove", "--window", window, str(WIDTH - 50),
           str(HEIGHT - 32), "click", "1")


def request_close(display, window):
    """Sends WM_DELETE_WINDOW, as a window manager does for the close box."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]

    connection = xlib.XOpenDisplay(display.encode())
    assert connection, f"cannot open display {display}"
    try:
        event = Event()
        event.client.type = 33  # ClientMessage
        event.client.window = int(window)
        event.client.message_type = xlib.XInternAtom(connection, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.data[0] = xlib.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
        xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                    ctypes.POINTER(Event)]
        xlib.XSendEvent(connection, int(window), 0, 0, ctypes.byref(event))
        xlib.XFlush(connection)
    finally:
        xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        xlib.XCloseDisplay(connection)


def screenshot(display, window, path):
    """Saves the window as a PPM file and returns its pixels as rows of (r, g, b)."""
    capture = subprocess.run(["import", "-window", window, "-depth", "8", "ppm:-"],
                             env=with_display(display), capture_output=True, timeout=30)
    data = capture.stdout
    assert capture.returncode == 0 and data.startswith(b"P6"), capture.stderr
    path.write_bytes(data)
    fields = data.split(maxsplit=4)
    width, height = int(fields[1]), int(fields[2])
    pixels = fields[4][:width * height * 3]
    return [[tuple(pixels[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(width)]
            for y in range(height)]


def count_colour(rows, colour, tolerance=8):
    return sum(1 for row in rows for pixel in row
               if all(abs(a - b) <= tolerance for a, b in zip(pixel, colour)))


def start_driver(display, scenario):
    if not DRIVER.exists():
        pytest.skip(f"the window driver was not built: {DRIVER}")
    return subprocess.Popen([str(DRIVER), scenario], env=with_display(display),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(process, timeout=20):
    stdout, stderr = process.communicate(timeout=timeout)
    return process.returncode, stdout, stderr


def test_window_closes_itself_when_no_update_is_found(display):
    process = start_driver(display, "not_found")
    find_window(display)
    code, stdout, _ = finish(process)
    assert code == 0
    assert "result: success=1 updated=0 cancelled=0 message=Update not found" in stdout
    assert "Failed to set the window icon" not in stdout


@pytest.mark.parametrize("close", [click_close, request_close], ids=["button", "close box"])
def test_close_while_cancellable_cancels_the_update(display, tmp_path, close):
    process = start_driver(display, "wait")
    window = find_window(display)
    geometry = x_tool(display, "xdotool", "getwindowgeometry", window).stdout
    assert f"Geometry: {WIDTH}x{HEIGHT}" in geometry
    hints = x_tool(display, "xprop", "-id", window, "WM_NORMAL_HINTS").stdout
    assert f"minimum size: {WIDTH} by {HEIGHT}" in hints
    assert f"maximum size: {WIDTH} by {HEIGHT}" in hints
    icon = x_tool(display, "xprop", "-id", window, "_NET_WM_ICON").stdout
    assert "_NET_WM_ICON(CARDINAL)" in icon
    time.sleep(1.5)  # the worker reaches its 30-second pause
    assert count_colour(screenshot(display, window, tmp_path / "waiting.ppm"), ERROR_RED) == 0

    started = time.monotonic()
    close(display, window)
    code, stdout, _ = finish(process)
    assert time.monotonic() - started < 5, "the pause did not end at once"
    assert code == 0
    assert "result: success=0 updated=0 cancelled=1 message=The update was cancelled" in stdout


def test_close_after_the_point_of_no_return_is_refused(display, tmp_path):
    process = start_driver(display, "finishing")
    window = find_window(display)
    time.sleep(2.5)  # past non_cancellable, before the worker ends 3 seconds later
    click_close(display, window)
    request_close(display, window)
    time.sleep(0.3)
    screenshot(display, window, tmp_path / "refused.ppm")
    assert process.poll() is None, "the window went while the update was finishing"
    code, stdout, _ = finish(process)
    assert code == 0
    assert "message=no cancellation requested" in stdout


@pytest.mark.parametrize("scenario, message", [
    ("fail", "Failed to restore the original executable after update cancellation"),
    ("throw", "The update failed"),
], ids=["failed result", "worker error"])
def test_failed_update_stays_open_with_the_error_line_until_close(display, tmp_path, scenario,
                                                                 message):
    process = start_driver(display, scenario)
    window = find_window(display)

    def red_line_shown():
        return count_colour(screenshot(display, window, tmp_path / "failed.ppm"),
                            ERROR_RED) > 20

    assert wait_for(red_line_shown, timeout=10, interval=0.3)
    time.sleep(0.5)
    assert process.poll() is None, "a failed update must leave the window open"
    click_close(display, window)
    code, stdout, _ = finish(process)
    assert code == 1
    assert f"result: success=0 updated=0 cancelled=0 message={message}" in stdout
    if scenario == "throw":
        assert "[ERROR] The update failed" in stdout
        assert "Failed to read 'manifest.json': truncated" in stdout


def test_unusable_icon_only_warns(display, tmp_path):
    (tmp_path / "resources").mkdir()
    icon = tmp_path / "resources" / "icon.ico"
    icon.write_bytes(b"not an icon at all")
    if not DRIVER.exists():
        pytest.skip(f"the window driver was not built: {DRIVER}")
    process = subprocess.Popen([str(DRIVER), "not_found"], cwd=tmp_path,
                               env=with_display(display), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    code, stdout, _ = finish(process)
    assert code == 0
    assert f"[WARNING] Failed to set the window icon: '{icon}'" in stdout


def test_updater_without_a_display_ends_with_exit_code_1(install):
    install.write_config(default_config())
    install.write_target("1.0.0.0")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    result = install.run_copy("--upgrade", "--gui", env=env, timeout=60)
    assert result.returncode == 1
    log = install.log()
    assert "[ERROR] The progress window could not be shown" in log
    assert "Command sent to clean up the temporary directory" in log
    assert "Update found" not in log and "Connection for update initialized" not in log
