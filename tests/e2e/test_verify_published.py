"""--verify-published against publications on loopback HTTP and FTP as the publisher uploaded
them: the good one passes, and each broken one ends with exit code 1 and a line naming its fault.
The files are signed by the real --mkey with the key of the build under test."""
import json
import time

import pytest

import pe_fixture
import records
from conftest import default_config, native, serve_updates
from http_server import HttpServer
from publisher import Publisher, upload

FAULT = "[ERROR] Publication fault: "


def in_days(days):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + days * 86400))


class Site:
    """A server folder the publisher uploads to; the verifier is an updater directory whose
    updater.json names that server."""

    def __init__(self, install, folder, server, publisher):
        self.install, self.folder, self.server, self.publisher = install, folder, server, publisher

    def publish(self, *options, version="2.0.0.0", archive=None, skip=()):
        files = self.publisher.sign_files(version, "--sequence", "50", *options, archive=archive)
        upload(self.folder, {n: d for n, d in files.items() if n not in skip})
        return files

    def verify(self, *args):
        result = self.install.run("--verify-published", *args)
        log = self.install.log()
        return result.returncode, [line.split(FAULT, 1)[1] for line in log.splitlines()
                                   if FAULT in line], log


@pytest.fixture(params=["http", "ftp"])
def site(request, install, ftp_server, tmp_path, signing):
    config = default_config()
    server, root = serve_updates(request.param, request, ftp_server, tmp_path, config)
    install.write_config(config)
    return Site(install, root / "updater", server, Publisher(tmp_path / "publisher", install.binary, signing["SIGNING_KEY"]))


def replace_exe(site, files):
    """A file replaced after signing: same version and name, other bytes."""
    (site.folder / "app.exe").write_bytes(pe_fixture.build_pe("2.0.0.0", payload=b"rebuilt"))


def old_exe_left(site, files):
    """The manifest uploaded before the executable: the server still has the last build."""
    (site.folder / "app.exe").write_bytes(pe_fixture.build_pe("1.0.0.0", payload=b"old build"))


BROKEN = [
    # (what, --mkey options, archive, files left out, change after the upload, faults)
    ("good", [], {"a.txt": b"a"}, (), None, []),
    ("replaced after signing", [], None, (), replace_exe,
     ["'app.exe' as served does not match its signature in 'manifest.json'",
      "'app.exe' as served ("]),
    ("manifest before the executable", [], None, (), old_exe_left,
     ["'app.exe' as served has version 1.0.0.0, 'manifest.json' gives '2.0.0.0'",
      "'app.exe' as served does not match its signature in 'manifest.json'",
      "'app.exe' as served ("]),
    ("expired", ["--expires", "2020-01-01"], None, (), None,
     ["the release record expired at 2020-01-01T00:00:00Z"]),
    ("expiring in a week", ["--expires", in_days(7)], None, (), None,
     ["the release record expires at "]),
    ("missing archive", [], {"a.txt": b"a"}, ("app.zip",), None, ["'app.zip' cannot be fetched: "]),
]


@pytest.mark.parametrize("what, options, archive, skip, change, faults", BROKEN,
                         ids=[row[0] for row in BROKEN])
def test_each_fault_of_a_publication_is_named(site, what, options, archive, skip, change,
                                              faults):
    files = site.publish(*options, archive=archive, skip=skip)
    if change:
        change(site, files)
    code, found, log = site.verify()
    assert code == (1 if faults else 0), log
    assert len(found) == len(faults), found
    for expected, line in zip(faults, found):
        assert line.startswith(expected), (expected, found)
    if not faults:
        assert "[INFO] The publication would update every installation" in log
    else:
        assert f"[ERROR] The publication has {len(faults)} fault(s)" in log


def test_a_wrong_executable_name_is_named(site, tmp_path, signing):
    site.publisher = Publisher(tmp_path / "other", site.install.binary, signing["SIGNING_KEY"],
                               exe_name="application.exe")
    site.publish()
    code, found, _ = site.verify()
    assert code == 1
    assert found == ["the release record is for 'application.exe', the installations run "
                     "'app.exe'", "'manifest.json' has no entry for 'app.exe'"]


def test_a_sequence_below_the_trust_state_is_named(site):
    state = site.install.dir / "installed_state.json"
    state.write_text(json.dumps({"format": 1, "sequence": 60, "record_sha256": "0" * 64,
                                 "key_step": 0, "revoked": []}))
    site.publish()
    code, found, log = site.verify("--trust-state", native(state))
    assert code == 1, log
    assert found == ["sequence 50 is lower than 60, the highest the trust state has verified"]
    # Without the trust state the same publication is sound.
    assert site.verify()[0] == 0


def test_a_manifest_cached_for_a_day_is_named(site):
    if not isinstance(site.server, HttpServer):
        pytest.skip("FTP has no caching headers")
    site.server.extra_headers["updater/manifest.json"] = {"Cache-Control": "public, max-age=86400"}
    site.publish()
    code, found, _ = site.verify()
    assert code == 1
    assert found == ["'manifest.json' is served with Cache-Control 'public, max-age=86400': "
                     "caches may serve the old manifest for 86400 seconds, more than 3600"]


def test_a_folder_or_url_given_instead_of_the_configured_server(site, tmp_path):
    site.publish()
    assert site.verify(native(site.folder))[0] == 0
    assert site.verify(native(tmp_path / "nowhere"))[1] == [
        "'manifest.json' cannot be fetched: '" + native(tmp_path / "nowhere" / "manifest.json") +
        "' is not a file"]
    if isinstance(site.server, HttpServer):
        code, found, _ = site.verify(site.server.url("status/404/updater"))
        assert code == 1 and found[0].startswith("'manifest.json' cannot be fetched: ")
        assert site.verify(site.server.url("updater/"))[0] == 0


def test_a_content_addressed_file_replaced_after_signing_is_named(site):
    exe = pe_fixture.build_pe("2.0.0.0", payload=b"new build")
    (site.publisher.dir / "app.exe").write_bytes(exe)
    result = site.publisher.run("--mkey", "@signing.key", "--sequence", "50", "--out",
                                native(site.folder))
    assert result.returncode == 0, result.stdout
    assert site.verify()[0] == 0
    path = f"files/{records.sha256(exe)}/app.exe"
    (site.folder / path).write_bytes(pe_fixture.build_pe("2.0.0.0", payload=b"changed"))
    code, found, _ = site.verify()
    assert code == 1
    assert len(found) == 1 and found[0].startswith(f"'{path}' as served ("), found
