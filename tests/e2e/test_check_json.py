"""--check --json as a parent application reads it: one line that a standard JSON parser takes,
with the release facts that the publisher signed through --mkey, served over loopback FTP."""
import json
import shutil
import subprocess

import pytest

import pe_fixture
import release
from conftest import command, default_config


class Publication:
    """A publisher's folder signing with the build's own key, and the FTP folder it uploads to;
    the installation checks from that server."""

    def __init__(self, install, server, root, keys):
        self.install, self.server, self.keys = install, server, keys
        self.folder = root / "publisher"
        self.folder.mkdir()
        (self.folder / "updater.json").write_text(json.dumps(default_config()))
        (self.folder / "signing.key").write_text(keys["SIGNING_KEY"] + "\n")
        shutil.copy2(install.binary, self.folder / install.binary.name)
        config = default_config()
        config["ftp"]["ftp_server"] = server.address
        install.write_config(config)

    def publish(self, version, *options, archive=None):
        exe = pe_fixture.build_pe(version, payload=b"new build " + version.encode())
        (self.folder / "app.exe").write_bytes(exe)
        files = {"app.exe": exe}
        if archive is not None:
            files["app.zip"] = release.zip_bytes(archive)
            (self.folder / "app.zip").write_bytes(files["app.zip"])
        result = subprocess.run(
            command(self.folder / self.install.binary.name, "--mkey", "@signing.key", *options),
            cwd=self.folder, capture_output=True, timeout=60)
        assert result.returncode == 0, result.stdout.decode() + result.stderr.decode()
        files["manifest.json"] = (self.folder / "manifest.json").read_bytes()
        for name, data in files.items():
            self.server.put(f"updater/{name}", data)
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
