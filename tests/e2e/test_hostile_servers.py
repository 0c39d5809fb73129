"""Hostile or broken servers against the real updater. Each row serves `manifest.json` or
`app.exe` in one hostile way over HTTP or FTP and checks what a parent application and the disk
see: the exit code, no `true`, a clear WARNING or ERROR in the log, the time taken, the peak
memory of the updater, and (on a small tmpfs, where the test may mount one) that the disk never
lost more than the cap or its free-space margin plus one piece.

The transfer limits are shortened through KORVANE_TEST_TRANSFER_LIMITS, which only a build with
KORVANE_TEST_HOOKS reads; the shipped defaults are untouched."""
import json
import os
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import UPDATER, WINE, Installation, command, default_config
from hostile_server import EIGHT_GIB, HostileServer

TIME = "/usr/bin/time"
pytestmark = pytest.mark.skipif(
    os.environ.get("KORVANE_TEST_HOOKS") != "ON",
    reason="the updater under test was built without KORVANE_TEST_HOOKS=ON, so its transfer "
           "limits cannot be shortened for a test")

MIB = 1 << 20
# The bound on the updater's peak memory while it refuses a manifest (the bombs below would take
# hundreds of MiB): 32 MiB, or under Wine, where the process also holds Wine's own libraries and
# the mapped image, 32 MiB above what updater.exe takes before it reads a byte.
MEMORY_HEADROOM = 32 * MIB


