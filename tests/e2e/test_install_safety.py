"""Never losing the application: one updater at a time, an installation that a kill at any moment
leaves wholly old or wholly new (repaired by the next run, --check included), an archive that
cannot fill the disk half-way, overwrite the target or the updater's own files, links where the
updater's folders go, and a target name that must be a bare file name."""
import contextlib
import io
import os
import random
import shutil
import signal
import subprocess
import time
import zipfile

import pytest

from conftest import (EXE, UPDATER, WINE, WINE_TOOLS, Installation, command, default_config,
                      linux_only, native, processes_running, wait_for)
from release import publish
from test_update_run import version_of

MIB = 1024 * 1024


def configured(install, server, **update):
    config = default_config()
    config["ftp"]["ftp_server"] = server.address
    config["update"].update(update)
    install.write_config(config)
    return install


def last_run(install):
    return install.log().rsplit("updater.exe started", 1)[-1]


def pending_removals(install):
    """The process ids of the delayed removals of _temp scheduled in this installation: an
    `rm -rf` naming it, or under Wine the command interpreter's job (it names its folder only in
    its Windows environment), its `timeout` and its console host, all working in this
    installation and run in this test run's prefix (each may hold the run lock's handle)."""
    temp = str(install.dir / "_temp").encode()
    folders = {str(install.app), str(install.dir)}
    prefix = f"WINEPREFIX={os.environ.get('WINEPREFIX', '')}".encode()
    jobs = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read()
            if not WINE:
                if temp in cmdline and b"rm -rf" in cmdline:
                    jobs.add(int(pid))
                continue
            if b"KORVANE_REMOVAL_DIRECTORY" not in cmdline and not cmdline.startswith(
                    (b"timeout", b"C:\\windows\\system32\\conhost.exe")):
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                environment = f.read().split(b"\0")
            if prefix in environment and os.readlink(f"/proc/{pid}/cwd") in folders:
                jobs.add(int(pid))
        except OSError:
            pass
    return jobs


def end_pending_removal(install):
    """Ends the delayed removal of _temp that a finished run left (and with it its hold on the run
    lock), so that the next round starts at once instead of waiting the 7 seconds out."""
    jobs = pending_removals(install)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) in jobs:
                    os.kill(int(pid), signal.SIGKILL)
        except (OSError, ValueError, IndexError):
            pass
    for pid in jobs:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    shutil.rmtree(install.dir / "_temp", ignore_errors=True)


def wait_for_copy(install):
    assert wait_for(lambda: not processes_running(install.dir / "_temp" / f"updater{EXE}"), timeout=120)


# ---- one updater at a time -----------------------------------------------------------------

