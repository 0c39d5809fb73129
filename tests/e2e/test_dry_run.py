"""--mkey --dry-run: the statements that would be signed, the manifest's members and the files in
the order they would be written, the warnings a publisher needs before uploading, and nothing
written at all."""
import time

import pytest

import pe_fixture
import records
import release
from conftest import native
from publisher import Publisher

WOULD_SIGN = "[INFO] The release record 'korvane:release-2' would sign:\n"


def in_days(days):
    return time.strftime("%Y-%m-%d", time.gmtime(time.time() + days * 86400))


@pytest.fixture
def publisher(tmp_path, install, signing):
    publisher = Publisher(tmp_path / "publisher", install.binary, signing["SIGNING_KEY"])
    (publisher.dir / "app.exe").write_bytes(pe_fixture.build_pe("2.0.0.0", payload=b"b"))
    (publisher.dir / "app.zip").write_bytes(release.zip_bytes({"a.txt": b"a"}))
    return publisher


def dry_run(publisher, *options):
    before = sorted(p.name for p in publisher.dir.rglob("*") if "logs" not in p.parts)
    result = publisher.run("--mkey", "@signing.key", "--dry-run", *options)
    log = (publisher.dir / "logs" / "updater.log").read_text(encoding="utf-8")
    log = log.replace("\r\n", "\n")
    assert result.returncode == 0, log
    after = sorted(p.name for p in publisher.dir.rglob("*") if "logs" not in p.parts)
    assert after == before, "the dry run wrote files"
    return log


def test_the_dry_run_shows_what_would_be_signed_and_written(publisher, tmp_path):
    (publisher.dir / "notes.txt").write_text("Fixes")
    out = tmp_path / "www"
    log = dry_run(publisher, "--sequence", "9", "--critical", "--notes", "notes.txt", "--out",
                  native(out))
    assert not out.exists()
    assert "[INFO] Dry run: nothing is written" in log
    statement = log.split(WOULD_SIGN, 1)[1]
    assert statement.startswith("release-record 2\nsequence 9\nexe 2.0.0.0 ")
    assert "\n+notes Fixes\n+critical\n" in statement
    assert ("[INFO] 'manifest.json' would hold the members app.exe, app.zip, korvane:release, "
            "korvane:release-2") in log
    exe = records.sha256((publisher.dir / "app.exe").read_bytes())
    archive = records.sha256((publisher.dir / "app.zip").read_bytes())
    order = [f"files/{exe}/app.exe", "app.exe", f"files/{archive}/app.zip", "app.zip",
             "manifest.json"]
    assert ("[INFO] The files that would be written, in this order: " +
            ", ".join(native(out / name) for name in order)) in log
    assert "[WARNING]" not in log


@pytest.mark.parametrize("options, warning", [
    (["--expires", "2020-01-01"], "--expires 2020-01-01T00:00:00Z is already past"),
    (["--expires", in_days(8)], "days away, less than 30"),
    (["--expires", in_days(60)], None),
])
def test_an_expiry_too_close_is_warned_of(publisher, options, warning):
    log = dry_run(publisher, "--sequence", "9", *options)
    warnings = [line for line in log.splitlines() if "[WARNING]" in line]
    assert len(warnings) == (1 if warning else 0), warnings
    if warning:
        assert warning in warnings[0]


@pytest.mark.parametrize("sequence, warned", [("10", True), ("9", True), ("11", False)])
def test_a_sequence_not_above_the_published_one_is_warned_of(publisher, tmp_path, sequence,
                                                             warned):
    out = tmp_path / "www"
    assert publisher.run("--mkey", "@signing.key", "--sequence", "10", "--out",
                         native(out)).returncode == 0
    log = dry_run(publisher, "--sequence", sequence, "--out", native(out))
    assert (f"[WARNING] Sequence {sequence} is not above 10, the sequence of "
            f"'{native(out / 'manifest.json')}'" in log) == warned
