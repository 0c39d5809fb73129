"""Load discipline as the operator of a server sees it: who asks and why, the pause a server asks
for obeyed and kept for the next run, the "spread" retry policy, and the speed cap."""
import json
import re
import time
import urllib.parse
from datetime import datetime, timedelta, timezone

import pytest

from conftest import certificate_authority, default_config, windows_only
from http_server import HttpServer, make_signed

MANIFEST = {"app.exe": {"version": "2.0.0.0"}}
VERSION = "0.8.6.13"


@pytest.fixture
def store(tmp_path):
    root = tmp_path / "www"
    (root / "updater").mkdir(parents=True)
    (root / "updater" / "manifest.json").write_text(json.dumps(MANIFEST))
    return root


@pytest.fixture
def server(store):
    with HttpServer(store) as running:
        yield running


def http_config(url, attempts=3, timeout=0, mirror=False, ftp=None, **update):
    config = default_config()
    config["update"].update(attempt_count=attempts, attempt_timeout=timeout, **update)
    http = config["update"]["http_update"]
    http.update(enabled=True, ftp_mirror_update=mirror)
    http["data_connection"]["url"] = url
    if ftp:
        config["ftp"]["ftp_server"] = ftp.address
    return config


def check(install, config, *args):
    install.write_config(config)
    install.write_target("1.0.0.0")
    return install.run("--check", *args, timeout=120)


def kept_pauses(install):
    path = install.dir / "backoff_state.json"
    return json.loads(path.read_text())["sources"] if path.exists() else {}


