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
            "direct_update_allowed": True}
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
                         "direct_update_allowed"]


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
