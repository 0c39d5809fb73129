"""Releases served through caches and mirrors: the publication `--mkey --out` writes (every file
under a path that never changes content, the fixed-name copies, the manifest last), a source that
is behind answered as "no update" or from the next source, the manifest asked for conditionally
and kept, and a caching proxy in front of an origin that holds the previous release while the
next one is published below it."""
import hashlib
import json
import os
import shutil

import pytest

from conftest import default_config, native
from http_server import HttpServer
from nginx_server import Nginx
from publisher import http_config, installed_version
from records import read_manifest

RECORD_2 = "korvane:release-2"


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def test_out_writes_a_publication_that_updates_over_http_and_ftp(publisher, install,
                                                                   ftp_server, tmp_path):
    www = tmp_path / "www" / "updater"
    log = publisher.publish(www, "2.0.0.0", 7)
    exe = (publisher.dir / "app.exe").read_bytes()
    archive = (publisher.dir / "app.zip").read_bytes()
    exe_path = f"files/{sha256(exe)}/app.exe"
    archive_path = f"files/{sha256(archive)}/app.zip"
    assert (www / exe_path).read_bytes() == exe and (www / "app.exe").read_bytes() == exe
    assert (www / archive_path).read_bytes() == archive
    assert (www / "app.zip").read_bytes() == archive
    manifest = read_manifest(www)
    assert manifest["korvane:release"].startswith("release-record 1\nsequence 7\n")
    assert f"exe-path {exe_path}\n" in manifest[RECORD_2]
    assert f"archive-path {archive_path}\n" in manifest[RECORD_2]
    order = [line for line in log.splitlines() if "upload it in this order" in line][-1]
    assert order.endswith(f"{exe_path}, {archive_path}, app.exe, app.zip, manifest.json")

    # The fixed names are for older updaters only: this one fetches the paths the record names,
    # the executable's compressed copy first.
    zst_path = next(line.split()[3] for line in manifest[RECORD_2].splitlines()
                    if line.startswith("+zst.exe "))
    (www / "app.exe").unlink()
    (www / "app.zip").unlink()
    server = HttpServer(tmp_path / "www").start()
    try:
        install.write_config(http_config(server.url("updater")))
        install.write_target("1.0.0.0")
        result = install.run_copy("--upgrade")
        assert result.returncode == 0, install.log()
        assert (install.app / "app.exe").read_bytes() == exe
        assert (install.app / "readme.txt").read_bytes() == b"readme of 2.0.0.0"
        assert f"/updater/{zst_path}" in server.paths()
    finally:
        server.stop()

    # Without the compressed copy, the full file at its path.
    (www / zst_path).unlink()
    ftp = ftp_server()
    shutil.copytree(tmp_path / "www" / "updater", ftp.root / "updater")
    config = default_config()
    config["ftp"]["ftp_server"] = ftp.address
    install.write_config(config)
    install.write_target("1.0.0.0")
    (install.app / "readme.txt").unlink()
    result = install.run_copy("--upgrade")
    assert result.returncode == 0, install.log()
    assert (install.app / "app.exe").read_bytes() == exe
    assert f"updater/{exe_path}' was successfully downloaded" in install.log()


