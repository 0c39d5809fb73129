"""Only verified bytes reach the application: a kill after any step of an installation, then
`--check`, then a hostile server or a broken transfer leave `app.exe` the verified build; an
archive or an executable changed after their verification are never installed; downloads never
write into a file that has another name; the installed executable has one name and the target's
permission bits; links on an archive member's way are never followed; the manifest is not held
to the free-space margin.

Kills and pauses at named steps come from the test hooks that only a build with
KORVANE_TEST_HOOKS reads (KORVANE_TEST_KILL_AT, KORVANE_TEST_PAUSE_AT). Under Wine the start-up
scripts that change the downloads are batch files, and a Windows helper rewrites a file in
place."""
import os
import stat

import pytest

from conftest import STOP, WINE, WINE_TOOLS, default_config, linux_only, native, script
from ftp_server import FtpServer
from http_server import HttpServer
from release import publish, zip_bytes
from test_install_safety import end_pending_removal

pytestmark = pytest.mark.skipif(
    os.environ.get("KORVANE_TEST_HOOKS") != "ON",
    reason="the updater under test was built without KORVANE_TEST_HOOKS=ON, so it cannot be "
           "killed or paused at a named step")
LINKS = linux_only("Wine shows a Linux symbolic link as the file or directory it points to, "
                   "never as a reparse point, and makes none itself")

MIB = 1 << 20
# Every step of an installation with an archive, in order.
STEPS = ["executable_staged", "installation_staged", "journal_written", "backup_created", "new_file_installed", "archive_staged",
         "archive_moved", "resources_removed", "leftovers_removed"]
JUNK_SIGNATURE = "ab" * 64


class Storage:
    """The published files on a loopback server, reached over HTTP or FTP."""

    def __init__(self, transport, root, tmp_path):
        self.transport = transport
        self.root = root
        self.tmp_path = tmp_path
        self.servers = []
        self.http = HttpServer(root).start() if transport == "http" else None
        self.ftp = None if self.http else self._ftp()

    def _ftp(self, **options):
        server = FtpServer(self.root, self.tmp_path / f"ftp{len(self.servers)}.log", **options)
        self.servers.append(server)
        return server

    def configure(self, install, broken=False, **update):
        """Points the installation at the storage; `broken` cuts the transfer of app.exe half-way
        (attempt_count 1, so the run ends there)."""
        config = default_config()
        config["update"].update(update)
        if broken:
            config["update"]["attempt_count"] = 1
        if self.http:
            http = config["update"]["http_update"]
            http["enabled"] = True
            http["data_connection"]["url"] = self.http.url(
                "cut/app.exe/updater/" if broken else "updater/")
        else:
            server = self._ftp(drop_data_after=MIB) if broken else self.ftp
            config["ftp"]["ftp_server"] = server.address
        install.write_config(config)

    def stop(self):
        if self.http:
            self.http.stop()
        for server in self.servers:
            server.stop()


@pytest.fixture(params=["http", "ftp"])
def storage(request, tmp_path):
    store = Storage(request.param, tmp_path / "storage", tmp_path)
    yield store
    store.stop()


def over_ftp(install, server, **update):
    config = default_config()
    config["ftp"]["ftp_server"] = server.address
    config["update"].update(update)
    install.write_config(config)


def hooks(**values):
    env = dict(os.environ)
    for name, value in values.items():
        env[f"KORVANE_TEST_{name.upper()}"] = value
    return env


def last_run(install):
    return install.log().rsplit("updater.exe started", 1)[-1]


@pytest.mark.parametrize("step", STEPS)
def test_a_kill_at_any_step_then_a_hostile_server_or_a_broken_transfer_keep_the_verified_build(
        install, storage, signing, step):
    storage.configure(install)
    old = install.write_target("1.0.0.0").read_bytes()
    new = publish(storage.root, signing, archive={"data/a.txt": b"new a"})
    killed = install.run_copy("--upgrade", env=hooks(kill_at=step))
    assert killed.returncode == 137, last_run(install)

    checked = install.run("--check")
    assert checked.returncode == 0, last_run(install)
    target = install.app / "app.exe"
    verified = target.read_bytes()
    assert verified in (old, new), step
    assert checked.stdout.strip() == (b"true" if verified == old else b"false")

    # A server without the key claims 3.0.0.0 with a junk signature.
    publish(storage.root, signing, version="3.0.0.0", exe_signature=JUNK_SIGNATURE,
            payload=b"hostile build")
    install.run_copy("--upgrade")
    assert target.read_bytes() == verified, last_run(install)
    assert "[WARNING] File 'app.exe' failed authenticity verification" in last_run(install)
    end_pending_removal(install)

    # An honest 3.0.0.0 whose transfer breaks half-way.
    publish(storage.root, signing, version="3.0.0.0", extra_size=4 * MIB)
    storage.configure(install, broken=True)
    broken = install.run_copy("--upgrade")
    assert broken.returncode == 1, last_run(install)
    assert target.read_bytes() == verified, last_run(install)
    assert target.stat().st_nlink == 1
    # Windows has no permission bits: Wine gives every .exe it writes 0755.
    assert WINE or stat.S_IMODE(target.stat().st_mode) == 0o644


