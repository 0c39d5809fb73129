"""--check --json as a parent application reads it: one line that a standard JSON parser takes,
with the release facts that the publisher signed through --mkey, served over loopback FTP."""
import json

import pytest

from conftest import default_config
from publisher import Publisher, upload


class Publication:
    """The installation, checking from a loopback FTP server that the publisher uploads to."""

    def __init__(self, install, server, root, keys):
        self.install, self.server = install, server
        self.publisher = Publisher(root / "publisher", install.binary, keys["SIGNING_KEY"])
        config = default_config()
        config["ftp"]["ftp_server"] = server.address
        install.write_config(config)

    def publish(self, version, *options, archive=None):
        files = self.publisher.sign_files(version, *options, archive=archive)
        upload(self.server.root / "updater", files)
        return files

    def check(self):
        result = self.install.run("--check", "--json")
        assert result.returncode == 0, self.install.log()
        lines = result.stdout.decode("utf-8").splitlines()
        assert len(lines) == 1, result.stdout
        return json.loads(lines[0])


@pytest.fixture
def publication(install, ftp_server, tmp_path, signing):
    return Publication(install, ftp_server(), tmp_path, signing)


def answer(**facts):
    base = {"update_available": True, "installed_version": "1.0.0.0", "version": "2.0.0.0",
            "critical": False, "minimum_version": None, "notes": None,
            "direct_update_allowed": True, "rollout_share": None, "in_rollout": None}
    base.update(facts)
    return base


def test_the_answer_carries_the_signed_sizes_and_sequence(publication):
    publication.install.write_target("1.0.0.0")
    files = publication.publish("2.0.0.0", "--sequence", "41", archive={"readme.txt": b"hello"})
    got = publication.check()
    assert got == answer(sequence=41,
                         download_size=len(files["app.exe"]) + len(files["app.zip"]))
    assert list(got) == ["update_available", "installed_version", "version", "sequence",
                         "download_size", "notes", "critical", "minimum_version",
                         "direct_update_allowed", "rollout_share", "in_rollout"]


def test_no_update_still_names_the_published_release(publication):
    publication.install.write_target("2.0.0.0")
    files = publication.publish("2.0.0.0", "--sequence", "5")
    assert publication.check() == answer(update_available=False, installed_version="2.0.0.0",
                                         sequence=5, download_size=len(files["app.exe"]))


def test_plain_check_prints_what_it_always_printed(publication):
    publication.install.write_target("1.0.0.0")
    publication.publish("2.0.0.0", "--sequence", "5")
    result = publication.install.run("--check")
    assert result.stdout == b"true\n"


def test_json_without_check_is_refused(install):
    install.write_config(default_config())
    result = install.run("--json")
    assert result.returncode == 2
    assert b"--json is allowed only with --check" in result.stderr


NOTES = 'Behebt "Absturz" beim Öffnen — 100% sicher\nZweite Zeile: 日本語'


@pytest.mark.parametrize("installed, options, notes, facts", [
    ("1.0.0.0", ["--critical"], None, {"critical": True}),
    ("1.0.0.0", ["--minimum", "1.5.0.0"], None,
     {"minimum_version": "1.5.0.0", "direct_update_allowed": False}),
    ("1.5.0.0", ["--minimum", "1.5.0.0"], None, {"installed_version": "1.5.0.0",
                                                  "minimum_version": "1.5.0.0"}),
    ("1.0.0.0", [], NOTES, {"notes": NOTES}),
])
def test_the_signed_facts_reach_the_parent(publication, installed, options, notes, facts):
    publication.install.write_target(installed)
    if notes is not None:
        (publication.publisher.dir / "notes.txt").write_bytes(notes.encode("utf-8"))
        options = [*options, "--notes", "notes.txt"]
    files = publication.publish("2.0.0.0", "--sequence", "8", *options)
    assert publication.check() == answer(sequence=8, download_size=len(files["app.exe"]),
                                         **facts)


def test_tampered_notes_never_reach_standard_output(publication):
    publication.install.write_target("1.0.0.0")
    (publication.publisher.dir / "notes.txt").write_text("Small fixes")
    files = publication.publish("2.0.0.0", "--sequence", "8", "--notes", "notes.txt")
    manifest = json.loads(files["manifest.json"])
    record = manifest["korvane:release-2"]
    assert "+notes Small%20fixes\n" in record
    manifest["korvane:release-2"] = record.replace("Small%20fixes", "Visit%20evil.example")
    publication.server.put("updater/manifest.json", json.dumps(manifest).encode())
    result = publication.install.run("--check", "--json")
    assert result.returncode == 1
    assert result.stdout == b""
    assert "[ERROR] Release record refused: " in publication.install.log()


@pytest.mark.parametrize("options, refusal", [
    (["--minimum", "1.5"], "+minimum-version '1.5' is not a version a.b.c.d"),
    (["--notes", "absent.txt"], "--notes: the release notes cannot be read from '"),
    (["--notes", "big.txt"], "more than the 4096 expected"),
])
def test_facts_that_cannot_be_signed_are_refused(publication, options, refusal):
    (publication.publisher.dir / "big.txt").write_text("x" * 4097)
    (publication.publisher.dir / "app.exe").write_bytes(b"")
    result = publication.publisher.run("--mkey", "@signing.key", *options)
    log = (publication.publisher.dir / "logs" / "updater.log").read_text()
    assert result.returncode == 1, log
    assert "[ERROR] Failed to prepare the release record" in log and refusal in log
    assert not (publication.publisher.dir / "manifest.json").exists()