def test_a_source_behind_is_no_update_and_the_mirror_is_asked(publisher, install, ftp_server,
                                                             tmp_path):
    """An installation that verified sequence 10 meets an HTTP source still serving the genuine
    sequence 9: no update, exit 0; with the FTP mirror serving 10, the mirror answers."""
    www = tmp_path / "www"
    ftp = ftp_server()
    publisher.publish(ftp.root / "updater", "3.0.0.0", 10)
    server = HttpServer(www).start()
    try:
        config = http_config(server.url("updater"))
        config["ftp"]["ftp_server"] = ftp.address
        shutil.copytree(ftp.root / "updater", www / "updater")
        install.write_config(config)
        install.write_target("1.0.0.0")
        assert install.run("--check").stdout == b"true\n", install.log()
        shutil.rmtree(www / "updater")
        publisher.publish(www / "updater", "2.0.0.0", 9)
        state = (install.dir / "trust_state.json").read_bytes()

        check = install.run("--check")
        log = install.log()
        assert (check.returncode, check.stdout) == (0, b"false\n"), log
        assert "[WARNING] No source has a release newer than this installation has verified: " \
            "the release record served has sequence 9, lower than 10; answering that there is " \
            "no update" in log
        upgrade = install.run_copy("--upgrade")
        assert upgrade.returncode == 0, install.log()
        assert "[INFO] Update not found" in install.log()
        assert installed_version(install) == "1.0.0.0"
        assert (install.dir / "trust_state.json").read_bytes() == state

        config["update"]["http_update"]["ftp_mirror_update"] = True
        install.write_config(config)
        check = install.run("--check")
        log = install.log()
        assert (check.returncode, check.stdout) == (0, b"true\n"), log
        assert "lower than 10, the highest this installation has verified; asking the FTP " \
            "mirror" in log
        assert install.run_copy("--upgrade").returncode == 0, install.log()
        assert installed_version(install) == "3.0.0.0"
    finally:
        server.stop()


@pytest.fixture
def origin(tmp_path):
    www = tmp_path / "www"
    (www / "updater").mkdir(parents=True)
    server = Nginx(tmp_path / "origin", root=www).start()
    server.www = www / "updater"
    yield server
    server.stop()


def manifest_requests(server):
    return [r for r in server.requests() if r["uri"] == "/updater/manifest.json"]


def test_an_unchanged_manifest_is_sent_once_and_kept(publisher, install, origin):
    publisher.publish(origin.www, "2.0.0.0", 20)
    install.write_config(http_config(origin.url("updater")))
    install.write_target("1.0.0.0")
    for _ in range(100):
        result = install.run("--check")
        assert (result.returncode, result.stdout) == (0, b"true\n"), install.log()
    requests = manifest_requests(origin)
    assert len(requests) == 100
    assert all(r["cache_control"] == "no-cache" for r in requests)
    assert [r["status"] for r in requests] == [200] + [304] * 99
    assert requests[0]["if_none_match"] == "" and requests[1]["if_none_match"] != ""
    assert sum(r["bytes"] for r in requests[1:]) == 0
    kept = json.loads((install.dir / "kept_manifest.json").read_text())
    assert "127.0.0.1" not in json.dumps(kept)  # the address is kept only as a digest

    # A new release: the first check after it sees it.
    publisher.publish(origin.www, "3.0.0.0", 21)
    os.utime(origin.www / "manifest.json", (1, 2_000_000_000))
    result = install.run("--check")
    assert result.returncode == 0, install.log()
    assert manifest_requests(origin)[-1]["status"] == 200
    assert "[INFO] Release record 21 verified: 'app.exe' 3.0.0.0" in install.log()

    # A damaged copy is dropped and the manifest fetched whole.
    kept = json.loads((install.dir / "kept_manifest.json").read_text())
    for damaged in ("{\"format\": 1, \"manifest\": 5",
                    json.dumps(dict(kept, manifest=kept["manifest"].replace("3.0.0.0", "3.0.0.1")))):
        (install.dir / "kept_manifest.json").write_text(damaged)
        assert install.run("--check").stdout == b"true\n", install.log()
        assert manifest_requests(origin)[-1]["status"] == 200
        assert "[WARNING] The kept manifest '" in install.log()


def test_a_not_modified_answer_never_revives_an_expired_record(publisher, install, origin):
    import datetime
    import time
    soon = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=3)
    publisher.build("2.0.0.0")
    publisher.sign("--sequence", "30", "--expires", soon.strftime("%Y-%m-%dT%H:%M:%SZ"),
                   "--out", native(origin.www))
    install.write_config(http_config(origin.url("updater")))
    install.write_target("1.0.0.0")
    assert install.run("--check").stdout == b"true\n", install.log()
    time.sleep(4)
    result = install.run("--check")
    assert (result.returncode, result.stdout) == (1, b""), install.log()
    assert manifest_requests(origin)[-1]["status"] == 304
    assert "[ERROR] Release record refused: it expired at " in install.log()


