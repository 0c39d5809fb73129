"""Staged rollouts and channels against the real updater: a thousand fresh installations under a
test clock while the share grows and is held, the previous release offered outside the share,
a check asked for now, a rollout fact altered, a beta record at the stable path and a switch of
channel."""
import datetime
import json
import os
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import EXE, WINE, command, native
from http_server import HttpServer
from pe_fixture import write_pe
from publisher import http_config, installed_version
from records import RECORD_2, read_manifest, write_manifest

T0 = 1893456000  # 2030-01-01T00:00:00Z
HOUR = 3600


def needs_hooks():
    if os.environ.get("KORVANE_TEST_HOOKS") != "ON":
        pytest.skip("the test clock is read by test builds only (KORVANE_TEST_HOOKS=ON)")


def utc(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ")


@pytest.fixture
def site(tmp_path):
    www = tmp_path / "www"
    (www / "updater").mkdir(parents=True)
    server = HttpServer(www).start()
    server.folder = www / "updater"
    yield server
    server.stop()


def clock(at):
    return dict(os.environ, KORVANE_TEST_CLOCK=str(at))


class Fleet:
    """`count` fresh installations at 1.0.0.0 sharing one copy of the updater's file."""

    def __init__(self, root, binary, config, count):
        self.dirs = []
        root.mkdir(parents=True)
        target = root / "target.exe"
        write_pe(target, "1.0.0.0")
        for n in range(count):
            updater = root / f"i{n}" / "updater"
            updater.mkdir(parents=True)
            os.link(binary, updater / f"updater{EXE}")
            os.link(target, updater.parent / "app.exe")
            (updater / "updater.json").write_text(json.dumps(config))
            self.dirs.append(updater)

    def check(self, at):
        def one(updater):
            done = subprocess.run(command(updater / f"updater{EXE}", "--check"), cwd=updater,
                                  env=clock(at), capture_output=True, timeout=120)
            assert done.returncode == 0, (updater / "logs" / "updater.log").read_text()
            return done.stdout == b"true\n"
        with ThreadPoolExecutor(8) as pool:
            return list(pool.map(one, self.dirs))


@pytest.mark.skipif(WINE, reason="under Wine: a thousand Wine processes take minutes; the rows "
                    "below run the same decisions under Wine one installation at a time")
def test_a_thousand_installations_see_the_share_grow_and_hold(publisher, install, site,
                                                              tmp_path):
    needs_hooks()
    publisher.build("2.0.0.0")
    publisher.sign("--sequence", "10", "--out", native(site.folder), "--rollout-hours", "120",
                   "--rollout-start", utc(T0))
    fleet = Fleet(tmp_path / "fleet", install.binary, http_config(site.url("updater")), 1000)

    answers = {}
    for hours in (0, 30, 60, 120):
        answers[hours] = fleet.check(T0 + hours * HOUR)
    share = {hours: sum(a) / 1000 for hours, a in answers.items()}
    assert share[0] <= 0.02, share
    assert abs(share[30] - 0.25) <= 0.05, share
    assert abs(share[60] - 0.5) <= 0.05, share
    assert share[120] == 1.0, share
    for earlier, later in ((0, 30), (30, 60), (60, 120)):
        assert not any(a and not b for a, b in zip(answers[earlier], answers[later]))

    # Held at 25 % from the start: the installations offered it at 120 hours keep it, and a new
    # one is offered it only within the held share.
    publisher.sign("--sequence", "11", "--out", native(site.folder), "--rollout-hours", "120",
                   "--rollout-start", utc(T0), "--rollout-hold", "25")
    assert all(fleet.check(T0 + 200 * HOUR))
    newcomers = Fleet(tmp_path / "newcomers", install.binary, http_config(site.url("updater")),
                      400)
    assert abs(sum(newcomers.check(T0 + 200 * HOUR)) / 400 - 0.25) <= 0.08


def test_outside_the_share_the_previous_release_is_offered(publisher, install, site):
    needs_hooks()
    publisher.publish(site.folder, "2.0.0.0", 20)
    publisher.build("3.0.0.0")
    log = publisher.sign("--sequence", "21", "--out", native(site.folder), "--rollout-hours",
                         "24", "--rollout-start", utc(T0))
    assert "offered the previous release 2.0.0.0" in log
    record = read_manifest(site.folder)[RECORD_2]
    assert f"+rollout start={utc(T0)} hours=24\n" in record
    assert "+previous.exe 2.0.0.0 " in record and "+previous.archive " in record
    install.write_config(http_config(site.url("updater")))
    install.write_target("1.0.0.0")

    # At the start no installation is in the share: the previous release is installed.
    result = install.run_copy("--upgrade", env=clock(T0))
    assert result.returncode == 0, install.log()
    assert installed_version(install) == "2.0.0.0"
    assert (install.app / "readme.txt").read_bytes() == b"readme of 2.0.0.0"
    assert "this installation is not offered it yet and is offered the previous release " \
        "2.0.0.0" in install.log()
    check = install.run("--check", env=clock(T0))
    assert check.stdout == b"false\n", install.log()
    answer = json.loads(install.run("--check", "--json", env=clock(T0 + 6 * HOUR)).stdout)
    assert answer["rollout_share"] == 0.25, answer
    offered = ("3.0.0.0", True) if answer["in_rollout"] else ("2.0.0.0", False)
    assert (answer["version"], answer["update_available"]) == offered, answer

    # Asked for now, the rollout does not hold it back; at the end everyone has it.
    check = install.run("--check", "--now", env=clock(T0))
    assert check.stdout == b"true\n", install.log()
    assert "the check was asked for now, so the rollout does not hold it back" in install.log()
    result = install.run_copy("--upgrade", env=clock(T0 + 24 * HOUR))
    assert result.returncode == 0, install.log()
    assert installed_version(install) == "3.0.0.0"


def test_a_strict_rollout_holds_checks_asked_for_now(publisher, install, site):
    needs_hooks()
    publisher.build("2.0.0.0")
    publisher.sign("--sequence", "30", "--out", native(site.folder), "--rollout-hours", "24",
                   "--rollout-start", utc(T0), "--rollout-strict")
    install.write_config(http_config(site.url("updater")))
    install.write_target("1.0.0.0")
    for args in (("--check",), ("--check", "--now")):
        check = install.run(*args, env=clock(T0))
        assert (check.returncode, check.stdout) == (0, b"false\n"), install.log()
    assert "this installation is not offered it yet, and the record names no previous " \
        "release" in install.log()
    result = install.run_copy("--upgrade", "--now", env=clock(T0))
    assert result.returncode == 0 and installed_version(install) == "1.0.0.0", install.log()


def test_a_rollout_fact_altered_by_one_byte_refuses_the_record(publisher, install, site):
    publisher.build("2.0.0.0")
    publisher.sign("--sequence", "40", "--out", native(site.folder), "--rollout-hours", "48")
    manifest = read_manifest(site.folder)
    manifest[RECORD_2] = manifest[RECORD_2].replace("hours=48", "hours=18")
    write_manifest(site.folder, manifest)
    install.write_config(http_config(site.url("updater")))
    install.write_target("1.0.0.0")
    check = install.run("--check")
    assert (check.returncode, check.stdout) == (1, b""), install.log()
    refusal = [line for line in install.log().splitlines() if "[ERROR]" in line][-1]
    assert "[ERROR] Release record refused: release record 40: the signature of key " in refusal
    assert refusal.endswith(" does not verify"), refusal


def test_channels_stay_apart_and_a_switch_may_go_down(publisher, install, site):
    beta = http_config(site.url("updater"), channel="beta")
    stable = http_config(site.url("updater"))
    install.write_target("1.0.0.0")

    # A beta manifest uploaded at the stable path by mistake: refused, nothing changed.
    publisher.build("3.0.0.0")
    publisher.sign("--sequence", "50", "--channel", "beta", "--out", native(site.folder))
    shutil.copy2(site.folder / "manifest.beta.json", site.folder / "manifest.json")
    install.write_config(stable)
    for run in (lambda: install.run("--check"), lambda: install.run_copy("--upgrade")):
        assert run().returncode == 1, install.log()
        assert "[ERROR] Release record refused: the record is of channel 'beta', and this " \
            "installation follows channel 'stable'" in install.log()
    assert installed_version(install) == "1.0.0.0"
    assert not (install.dir / "trust_state.json").exists()

    # A beta installation takes the beta build from manifest.beta.json.
    install.write_config(beta)
    assert install.run_copy("--upgrade").returncode == 0, install.log()
    assert installed_version(install) == "3.0.0.0"
    assert json.loads((install.dir / "trust_state.json").read_text())["channel"] == "beta"

    # The stable channel's build is lower: not offered to the beta installation's checks of
    # stable unless it switches, which updater.json asks for here.
    publisher.publish(site.folder, "2.0.0.0", 49)
    install.write_config(stable)
    check = install.run("--check")
    assert (check.returncode, check.stdout) == (0, b"true\n"), install.log()
    assert "This installation leaves channel 'beta' for channel 'stable'" in install.log()
    assert install.run_copy("--upgrade").returncode == 0, install.log()
    assert installed_version(install) == "2.0.0.0"
    state = json.loads((install.dir / "trust_state.json").read_text())
    assert state["sequence"] == 49 and "channel" not in state
    check = install.run("--check")
    assert (check.returncode, check.stdout) == (0, b"false\n"), install.log()


EARLIER = os.environ.get("KORVANE_RECORD_UPDATER")


@pytest.mark.skipif(not EARLIER, reason="no earlier updater was built for this run "
                    "(scripts/previous_updater.sh first-format)")
def test_an_earlier_updater_takes_a_rolled_out_release_at_once(publisher, install, site):
    publisher.build("2.0.0.0")
    publisher.sign("--sequence", "60", "--out", native(site.folder), "--rollout-hours", "48",
                   "--rollout-start", utc(T0))
    shutil.copy2(EARLIER, install.binary)
    install.write_config(http_config(site.url("updater")))
    install.write_target("1.0.0.0")
    assert install.run_copy("--upgrade").returncode == 0, install.log()
    assert installed_version(install) == "2.0.0.0"
