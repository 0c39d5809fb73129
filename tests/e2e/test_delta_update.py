"""Updates that download a fraction of the build: a patch from the installed executable or a
compressed copy, named by the release record's second form, over HTTP and FTP. The good ways
install the signed new build from the smaller download; every broken one (a table of them) is a
WARNING and the same run falls back to the next way and in the end to the full file, exit 0 with
the signed new build installed."""
import hashlib
import json
import os
import random
import shutil
import subprocess

import pytest

import pe_fixture
import release
from conftest import command, default_config, serve_updates
from records import Key, attach, read_manifest, signed, write_manifest

SECOND = "korvane:release-2"
ZSTD = shutil.which("zstd")
pytestmark = pytest.mark.skipif(ZSTD is None, reason="needs the zstd tool (scripts/setup.sh)")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def code_like(seed, size):
    """Bytes with the repeats of a build, the same for the same seed."""
    rng = random.Random(seed)
    table = bytes(rng.randrange(256) for _ in range(64))
    out = bytearray()
    while len(out) < size:
        out += bytes(rng.randrange(256) for _ in range(48)) + table * 3
    return bytes(out[:size])


BODY = code_like(1, 300_000)
OLD = pe_fixture.build_pe("1.0.0.0", payload=BODY)
NEW = pe_fixture.build_pe("2.0.0.0", payload=BODY[:1000] + code_like(2, 5000) + BODY[1000:])


def zstd(tmp, args, data):
    source = tmp / "zstd-in"
    source.write_bytes(data)
    out = tmp / "zstd-out"
    subprocess.run([ZSTD, "-q", "-f", "-19", "--single-thread", *args, str(source), "-o", str(out)],
                   check=True, stderr=subprocess.DEVNULL)
    return out.read_bytes()


class Site:
    def __init__(self, install, root, keys, tmp):
        self.install, self.root, self.tmp = install, root, tmp
        self.folder = root / "updater"
        self.key = Key(keys["SIGNING_KEY"])

    def publish(self, lines, archive=None):
        """The new build as today (per-file entries, the first form of the record) with a second
        form carrying `lines`: (name, path, bytes served or None, bytes signed, base digest or
        None)."""
        release.publish(self.root, {"SIGNING_KEY": self.key.hex}, version="2.0.0.0",
                        payload=NEW[len(pe_fixture.build_pe("2.0.0.0")):], archive=archive)
        assert (self.folder / "app.exe").read_bytes() == NEW
        first = attach(self.folder, [self.key], 10)
        statement = first[:first.index("signature ")].replace("release-record 1",
                                                              "release-record 2", 1)
        for name, path, served, signed_bytes, base in lines:
            if served is not None:
                (self.folder / path).parent.mkdir(parents=True, exist_ok=True)
                (self.folder / path).write_bytes(served)
            facts = f"{len(signed_bytes)} {sha256(signed_bytes)} {path}"
            statement += f"+{name} {base + ' ' if base else ''}{facts}\n"
        manifest = read_manifest(self.folder)
        manifest[SECOND] = signed(statement, [self.key])
        write_manifest(self.folder, manifest)

    def update(self):
        result = self.install.run_copy("--upgrade")
        return result.returncode, self.install.log()


@pytest.fixture(params=["http", "ftp"])
def site(request, install, ftp_server, tmp_path, signing):
    config = default_config()
    config["update"]["attempt_count"] = 1
    _, root = serve_updates(request.param, request, ftp_server, tmp_path, config)
    install.write_config(config)
    (install.app / "app.exe").write_bytes(OLD)
    return Site(install, root, signing, tmp_path)


def patch_of(site, base=OLD, new=NEW):
    (site.tmp / "base").write_bytes(base)
    return zstd(site.tmp, [f"--patch-from={site.tmp / 'base'}"], new)


def compressed(site, data=NEW):
    return zstd(site.tmp, ["--long=27"], data)


PATCH = "patches/p/app.exe.patch"
ZST = "files/z/app.exe.zst"


def test_the_patch_from_the_installed_build_makes_the_new_one(site):
    patch = patch_of(site)
    site.publish([("patch.exe", PATCH, patch, patch, sha256(OLD)),
                  ("zst.exe", ZST, compressed(site), compressed(site), None)])
    code, log = site.update()
    assert code == 0, log
    assert (site.install.app / "app.exe").read_bytes() == NEW
    assert f"File 'app.exe' was made from a patch of {len(patch)} bytes downloaded" in log
    assert "could not be used" not in log and "downloaded in full" not in log
    assert len(patch) * 10 < len(NEW)


def test_an_installed_build_changed_by_hand_takes_the_compressed_copy(site):
    (site.install.app / "app.exe").write_bytes(OLD + b"changed by hand")
    zst = compressed(site)
    site.publish([("patch.exe", PATCH, patch_of(site), patch_of(site), sha256(OLD)),
                  ("zst.exe", ZST, zst, zst, None)])
    code, log = site.update()
    assert code == 0, log
    assert (site.install.app / "app.exe").read_bytes() == NEW
    assert f"File 'app.exe' was made from a compressed file of {len(zst)} bytes" in log
    assert "could not be used" not in log


