"""The manifest end to end: what `--mkey` writes (exact layout, entries, signatures that other
Ed25519 code reproduces and verifies), what it refuses, the version it reads from real PE files,
and the verification of signatures made elsewhere during an update."""
import hashlib
import io
import json
import shutil
import zipfile
from pathlib import Path

import pefile
import pytest
from nacl.signing import SigningKey, VerifyKey

import pe_fixture
import records
from conftest import default_config, native
from http_server import HttpServer

FIXTURES = Path(__file__).resolve().parents[1] / "data" / "pe"


def render(value):
    """manifest.json as the writer lays it out: 4-space indent, CR LF, no final line break."""
    return json.dumps(value, indent=4, ensure_ascii=False).replace("\n", "\r\n").encode()


def sign(keys, *fields):
    message = ":".join(str(f) for f in fields).encode()
    return SigningKey(bytes.fromhex(keys["SIGNING_KEY"])).sign(message).signature.hex()


def pefile_version(path):
    info = pefile.PE(str(path)).VS_FIXEDFILEINFO[0]
    return "%d.%d.%d.%d" % (info.FileVersionMS >> 16, info.FileVersionMS & 0xFFFF,
                            info.FileVersionLS >> 16, info.FileVersionLS & 0xFFFF)


def publisher(install, exe_name="app.exe"):
    """The publisher's copy of the updater directory: updater.json naming `exe_name`, which lies
    beside it."""
    install.write_config(default_config(exe_name))
    return install.dir