def test_two_launchers_at_the_same_instant_leave_one_whole_new_build(tmp_path, ftp_server,
                                                                     signing):
    server = ftp_server()
    exe = publish(server.root, signing, archive={"data/a.txt": b"new a", "data/b.txt": b"new b"})
    outcomes = []
    # Each round starts Windows programs under Wine, which costs seconds: fewer rounds there.
    for round_number in range(5 if WINE else 20):
        install = Installation(tmp_path / f"round{round_number}")
        configured(install, server)
        install.write_target("1.0.0.0")
        (install.app / "data").mkdir()
        (install.app / "data" / "a.txt").write_bytes(b"old a")
        launchers = [subprocess.Popen(command(install.binary, "--upgrade"), cwd=install.dir,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                     for _ in range(2)]
        codes = sorted(p.wait(timeout=60) for p in launchers)
        wait_for_copy(install)
        log = install.log()
        assert (install.app / "app.exe").read_bytes() == exe, log
        assert (install.app / "data" / "a.txt").read_bytes() == b"new a"
        assert (install.app / "data" / "b.txt").read_bytes() == b"new b"
        assert not (install.app / "app.exe._tmp").exists()
        assert codes in ([0, 1], [0, 0]), log
        if codes == [0, 1]:
            assert "[ERROR] Another updater is already running in" in log
        outcomes.append(tuple(codes))
    print("double starts:", {c: outcomes.count(c) for c in set(outcomes)})


def test_a_run_started_while_the_last_one_removes_its_temp_waits_for_it(install, ftp_server,
                                                                         signing):
    server = ftp_server()
    configured(install, server)
    install.write_target("1.0.0.0")
    publish(server.root, signing)
    assert install.run("--upgrade").returncode == 0
    wait_for_copy(install)
    assert version_of(install.app / "app.exe") == "2.0.0.0"
    # Within the 7 seconds of the delayed removal: a newer build is published and asked for.
    exe = publish(server.root, signing, version="3.0.0.0")
    started = time.monotonic()
    assert install.run("--upgrade").returncode == 0
    assert wait_for(lambda: install.log().count("updater.exe started") == 2, timeout=60)
    wait_for_copy(install)
    assert (install.app / "app.exe").read_bytes() == exe, install.log()
    assert time.monotonic() - started > 3


@contextlib.contextmanager
def run_lock_held(install, tmp_path):
    """Another updater's hold on the run lock while the block runs: an flock, or under Wine the
    lock file held open with write sharing refused, as the Windows updater holds it."""
    lock = install.dir / "updater.lock"
    if not WINE:
        import fcntl
        with open(lock, "a+") as held:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            yield
        return
    lock.touch()
    ready = tmp_path / "lock-held"
    holder = subprocess.Popen(command(WINE_TOOLS / "hold_file.exe", native(lock), "read",
                                      "60000", native(ready)),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_for(ready.exists, timeout=30), "the helper did not get hold of the lock"
        yield
    finally:
        holder.kill()
        holder.wait()


def test_a_copy_that_ends_before_its_run_leaves_another_runs_temp_alone(install, tmp_path):
    # Another updater holds the run lock and runs from _temp; a second copy started there finds a
    # configuration it cannot use and ends.
    temp = install.dir / "_temp"
    temp.mkdir()
    shutil.copy2(install.binary, temp / install.binary.name)
    (temp / "download.part").write_bytes(b"the other run's download")
    (install.dir / "updater.json").write_text('{"update": 5}', encoding="utf-8")
    with run_lock_held(install, tmp_path):
        completed = install.run("--upgrade", binary=temp / install.binary.name)
        assert completed.returncode == 1
        assert not pending_removals(install), "a removal of the other run's _temp was scheduled"
        assert (temp / "download.part").exists()


# ---- kills at random moments -----------------------------------------------------------------

OLD_FILES = {"data/f0.bin": b"o" * (3 * MIB), "data/f1.bin": b"p" * (2 * MIB),
             "data/f2.bin": b"q" * (4 * MIB)}


def new_files():
    rng = random.Random(11)
    files = {f"data/f{i}.bin": rng.randbytes(3 * MIB + i) for i in range(3)}
    files["data/more/f3.bin"] = rng.randbytes(2 * MIB)
    return files


def set_old(install):
    install.write_target("1.0.0.0")
    shutil.rmtree(install.app / "data", ignore_errors=True)
    for name, data in OLD_FILES.items():
        path = install.app / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def application_state(install, exe, files):
    """'old' or 'new' when the executable and every archive file agree, else what was found."""
    seen = {}
    for name in sorted(set(OLD_FILES) | set(files)):
        path = install.app / name
        seen[name] = path.read_bytes() if path.exists() else None
    target = install.app / "app.exe"
    current = target.read_bytes() if target.exists() else None
    if current == exe and all(seen[n] == files.get(n) for n in seen):
        return "new"
    if current is not None and version_of(target) == "1.0.0.0" and \
            all(seen[n] == OLD_FILES.get(n) for n in seen):
        return "old"
    return {"exe": None if current is None else len(current),
            "files": {n: None if v is None else len(v) for n, v in seen.items()}}


# Each round under Wine costs several seconds (three Windows programs started): fewer rounds,
# all of them over the installation.
KILLS = 12 if WINE else 50


def test_kills_at_random_moments_leave_the_application_wholly_old_or_wholly_new(
        install, ftp_server, signing):
    server = ftp_server()
    configured(install, server, attempt_count=2)
    files = new_files()
    exe = publish(server.root, signing, archive=files, extra_size=64 * MIB)
    set_old(install)
    # How long a whole update takes here, and when its installation begins (the journal appears),
    # to spread the kills over the whole run and, every other time, over the installation.
    copy = install.temporary_copy()
    started = time.monotonic()
    process = subprocess.Popen(command(copy, "--upgrade"), cwd=install.dir,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    installing = None
    while process.poll() is None:
        if installing is None and (install.dir / "install_journal.json").exists():
            installing = time.monotonic() - started
        time.sleep(0.005)
    duration = time.monotonic() - started
    assert process.returncode == 0, install.log()
    assert application_state(install, exe, files) == "new"
    installing = installing or duration / 2

    rng = random.Random(2026)
    found = {"old": 0, "new": 0}
    for kill in range(KILLS):
        end_pending_removal(install)
        set_old(install)
        copy = install.temporary_copy()
        process = subprocess.Popen(command(copy, "--upgrade"), cwd=install.dir,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0.05 if kill % 2 and not WINE else installing, duration))
        process.send_signal(signal.SIGKILL)
        process.wait()
        assert wait_for(lambda: not processes_running(copy), timeout=20)
        checked = install.run("--check")
        assert checked.returncode == 0, last_run(install)
        assert checked.stdout.strip() in (b"true", b"false")
        state = application_state(install, exe, files)
        assert state in ("old", "new"), (kill, state, install.log()[-3000:])
        found[state] += 1
        assert checked.stdout.strip() == (b"true" if state == "old" else b"false")
        # The check that repaired the kill's leftovers may have scheduled the removal of _temp.
        end_pending_removal(install)
        result = install.run_copy("--upgrade")
        assert result.returncode == 0, last_run(install)
        assert application_state(install, exe, files) == "new", last_run(install)
        for leftover in ("app.exe._tmp", "app.exe._new", "app.exe._old"):
            assert not (install.app / leftover).exists(), leftover
        assert not (install.dir / "install_journal.json").exists()
    print(f"{KILLS} kills over {duration:.2f} s updates (installation from {installing:.2f} s): "
          f"after --check {found}")


# ---- the archive -----------------------------------------------------------------------------

def deflated(members):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        for name, data in members.items():
            archive.writestr(name, data)
    return out.getvalue()


@pytest.fixture
def small_disk(tmp_path):
    """The scratch installation on a tmpfs just big enough for the updater and its downloads,
    which leave 128 MiB free on the disk they land on."""
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    size = 2 * os.path.getsize(UPDATER)
    size_mib = size // MIB + 128 + 24
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size_mib}m", "tmpfs",
                             str(mount_point)], capture_output=True, text=True)
    if result.returncode != 0:
        print(f"cannot mount a tmpfs here: {result.stderr.strip()}")
        pytest.skip(f"cannot mount a tmpfs here: {result.stderr.strip()}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", "-l", str(mount_point)])


