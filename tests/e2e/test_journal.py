"""The installation journal left in the updater directory, damaged or hostile: the first run sets it
aside with an ERROR that says what was wrong and goes on from the application directory as it is,
nothing outside the application directory changes, and the next run succeeds."""
import json
import os

import pytest

from conftest import WINE, default_config, linux_only, native
from release import publish
from test_update_run import version_of


class Site:
    """An installation at 1.0.0.0 with 2.0.0.0 published, and a folder beside the application
    directory that a hostile journal may name."""

    def __init__(self, install, server, signing, victim):
        self.install, self.app, self.victim = install, install.app, victim
        config = default_config()
        config["ftp"]["ftp_server"] = server.address
        install.write_config(config)
        install.write_target("1.0.0.0")
        self.exe = publish(server.root, signing)
        (victim / "file").write_bytes(b"keep me")
        (victim / "app.exe").write_bytes(b"victim target")
        (victim / "app.exe._tmp").write_bytes(b"victim backup")
        (victim / "staged").write_bytes(b"victim staged")

    def path(self, *parts):
        """A path as the program writes it in its journal (native, absolute)."""
        return native(self.app.joinpath(*parts))

    def journal(self, phase="rolling_back", files=(), directories=(), **fields):
        record = {"phase": phase, "target": self.path("app.exe"),
                  "backup": self.path("app.exe._tmp"), "staging": self.path("app.exe._new"),
                  "kept": self.path("app.exe._old"), "directories": list(directories),
                  "files": list(files)}
        record.update(fields)
        return json.dumps(record, indent=4)

    def file_entry(self, path, had_old=False, staged=None, kept=None):
        return {"path": path, "staged": staged or self.path("app.exe._new", "0"),
                "kept": kept or self.path("app.exe._old", "0"), "had_old": had_old}

    def outside(self):
        """Everything outside the application directory that a journal could name."""
        return {p.name: p.read_bytes() for p in sorted(self.victim.iterdir())}


@pytest.fixture
def site(tmp_path, install, ftp_server, signing):
    victim = tmp_path / "victim"
    victim.mkdir()
    return Site(install, ftp_server(), signing, victim)


def stage(site, name="0", data=b"staged"):
    staging = site.app / "app.exe._new"
    staging.mkdir(exist_ok=True)
    (staging / name).write_bytes(data)


# Each case leaves something at install_journal.json (and perhaps beside the target) and names
# what the ERROR says was wrong.
def truncated(site, journal):
    text = site.journal(files=[site.file_entry(site.path("data", "a.txt"))])
    journal.write_text(text[: len(text) // 2])
    return "cannot read the installation journal"


def truncated_target_missing(site, journal):
    # Killed after the target was moved aside: the backup goes back as without a journal.
    (site.app / "app.exe").rename(site.app / "app.exe._tmp")
    return truncated(site, journal)


def empty(site, journal):
    journal.write_bytes(b"")
    return "the file is empty"


def junk(site, journal):
    journal.write_bytes(b"\x00\xffnot a journal at all")
    return "cannot read the installation journal"


def unknown_phase(site, journal):
    journal.write_text(site.journal(phase="exploding"))
    return "the journal names an unknown phase 'exploding'"


def directory(site, journal):
    journal.mkdir()
    (journal / "inside").write_bytes(b"x")
    return "is a directory"


def link(site, journal):
    (site.victim / "journal.json").write_text(site.journal(files=[site.file_entry(
        native(site.victim / "file"))]))
    journal.symlink_to(site.victim / "journal.json")
    return "is a link"


def file_elsewhere(site, journal):
    # Rolled back, the file "added" by the installation would be removed.
    journal.write_text(site.journal(files=[site.file_entry(native(site.victim / "file"))]))
    return "is not inside the application directory"


def target_elsewhere(site, journal):
    journal.write_text(site.journal(target=native(site.victim / "app.exe"),
                                    backup=native(site.victim / "app.exe._tmp")))
    return "its target is"


def dot_dot(site, journal):
    sep = "\\" if WINE else "/"
    escaped = site.path("data") + sep + sep.join(["..", "..", "victim", "file"])
    journal.write_text(site.journal(files=[site.file_entry(escaped)],
                                    directories=[site.path("data")]))
    return "is not inside the application directory"


def staged_elsewhere(site, journal):
    # Finished, the "staged" file would be moved into the application directory.
    journal.write_text(site.journal(phase="replacing_files", files=[site.file_entry(
        site.path("data.txt"), staged=native(site.victim / "staged"))]))
    return "is not a file of the folder"


def journal_over_updater_files(site, journal):
    journal.write_text(site.journal(files=[site.file_entry(site.path("updater", "updater.lock"))]))
    return "it would overwrite files of the running updater"


def destination_folder_removed(site, journal):
    # Finishing moves a staged member into a folder that was removed by hand.
    stage(site)
    journal.write_text(site.journal(phase="replacing_files", files=[site.file_entry(
        site.path("gone", "new.txt"))]))
    return "its repair failed"


def replaced_file_removed(site, journal):
    # Finishing keeps the file a member replaces, which was removed by hand.
    stage(site)
    journal.write_text(site.journal(phase="replacing_files", files=[site.file_entry(
        site.path("old.txt"), had_old=True)]))
    return "its repair failed"


NO_LINKS = linux_only("a Linux link looks like its target under Wine")
CASES = [truncated, truncated_target_missing, empty, junk, unknown_phase, directory, link,
         file_elsewhere, target_elsewhere, dot_dot, staged_elsewhere, journal_over_updater_files,
         destination_folder_removed, replaced_file_removed]


@pytest.mark.parametrize("case", [pytest.param(c, marks=NO_LINKS) if c is link else c
                                  for c in CASES], ids=[c.__name__ for c in CASES])
def test_a_journal_that_cannot_be_used_is_set_aside_and_the_next_run_succeeds(site, case):
    install = site.install
    journal = install.dir / "install_journal.json"
    reason = case(site, journal)
    before = site.outside()
    # The cases take turns with the first run: the check, or the update in the temporary copy.
    first = "--check" if CASES.index(case) % 2 == 0 else "--upgrade"

    result = install.run(first) if first == "--check" else install.run_copy(first)
    log = install.log()
    assert result.returncode == 0, log
    assert f"[ERROR] The installation journal '{native(journal)}' cannot be used: " in log
    error = log.split("[ERROR] The installation journal", 1)[1].split("\n", 1)[0]
    assert reason in error, error
    assert "set aside as '" in error, error
    assert not os.path.lexists(journal)
    assert [p.name.split("-", 1)[0] for p in install.dir.iterdir()
            if p.name.startswith("install_journal.json.")] == ["install_journal.json.rejected"]
    assert site.outside() == before
    assert (site.app / "app.exe").exists()
    assert not (site.app / "app.exe._new").exists()
    assert not (site.app / "app.exe._old").exists()
    if first == "--check":
        assert result.stdout == b"true\n"
        assert version_of(site.app / "app.exe") == "1.0.0.0"
    else:
        assert (site.app / "app.exe").read_bytes() == site.exe

    second = install.run_copy("--upgrade")
    log = install.log().rsplit("updater.exe started", 1)[-1]
    assert second.returncode == 0, log
    assert "[ERROR]" not in log
    assert (site.app / "app.exe").read_bytes() == site.exe
    assert not (site.app / "app.exe._tmp").exists()
    assert site.outside() == before
