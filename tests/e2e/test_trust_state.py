"""The trust state against the real updater: readable by every user whoever wrote it, refused when
another user could have planted it, kept as a last good copy that stands in when it cannot be
read, never lost without a WARNING, with revocations a build carries, and a --check whose `true`
the update keeps."""
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

import release
from conftest import UPDATER, Installation, command, default_config, linux_only, native
from records import Key, attach, key_step, read_manifest, write_manifest
from test_release_record import needs_hooks, seen, site  # noqa: F401 (fixtures)
from test_standard_user import NOBODY, run_as_nobody, shared, state_directory  # noqa: F401

STARTS_OVER = "[WARNING] This installation starts with no trust state: "


def state_files(install):
    state = install.dir / "trust_state.json"
    return state, install.dir / "trust_state.json.last-good"


def last_lines(log, level):
    return [line.split(f"[{level}] ", 1)[1] for line in log.splitlines() if f"[{level}] " in line]


# ---- who may read it, and who may have written it -----------------------------------------------
@pytest.fixture
def shared_site(shared, ftp_server, keys):
    """An installation at 1.0.0.0 that root owns and everyone reads, a server with a release record
    of sequence 10 signed by the build's key, and a state root that belongs to `nobody`."""
    if not keys.get("SIGNING_KEY"):
        pytest.skip("this build was given a public key without its private key")
    install = Installation(shared)
    server = ftp_server()
    config = default_config()
    config["ftp"]["ftp_server"] = server.address
    install.write_config(config)
    install.write_target("1.0.0.0")
    release.publish(server.root, keys)
    attach(server.root / "updater", [Key(keys["SIGNING_KEY"])], 10)
    for folder in (shared, install.app, install.dir):
        folder.chmod(0o755)
    state_root = shared / "state"
    state_root.mkdir()
    os.chown(state_root, NOBODY, NOBODY)
    return install, state_root


@linux_only("Wine runs every program as the user that owns its prefix")
def test_a_state_written_under_umask_077_is_read_by_a_standard_user(shared_site):
    install, state_root = shared_site
    result = subprocess.run(command(install.binary, "--check"), cwd=install.dir,
                            preexec_fn=lambda: os.umask(0o077), capture_output=True, timeout=90)
    assert (result.returncode, result.stdout) == (0, b"true\n"), install.log()
    for path in state_files(install):
        assert path.stat().st_mode & 0o777 == 0o644, path

    result = run_as_nobody(install, state_root, "--check")
    state = state_directory(install, state_root)
    log = (state / "logs" / "updater.log").read_text(encoding="utf-8")
    assert (result.returncode, result.stdout) == (0, b"true\n"), log
    assert state.stat().st_mode & 0o777 == 0o700
    # The state beside the updater was read: the record is nothing new, so nothing is written.
    assert "[INFO] Release record 10 verified: 'app.exe' 2.0.0.0" in log
    assert STARTS_OVER not in log
    assert not (state / "trust_state.json").exists()


def plant_folder(state):
    """Another user (root) made the installation's state folder before this user did."""
    state.mkdir(parents=True)
    (state / "trust_state.json").write_text("{}")
    return "it belongs to user 0, not to this user (65534)"


def plant_file(state):
    """The folder is this user's, a file in it is not."""
    state.mkdir(parents=True, mode=0o700)
    os.chown(state.parent, NOBODY, NOBODY)
    os.chown(state, NOBODY, NOBODY)
    (state / "trust_state.json").write_text("{}")
    return "'trust_state.json' in it: it belongs to user 0, not to this user (65534)"


def writable_by_others(state):
    plant_file(state)
    os.chown(state / "trust_state.json", NOBODY, NOBODY)
    (state / "trust_state.json").chmod(0o666)
    return "'trust_state.json' in it: other users may write it (mode 0666)"