def test_a_member_that_fills_the_disk_leaves_the_old_files(small_disk, ftp_server, signing):
    install = Installation(small_disk)
    server = ftp_server()
    configured(install, server, attempt_count=1)
    install.write_target("1.0.0.0")
    before = (install.app / "app.exe").read_bytes()
    (install.app / "first.txt").write_bytes(b"old first")
    (install.app / "big.bin").write_bytes(b"old big")
    publish(server.root, signing, archive=deflated(
        {"first.txt": b"new first", "added.txt": b"added", "big.bin": bytes(256 * MIB)}))
    result = install.run_copy("--upgrade")
    log = install.log()
    assert result.returncode == 1, log
    assert "[ERROR] Error while extracting archive" in log
    # The system's own text for a full disk.
    assert any(text in log for text in ("No space left on device", "not enough space on the disk",
                                        "Disk full")), log
    assert (install.app / "app.exe").read_bytes() == before
    assert (install.app / "first.txt").read_bytes() == b"old first"
    assert (install.app / "big.bin").read_bytes() == b"old big"
    for leftover in ("added.txt", "app.exe._tmp", "app.exe._new", "app.exe._old"):
        assert not (install.app / leftover).exists(), leftover
    stats = os.statvfs(small_disk)
    assert stats.f_bavail * stats.f_frsize > 2 * MIB, "the partial file stayed"


@pytest.mark.parametrize("member, reason", [
    ("app.exe", "it would overwrite the target executable"),
    ("APP.EXE", "it would overwrite the target executable"),
    ("app.exe._tmp", "it would overwrite the target's backup"),
    ("updater/_temp/updater", "it would overwrite files of the running updater"),
    ("updater/install_journal.json", "it would overwrite files of the running updater"),
])
def test_members_that_would_overwrite_the_target_or_the_updater_are_refused(
        install, ftp_server, signing, member, reason):
    server = ftp_server()
    configured(install, server, attempt_count=1)
    install.write_target("1.0.0.0")
    before = (install.app / "app.exe").read_bytes()
    publish(server.root, signing, archive={"data.txt": b"x", member: b"fifteen bytes!!"})
    result = install.run_copy("--upgrade")
    log = install.log()
    assert result.returncode == 1, log
    assert f"the archive member '{member}' is refused: {reason}" in log
    assert (install.app / "app.exe").read_bytes() == before
    assert not (install.app / "data.txt").exists()
    assert not (install.app / "app.exe._tmp").exists()