@pytest.mark.parametrize("exe_name, archive, archive_size, first_field", [
    ("app.exe", "app.zip", 1000, 142),
    ("app.exe", None, None, None),
    ("my.app.exe", "my.zip", 37, 6),
    ("tool", "tool.zip", 5, 0),
    # The first field divides by characters, not bytes: 10 characters, 16 bytes.
    ("Прилож.exe", "Прилож.zip", 1000, 100),
])
def test_mkey_writes_the_manifest(install, signing, exe_name, archive, archive_size,
                                  first_field):
    folder = publisher(install, exe_name)
    exe = pe_fixture.build_pe("3.1.4.1592", payload=b"build", extra_size=3000)
    (folder / exe_name).write_bytes(exe)
    if archive:
        (folder / archive).write_bytes(bytes(range(256)) * (archive_size // 256) +
                                       b"z" * (archive_size % 256))

    result = install.run("--mkey", signing["SIGNING_KEY"], "--sequence", "7")
    log = install.log()
    assert result.returncode == 0, log

    expected = {exe_name: {"version": "3.1.4.1592", "signature": sign(
        signing, "3.1.4.1592", len(exe), exe_name, hashlib.sha256(exe).hexdigest())}}
    if archive:
        data = (folder / archive).read_bytes()
        expected[archive] = {"signature": sign(
            signing, first_field, archive_size, archive, hashlib.sha256(data).hexdigest())}
    else:
        assert "[WARNING] Archive app.zip not found" in log
    # The release record beside the entries, signed by the same key.
    signer = [records.Key(signing["SIGNING_KEY"])]
    facts = (7, exe_name, "3.1.4.1592", exe, (archive, data) if archive else None)
    expected[records.RECORD] = records.signed(records.release_statement(*facts), signer)
    expected[records.RECORD_2] = records.signed(records.release_statement_2(*facts), signer)
    # Ed25519 signatures are deterministic: the updater's equal Python's byte for byte.
    assert (folder / "manifest.json").read_bytes() == render(expected)
    assert "[INFO] Data written to 'manifest.json'" in log
    assert signing["SIGNING_KEY"] not in log

    public = VerifyKey(bytes.fromhex(signing["SIGNATURE_PUBLIC_KEY"]))
    public.verify(f"3.1.4.1592:{len(exe)}:{exe_name}:{hashlib.sha256(exe).hexdigest()}".encode(),
                  bytes.fromhex(expected[exe_name]["signature"]))


@pytest.mark.parametrize("key", ["", "0" * 63, "0" * 65, "00" * 33, "g" * 64, "None",
                                 "ab" * 31 + " ab"])
def test_mkey_refuses_a_key_that_is_not_64_hex_digits(install, key):
    folder = publisher(install)
    pe_fixture.write_pe(folder / "app.exe", "1.0.0.0")
    result = install.run("--mkey", key)
    log = install.log()
    assert result.returncode == 1
    assert "[ERROR] Failed to read the private signature key\nTraceback" in log.replace("\r", "")
    assert not (folder / "manifest.json").exists()
    if key:
        assert key not in log


@pytest.mark.parametrize("content", [
    None,                                                    # no file
    b"MZ just text",                                         # not a PE file
    pe_fixture.build_pe("1.0.0.0")[:0x270],                  # cut inside the version block
    (FIXTURES / "no_version.exe").read_bytes(),              # no version resource
    (FIXTURES / "bad_signature.exe").read_bytes(),           # no fixed record signature
])
def test_mkey_stops_on_a_target_without_a_readable_version(install, signing, content):
    folder = publisher(install)
    if content is not None:
        (folder / "app.exe").write_bytes(content)
    result = install.run("--mkey", signing["SIGNING_KEY"])
    log = install.log()
    assert result.returncode == 1
    assert f"[ERROR] Failed to check file version: '{native(folder / 'app.exe')}'" in log
    assert not (folder / "manifest.json").exists()


# PE files shipped by Debian packages: a PE32 with RT_VERSION as the fourth of five types, and a
# PE32+ library.
REAL_PE_FILES = [
    ("/usr/share/win32/win32-loader.exe", "win32-loader"),
    ("/usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll", "mingw-w64-x86-64-dev"),
]


@pytest.mark.parametrize("path, package", REAL_PE_FILES)
def test_mkey_reads_the_version_of_real_pe_files_as_pefile_does(install, signing, path,
                                                                 package):
    if not Path(path).exists():
        pytest.skip(f"{path} comes with the Debian package {package}")
    folder = publisher(install)
    shutil.copyfile(path, folder / "app.exe")
    result = install.run("--mkey", signing["SIGNING_KEY"])
    assert result.returncode == 0, install.log()
    manifest = json.loads((folder / "manifest.json").read_text(encoding="utf-8"))
    assert manifest["app.exe"]["version"] == pefile_version(path)
    assert f"[DEBUG] File metadata read from '{native(folder / 'app.exe')}': {{'Signature': 4277077181" \
        in install.log()


# ---- signatures made elsewhere, verified by an update ----------------------------------------


def archive_bytes():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        archive.writestr("data/readme.txt", "new data")
    return out.getvalue()


def publish(folder, keys, exe_signature=None, zip_signature=None):
    """app.exe 2.0.0.0 and app.zip signed in Python; a given signature replaces the real one."""
    (folder / "updater").mkdir(parents=True)
    exe = pe_fixture.build_pe("2.0.0.0", payload=b"new build")
    archive = archive_bytes()
    (folder / "updater" / "app.exe").write_bytes(exe)
    (folder / "updater" / "app.zip").write_bytes(archive)
    manifest = {
        "app.exe": {"version": "2.0.0.0", "signature": exe_signature or sign(
            keys, "2.0.0.0", len(exe), "app.exe", hashlib.sha256(exe).hexdigest())},
        "app.zip": {"signature": zip_signature or sign(
            keys, len(archive) // 7, len(archive), "app.zip",
            hashlib.sha256(archive).hexdigest())},
    }
    (folder / "updater" / "manifest.json").write_text(json.dumps(manifest))
    return exe


def run_update(install, tmp_path, keys, **signatures):
    exe = publish(tmp_path / "www", keys, **signatures)
    with HttpServer(tmp_path / "www") as server:
        config = default_config()
        config["update"]["http_update"]["enabled"] = True
        config["update"]["http_update"]["data_connection"]["url"] = server.url("updater")
        install.write_config(config)
        old = install.write_target("1.0.0.0").read_bytes()
        result = install.run_copy("--upgrade", timeout=90)
    return result, exe, old


def test_signatures_made_elsewhere_pass_verification(install, signing, tmp_path):
    result, exe, _ = run_update(install, tmp_path, signing)
    log = install.log()
    assert result.returncode == 0, log
    assert "[INFO] File 'app.exe' passed authenticity verification" in log
    assert "[INFO] ZIP archive 'app.zip' passed authenticity verification" in log
    assert (install.app / "app.exe").read_bytes() == exe
    assert (install.app / "data" / "readme.txt").read_text() == "new data"


def test_a_signature_of_other_metadata_fails_verification(install, signing, tmp_path):
    other = sign(signing, "2.0.0.0", 1, "app.exe", "0" * 64)
    result, _, old = run_update(install, tmp_path, signing, exe_signature=other)
    log = install.log()
    assert result.returncode == 1, log
    assert "[WARNING] File 'app.exe' failed authenticity verification" in log
    assert (install.app / "app.exe").read_bytes() == old


@pytest.mark.parametrize("signature", ["None", "ab" * 63 + "a"], ids=["None", "odd length"])
def test_an_undecodable_signature_ends_the_update(install, signing, tmp_path, signature):
    result, _, old = run_update(install, tmp_path, signing, exe_signature=signature)
    log = install.log()
    assert result.returncode == 1, log
    assert "[ERROR] Failed to verify the signature of the downloaded file" in log
    assert (install.app / "app.exe").read_bytes() == old
