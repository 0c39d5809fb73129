"""Publishes a signed build for the update benchmarks: app.exe of a given size, an optional
app.zip and manifest.json below a store directory, and the installation it updates.

Usage: publish_build.py BUILD STORE TEMPLATE SIZE_MIB ARCHIVE [existing]
  ARCHIVE: "parts:MIB" (a few large members of random bytes, MIB in all, none when 0) or
  "members:N:BYTES" (N members of BYTES bytes each, spread over ten folders). With "existing"
  the installation already holds every member's file, as the previous release left it."""
import hashlib
import json
import os
import sys
import zipfile
from pathlib import Path

build, store, template = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
size_mib, archive = int(sys.argv[4]), sys.argv[5]
existing = sys.argv[6:] == ["existing"]
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
import pe_fixture  # noqa: E402
from nacl.signing import SigningKey  # noqa: E402

key = SigningKey(bytes.fromhex((build / "keys" / "signing_key.hex").read_text().strip()))
store.mkdir(parents=True)


def signature(*fields):
    return key.sign(":".join(str(f) for f in fields).encode()).signature.hex()


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        while piece := source.read(1 << 20):
            digest.update(piece)
    return digest.hexdigest()


digest, size = hashlib.sha256(), 0
block = os.urandom(1 << 20)
with open(store / "app.exe", "wb") as out:
    head = pe_fixture.build_pe("2.0.0.0", payload=b"bench build")
    for i in range(size_mib + 1):
        piece = head if i == 0 else i.to_bytes(8, "little") + block[8:]
        out.write(piece)
        digest.update(piece)
        size += len(piece)
manifest = {"app.exe": {"version": "2.0.0.0",
                        "signature": signature("2.0.0.0", size, "app.exe", digest.hexdigest())}}

kind, *numbers = archive.split(":")
members = None
if kind == "parts" and int(numbers[0]) > 0:
    zip_mib = int(numbers[0])
    per_file = max(1, zip_mib // 4)
    members = ((f"data/part{n}.bin", per_file << 20) for n in range(0, zip_mib, per_file))
elif kind == "members":
    count, each = int(numbers[0]), int(numbers[1])
    members = ((f"data/folder{n % 10}/file{n}.bin", each) for n in range(count))
(template / "updater").mkdir(parents=True)
if members is not None:
    members = list(members)
    path = store / "app.zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as out:
        for name, length in members:
            with out.open(name, "w", force_zip64=length >= (1 << 31)) as member:
                for at in range(0, length, 1 << 24):
                    member.write(os.urandom(min(1 << 24, length - at)))
    length = path.stat().st_size
    manifest["app.zip"] = {"signature": signature(length // len("app.zip"), length, "app.zip",
                                                  file_digest(path))}
    if existing:
        for name, length in members:
            (template / name).parent.mkdir(parents=True, exist_ok=True)
            (template / name).write_bytes(b"o" * length)
(store / "manifest.json").write_text(json.dumps(manifest, indent=4))
pe_fixture.write_pe(template / "app.exe", "1.0.0.0")