def test_the_archive_comes_compressed_and_installs_its_members(site):
    members = {"readme.txt": b"new readme " * 2000, "data/table.bin": code_like(3, 50_000)}
    archive = release.zip_bytes(members)
    zst = compressed(site, archive)
    site.publish([("zst.archive", "files/a/app.zip.zst", zst, zst, None)], archive=members)
    code, log = site.update()
    assert code == 0, log
    assert f"File 'app.zip' was made from a compressed file of {len(zst)} bytes" in log
    assert f"File 'app.exe' was downloaded in full: {len(NEW)} bytes" in log
    for name, data in members.items():
        assert (site.install.app / name).read_bytes() == data


def flipped(data):
    middle = len(data) // 2
    return data[:middle] + bytes([data[middle] ^ 0x5A]) + data[middle + 1:]


# Each row: how the patch and the compressed copy are broken. Every row ends with the full file.
def corrupt_patch_signed(site):
    bad = flipped(patch_of(site))
    return [("patch.exe", PATCH, bad, bad, sha256(OLD))], "The patch of file 'app.exe'"


def corrupt_patch_served(site):
    patch = patch_of(site)
    return [("patch.exe", PATCH, flipped(patch), patch, sha256(OLD))], "is not the signed one"


def truncated_patch(site):
    patch = patch_of(site)
    return [("patch.exe", PATCH, patch[:-40], patch, sha256(OLD))], "is not the signed one"


def patch_for_another_base(site):
    # A base that holds the new build's added code where the installed one has other bytes.
    patch = patch_of(site, base=OLD[:-20000] + code_like(2, 5000) + OLD[-15000:])
    return [("patch.exe", PATCH, patch, patch, sha256(OLD))], "cannot decode"


def oversized_patch(site):
    patch = patch_of(site)
    return [("patch.exe", PATCH, patch + b"x" * 5000, patch, sha256(OLD))], "The patch of file"


def missing_patch(site):
    patch = patch_of(site)
    return [("patch.exe", PATCH, None, patch, sha256(OLD))], "The patch of file"


def frame_of_another_size(site):
    zst = compressed(site, NEW + b"more")
    return [("zst.exe", ZST, zst, zst, None)], "the frame declares"


def not_a_frame(site):
    junk = b"this compressed copy does not decompress" * 10
    return [("zst.exe", ZST, junk, junk, None)], "not a zstd frame"


def decodes_to_another_build(site):
    zst = compressed(site, OLD[:len(NEW)] + b"\0" * (len(NEW) - len(OLD)))
    return [("zst.exe", ZST, zst, zst, None)], "failed authenticity verification"


@pytest.mark.parametrize("broken", [
    corrupt_patch_signed, corrupt_patch_served, truncated_patch, patch_for_another_base,
    oversized_patch, missing_patch, frame_of_another_size, not_a_frame, decodes_to_another_build])
def test_every_broken_way_falls_back_to_the_full_file(site, broken):
    lines, reason = broken(site)
    site.publish(lines)
    code, log = site.update()
    assert code == 0, log
    assert (site.install.app / "app.exe").read_bytes() == NEW
    assert "[WARNING]" in log and reason in log, log
    assert f"File 'app.exe' was downloaded in full: {len(NEW)} bytes" in log
    assert not list((site.install.dir).rglob("*.patch")) and not list(
        site.install.dir.rglob("*.zst"))


BEFORE_DELTA = os.environ.get("KORVANE_RECORD_UPDATER")


def publish_with_mkey(site):
    """--mkey --out --delta-from as a publisher runs it, the earlier build in a folder of its own;
    the publication copied to the server folder whole."""
    publisher = site.tmp / "publisher"
    (publisher / "earlier").mkdir(parents=True)
    shutil.copy2(site.install.binary, publisher / site.install.binary.name)
    (publisher / "updater.json").write_text(json.dumps(default_config()))
    (publisher / "app.exe").write_bytes(NEW)
    (publisher / "app.zip").write_bytes(release.zip_bytes({"readme.txt": b"new " * 5000}))
    (publisher / "earlier" / "app.exe").write_bytes(OLD)
    result = subprocess.run(
        command(publisher / site.install.binary.name, "--mkey", site.key.hex, "--sequence", "10",
                "--out", "publication", "--delta-from", "earlier"),
        cwd=publisher, capture_output=True, timeout=120)
    assert result.returncode == 0, (publisher / "logs" / "updater.log").read_text()
    shutil.copytree(publisher / "publication", site.folder)


def test_the_publishers_patch_updates_the_installed_build(site):
    publish_with_mkey(site)
    second = read_manifest(site.folder)[SECOND]
    assert second.startswith("release-record 2\nsequence 10\nexe 2.0.0.0 ")
    assert f"\n+patch.exe {sha256(OLD)} " in second and "\n+zst.archive " in second
    code, log = site.update()
    assert code == 0, log
    assert (site.install.app / "app.exe").read_bytes() == NEW
    assert (site.install.app / "readme.txt").read_bytes() == b"new " * 5000
    assert "File 'app.exe' was made from a patch of " in log
    assert "File 'app.zip' was made from a compressed file of " in log


@pytest.mark.skipif(not BEFORE_DELTA, reason="KORVANE_RECORD_UPDATER names no updater built "
                    "before the record's second format and compressed files "
                    "(scripts/previous_updater.sh first-format builds one)")
def test_an_updater_from_before_patches_installs_the_same_publication_in_full(site):
    publish_with_mkey(site)
    shutil.copy2(BEFORE_DELTA, site.install.binary)
    code, log = site.update()
    assert code == 0, log
    assert (site.install.app / "app.exe").read_bytes() == NEW
    assert (site.install.app / "readme.txt").read_bytes() == b"new " * 5000
    assert "made from a" not in log