# ---- links where the updater's folders go ------------------------------------------------------

@pytest.fixture
def victim_site(install, ftp_server, signing, tmp_path):
    """An installation at 1.0.0.0 with 2.0.0.0 published, and a folder outside it that links may
    point at: returns (install, the new executable's bytes, the folder)."""
    server = ftp_server()
    configured(install, server)
    install.write_target("1.0.0.0")
    exe = publish(server.root, signing)
    victim = tmp_path / "victim"
    victim.mkdir()
    return install, exe, victim


WINE_LINKS = linux_only("Wine shows a Linux symbolic link as the file or directory it points to, "
                        "never as a reparse point, so no link can be made for the program to meet")


@WINE_LINKS
def test_links_in_place_of_the_updaters_folders_are_never_followed(victim_site):
    install, exe, victim = victim_site
    (victim / "updater").write_bytes(b"keep me")
    (victim / "manifest.json").write_bytes(b"keep me too")
    (victim / "file").write_bytes(b"keep this file")
    (install.dir / "_temp").symlink_to(victim, target_is_directory=True)
    (install.dir / "_resources").symlink_to(victim, target_is_directory=True)
    (install.app / "app.exe._tmp").symlink_to(victim / "file")
    (install.dir / "logs").mkdir()
    (install.dir / "logs" / "updater.log").symlink_to(victim / "file")

    checked = install.run("--check")
    assert checked.returncode == 0
    assert checked.stdout.strip() == b"true"
    assert install.run("--upgrade").returncode == 0
    assert wait_for(lambda: (install.app / "app.exe").read_bytes() == exe, timeout=60)
    wait_for_copy(install)
    assert sorted(p.name for p in victim.iterdir()) == ["file", "manifest.json", "updater"]
    assert (victim / "updater").read_bytes() == b"keep me"
    assert (victim / "manifest.json").read_bytes() == b"keep me too"
    assert (victim / "file").read_bytes() == b"keep this file"
    assert not (install.dir / "_temp").is_symlink()


@WINE_LINKS
def test_a_link_in_place_of_the_copys_resources_is_removed(victim_site):
    install, exe, victim = victim_site
    (victim / "app.exe").write_bytes(b"keep me")
    copy = install.temporary_copy()
    (copy.parent / "_resources").symlink_to(victim, target_is_directory=True)
    result = install.run("--upgrade", binary=copy)
    assert result.returncode == 0, install.log()
    assert (install.app / "app.exe").read_bytes() == exe
    assert (victim / "app.exe").read_bytes() == b"keep me"
    assert f"[WARNING] '{copy.parent / '_resources'}' was a link; the link was removed" in \
        install.log()


# ---- the target's name -----------------------------------------------------------------------

@pytest.mark.parametrize("exe_name, problem", [
    ("../app.exe", "holds a path separator"),
    ("{victim}", "holds a path separator"),
    ("sub\\app.exe", "holds a path separator"),
    ("..", "names a directory"),
    (".", "names a directory"),
    ("C:app.exe", "holds a drive or stream colon"),
])
@pytest.mark.parametrize("mode", ["--check", "--upgrade"])
def test_a_target_name_with_path_parts_is_refused(install, ftp_server, signing, tmp_path, mode,
                                                  exe_name, problem):
    server = ftp_server()
    victim = tmp_path / "victim.exe"
    victim.write_bytes(b"keep me")
    exe_name = exe_name.format(victim=victim)
    configured(install, server, exe_name=exe_name)
    install.write_target("1.0.0.0")
    publish(server.root, signing)
    result = install.run(mode)
    log = install.log()
    assert result.returncode == 1, log
    assert f"[ERROR] The setting 'update.exe_name' must be a bare file name: '{exe_name}' " \
        f"{problem}" in log
    if mode == "--check":
        assert result.stdout == b""
    assert victim.read_bytes() == b"keep me"
    assert not (install.dir / "_temp").exists()
    assert not (install.dir / "_resources").exists()
    assert "RETR" not in " ".join(server.commands())
