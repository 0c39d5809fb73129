"""Release records and key rotation steps as a publisher writes them into manifest.json, signed
here with keys the test makes (or with the build's own signing key)."""
import hashlib
import json

from nacl.signing import SigningKey

RECORD = "korvane:release"
RECORD_2 = "korvane:release-2"
CHAIN = "korvane:keys"


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class Key:
    """An Ed25519 key pair: `hex` is the private key as --mkey takes it, `id` its key id."""

    def __init__(self, seed_hex=None):
        self.signing = SigningKey(bytes.fromhex(seed_hex)) if seed_hex else SigningKey.generate()
        self.public = bytes(self.signing.verify_key)
        self.hex = bytes(self.signing).hex()
        self.id = hashlib.sha256(self.public).hexdigest()[:16]


def signed(statement, signers):
    return statement + "".join(
        f"signature {k.id} {k.signing.sign(statement.encode()).signature.hex()}\n"
        for k in signers)


def release_statement(sequence, exe_name, version, exe, archive=None, expires=None):
    """`archive`: (name, bytes) or None for "archive none"."""
    lines = ["release-record 1", f"sequence {sequence}"]
    if expires:
        lines.append(f"expires {expires}")
    lines.append(f"exe {version} {len(exe)} {sha256(exe)} {exe_name}")
    if archive:
        lines.append(f"archive {len(archive[1])} {sha256(archive[1])} {archive[0]}")
    else:
        lines.append("archive none")
    return "\n".join(lines) + "\n"


def release_statement_2(sequence, exe_name, version, exe, archive=None, expires=None,
                        paths=False, extensions=()):
    """The same facts in the second format; `paths`: the content paths --out publishes under;
    `extensions`: extension lines as written."""
    lines = release_statement(sequence, exe_name, version, exe, archive, expires).splitlines()
    lines[0] = "release-record 2"
    if paths:
        exe_line = next(i for i, line in enumerate(lines) if line.startswith("exe "))
        lines.insert(exe_line + 1, f"exe-path files/{sha256(exe)}/{exe_name}")
        if archive:
            lines.append(f"archive-path files/{sha256(archive[1])}/{archive[0]}")
    lines += list(extensions)
    return "\n".join(lines) + "\n"


def key_step(step, keys, threshold, signers, revoked=()):
    lines = ["key-set 1", f"step {step}", f"threshold {threshold}"]
    lines += [f"key {k.public.hex()}" for k in keys]
    lines += [f"revoke {r.id}" for r in revoked]
    return signed("\n".join(lines) + "\n", signers)


def read_manifest(folder):
    return json.loads((folder / "manifest.json").read_text(encoding="utf-8"))


def write_manifest(folder, manifest):
    (folder / "manifest.json").write_text(json.dumps(manifest, indent=4), encoding="utf-8")


def attach(folder, signers, sequence, exe_name="app.exe", expires=None, chain=None,
           archive=None):
    """Adds a release record for the files in `folder` (the executable, and the archive when the
    manifest names it) to its manifest.json; `archive` = (name, bytes) names another archive in
    the record. Returns the record's text."""
    manifest = read_manifest(folder)
    exe = (folder / exe_name).read_bytes()
    zip_name = exe_name.split(".")[0] + ".zip"
    if archive is None and zip_name in manifest:
        archive = (zip_name, (folder / zip_name).read_bytes())
    text = signed(release_statement(sequence, exe_name, manifest[exe_name]["version"], exe,
                                    archive, expires), signers)
    manifest[RECORD] = text
    if chain:
        manifest[CHAIN] = chain
    write_manifest(folder, manifest)
    return text
