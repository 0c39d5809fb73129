"""The signed release record and key rotation against the real updater over HTTP and FTP: a table
of manifests an attacker could serve, each with the exit code, the answer and the ERROR it must
end with (and nothing changed), the rows that must install, the build setting that requires
records, and the publisher's side (--mkey writes the record, a key rotation step by step)."""
import json
import os
import shutil
import subprocess

import pytest

import release
from conftest import command, default_config, serve_updates
from records import CHAIN, RECORD, Key, attach, key_step, read_manifest, write_manifest

REFUSED = "[ERROR] Release record refused: "


class Site:
    """An installation at 1.0.0.0 and the server folder it updates from."""

    def __init__(self, install, root, keys):
        self.install = install
        self.folder = root / "updater"
        self.root = root
        self.a = Key(keys["SIGNING_KEY"])  # the key built into the updater under test

    def publish(self, version="2.0.0.0", legacy=None, archive=None, **options):
        """The per-file entries as today, signed by `legacy` (the built-in key by default)."""
        signer = legacy or self.a
        return release.publish(self.root, {"SIGNING_KEY": signer.hex}, version=version,
                               archive=archive, **options)

    def release(self, sequence, version="2.0.0.0", signers=None, legacy=None, archive=None,
                **record):
        signers = signers or [self.a]
        self.publish(version, legacy or signers[0], archive)
        return attach(self.folder, signers, sequence, **record)

    def edit(self, change):
        manifest = read_manifest(self.folder)
        change(manifest)
        write_manifest(self.folder, manifest)

    def check(self, policy=None):
        return self.install.run("--check", env=policy_env(policy))

    def upgrade(self, policy=None):
        return self.install.run_copy("--upgrade", env=policy_env(policy))

    def trust_state(self):
        path = self.install.dir / "trust_state.json"
        return json.loads(path.read_text()) if path.exists() else None


def policy_env(policy):
    if policy is None:
        return None
    return dict(os.environ, KORVANE_TEST_RELEASE_POLICY=policy)


@pytest.fixture(params=["http", "ftp"])
def site(request, install, ftp_server, tmp_path, keys):
    if not keys.get("SIGNING_KEY"):
        pytest.skip("this build was given a public key without its private key")
    config = default_config()
    _, root = serve_updates(request.param, request, ftp_server, tmp_path, config)
    install.write_config(config)
    install.write_target("1.0.0.0")
    return Site(install, root, keys)


def needs_hooks():
    if os.environ.get("KORVANE_TEST_HOOKS") != "ON":
        pytest.skip("the updater under test was built without KORVANE_TEST_HOOKS=ON, so it "
                    "reads no test settings")


def seen(sequence, version="3.0.0.0"):
    """A step before the attack: a record the installation verifies first."""
    def step(site):
        site.release(sequence, version)
        result = site.check()
        assert (result.returncode, result.stdout) == (0, b"true\n"), site.install.log()
    return step


def replay(site):
    seen(10)(site)
    site.release(9, "2.0.0.0")


def same_sequence(site):
    seen(10, "2.0.0.0")(site)
    site.release(10, "3.0.0.0")


def stripped(site):
    seen(10)(site)
    site.release(11)
    site.edit(lambda m: m.pop(RECORD))


def dropped_archive(site):
    site.release(10, archive={"readme.txt": b"new"})
    site.edit(lambda m: m.pop("app.zip"))


def unsigned_version(site):
    site.release(10, "2.0.0.0")
    site.edit(lambda m: m["app.exe"].update(version="9.0.0.0"))


def revoked(site):
    b = Key()
    site.release(10, signers=[site.a, b], chain=[key_step(1, [b], 1, [site.a], revoked=[site.a])])
    site.revoked_id = site.a.id


def below_threshold(site):
    b, c, d = Key(), Key(), Key()
    site.release(10, signers=[d], chain=[key_step(1, [b, c], 2, [site.a]),
                                         key_step(2, [d], 1, [b])])


def skipped_step(site):
    b = Key()
    site.release(10, signers=[b], chain=[key_step(2, [b], 1, [site.a])])


def fresh_stripped(site):
    site.release(10)
    site.edit(lambda m: m.pop(RECORD))


REQUIRED = "this build requires a release record, and the manifest has none"

