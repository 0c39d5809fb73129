"""A published build on a test server: the new executable, an optional archive and a
manifest.json signed with the build's private key, laid out under <root>/<ftp_path>/."""
import hashlib
import io
import json
import zipfile

from nacl.signing import SigningKey

import pe_fixture


def sign(signing_key_hex, *fields):
    message = ":".join(str(f) for f in fields).encode("utf-8")
    return SigningKey(bytes.fromhex(signing_key_hex)).sign(message).signature.hex()


def zip_bytes(members):
    """An archive of `members`: name -> bytes (a name ending with "/" is a directory)."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for name, data in members.items():
            info = zipfile.ZipInfo(name)
            info.external_attr = (0o40755 << 16) | 0x10 if name.endswith("/") else 0o644 << 16
            archive.writestr(info, data)
    return out.getvalue()


def publish(root, keys, version="2.0.0.0", exe_name="app.exe", ftp_path="updater",
            archive=None, manifest_version=None, exe_signature=None, file_version=None,
            payload=b"new build", extra_size=0):
    """Writes the release below `root`; returns the executable's bytes."""
    folder = root / ftp_path if ftp_path else root
    folder.mkdir(parents=True, exist_ok=True)
    exe = pe_fixture.build_pe(file_version or version, payload=payload, extra_size=extra_size)
    (folder / exe_name).write_bytes(exe)
    manifest = {exe_name: {
        "version": manifest_version or version,
        "signature": exe_signature or sign(keys["SIGNING_KEY"], file_version or version,
                                           len(exe), exe_name, hashlib.sha256(exe).hexdigest()),
    }}
    if archive is not None:
        data = zip_bytes(archive) if isinstance(archive, dict) else archive
        zip_name = exe_name.split(".")[0] + ".zip"
        (folder / zip_name).write_bytes(data)
        manifest[zip_name] = {"signature": sign(
            keys["SIGNING_KEY"], len(data) // len(zip_name), len(data), zip_name,
            hashlib.sha256(data).hexdigest())}
    (folder / "manifest.json").write_text(json.dumps(manifest, indent=4), encoding="utf-8")
    return exe