@linux_only("Wine runs every program as the user that owns its prefix")
@pytest.mark.parametrize("plant", [plant_folder, plant_file, writable_by_others])
def test_a_state_folder_another_user_could_have_filled_is_refused(shared_site, plant):
    install, state_root = shared_site
    state = state_directory(install, state_root)
    reason = plant(state)
    result = run_as_nobody(install, state_root, "--check")
    log_file = state / "logs" / "updater.log"
    log = log_file.read_text(encoding="utf-8") if log_file.exists() else ""
    refusal = f"the per-user state folder '{state}' is not this user's alone: {reason}; it is " \
              f"not used"
    assert (result.returncode, result.stdout) == (1, b""), (result.stderr, log)
    if plant is plant_folder:
        # No log either: standard error says why.
        assert refusal in result.stderr.decode()
    else:
        errors = last_lines(log, "ERROR")
        assert errors == [f"The trust state '{state / 'trust_state.json'}' is not used: "
                          f"{refusal}"], log


# ---- the last good copy -----------------------------------------------------------------------
def corrupt(path):
    path.write_text("{not json")


@pytest.mark.parametrize("lose", [corrupt, os.remove], ids=["unreadable", "removed"])
def test_the_last_good_copy_stands_in_and_still_holds_an_older_record_back(site, lose):
    seen(10)(site)
    log = site.install.log()
    assert STARTS_OVER in log, log
    state, copy = state_files(site.install)
    assert json.loads(copy.read_text()) == json.loads(state.read_text())

    lose(state)
    site.release(9, "2.0.0.0")
    result = site.check()
    log = site.install.log()
    # Held against the copy's sequence, the older record is a source behind: no update.
    assert (result.returncode, result.stdout) == (0, b"false\n"), log
    warnings = last_lines(log, "WARNING")
    what = "cannot be read (" if lose is corrupt else "is not there"
    assert any(w.startswith(f"The trust state '{native(state)}' {what}") and
               w.endswith(f"its last good copy '{native(copy)}' is used instead")
               for w in warnings), log
    assert "the release record served has sequence 9, lower than 10" in log
    assert STARTS_OVER not in log.split("Checking for updates")[-1]


def test_neither_copy_readable_ends_with_the_file_and_the_remedy(site):
    seen(10)(site)
    for path in state_files(site.install):
        corrupt(path)
    for mode in ("--check", "--upgrade"):
        result = site.check() if mode == "--check" else site.upgrade()
        log = site.install.log()
        assert result.returncode == 1, log
        state, copy = state_files(site.install)
        error = last_lines(log, "ERROR")[-1]
        assert error.startswith(f"The trust state '{native(state)}' cannot be read ("), error
        assert f"nor its last good copy '{native(copy)}' (" in error
        assert f"make '{native(state)}' readable by this user, or put back a copy of it from a backup; " \
               f"removing it starts this installation's trust over" in error
    assert (site.install.app / "app.exe").exists()


# ---- what a build carries, and what --check promises ------------------------------------------
def test_a_revocation_built_in_holds_where_the_state_was_lost(site):
    """The installation followed a rotation that revoked A; its state is lost. A record signed by
    A alone would pass on the built-in keys, but a build that carries A's revocation refuses it."""
    needs_hooks()
    b = Key()
    site.release(10, signers=[b], chain=[key_step(1, [b], 1, [site.a], revoked=[site.a])])
    assert site.check().returncode == 0, site.install.log()
    for path in state_files(site.install):
        path.unlink()
    site.release(11, "2.1.0.0", signers=[site.a])

    result = site.install.run("--check", env=dict(os.environ,
                                                  KORVANE_TEST_REVOKED_KEY_IDS=site.a.id))
    log = site.install.log()
    assert (result.returncode, result.stdout) == (1, b""), log
    assert STARTS_OVER in log
    assert f"release record 11 is signed by revoked key {site.a.id}" in log
    assert site.trust_state() is None

    # The same build without the revocation trusts A again, and says that it started over.
    result = site.check()
    assert (result.returncode, result.stdout) == (0, b"true\n"), site.install.log()
    assert STARTS_OVER in site.install.log()


def resign(site, name, key, fields):
    manifest = read_manifest(site.folder)
    manifest[name]["signature"] = release.sign(key.hex, *fields)
    write_manifest(site.folder, manifest)


