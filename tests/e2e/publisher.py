"""The publisher's side for the end-to-end tests: a folder where the real updater signs builds
with --mkey (the key read from the folder's signing.key), the upload of what it signed, and the
helpers that read what an installation got."""
import json
import shutil
import subprocess

import release
from conftest import command, default_config, native


class Publisher:
    """The publisher's folder: the updater, an updater.json naming app.exe, and the build."""

    def __init__(self, folder, binary, key, exe_name="app.exe"):
        self.dir = folder
        self.dir.mkdir(parents=True, exist_ok=True)
        self.binary = self.dir / binary.name
        shutil.copy2(binary, self.binary)
        (self.dir / "updater.json").write_text(json.dumps(default_config(exe_name)))
        (self.dir / "signing.key").write_text(key + "\n")
        self.key = key
        self.exe_name = exe_name

    def build(self, version, archive=True):
        exe = release.pe_fixture.build_pe(version, payload=f"build {version}".encode())
        (self.dir / "app.exe").write_bytes(exe)
        if archive:
            (self.dir / "app.zip").write_bytes(
                release.zip_bytes({"readme.txt": f"readme of {version}".encode()}))
        return exe

    def run(self, *args):
        return subprocess.run(command(self.binary, *args), cwd=self.dir, capture_output=True,
                              timeout=120)

    def sign(self, *args):
        result = self.run("--mkey", "@signing.key", *args)
        log = (self.dir / "logs" / "updater.log").read_text(encoding="utf-8")
        assert result.returncode == 0, log
        return log

    def publish(self, folder, version, sequence, out=True, facts=(), **options):
        """The build signed and laid out in `folder`: with --out, or signed in place and the
        three fixed-name files copied there as publishers did before. `facts`: more --mkey
        options (the release facts)."""
        self.build(version, **options)
        if out:
            return self.sign("--sequence", str(sequence), "--out", native(folder), *facts)
        log = self.sign("--sequence", str(sequence))
        folder.mkdir(parents=True, exist_ok=True)
        for name in ("app.exe", "app.zip", "manifest.json"):
            if (self.dir / name).exists():
                shutil.copy2(self.dir / name, folder / name)
        return log


    def sign_files(self, version, *options, archive=None, payload=None):
        """Builds the executable (and the archive: members as for release.zip_bytes), signs them
        in place with --mkey and returns every file of the publication: name -> bytes."""
        exe = release.pe_fixture.build_pe(version,
                                          payload=payload or b"new build " + version.encode())
        (self.dir / self.exe_name).write_bytes(exe)
        files = {self.exe_name: exe}
        zip_name = self.exe_name.split(".")[0] + ".zip"
        (self.dir / zip_name).unlink(missing_ok=True)
        if archive is not None:
            files[zip_name] = release.zip_bytes(archive)
            (self.dir / zip_name).write_bytes(files[zip_name])
        self.sign(*options)
        files["manifest.json"] = (self.dir / "manifest.json").read_bytes()
        return files


def upload(folder, files):
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        (folder / name).write_bytes(data)


def http_config(url, **update):
    config = default_config()
    http = config["update"]["http_update"]
    http["enabled"] = True
    http["data_connection"]["url"] = url
    config["update"].update(update)
    return config


def installed_version(install):
    data = (install.app / "app.exe").read_bytes()
    for version in ("1.0.0.0", "2.0.0.0", "3.0.0.0"):
        if f"build {version}".encode() in data:
            return version
    return "1.0.0.0"