@pytest.fixture(scope="module")
def memory_bound(tmp_path_factory):
    if not WINE:
        return MEMORY_HEADROOM
    # A run that ends at once: no configuration, so it writes the defaults and stops.
    install = Installation(tmp_path_factory.mktemp("start-up"))
    with tempfile.NamedTemporaryFile() as rss:
        subprocess.run([TIME, "-q", "-f", "%M", "-o", rss.name,
                        *command(install.binary, "--check")], cwd=install.dir,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        start_up = int(Path(rss.name).read_text().split()[-1]) * 1024
    print(f"\nupdater.exe takes {start_up / MIB:.1f} MiB under Wine before it reads a byte")
    return start_up + MEMORY_HEADROOM

SANITIZED = os.environ.get("KORVANE_SANITIZE") == "ON"
MARGIN = 48 * MIB
FLOOR_SECONDS = 2
LIMITS = {"min_speed_bytes": 1024, "min_speed_seconds": 1, "manifest_deadline_ms": 1500,
          "free_space_margin": MARGIN, "floor_seconds": FLOOR_SECONDS}
# Without a tmpfs the executable is capped low, so that no row can fill the real disk.
SMALL_EXECUTABLE_CAP = 24 * MIB
MANIFEST_CAP = 64 << 10
PIECE = MIB  # the free space is looked at again after at most this much


def manifest(version="2.0.0.0"):
    return json.dumps({"app.exe": {"version": version, "signature": "None"}}).encode()


def nested(depth):
    """A manifest with a real entry and an array nested `depth` deep beside it."""
    entry = manifest()[1:-1]
    return b"{" + entry + b', "x": ' + b"[" * depth + b"]" * depth + b"}"


OVERSIZED = b'{"app.exe": {"version": "2.0.0.0", "signature": "None"}, "pad": "' + \
    b"a" * MIB + b'"}'

# (name, transport, file, mode, published data, expected log texts, seconds allowed)
ROWS = [
    ("manifest trickle", "http", "manifest.json", "trickle", manifest(),
     ["Failed to download file 'manifest.json' from HTTP storage after (2) attempts"], 12),
    ("manifest trickle", "ftp", "manifest.json", "trickle", manifest(),
     ["Failed to download file 'updater/manifest.json' from the FTP server after (2) attempts"],
     12),
    ("manifest endless", "http", "manifest.json", "endless", b"",
     ["[WARNING] Download of file 'manifest.json' stopped: ",
      "more than the limit of 65536 bytes"], 10),
    ("manifest endless", "ftp", "manifest.json", "endless", b"",
     ["[WARNING] Download of file 'manifest.json' stopped: ",
      "more than the limit of 65536 bytes"], 10),
    ("manifest declared 8 GiB", "http", "manifest.json", "declared", b"",
     [f"[WARNING] Download of file 'manifest.json' refused: {EIGHT_GIB} bytes declared, more "
      "than the limit of 65536 bytes"], 10),
    ("manifest declared 8 GiB", "ftp", "manifest.json", "declared", b"",
     [f"[WARNING] Download of file 'manifest.json' refused: {EIGHT_GIB} bytes declared, more "
      "than the limit of 65536 bytes"], 10),
    ("manifest gzip bomb", "http", "manifest.json", "gzip", b"",
     ["[WARNING] Download of file 'manifest.json' stopped: ",
      "more than the limit of 65536 bytes"], 10),
    ("manifest oversized", "http", "manifest.json", "plain", OVERSIZED,
     [f"[WARNING] Download of file 'manifest.json' refused: {len(OVERSIZED)} bytes declared"],
     10),
    ("manifest nested 80000 deep", "ftp", "manifest.json", "plain", nested(80000),
     [f"[WARNING] Download of file 'manifest.json' refused: {len(nested(80000))} bytes "
      "declared"], 10),
    ("manifest nested 30000 deep", "http", "manifest.json", "plain", nested(30000),
     ["[WARNING] The update manifest cannot be read", "nested deeper than 64 levels",
      "[ERROR] Failed to check the file version on the remote server"], 10),
] + [
    (f"impossible version {version!r}", "ftp", "manifest.json", "plain",
     json.dumps({"app.exe": {"version": version, "signature": "None"}}).encode(),
     [f"[ERROR] Failed to convert file version information '{shown}' to a suitable format for "
      "comparison with '1.0.0.0'"], 10)
    for version, shown in [(2, "2"), ("1.2", "1.2"), ("65536.0.0.0", "65536.0.0.0"),
                           ("2.0.0.0.0.0", "2.0.0.0.0.0")]
] + [
    ("executable trickle", "http", "app.exe", "trickle", b"",
     ["Failed to download file 'app.exe' from HTTP storage after (2) attempts"], 15),
    ("executable trickle", "ftp", "app.exe", "trickle", b"",
     ["Failed to download file 'updater/app.exe' from the FTP server after (2) attempts"], 15),
    ("executable endless", "http", "app.exe", "endless", b"",
     ["[WARNING] Download of file 'app.exe' stopped: "], 20),
    ("executable endless", "ftp", "app.exe", "endless", b"",
     ["[WARNING] Download of file 'app.exe' stopped: "], 20),
    ("executable declared 8 GiB", "http", "app.exe", "declared", b"",
     [f"[WARNING] Download of file 'app.exe' refused: {EIGHT_GIB} bytes declared, more than "
      "the "], 10),
    ("executable declared 8 GiB", "ftp", "app.exe", "declared", b"",
     [f"[WARNING] Download of file 'app.exe' refused: {EIGHT_GIB} bytes declared, more than "
      "the "], 10),
    ("executable gzip bomb", "http", "app.exe", "gzip", b"",
     ["[WARNING] Download of file 'app.exe' stopped: "], 20),
] + [
    # Above the minimum speed, below the floor: each of the 2 attempts ends after the floor's
    # window and one piece, the bound of transfer_limits.h with the attempts 0 s apart.
    ("executable at 1200 B/s", transport, "app.exe", "paced", b"",
     ["[WARNING] Download of file 'app.exe' stopped: ",
      " seconds, below the floor of 4096 bytes a second", failed], 2 * (FLOOR_SECONDS + 1) + 3)
    for transport, failed in [
        ("http", "Failed to download file 'app.exe' from HTTP storage after (2) attempts"),
        ("ftp", "Failed to download file 'updater/app.exe' from the FTP server after (2) "
                "attempts")]
]


@pytest.fixture(scope="module")
def disk():
    """A tmpfs to run in, or a plain directory (and None) where none can be mounted: 160 MiB
    besides the two copies of the updater under test (the updater directory's and _temp's), so
    that a sanitized build, twice as large, leaves the rows the same room."""
    root = Path(tempfile.mkdtemp(prefix="korvane-hostile-"))
    size = 160 * MIB + 2 * os.path.getsize(UPDATER)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(root)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if mounted.returncode != 0:
        print(f"\nno tmpfs for the disk checks ({mounted.stderr.strip() or 'mount refused'}): "
              "peak disk use is not checked")
    yield root, mounted.returncode == 0
    if mounted.returncode == 0:
        subprocess.run(["umount", "-l", str(root)], check=False)
    subprocess.run(["rm", "-rf", str(root)], check=False)


@pytest.fixture(scope="module")
def server():
    started = HostileServer(trickle_interval=0.9, bomb_megabytes=256)
    yield started
    started.stop()


def run_measured(install, binary, args, env, root, timeout):
    """Runs the updater; returns (exit code, stdout, seconds, peak RSS in bytes, least free
    bytes seen on `root`'s file system)."""
    least_free = [None]
    done = threading.Event()

    def watch():
        while not done.is_set():
            stats = os.statvfs(root)
            free = stats.f_bavail * stats.f_frsize
            least_free[0] = free if least_free[0] is None else min(least_free[0], free)
            done.wait(0.002)

    out = tempfile.TemporaryFile()
    with tempfile.NamedTemporaryFile() as rss:
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        started = time.monotonic()
        # /usr/bin/time reports the updater's own peak; a child forked from this test process
        # would count the test's pages as well.
        process = subprocess.run([TIME, "-q", "-f", "%M", "-o", rss.name, *command(binary, *args)],
                                 cwd=install.dir, stdout=out, stderr=subprocess.DEVNULL, env=env,
                                 timeout=timeout)
        elapsed = time.monotonic() - started
        done.set()
        watcher.join()
        peak_rss = int(Path(rss.name).read_text().split()[-1]) * 1024
    out.seek(0)
    return process.returncode, out.read(), elapsed, peak_rss, least_free[0]


@pytest.mark.parametrize("name, transport, file, mode, data, expected, seconds", ROWS,
                         ids=[f"{r[0]} over {r[1]}" for r in ROWS])
def test_hostile_server_meets_hard_limits(disk, server, memory_bound, name, transport, file, mode,
                                          data, expected, seconds):
    root, on_tmpfs = disk
    work = Path(tempfile.mkdtemp(dir=root))
    try:
        install = Installation(work)
        config = default_config()
        config["update"]["attempt_count"] = 2
        server.point(config, transport)
        install.write_config(config)
        install.write_target("1.0.0.0")
        server.files.clear()
        server.publish("manifest.json", "plain", manifest())
        server.publish(file, mode, data)

        limits = dict(LIMITS)
        if mode == "paced":
            # 1200 B/s stays above the minimum speed only when each second is judged over a
            # wider window: on a loaded machine one second may carry less.
            limits["min_speed_seconds"] = 2 * FLOOR_SECONDS + 2
        if not on_tmpfs:
            limits["executable_cap"] = SMALL_EXECUTABLE_CAP
        env = dict(os.environ)
        env["KORVANE_TEST_TRANSFER_LIMITS"] = ",".join(f"{k}={v}" for k, v in limits.items())
        if file == "manifest.json":
            binary, args = install.binary, ["--check"]
        else:
            binary, args = install.temporary_copy(), ["--upgrade"]
        stats = os.statvfs(root)
        free_before = stats.f_bavail * stats.f_frsize

        code, stdout, elapsed, peak_rss, least_free = run_measured(
            install, binary, args, env, root, timeout=seconds + 30)
        log = install.log()
        print(f"\n{name} over {transport}: exit {code}, {elapsed:.1f} s, peak memory "
              f"{peak_rss / MIB:.1f} MiB, disk used at most "
              f"{(free_before - least_free) / MIB:.2f} MiB")

        assert code == 1, log[-3000:]  # a failure, not a crash and not a hang
        assert b"true" not in stdout
        for text in expected:
            assert text in log, log[-3000:]
        assert elapsed < seconds
        # The sanitizers' shadow memory alone takes more than the bound, so only a plain build's
        # figure says anything about the updater's own memory.
        if file == "manifest.json" and not SANITIZED:
            assert peak_rss < memory_bound
        # No partial file is left behind.
        assert not [p for p in install.dir.rglob(file) if p.parent.name == "_resources"]
        if on_tmpfs:
            if file == "manifest.json":
                assert free_before - least_free <= MANIFEST_CAP + PIECE
            else:
                assert least_free >= MARGIN - PIECE
    finally:
        subprocess.run(["rm", "-rf", str(work)], check=False)