# (row, what the edge fetched again from the origin after the next release was published
#  below it, how the run ends with a publication written by --out, and with fixed names only)
EDGE_ROWS = [
    ("the edge keeps the previous release", [], "2.0.0.0", "2.0.0.0"),
    ("the edge's manifest expired", ["manifest.json"], "3.0.0.0", "failed"),
    ("the edge's files expired", ["app.exe", "app.zip"], "2.0.0.0", "failed"),
]


@pytest.mark.parametrize("out", [True, False], ids=["out", "fixed names"])
@pytest.mark.parametrize("row, refreshed, with_out, fixed", EDGE_ROWS,
                         ids=[r[0] for r in EDGE_ROWS])
def test_release_day_behind_a_caching_proxy(publisher, install, origin, tmp_path, out, row,
                                            refreshed, with_out, fixed):
    """Release 2.0.0.0 is served and cached at the edge as installations fetch it; 3.0.0.0 is
    published below it at the origin; then the edge holds some files of each. A publication
    written by --out ends old or new; one of fixed names only mixes the releases."""
    edge = Nginx(tmp_path / "edge", origin=origin).start()
    try:
        publisher.publish(origin.www, "2.0.0.0", 100, out=out)
        paths = ["manifest.json", "app.exe", "app.zip"]
        record = read_manifest(origin.www)[RECORD_2]
        paths += [line.split(" ", 1)[1] for line in record.splitlines()
                  if line.startswith(("exe-path ", "archive-path "))]
        for path in paths:
            edge.refresh(f"updater/{path}")
        publisher.publish(origin.www, "3.0.0.0", 200, out=out)
        for path in refreshed:
            edge.refresh(f"updater/{path}")

        install.write_config(http_config(edge.url("updater")))
        install.write_target("1.0.0.0")
        check = install.run("--check")
        assert (check.returncode, check.stdout) == (0, b"true\n"), install.log()
        upgrade = install.run_copy("--upgrade")
        expected = with_out if out else fixed
        log = install.log()
        if expected == "failed":
            assert upgrade.returncode == 1, log
            assert "failed authenticity verification" in log or \
                "does not match the release record" in log, log
            assert installed_version(install) == "1.0.0.0"
        else:
            assert upgrade.returncode == 0, log
            assert "[ERROR]" not in log
            assert installed_version(install) == expected
            assert (install.app / "readme.txt").read_bytes() == \
                f"readme of {expected}".encode()
    finally:
        edge.stop()


PREVIOUS = [("before release records", os.environ.get("KORVANE_PREVIOUS_UPDATER")),
            ("with release records of the first format",
             os.environ.get("KORVANE_RECORD_UPDATER"))]


@pytest.mark.parametrize("row, binary", PREVIOUS, ids=[p[0] for p in PREVIOUS])
def test_an_earlier_updater_updates_from_an_out_publication(publisher, install, tmp_path, row,
                                                            binary):
    if not binary:
        pytest.skip("no earlier updater was built for this run (scripts/previous_updater.sh)")
    www = tmp_path / "www"
    # Release facts are extension lines of the second format, which earlier updaters pass over.
    (publisher.dir / "notes.txt").write_text("Neue Version: \"schneller\" — 100%")
    facts = ("--critical", "--minimum", "1.0.0.0", "--notes", "notes.txt")
    publisher.publish(www / "updater", "2.0.0.0", 40, facts=facts)
    server = HttpServer(www).start()
    try:
        shutil.copy2(binary, install.binary)
        install.write_config(http_config(server.url("updater")))
        install.write_target("1.0.0.0")
        for sequence, version in ((40, "2.0.0.0"), (41, "3.0.0.0")):
            if sequence == 41:
                publisher.publish(www / "updater", version, sequence, facts=facts)
            result = install.run_copy("--upgrade")
            assert result.returncode == 0, install.log()
            assert installed_version(install) == version
            assert (install.app / "readme.txt").read_bytes() == f"readme of {version}".encode()
    finally:
        server.stop()
