"""The installation staged while the application still runs: when the start-up script is asked to
stop the application, the new executable and the archive's members already wait in the staging
folder beside the target and the download has left the resources directory; after the
application exits the installation is a few renames, with the log's lines in their usual order;
a run that ends before the installation leaves the application directory as it was."""
import os

import pytest

from conftest import STOP, WINE, default_config, native, script
from release import publish

MEMBERS = {"data/a.txt": b"new a", "data/deep/b.txt": b"new b", "c.txt": b"new c"}


@pytest.fixture
def site(install, ftp_server, signing):
    server = ftp_server()
    config = default_config()
    config["ftp"]["ftp_server"] = server.address
    config["actions"]["at_startup"]["enabled"] = True
    install.write_config(config)
    install.write_target("1.0.0.0")
    (install.app / "data").mkdir()
    (install.app / "data" / "a.txt").write_bytes(b"old a")
    install.published = publish(server.root, signing, archive=MEMBERS)
    return install


def application_files(install):
    return {str(p.relative_to(install.app)).replace("\\", "/"): p.read_bytes()
            for p in install.app.rglob("*") if p.is_file() and install.dir not in p.parents}


def test_the_build_waits_staged_when_the_application_is_asked_to_stop(site):
    install = site
    # The scripts run in the updater directory.
    if WINE:
        script(install.dir / STOP, "dir /b ..\\app.exe._new > staged.txt\n"
                                   "dir /b _temp\\_resources > resources.txt")
    else:
        script(install.dir / STOP, "ls -1 ../app.exe._new > staged.txt\n"
                                   "ls -1 _temp/_resources > resources.txt")
    # The update does not wait for the script: a build with test hooks pauses after the process
    # watch, so that the listings are written before anything is installed.
    hooks = os.environ.get("KORVANE_TEST_HOOKS") == "ON"
    env = dict(os.environ, KORVANE_TEST_PAUSE_AT="target_stopped=2000") if hooks else None
    result = install.run_copy("--upgrade", env=env)
    log = install.log()
    assert result.returncode == 0, log

    if hooks:
        staged = (install.dir / "staged.txt").read_text().split()
        # The members of folders the application has are staged one by one; data/deep, which it
        # does not have, is staged whole, to be moved in with one rename.
        assert sorted(staged) == ["0", "2", "d0", "executable"], staged
        # The download itself became the staged executable. On Windows the staged executable is
        # a copy (it takes the security of the application's folder), so the download stays until
        # the resources are removed; nothing reads it again.
        downloads = (install.dir / "resources.txt").read_text().split()
        assert ("app.exe" in downloads) == WINE, downloads

    files = application_files(install)
    assert files.pop("app.exe") == install.published
    assert files == {name: data for name, data in MEMBERS.items()}
    for leftover in ("app.exe._new", "app.exe._old", "app.exe._tmp"):
        assert not (install.app / leftover).exists(), leftover
    assert not (install.dir / "install_journal.json").exists()

    # The lines the log always had keep their order; the staging adds one of its own before the
    # start-up script.
    position = 0
    for line in ["[INFO] Update found", "[DEBUG] The installation was staged in",
                 f"[INFO] '{native(install.dir / STOP)}' will be started",
                 "[INFO] Process 'app.exe' has exited or was not running",
                 "[INFO] Update started", "[INFO] Integrity check passed",
                 "[DEBUG] File list read from the archive", "was successfully extracted to",
                 "[INFO] Update installed"]:
        position = log.index(line, position)


def test_a_run_that_ends_before_the_installation_leaves_the_directory_as_it_was(site):
    install = site
    before = application_files(install)
    # The start-up script is missing: the fatal exit comes after the staging.
    result = install.run_copy("--upgrade")
    log = install.log()
    assert result.returncode == 1, log
    assert "[DEBUG] The installation was staged in" in log
    assert "Update started" not in log
    assert application_files(install) == before
    assert sorted(p.name for p in install.app.iterdir()) == ["app.exe", "data", "updater"]
    assert not (install.dir / "install_journal.json").exists()
    # The next run installs the build.
    script(install.dir / STOP, "exit 0" if not WINE else "rem")
    assert install.run_copy("--upgrade").returncode == 0, install.log()
    assert (install.app / "app.exe").read_bytes() == install.published