# (row, what the server holds, the build's record policy, what the ERROR says)
ATTACKS = [
    ("same sequence, other content", same_sequence, None,
     "sequence 10 was verified before with other content (statement SHA-256 "),
    ("record stripped after one was seen", stripped, None,
     "the manifest has no release record, expected one since this installation has verified "
     "sequence 10"),
    ("expired", lambda s: s.release(10, expires="2020-01-01T00:00:00Z"), None,
     "it expired at 2020-01-01T00:00:00Z (now "),
    ("signed by a key not trusted", lambda s: s.release(10, signers=[Key()]), None,
     "release record 10 is signed by 0 of the trusted keys"),
    ("archive dropped from the manifest", dropped_archive, None,
     "the record names archive 'app.zip', the manifest has no entry for it"),
    ("unsigned version in the manifest", unsigned_version, None,
     "the manifest gives version 9.0.0.0 for 'app.exe', the record 2.0.0.0"),
    ("revoked key", revoked, None, "release record 10 is signed by revoked key "),
    ("rotation below threshold", below_threshold, None,
     "key rotation step 2 is signed by 1 of the trusted keys"),
    ("rotation skips a step", skipped_step, None,
     "the key rotation begins at step 2, expected step 1 at most"),
    ("records required: stripped manifest", fresh_stripped, "require=1", REQUIRED),
    ("records required: old manifest without a record", lambda s: s.publish("1.5.0.0"),
     "require=1", REQUIRED),
    ("below the build's minimum sequence", lambda s: s.release(50), "minimum_sequence=100",
     "sequence 50 is lower than 100, the lowest this build accepts"),
]


@pytest.mark.parametrize("row, serve, policy, error", ATTACKS, ids=[a[0] for a in ATTACKS])
def test_attack_is_refused(site, row, serve, policy, error):
    if policy:
        needs_hooks()
    serve(site)
    state = site.trust_state()
    target = (site.install.app / "app.exe").read_bytes()
    for mode in ("--check", "--upgrade"):
        result = site.check(policy) if mode == "--check" else site.upgrade(policy)
        log = site.install.log()
        assert result.returncode == 1, f"{mode}: {log}"
        if mode == "--check":
            assert result.stdout == b""
        errors = [line for line in log.splitlines() if REFUSED in line]
        assert errors and error in errors[-1], log
    assert (site.install.app / "app.exe").read_bytes() == target
    assert site.trust_state() == state
    assert sorted(p.name for p in site.install.app.iterdir()) == ["app.exe", "updater"]


def test_an_older_genuine_record_is_a_source_behind(site):
    """A cache or mirror that still serves the release before the one this installation
    verified: no update, exit 0, nothing changed; the trust state keeps the higher sequence."""
    replay(site)
    state = site.trust_state()
    target = (site.install.app / "app.exe").read_bytes()
    check = site.check()
    assert (check.returncode, check.stdout) == (0, b"false\n"), site.install.log()
    assert "[WARNING] No source has a release newer than this installation has verified: the " \
        "release record served has sequence 9, lower than 10" in site.install.log()
    assert site.upgrade().returncode == 0, site.install.log()
    assert "[INFO] Update not found" in site.install.log()
    assert REFUSED not in site.install.log()
    assert (site.install.app / "app.exe").read_bytes() == target
    assert site.trust_state() == state


def test_new_executable_with_an_old_archive_is_refused(site):
    site.publish("1.5.0.0", archive={"readme.txt": b"old, vulnerable"})
    old_zip = (site.folder / "app.zip").read_bytes()
    old_entry = read_manifest(site.folder)["app.zip"]
    site.release(10, archive={"readme.txt": b"new"})
    (site.folder / "app.zip").write_bytes(old_zip)
    site.edit(lambda m: m.update({"app.zip": old_entry}))
    target = (site.install.app / "app.exe").read_bytes()

    result = site.upgrade()
    log = site.install.log()
    assert result.returncode == 1, log
    assert "[WARNING] ZIP archive 'app.zip' does not match the release record: size 133, " \
        "expected 121" in log
    assert "[INFO] ZIP archive 'app.zip' passed authenticity verification" not in log
    assert (site.install.app / "app.exe").read_bytes() == target
    assert not (site.install.app / "readme.txt").exists()


def installed(site, version):
    """The application holds the published executable, which carries `version`."""
    published = (site.folder / "app.exe").read_bytes()
    return (site.install.app / "app.exe").read_bytes() == published and \
        release.pe_fixture.build_pe(version, payload=b"new build") == published


@pytest.mark.parametrize("row, serve, policy", [
    ("no record on a fresh installation", lambda s: s.publish(archive={"readme.txt": b"x"}),
     None),
    ("a record", lambda s: s.release(10, archive={"readme.txt": b"x"}), None),
    ("a record where the build requires one", lambda s: s.release(10), "require=1"),
    ("the same record again", lambda s: (seen(10, "2.0.0.0")(s), s.release(10)), None),
])
def test_release_installs(site, row, serve, policy):
    if policy:
        needs_hooks()
    serve(site)
    result = site.upgrade(policy)
    log = site.install.log()
    assert result.returncode == 0, log
    assert "[ERROR]" not in log
    assert installed(site, "2.0.0.0")
    state = site.trust_state()
    if RECORD in read_manifest(site.folder):
        assert "[INFO] Release record 10 verified: 'app.exe' 2.0.0.0" in log
        assert state["sequence"] == 10
    else:
        assert state is None


