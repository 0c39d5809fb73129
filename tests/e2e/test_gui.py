"""The progress window on a virtual X display: the real updater's temporary copy run with
--upgrade --gui against a loopback HTTP server, and a small driver for the states a real update
cannot be held in. The window is found by its title, driven with the mouse and with the window
manager's close request, and looked at through screenshots."""
import ctypes
import ctypes.util
import hashlib
import json
import os
import shutil
import subprocess
import threading
import time
from pathlib import Path

import pytest

import pe_fixture
from conftest import EXE, UPDATER, WINE, Spawned, command, default_config, native, wait_for
import http_server

TITLE = "Korvane v0.8.6.13"
WIDTH, HEIGHT = 540, 200
ERROR_RED = (0xB0, 0x00, 0x20)
DRIVER = Path(UPDATER).parent / f"gui_driver{EXE}"
WINDOW_MODULE = Path(UPDATER).parent / "updater_gui.so"
ICON = Path(__file__).resolve().parents[2] / "resources" / "icon.ico"


def ship_window(install):
    """Puts the window module and the icon where a publisher ships them: the updater directory.
    On Windows the window is part of updater.exe: only the icon ships beside it."""
    if not WINE:
        shutil.copy2(WINDOW_MODULE, install.dir / WINDOW_MODULE.name)
    (install.dir / "resources").mkdir(exist_ok=True)
    shutil.copy2(ICON, install.dir / "resources" / "icon.ico")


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
    if WINE:
        bring_wine_onto(f":{number}")
    yield f":{number}"
    server.terminate()
    server.wait(timeout=10)


def bring_wine_onto(display):
    """Under Wine the first window of a session on a display is not shown (seen with Wine 8 on
    Xvfb): one of Wine's own programs takes that turn, then ends."""
    warm_up = subprocess.Popen(["wine", "notepad.exe"], env=with_display(display),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: bool(x_tool(display, "xdotool", "search", "--onlyvisible", "--name",
                                     "Notepad").stdout.split()), timeout=15)
    finally:
        warm_up.kill()
        warm_up.wait(timeout=30)


def with_display(display):
    env = dict(os.environ, DISPLAY=display)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def x_tool(display, *args):
    return subprocess.run(list(args), env=with_display(display), capture_output=True, text=True,
                          timeout=30)


def find_window(display, timeout=60.0 if WINE else 20.0):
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


def start_driver(display, scenario, directory):
    if not DRIVER.exists():
        pytest.skip(f"the window driver was not built: {DRIVER}")
    return Spawned(command(DRIVER, scenario), cwd=directory, env=with_display(display))


def finish(process, timeout=30):
    return process.finish(timeout)


# ---- the real updater ----------------------------------------------------------------------

def publish(root, keys, version, verifiable=True):
    """Puts app.exe of `version` and its signed manifest into `root`/updater."""
    from nacl.signing import SigningKey

    folder = Path(root) / "updater"
    folder.mkdir(parents=True, exist_ok=True)
    data = pe_fixture.build_pe(version, payload=b"new build " + version.encode())
    (folder / "app.exe").write_bytes(data)
    signed = f"{version}:{len(data)}:app.exe:{hashlib.sha256(data).hexdigest()}"
    if not verifiable:
        signed = signed.replace("app.exe", "other.exe")
    signature = SigningKey(bytes.fromhex(keys["SIGNING_KEY"])).sign(signed.encode()).signature
    manifest = {"app.exe": {"version": version, "signature": signature.hex()}}
    (folder / "manifest.json").write_text(json.dumps(manifest, indent=4), encoding="utf-8")


class GatedHandler(http_server.Handler):
    """Holds every request for manifest.json until the test opens the server's gate."""

    def do_GET(self):
        if self.path.endswith("/manifest.json"):
            self.server.owner.gate.wait(60)
        super().do_GET()


@pytest.fixture
def storage(tmp_path):
    """Loopback HTTP storage. Its gate is open; a test that must see a window which closes by
    itself closes the gate first and opens it once the window has been found."""
    server = http_server.HttpServer(tmp_path / "storage")
    server.gate = threading.Event()
    server.gate.set()
    server.httpd.RequestHandlerClass = GatedHandler
    server.start()
    yield server
    server.gate.set()
    server.stop()


def configure(install, storage, attempt_timeout=0):
    config = default_config()
    config["update"]["attempt_timeout"] = attempt_timeout
    http = config["update"]["http_update"]
    http["enabled"] = True
    http["data_connection"]["url"] = storage.url("updater/")
    install.write_config(config)
    install.write_target("1.0.0.0")
    ship_window(install)


def start_upgrade(install, display):
    """Starts the temporary copy with --upgrade --gui, as the launcher would."""
    return Spawned(command(install.temporary_copy(), "--upgrade", "--gui"), cwd=install.dir,
                   env=with_display(display))


def target_version(install):
    import pefile

    pe = pefile.PE(str(install.app / "app.exe"))
    info = pe.VS_FIXEDFILEINFO[0]
    return "{}.{}.{}.{}".format(info.FileVersionMS >> 16, info.FileVersionMS & 0xFFFF,
                                info.FileVersionLS >> 16, info.FileVersionLS & 0xFFFF)