def test_a_download_never_writes_into_a_file_with_another_name(install, storage, signing,
                                                               tmp_path):
    storage.configure(install)
    install.write_target("1.0.0.0")
    new = publish(storage.root, signing)
    victim = tmp_path / "victim.exe"
    victim.write_bytes(b"keep me")
    copy = install.temporary_copy()
    resources = copy.parent / "_resources"
    resources.mkdir()
    os.link(victim, resources / "app.exe")
    result = install.run("--upgrade", binary=copy)
    assert result.returncode == 0, last_run(install)
    assert (install.app / "app.exe").read_bytes() == new
    assert victim.read_bytes() == b"keep me"


def test_the_installed_executable_has_one_name_and_keeps_the_targets_permission_bits(
        install, storage, signing):
    storage.configure(install)
    target = install.write_target("1.0.0.0")
    target.chmod(0o755)
    new = publish(storage.root, signing)
    result = install.run_copy("--upgrade")
    assert result.returncode == 0, last_run(install)
    assert target.read_bytes() == new
    assert stat.S_IMODE(target.stat().st_mode) == 0o755
    assert target.stat().st_nlink == 1


# ---- files changed after their verification -----------------------------------------------

def renamed_over(source, target):
    """A script line that puts `source`'s bytes at `target` by a rename over it."""
    if WINE:
        new = native(target) + ".new"
        return (f'copy /y "{native(source)}" "{new}" >nul && move /y "{new}" "{native(target)}"'
                " >nul")
    return f"cp '{source}' '{target}.new' && mv '{target}.new' '{target}'"


def rewritten_in_place(source, target, scratch):
    """A script line that writes `source`'s bytes into `target` itself and puts its time back."""
    if WINE:
        return f'"{native(WINE_TOOLS / "rewrite_file.exe")}" "{native(source)}" "{native(target)}"'
    return (f"cp -p '{target}' '{scratch}/time' && cat '{source}' > '{target}' && "
            f"touch -r '{scratch}/time' '{target}'")


def start_up_script(install, body):
    """Enables the start-up script with `body`, and a pause after the process watch that gives it
    time to end before the installation begins."""
    config = install.read_config()
    config["actions"]["at_startup"]["enabled"] = True
    install.write_config(config)
    script(install.dir / STOP, body)
    return hooks(pause_at="target_stopped=2000")


@pytest.mark.parametrize("how", ["renamed over it", "rewritten in place, time put back"])
def test_an_archive_changed_after_its_verification_is_never_extracted(install, ftp_server,
                                                                       signing, tmp_path, how):
    server = ftp_server()
    over_ftp(install, server)
    install.write_target("1.0.0.0")
    new = publish(server.root, signing, archive={"data/a.txt": b"signed"})
    unsigned = tmp_path / "unsigned.zip"
    unsigned.write_bytes(zip_bytes({"data/a.txt": b"UNSIGNED", "planted.txt": b"UNSIGNED"}))
    archive = install.dir / "_temp" / "_resources" / "app.zip"
    body = (renamed_over(unsigned, archive) if how == "renamed over it"
            else rewritten_in_place(unsigned, archive, tmp_path))
    env = start_up_script(install, body)
    result = install.run_copy("--upgrade", env=env)
    log = last_run(install)
    # The members were staged from the verified bytes before the start-up script ran: what the
    # script did to the archive never reaches the application.
    assert result.returncode == 0, log
    assert not (install.app / "planted.txt").exists(), log
    assert (install.app / "data" / "a.txt").read_bytes() == b"signed"
    assert (install.app / "app.exe").read_bytes() == new


@pytest.mark.parametrize("where", ["download", "staged"])
def test_an_executable_rewritten_in_place_with_its_time_put_back_is_never_installed(
        install, ftp_server, signing, tmp_path, where):
    server = ftp_server()
    over_ftp(install, server, attempt_count=2)
    old = install.write_target("1.0.0.0").read_bytes()
    new = publish(server.root, signing)
    forged = bytearray(new)
    forged[-1] ^= 0xFF  # the same size and version, another digest
    (tmp_path / "forged.exe").write_bytes(bytes(forged))
    # While the start-up script runs, the download has already become the staged executable.
    path = (install.dir / "_temp" / "_resources" / "app.exe" if where == "download"
            else install.app / "app.exe._new" / "executable")
    env = start_up_script(install, rewritten_in_place(tmp_path / "forged.exe", path, tmp_path))
    result = install.run_copy("--upgrade", env=env)
    log = last_run(install)
    if where == "download":
        assert result.returncode == 0, log
        assert (install.app / "app.exe").read_bytes() == new
    elif WINE:
        # On Windows the staged executable is a copy of the download: the attempt that found it
        # changed is undone, and the next one installs the download, verified once more.
        assert result.returncode == 0, log
        assert "Attempt (1) to install the update failed" in log
        assert (install.app / "app.exe").read_bytes() == new
    else:
        assert result.returncode == 1, log
        assert "failed the integrity check" in log
        assert (install.app / "app.exe").read_bytes() == old