def exe_signed_by_a(site, data):
    resign(site, "app.exe", site.a, ["2.0.0.0", len(data["exe"]), "app.exe",
                                     release.hashlib.sha256(data["exe"]).hexdigest()])
    return "app.exe"


def archive_signed_by_a(site, data):
    zip_bytes = (site.folder / "app.zip").read_bytes()
    resign(site, "app.zip", site.a, [len(zip_bytes) // 7, len(zip_bytes), "app.zip",
                                     release.hashlib.sha256(zip_bytes).hexdigest()])
    return "app.zip"


@pytest.mark.parametrize("sign", [exe_signed_by_a, archive_signed_by_a])
def test_check_says_no_when_a_per_file_signature_is_by_a_revoked_key(site, sign):
    b = Key()
    chain = [key_step(1, [b], 1, [site.a], revoked=[site.a])]
    exe = site.publish(legacy=b, archive={"readme.txt": b"x"})
    attach(site.folder, [b], 10, chain=chain)
    assert site.check().stdout == b"true\n", site.install.log()

    name = sign(site, {"exe": exe})
    result = site.check()
    log = site.install.log()
    assert (result.returncode, result.stdout) == (1, b""), log
    assert last_lines(log, "ERROR")[-1] == (
        f"The per-file signature of '{name}' does not verify against the keys trusted now; the "
        f"update would refuse the release")
    upgrade = site.upgrade()
    assert upgrade.returncode == 1, site.install.log()
    assert (site.install.app / "app.exe").read_bytes() != exe


@pytest.mark.parametrize("out", [None, "publication"])
def test_mkey_default_sequence_grows_for_one_folder(tmp_path, signing, out):
    publisher = tmp_path / "publisher"
    publisher.mkdir()
    shutil.copy2(UPDATER, publisher / "updater")
    (publisher / "updater.json").write_text(json.dumps(default_config()))
    (publisher / "app.exe").write_bytes(release.pe_fixture.build_pe("2.0.0.0"))
    folder = publisher / out if out else publisher

    def sequence():
        args = ["--out", out] if out else []
        result = subprocess.run(
            command(publisher / "updater", "--mkey", signing["SIGNING_KEY"], *args),
            cwd=publisher, capture_output=True, timeout=60)
        assert result.returncode == 0, result.stderr
        return int(read_manifest(folder)["korvane:release"].split("\n")[1].split()[1])

    first, second = sequence(), sequence()
    assert second > first
    # A record ahead of the clock (signed with --sequence, or on a machine whose clock runs
    # ahead) sets the floor.
    manifest = read_manifest(folder)
    manifest["korvane:release"] = manifest["korvane:release"].replace(
        f"sequence {second}\n", "sequence 99999999999\n")
    write_manifest(folder, manifest)
    assert sequence() == 100000000000


@linux_only("the build is configured on the Linux side")
@pytest.mark.parametrize("ids, built_in", [
    ("0123456789abcdef;fedcba9876543210", '"0123456789abcdef,fedcba9876543210"'),
    ("", '""'),
    ("0123", None),
    ("0123456789ABCDEF", None),
])
def test_a_build_carries_the_revocations_it_is_configured_with(tmp_path, ids, built_in):
    """KORVANE_REVOKED_KEY_IDS reaches the program as its list of built-in revocations, and a
    value that is not a list of key ids stops the configuration."""
    root = Path(__file__).resolve().parents[2]
    result = subprocess.run(["cmake", "-S", str(root), "-B", str(tmp_path / "build"), "-G",
                             "Ninja", f"-DKORVANE_REVOKED_KEY_IDS={ids}"],
                            capture_output=True, text=True, timeout=120)
    if built_in is None:
        assert result.returncode != 0
        assert "KORVANE_REVOKED_KEY_IDS must be key ids of 16 lower-case hexadecimal" in \
            result.stderr
        return
    assert result.returncode == 0, result.stderr
    header = (tmp_path / "build" / "generated" / "deployment.h").read_text()
    assert f"revoked_key_ids = {built_in};" in header
