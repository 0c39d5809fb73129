"""The publisher's side for the end-to-end tests: a folder where the real updater signs builds
with --mkey, and the helpers that read what an installation got."""
import json
import shutil
import subprocess

import release
from conftest import command, default_config, native


class Publisher:
    """The publisher's folder: the updater, an updater.json naming app.exe, and the build."""

    def __init__(self, folder, binary, key):
        self.dir = folder
        self.dir.mkdir(parents=True, exist_ok=True)
        self.binary = self.dir / binary.name
        shutil.copy2(binary, self.binary)
        (self.dir / "updater.json").write_text(json.dumps(default_config()))
        self.key = key

    def build(self, version, archive=True):
        exe = release.pe_fixture.build_pe(version, payload=f"build {version}".encode())
        (self.dir / "app.exe").write_bytes(exe)
        if archive:
            (self.dir / "app.zip").write_bytes(
                release.zip_bytes({"readme.txt": f"readme of {version}".encode()}))
        return exe

    def sign(self, *args):
        result = subprocess.run(command(self.binary, "--mkey", self.key, *args), cwd=self.dir,
                                capture_output=True, timeout=60)
        log = (self.dir / "logs" / "updater.log").read_text(encoding="utf-8")
        assert result.returncode == 0, log
        return log

    def publish(self, folder, version, sequence, out=True, **options):
        """The build signed and laid out in `folder`: with --out, or signed in place and the
        three fixed-name files copied there as publishers did before."""
        self.build(version, **options)
        if out:
            return self.sign("--sequence", str(sequence), "--out", native(folder))
        log = self.sign("--sequence", str(sequence))
        folder.mkdir(parents=True, exist_ok=True)
        for name in ("app.exe", "app.zip", "manifest.json"):
            if (self.dir / name).exists():
                shutil.copy2(self.dir / name, folder / name)
        return log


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