# ---- links on an archive member's way ---------------------------------------------------------

@LINKS
def test_links_where_archive_members_go_are_never_followed(install, ftp_server, signing,
                                                           tmp_path):
    server = ftp_server()
    over_ftp(install, server, attempt_count=1)
    old = install.write_target("1.0.0.0").read_bytes()
    victim = tmp_path / "victim"
    victim.mkdir()
    (victim / "a.txt").write_bytes(b"keep me")
    (victim / "b.txt").write_bytes(b"keep me too")

    # A link in place of a member's file is replaced as a link.
    (install.app / "b.txt").symlink_to(victim / "b.txt")
    new = publish(server.root, signing, archive={"b.txt": b"new b"})
    result = install.run_copy("--upgrade")
    assert result.returncode == 0, last_run(install)
    assert (install.app / "app.exe").read_bytes() == new
    assert not (install.app / "b.txt").is_symlink()
    assert (install.app / "b.txt").read_bytes() == b"new b"
    assert (victim / "b.txt").read_bytes() == b"keep me too"
    end_pending_removal(install)

    # A link to a folder on a member's way: the archive is refused, nothing changes, and the
    # next runs are not held up by it.
    install.write_target("1.0.0.0")
    (install.app / "data").symlink_to(victim, target_is_directory=True)
    publish(server.root, signing, archive={"data/a.txt": b"new a", "c.txt": b"new c"})
    result = install.run_copy("--upgrade")
    log = last_run(install)
    assert result.returncode == 1, log
    assert (f"the archive member 'data/a.txt' is refused: '{install.app / 'data'}' on its way "
            "is a link") in log
    assert (install.app / "app.exe").read_bytes() == old
    assert not (install.app / "c.txt").exists()
    assert (victim / "a.txt").read_bytes() == b"keep me"
    checked = install.run("--check")
    assert (checked.returncode, checked.stdout.strip()) == (0, b"true"), last_run(install)


# ---- free space -------------------------------------------------------------------------------

def test_the_manifest_is_not_held_to_the_free_space_margin(install, storage, signing):
    storage.configure(install, attempt_count=1)
    install.write_target("1.0.0.0")
    publish(storage.root, signing)
    # A margin larger than any disk: no download but the manifest can keep it.
    env = hooks(transfer_limits=f"free_space_margin={1 << 62}")
    checked = install.run("--check", env=env)
    assert (checked.returncode, checked.stdout.strip()) == (0, b"true"), last_run(install)
    result = install.run_copy("--upgrade", env=env)
    assert result.returncode == 1
    assert "[WARNING] Download of file 'app.exe' " in last_run(install)


# ---- resuming -------------------------------------------------------------------------------

def test_with_verification_off_a_broken_download_starts_over(install, tmp_path, signing, keys):
    if not keys.get("SERVICE_CODE"):
        pytest.skip("this build has no service code")
    server = HttpServer(tmp_path / "www").start()
    try:
        config = default_config()
        config["update"]["signature_check_disable_key"] = keys["SERVICE_CODE"]
        http = config["update"]["http_update"]
        http["enabled"] = True
        http["data_connection"]["url"] = server.url("first/1/cut/app.exe/updater/")
        install.write_config(config)
        install.write_target("1.0.0.0")
        new = publish(tmp_path / "www", signing, extra_size=2 * MIB)
        result = install.run_copy("--upgrade")
        assert result.returncode == 0, last_run(install)
        assert (install.app / "app.exe").read_bytes() == new
        with server.lock:
            requests = [r for r in server.requests if r.path.endswith("/app.exe")]
        assert len(requests) == 2
        assert "Range" not in requests[1].headers
    finally:
        server.stop()


@LINKS
def test_a_check_never_follows_a_link_at_resources_while_another_run_holds_the_lock(
        install, ftp_server, signing, tmp_path):
    import fcntl
    server = ftp_server()
    over_ftp(install, server)
    install.write_target("1.0.0.0")
    publish(server.root, signing)
    victim = tmp_path / "victim"
    victim.mkdir()
    (victim / "manifest.json").write_bytes(b"keep me")
    (install.dir / "_resources").symlink_to(victim, target_is_directory=True)
    with open(install.dir / "updater.lock", "a+") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        checked = install.run("--check")
    assert (checked.returncode, checked.stdout.strip()) == (0, b"true"), last_run(install)
    assert (victim / "manifest.json").read_bytes() == b"keep me"
    assert sorted(p.name for p in victim.iterdir()) == ["manifest.json"]
    assert f"[WARNING] '{install.dir / '_resources'}' was a link; the link was removed" in \
        install.log()