def utc_text(seconds):
    return datetime.fromtimestamp(seconds, timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")


# ---- who is asking ------------------------------------------------------------------------

def test_every_request_says_who_asks_and_why(install, server):
    # A redirect makes two requests of one attempt; both carry the headers.
    result = check(install, http_config(server.url("redirect/1/updater")))
    assert result.returncode == 0, install.log()
    assert len(server.requests) == 2
    for request in server.requests:
        assert re.fullmatch(rf"Korvane/{re.escape(VERSION)} \(\S+ [^()]+\)",
                            request.headers["User-Agent"]), request.headers
        assert request.headers["X-Korvane-Request"] == "check"


@windows_only("the test certificate authority is trusted in the Wine prefix's root store, not in "
              "this machine's")
def test_the_headers_go_over_https_too(install, store, tmp_path):
    cert, key = make_signed(tmp_path, *certificate_authority())
    with HttpServer(store, cert, key) as running:
        result = check(install, http_config(running.url("updater"), attempts=1))
        requests = list(running.requests)
    assert result.returncode == 0, install.log()
    assert [r.headers["X-Korvane-Request"] for r in requests] == ["check"]
    assert re.fullmatch(rf"Korvane/{re.escape(VERSION)} \(Windows [\d.]+\)",
                        requests[0].headers["User-Agent"]), requests[0].headers


# ---- the server's pause -------------------------------------------------------------------

@pytest.mark.parametrize("route, key", [
    ("retry-after/503/120", "http"),
    ("retry-after/429/120", "http"),
    ("x-retry-after/503/120", "http"),
])
def test_a_pause_is_obeyed_by_the_next_runs(install, server, route, key):
    config = http_config(server.url(f"{route}/updater"), attempts=5)
    before = time.time()
    results = [check(install, config) for _ in range(5)]
    log = install.log()
    # One request: the first run stops at the answer, the four after it ask no one.
    assert len(server.requests) == 1
    until = kept_pauses(install)[key]["until"]
    assert before + 119 <= until <= time.time() + 121
    for result in results:
        assert result.returncode == 1 and result.stdout == b""
    assert log.count(f"[ERROR] HTTP storage asks for no requests until {utc_text(until)}") == 5
    assert log.count("this check ends without an answer") == 5
    assert "[INFO] HTTP storage asked for a pause until" in log
    assert log.count("[INFO] HTTP storage is not asked for file 'manifest.json' until") == 4
    assert "Attempt (" not in log


def test_an_http_date_and_the_longest_pause(install, server):
    date = (datetime.now(timezone.utc) + timedelta(days=30)).strftime("%a, %d %b %Y %H:%M:%S GMT")
    check(install, http_config(server.url(
        f"retry-after/503/{urllib.parse.quote(date)}/updater")))
    assert kept_pauses(install)["http"]["until"] <= time.time() + 24 * 3600 + 1
    (install.dir / "backoff_state.json").unlink()
    check(install, http_config(server.url("retry-after/503/999999/updater")))
    until = kept_pauses(install)["http"]["until"]
    assert time.time() + 24 * 3600 - 60 <= until <= time.time() + 24 * 3600 + 1


@pytest.mark.parametrize("value", ["soon", "-5", "12abc", "0", "Sun, 06 Nov 1994 08:49:37 GMT"])
def test_a_value_that_cannot_be_read_or_has_passed_is_ignored(install, server, value):
    result = check(install, http_config(server.url(
        f"retry-after/503/{urllib.parse.quote(value)}/updater"), attempts=2))
    assert result.returncode == 1
    assert len(server.requests) == 2  # an ordinary failure, retried
    assert "Failed to download file 'manifest.json' from HTTP storage after (2) attempts" in \
        install.log()
    assert kept_pauses(install) == {}


@pytest.mark.parametrize("kept", [
    "not json",
    json.dumps({"format": 1, "sources": {"http": {"until": "tomorrow"}}}),
    json.dumps({"format": 1, "sources": {"http": {"until": 1000}}}),  # long past
])
def test_a_kept_pause_that_cannot_be_read_or_has_passed_is_forgotten(install, server, kept):
    (install.dir / "backoff_state.json").write_text(kept)
    result = check(install, http_config(server.url("updater")))
    assert result.returncode == 0, install.log()
    assert result.stdout == b"true\n"
    assert len(server.requests) == 1


@pytest.mark.parametrize("policy", ["fixed", "spread"])
def test_the_mirror_answers_while_http_storage_pauses(install, server, ftp_server, policy):
    ftp = ftp_server()
    ftp.put("updater/manifest.json", json.dumps(MANIFEST).encode())
    config = http_config(server.url("retry-after/503/120/updater"), mirror=True, ftp=ftp,
                         retry_policy=policy)
    first, second = check(install, config), check(install, config)
    log = install.log()
    for result in (first, second):
        assert result.returncode == 0, log
        assert result.stdout == b"true\n"
    assert len(server.requests) == 1
    assert ftp.commands().count("RETR updater/manifest.json") == 2
    assert "Failed to download file 'manifest.json' from HTTP storage" not in log


def test_an_ftp_reply_421_is_obeyed(install, ftp_server):
    ftp = ftp_server(refuse_with="421 Too busy, try again in 300 seconds")
    config = default_config()
    config["ftp"]["ftp_server"] = ftp.address
    before = time.time()
    first, second = check(install, config), check(install, config)
    log = install.log()
    assert first.returncode == second.returncode == 1
    assert ftp.commands().count("CONNECT") == 1
    until = kept_pauses(install)["ftp"]["until"]
    assert before + 299 <= until <= time.time() + 301
    assert log.count(f"[ERROR] The FTP server asks for no requests until {utc_text(until)} "
                     "(reply 421 Too busy, try again in 300 seconds)") == 2


# ---- the "spread" retry policy ------------------------------------------------------------

def pauses_of(log):
    return [float(p) for p in re.findall(r"Retrying in \((\d+\.\d)\) seconds\.\.\.", log)]


def test_a_spread_check_makes_three_attempts_with_pauses_drawn_within_the_windows(install,
                                                                                  server):
    config = http_config(server.url("status/404/updater"), attempts=10, timeout=1,
                         retry_policy="spread")
    result = check(install, config)
    log = install.log()
    assert result.returncode == 1
    assert len(server.requests) == 3
    pauses = pauses_of(log)
    assert len(pauses) == 2 and 0 <= pauses[0] <= 1.0 and 0 <= pauses[1] <= 2.0, log
    assert "drawn at random between 0 and 1.0 seconds (retry policy 'spread')" in log
    assert "drawn at random between 0 and 2.0 seconds (retry policy 'spread')" in log
    assert "Failed to download file 'manifest.json' from HTTP storage after (10) attempts" in log


def test_a_spread_check_tries_the_mirror_before_any_retry(install, server, ftp_server):
    ftp = ftp_server()  # publishes nothing: every attempt fails
    config = http_config(server.url("status/404/updater"), attempts=10, timeout=0, mirror=True,
                         ftp=ftp, retry_policy="spread")
    result = check(install, config)
    log = install.log()
    assert result.returncode == 1
    # HTTP, FTP, HTTP: three attempts in all.
    assert len(server.requests) == 2
    assert ftp.commands().count("CONNECT") == 1
    assert "[WARNING] Attempt (1) to download file 'manifest.json' from HTTP storage failed. " \
        "The FTP server is tried next" in log
    assert "[WARNING] Attempt (1) to download file 'updater/manifest.json' from the FTP server " \
        "failed. Retrying in (0.0) seconds..." in log
    assert "[ERROR] Failed to download file 'updater/manifest.json' from the FTP server after " \
        "(1) attempts" in log


def test_a_spread_check_ends_within_its_time(install, server):
    # Pauses of up to 40 s would follow; the check gives up before its 60 s are over.
    config = http_config(server.url("status/404/updater"), attempts=10, timeout=40,
                         retry_policy="spread")
    started = time.monotonic()
    result = check(install, config)
    assert time.monotonic() - started < 62
    assert result.returncode == 1
    assert 1 <= len(server.requests) <= 3


# ---- answers from the manifest this installation verified ---------------------------------

from test_cdn import origin  # noqa: E402,F401  (the nginx origin fixture)


def pause_http_storage(install, seconds=600):
    until = int(time.time()) + seconds
    (install.dir / "backoff_state.json").write_text(json.dumps(
        {"format": 1, "sources": {"http": {"until": until, "reason": "status 503, Retry-After: "
                                                                      f"{seconds}"}}}))
    return until


def test_a_check_within_the_interval_answers_from_the_verified_manifest(publisher, install,
                                                                        origin):
    publisher.publish(origin.www, "2.0.0.0", 20)
    install.write_config(http_config(origin.url("updater"), check_interval_hours=1))
    install.write_target("1.0.0.0")
    answers = [install.run("--check"), install.run("--check"), install.run("--check", "--now")]
    log = install.log()
    assert [(r.returncode, r.stdout) for r in answers] == [(0, b"true\n")] * 3, log
    requests = origin.requests()
    # The second check opens no connection; --now asks (and is told nothing changed).
    assert [r["status"] for r in requests] == [200, 304]
    assert log.count("(update.check_interval_hours); the check answers from it without asking "
                     "the server") == 1
    # nginx's log: every request says who asks and why.
    for request in requests:
        assert request["user_agent"].startswith(f"Korvane/{VERSION} (")
        assert request["korvane_request"] == "check"


def test_a_paused_check_answers_from_the_verified_manifest_or_not_at_all(publisher, install,
                                                                        origin):
    publisher.publish(origin.www, "2.0.0.0", 20)
    install.write_config(http_config(origin.url("updater")))
    install.write_target("1.0.0.0")
    assert install.run("--check").stdout == b"true\n", install.log()
    until = pause_http_storage(install)
    answered = install.run("--check")
    log = install.log()
    assert (answered.returncode, answered.stdout) == (0, b"true\n"), log
    assert f"[WARNING] HTTP storage asks for no requests until {utc_text(until)} (status 503, " \
        "Retry-After: 600); the check answers from the manifest this installation verified at " \
        in log
    assert "[INFO] Release record 20 verified" in log.split("[WARNING] HTTP storage asks")[1]
    (install.dir / "kept_manifest.json").unlink()
    unanswered = install.run("--check")
    assert (unanswered.returncode, unanswered.stdout) == (1, b"")
    assert f"[ERROR] HTTP storage asks for no requests until {utc_text(until)}" in install.log()
    assert len(origin.requests()) == 1