@pytest.mark.parametrize("sequence", [100, 150])
def test_record_at_or_above_the_builds_minimum_is_accepted(site, sequence):
    needs_hooks()
    site.release(sequence)
    policy = "minimum_sequence=100"
    check = site.check(policy)
    assert (check.returncode, check.stdout) == (0, b"true\n"), site.install.log()
    result = site.upgrade(policy)
    log = site.install.log()
    assert result.returncode == 0, log
    assert "[ERROR]" not in log
    assert installed(site, "2.0.0.0")
    assert site.trust_state()["sequence"] == sequence


def test_rotation_followed_in_one_check_then_a_release_signed_by_the_new_key_alone(site):
    b, c = Key(), Key()
    chain = [key_step(1, [b], 1, [site.a]), key_step(2, [c], 1, [b], revoked=[site.a])]
    site.release(10, signers=[c], chain=chain)
    result = site.check()
    log = site.install.log()
    assert (result.returncode, result.stdout) == (0, b"true\n"), log
    assert "[INFO] Key rotation followed to step 2" in log
    state = site.trust_state()
    assert (state["key_step"], state["keys"], state["revoked"]) == (2, [c.public.hex()],
                                                                    [site.a.id])

    # The next release: signed by C alone (record and per-file entries), no chain any more.
    site.release(11, "2.1.0.0", signers=[c])
    result = site.upgrade()
    log = site.install.log()
    assert result.returncode == 0, log
    assert installed(site, "2.1.0.0")
    assert site.trust_state()["sequence"] == 11


def test_publisher_signs_rotates_and_signs_with_the_new_key(site, tmp_path):
    """The procedure of the README: --mkey writes the record; --rotate writes a step; the next
    manifests carry the step, the per-file entries still signed by the old key."""
    publisher = tmp_path / "publisher"
    publisher.mkdir()
    binary = publisher / site.install.binary.name
    shutil.copy2(site.install.binary, binary)
    (publisher / "updater.json").write_text(json.dumps(default_config()))

    def mkey(*args):
        result = subprocess.run(command(binary, "--mkey", site.a.hex, *args), cwd=publisher,
                                capture_output=True, timeout=60)
        assert result.returncode == 0, (publisher / "logs" / "updater.log").read_text()

    def sign(version, *args):
        (publisher / "app.exe").write_bytes(release.pe_fixture.build_pe(version, payload=b"pub"))
        (publisher / "app.zip").write_bytes(release.zip_bytes({"readme.txt": version.encode()}))
        mkey(*args)
        shutil.rmtree(site.folder, ignore_errors=True)
        site.folder.mkdir(parents=True)
        for name in ("app.exe", "app.zip", "manifest.json"):
            shutil.copy2(publisher / name, site.folder / name)

    sign("2.0.0.0", "--sequence", "5", "--expires", "2099-01-01")
    manifest = read_manifest(site.folder)
    assert manifest[RECORD].startswith("release-record 1\nsequence 5\n"
                                       "expires 2099-01-01T00:00:00Z\nexe 2.0.0.0 ")
    assert CHAIN not in manifest
    result = site.check()
    assert (result.returncode, result.stdout) == (0, b"true\n"), site.install.log()

    b = Key()
    mkey("--rotate", b.public.hex())
    assert (publisher / "key_rotation.txt").read_text().startswith("key-set 1\nstep 1\n")
    sign("3.0.0.0", "--record-key", b.hex, "--sequence", "6")
    manifest = read_manifest(site.folder)
    assert f"signature {b.id} " in manifest[RECORD] and site.a.id not in manifest[RECORD]
    assert len(manifest[CHAIN]) == 1
    result = site.upgrade()
    log = site.install.log()
    assert result.returncode == 0, log
    assert (site.install.app / "app.exe").read_bytes() == (site.folder / "app.exe").read_bytes()
    state = site.trust_state()
    assert (state["sequence"], state["key_step"]) == (6, 1)


PREVIOUS = os.environ.get("KORVANE_PREVIOUS_UPDATER")


@pytest.mark.skipif(not PREVIOUS, reason="KORVANE_PREVIOUS_UPDATER names no updater built "
                    "before release records (scripts/previous_updater.sh builds one)")
def test_an_updater_from_before_release_records_installs_a_manifest_with_one(site):
    """The record and the key rotation are members an older updater never looks at: it installs
    from the per-file entries as it always did."""
    b = Key()
    site.release(10, signers=[b], legacy=site.a, archive={"readme.txt": b"x"},
                 chain=[key_step(1, [b], 1, [site.a])])
    shutil.copy2(PREVIOUS, site.install.binary)
    result = site.upgrade()
    log = site.install.log()
    assert result.returncode == 0, log
    assert "Release record" not in log
    assert installed(site, "2.0.0.0")
    assert (site.install.app / "readme.txt").read_bytes() == b"x"
    assert site.trust_state() is None