def test_installed_update_closes_the_window_by_itself(install, keys, storage, display):
    configure(install, storage)
    publish(storage.root, keys, "2.0.0.0")
    storage.gate.clear()
    process = start_upgrade(install, display)
    find_window(display)
    storage.gate.set()
    code, _, _ = finish(process)
    assert code == 0
    assert target_version(install) == "2.0.0.0"
    assert not (install.app / "app.exe._tmp").exists()
    log = install.log()
    assert "Update installed" in log
    assert "Failed to set the window icon" not in log


def test_no_update_closes_the_window_and_an_unusable_icon_only_warns(install, keys, storage,
                                                                      display):
    configure(install, storage)
    publish(storage.root, keys, "1.0.0.0")
    icon = install.dir / "resources" / "icon.ico"
    icon.write_bytes(b"not an icon at all")
    storage.gate.clear()
    process = start_upgrade(install, display)
    find_window(display)
    storage.gate.set()
    code, _, _ = finish(process)
    assert code == 0
    log = install.log()
    assert f"[WARNING] Failed to set the window icon: '{native(icon)}'" in log
    assert "Update not found" in log
    assert target_version(install) == "1.0.0.0"


@pytest.mark.parametrize("close", [click_close, request_close], ids=["button", "close box"])
def test_close_during_a_retry_pause_cancels_the_update(install, keys, storage, display, tmp_path,
                                                       close):
    configure(install, storage, attempt_timeout=30)
    publish(storage.root, keys, "2.0.0.0")
    (storage.root / "updater" / "app.exe").unlink()  # every download attempt fails
    process = start_upgrade(install, display)
    window = find_window(display)
    geometry = x_tool(display, "xdotool", "getwindowgeometry", window).stdout
    assert f"Geometry: {WIDTH}x{HEIGHT}" in geometry
    hints = x_tool(display, "xprop", "-id", window, "WM_NORMAL_HINTS").stdout
    assert f"minimum size: {WIDTH} by {HEIGHT}" in hints
    assert f"maximum size: {WIDTH} by {HEIGHT}" in hints
    icon = x_tool(display, "xprop", "-id", window, "_NET_WM_ICON").stdout
    assert "_NET_WM_ICON(CARDINAL)" in icon

    assert wait_for(lambda: "/updater/app.exe" in storage.paths(), timeout=20)
    time.sleep(0.5)  # inside the 30-second pause before the next attempt
    assert count_colour(screenshot(display, window, tmp_path / "pause.ppm"), ERROR_RED) == 0
    started = time.monotonic()
    close(display, window)
    code, _, _ = finish(process)
    assert time.monotonic() - started < 10, "the pause did not end at once"
    assert code == 0
    assert storage.paths().count("/updater/app.exe") == 1
    assert target_version(install) == "1.0.0.0"
    assert not (install.app / "app.exe._tmp").exists()
    assert "The update was cancelled" in install.log()


def test_failed_update_stays_open_with_the_error_line_until_close(install, keys, storage, display,
                                                                 tmp_path):
    configure(install, storage)
    publish(storage.root, keys, "2.0.0.0", verifiable=False)
    process = start_upgrade(install, display)
    window = find_window(display)

    def red_line_shown():
        return count_colour(screenshot(display, window, tmp_path / "failed.ppm"), ERROR_RED) > 20

    assert wait_for(red_line_shown, timeout=20, interval=0.3)
    time.sleep(0.5)
    assert process.poll() is None, "a failed update must leave the window open"
    click_close(display, window)
    code, _, _ = finish(process)
    assert code == 1
    assert "File 'app.exe' failed authenticity verification" in install.log()
    assert target_version(install) == "1.0.0.0"


def test_updater_without_a_display_ends_with_exit_code_1(install):
    install.write_config(default_config())
    install.write_target("1.0.0.0")
    ship_window(install)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    result = install.run_copy("--upgrade", "--gui", env=env, timeout=60)
    assert result.returncode == 1
    log = install.log()
    assert "[ERROR] The progress window could not be shown" in log
    assert "Command sent to clean up the temporary directory" in log
    assert "updater.exe started" not in log


# ---- the driver: states a real update does not stay in -------------------------------------

def test_close_after_the_point_of_no_return_is_refused(display, tmp_path):
    process = start_driver(display, "finishing", tmp_path)
    window = find_window(display)
    # Published, though perhaps not shown yet: a close request applies it before deciding.
    assert wait_for(lambda: (tmp_path / "point_of_no_return").exists(), timeout=20)
    request_close(display, window)
    time.sleep(0.5)
    click_close(display, window)
    time.sleep(0.3)
    screenshot(display, window, tmp_path / "refused.ppm")
    assert process.poll() is None, "the window went while the update was finishing"
    (tmp_path / "release").touch()
    code, stdout, _ = finish(process)
    assert code == 0
    assert "message=no cancellation requested" in stdout


def test_worker_error_leaves_the_window_open_in_the_failed_state(display, tmp_path):
    process = start_driver(display, "throw", tmp_path)
    window = find_window(display)
    assert wait_for(lambda: count_colour(screenshot(display, window, tmp_path / "throw.ppm"),
                                         ERROR_RED) > 20, timeout=10, interval=0.3)
    click_close(display, window)
    code, stdout, _ = finish(process)
    assert code == 1
    assert "result: success=0 updated=0 cancelled=0 message=The update failed" in stdout
    assert "[ERROR] The update failed" in stdout
    assert "Failed to read 'manifest.json': truncated" in stdout
