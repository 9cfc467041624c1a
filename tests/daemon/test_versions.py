#!/usr/bin/env python3
"""Versions through webcfgd: apply status, history, revert, the configuration
document, export and import. The daemon runs the real sysconf, applying,
with an nft stand-in that refuses while the file "refuse" is beside it."""

import datetime
import re
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_webcfgd  # noqa: E402
from test_webcfgd import Daemon, FIREWALL_MODULE, PASSWORD, WEBCFGD  # noqa: E402

SYSCONF_DIR = os.environ.get("SYSCONF_DIR", "")

NFT_STAND_IN = """#!/bin/sh
# Refuses every ruleset while the file refuse lies beside it.
if [ -f "$(dirname "$0")/refuse" ]; then
  echo "firewall.nft.new:7:3-9: Error: syntax error, unexpected junk" >&2
  exit 1
fi
exit 0
"""

RULE = {"addEffect": "0", "ipAddress": "192.168.1.23", "protocol": "TCP", "dFromPort": "80", "dToPort": "443",
        "comment": "kids"}


def without_ids(document):
    """The document without its items' identities, which an import ignores."""
    copy = json.loads(json.dumps(document))
    for items in copy["tables"].values():
        for item in items:
            item.pop("id", None)
    return copy


class VersionsTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="webcfgd-versions-")
        self.nft = os.path.join(self.folder, "nft")
        with open(self.nft, "w") as f:
            f.write(NFT_STAND_IN)
        os.chmod(self.nft, 0o755)
        self.saved = dict(os.environ)
        # The firewall only: the resolver and the shaper have tests of their own.
        os.environ.update(WEBCFG_FIREWALL_APPLY="1", WEBCFG_SERVICES="0", WEBCFG_NFT=self.nft)
        self.daemon = Daemon(self.folder, FIREWALL_MODULE, sysconf_dir=SYSCONF_DIR)
        self.daemon.set_password()
        self.daemon.start()
        self.token = self.daemon.login()

    def tearDown(self):
        status = self.daemon.stop()
        os.environ.clear()
        os.environ.update(self.saved)
        log = self.daemon.log_text()
        shutil.rmtree(self.folder, ignore_errors=True)
        self.assertEqual(status, 0, log)

    # ---- helpers -------------------------------------------------------------

    def get(self, path):
        status, _, text = self.daemon.request("GET", path, headers={"Authorization": "Bearer " + self.token})
        return status, json.loads(text)

    def post(self, path, body):
        status, _, text = self.daemon.post(path, body, token=self.token)
        return status, json.loads(text)

    def hook(self, name, fields):
        status, _, text = self.daemon.call(self.token, name, fields)
        self.assertEqual(status, 200, name + " " + text)

    def status(self):
        status, body = self.get("/api/status")
        self.assertEqual(status, 200, body)
        return body

    def refuse(self, on):
        marker = os.path.join(self.folder, "refuse")
        if on:
            open(marker, "w").close()
        elif os.path.exists(marker):
            os.remove(marker)

    def sysconf_runs(self):
        try:
            with open(os.path.join(self.folder, "var", "sysconf.log")) as f:
                return sum(1 for line in f if " firewall" in line)
        except FileNotFoundError:
            return 0

    def ruleset(self):
        with open(os.path.join(self.folder, "var", "firewall.nft")) as f:
            return f.read()

    # ---- tests ---------------------------------------------------------------

    def test_status_history_and_revert(self):
        self.assertEqual(self.status()["committed"], 0)
        self.assertEqual(self.status()["result"], "none")
        self.hook("setFirewallType", {"firewallType": "2"})
        status = self.status()
        self.assertEqual((status["committed"], status["in_force"], status["result"], status["pending"]),
                         (1, 1, "applied", False))
        self.assertRegex(status["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.hook("setIpPortFilterRules", RULE)
        self.hook("setFirewallType", {"firewallType": "2"})  # no change, no version

        status, history = self.get("/api/history")
        self.assertEqual(status, 200)
        versions = history["versions"]
        self.assertEqual([(v["version"], v["origin"], v["by"]) for v in versions],
                         [(2, "setIpPortFilterRules", "admin (browser)"), (1, "setFirewallType", "admin (browser)")])
        self.assertEqual(versions[0]["summary"], "IP/port filter: rule 192.168.1.23 TCP 80-443 added")
        self.assertEqual(versions[1]["summary"], "Firewall type: 2")
        status, one = self.get("/api/history/2")
        self.assertEqual(status, 200)
        self.assertEqual(one["changes"], [{"summary": "IP/port filter: rule 192.168.1.23 TCP 80-443 added",
                                           "before": "", "after": "192.168.1.23 TCP 80-443"}])
        for path, expected in (("/api/history/99", 404), ("/api/history/x", 400)):
            self.assertEqual(self.get(path)[0], expected, path)

        self.assertEqual(self.post("/api/revert", {"version": 1}), (200, {"version": 3}))
        self.assertEqual(self.get("/api/config")[1]["tables"]["ip_port_filter"], [])
        status = self.status()
        self.assertEqual((status["committed"], status["in_force"], status["result"]), (3, 3, "applied"))
        self.assertEqual([self.get("/api/history")[1]["versions"][0][k] for k in ("origin", "by")],
                         ["revert", "admin (browser)"])
        # Back to what is committed already: no new version.
        self.assertEqual(self.post("/api/revert", {"version": 3}), (200, {"version": 3}))
        self.assertEqual(self.post("/api/revert", {"version": 77})[0], 404)
        self.assertEqual(self.post("/api/revert", {"version": "1"})[0], 400)

    def test_times_are_given_on_the_routers_clock_too(self):
        """Each version's time as the router's zone shows it, with its offset and name (here 5:30 ahead)."""
        self.daemon.stop()
        os.environ["TZ"] = "XST-5:30"
        self.daemon.start()
        self.token = self.daemon.login()
        self.hook("setFirewallType", {"firewallType": "2"})
        version = self.get("/api/history")[1]["versions"][0]
        utc = datetime.datetime.strptime(version["time"], "%Y-%m-%dT%H:%M:%SZ")
        local = (utc + datetime.timedelta(hours=5, minutes=30)).strftime("%Y-%m-%dT%H:%M:%S+05:30")
        self.assertEqual((version["local"], version["zone"]), (local, "XST"))
        self.assertEqual({k: version[k] for k in ("local", "zone")},
                         {k: self.get("/api/history/%d" % version["version"])[1][k] for k in ("local", "zone")})

    def test_a_refused_ruleset_leaves_the_old_version_in_force(self):
        self.hook("setIpPortFilterRules", RULE)
        self.refuse(True)
        self.hook("setFirewallType", {"firewallType": "3"})
        status = self.status()
        self.assertEqual((status["committed"], status["in_force"], status["result"]), (2, 1, "refused"))
        self.assertIn("syntax error, unexpected junk", status["message"])
        self.assertIn("# firewall type 0", self.ruleset())  # the ruleset of version 1 stays
        # It stays refused until an apply succeeds.
        self.refuse(False)
        self.hook("setFirewallType", {"firewallType": "4"})
        status = self.status()
        self.assertEqual((status["committed"], status["in_force"], status["result"], status["message"]),
                         (3, 3, "applied", ""))

    def test_a_schedule_attached_is_in_force_without_another_change(self):
        self.hook("setIpPortFilterRules", {"addEffect": "1", "enable": "1"})
        self.hook("setIpPortFilterRules", RULE)
        # A scheduled block is an element of a day's set keyed by its hours.
        scheduled = re.compile(r'192\.168\.1\.23 \. tcp \. 80-443 \. "\d\d:\d\d')
        self.assertIsNone(scheduled.search(self.ruleset()))
        self.hook("setScheduleRules", {"actionType": "add",
                                       "scheduleRulesList": "1,1,6,08:00-18:00,0,192.168.1.23,TCP,80-443"})
        status = self.status()
        self.assertEqual(status["committed"], 3)
        self.assertEqual((status["in_force"], status["result"]), (3, "applied"))
        self.assertIsNotNone(scheduled.search(self.ruleset()))

    def test_a_deferred_reload_is_pending_until_it_has_run(self):
        self.hook("setUrlFilterRules", {"addEffect": "0", "url": "http://example.org/"})
        status = self.status()
        self.assertEqual((status["committed"], status["pending"]), (1, True))
        self.assertNotEqual(status["in_force"], 1)
        deadline = time.monotonic() + 20  # the module's reload comes 3 s later
        while status["pending"] and time.monotonic() < deadline:
            time.sleep(0.2)
            status = self.status()
        self.assertEqual((status["in_force"], status["result"], status["pending"]), (1, "applied", False))

    def test_a_stopping_daemon_ends_the_deferred_reloads_it_started(self):
        self.hook("setUrlFilterRules", {"addEffect": "0", "url": "http://example.org/"})
        runs = self.sysconf_runs()
        self.assertEqual(self.daemon.stop(), 0)
        time.sleep(4.5)  # the module's reload would have come 3 s after the hook
        self.assertEqual(self.sysconf_runs(), runs, "a reload ran after the daemon stopped")

    def test_configuration_document_round_trip_and_refusals(self):
        self.hook("setIpPortFilterRules", RULE)
        self.hook("setMacQos", {"macAddress": "00:11:22:33:44:55", "priority": "2"})
        status, document = self.get("/api/config")
        self.assertEqual(status, 200)
        self.assertEqual(document["schema"], 2)
        committed = self.status()["committed"]
        # The document in force again: no version.
        self.assertEqual(self.post("/api/config", document), (200, {"version": committed}))

        bad = json.loads(json.dumps(document))
        bad["tables"]["ip_port_filter"][0]["portTo"] = 70000
        bad["settings"]["remotePort"] = "eighty"
        status, body = self.post("/api/config", bad)
        self.assertEqual(status, 422)
        self.assertEqual(sorted((e["pointer"], e["detail"]) for e in body["errors"]),
                         [("/settings/remotePort", "not a whole number"),
                          ("/tables/ip_port_filter/0/portTo", "not in 0..65535")])
        self.assertEqual(self.status()["committed"], committed)

        good = json.loads(json.dumps(document))
        good["tables"]["ip_port_filter"][0]["enabled"] = False
        good["settings"]["wanPingFilter"] = True
        self.assertEqual(self.post("/api/config", good), (200, {"version": committed + 1}))
        # The rule switched off is another rule: its identity is new.
        now = self.get("/api/config")[1]
        self.assertNotEqual(now["tables"]["ip_port_filter"][0]["id"], document["tables"]["ip_port_filter"][0]["id"])
        self.assertEqual(without_ids(now), without_ids(good))
        status = self.status()
        self.assertEqual((status["in_force"], status["result"]), (committed + 1, "applied"))
        summary = self.get("/api/history")[1]["versions"][0]
        self.assertEqual(summary["origin"], "import")
        self.assertEqual(summary["summary"],
                         "WAN ping filter: on; IP/port filter: rule 192.168.1.23 TCP 80-443 changed: switched off")
        # An edit says what it was before and what it is now.
        changes = self.get("/api/history/%d" % (committed + 1))[1]["changes"]
        self.assertEqual([(c["before"], c["after"]) for c in changes], [("off", "on"), ("on", "off")])

    def test_a_schema_1_document_restores_and_reads_back_as_schema_2(self):
        document = self.get("/api/config")[1]
        old = json.loads(json.dumps(document))
        old["schema"] = 1
        old["settings"] = {name: int(value) if isinstance(value, bool) else value
                           for name, value in document["settings"].items()}
        old["settings"]["macFilterEnabled"] = 1
        old["tables"]["mac_filter"] = [{"macAddr": "02:00:00:00:00:07", "enabled": True, "comment": "tv"}]
        old["tables"]["ip_qos"] = [{"ipStart": "192.168.1.7", "ipEnd": "192.168.1.9", "upBandwidth": 1,
                                    "dwBandwidth": 2, "comment": ""}]
        self.assertEqual(self.post("/api/config", old), (200, {"version": 1}))
        now = self.get("/api/config")[1]
        self.assertEqual((now["schema"], now["settings"]["macFilterEnabled"]), (2, True))
        self.assertEqual(without_ids(now)["tables"]["mac_filter"],
                         [{"macAddress": "02:00:00:00:00:07", "enabled": True, "comment": "tv"}])
        self.assertEqual(without_ids(now)["tables"]["ip_qos"][0]["downBandwidth"], 2)
        # Under schema 2 the old names are unknown.
        old["schema"] = 2
        status, body = self.post("/api/config", old)
        self.assertEqual(status, 422)
        self.assertIn({"pointer": "/tables/mac_filter/0/macAddr", "detail": "unknown field"}, body["errors"])

    def test_full_tables_round_trip_through_the_api(self):
        document = self.get("/api/config")[1]
        full = json.loads(json.dumps(document))
        tables = full["tables"]
        for i in range(255):
            host = "192.168.1.%d" % (i + 1)
            tables["port_forward"].append({"ipAddress": host, "protocol": "TCP+UDP", "wanPortFrom": 1000 + i,
                                           "wanPortTo": 1000 + i, "lanPortFrom": 0, "lanPortTo": 0,
                                           "comment": "game %d" % i})
            tables["ip_port_filter"].append({"ipAddress": host, "protocol": "TCP", "portFrom": i, "portTo": i + 10,
                                             "enabled": i % 3 != 0, "comment": "rule %d" % i})
            tables["mac_filter"].append({"macAddress": "02:00:00:00:00:%02x" % i, "enabled": True,
                                         "comment": "phone %d" % i})
            tables["url_filter"].append({"createTime": "2026-12-24 00:00:00", "text": "http://site%d.example/" % i})
            tables["ip_qos"].append({"ipStart": host, "ipEnd": host, "upBandwidth": 100 * i,
                                     "downBandwidth": 200 * i, "comment": "tv %d" % i})
            tables["schedule"].append({"ipAddress": host, "protocol": "TCP", "portFrom": i, "portTo": i + 10,
                                       "macAddress": "00:00:00:00:00:00", "weekDays": "1,2,3",
                                       "startTime": "08:00", "endTime": "18:00"})
        tables["mac_qos"] = [{"macAddress": "00:11:22:33:44:%02x" % i, "priority": "1"} for i in range(8)]
        body = json.dumps(full)
        self.assertGreater(len(body), 16 * 1024)
        self.assertEqual(self.post("/api/config", full), (200, {"version": 1}))
        exported = self.get("/api/config")[1]
        self.assertEqual(without_ids(exported), full)
        self.assertTrue(all(list(item)[0] == "id" for items in exported["tables"].values() for item in items))
        self.assertEqual(self.post("/api/config", full), (200, {"version": 1}))
        self.assertEqual(self.post("/api/config", exported), (200, {"version": 1}))
        # Back to the empty configuration, and forward again by revert.
        self.assertEqual(self.post("/api/config", document), (200, {"version": 2}))
        self.assertEqual(self.post("/api/revert", {"version": 1}), (200, {"version": 3}))
        self.assertEqual(self.get("/api/config")[1], exported)
        summary = self.get("/api/history")[1]["versions"][0]["summary"]
        self.assertEqual(summary, "Port forwarding: rule 192.168.1.1 TCP+UDP 1000 added; "
                                  "Port forwarding: rule 192.168.1.2 TCP+UDP 1001 added; and 1536 more")

    def test_export_and_import_with_the_daemon_stopped(self):
        self.hook("setIpPortFilterRules", RULE)
        document = self.get("/api/config")[1]
        self.assertEqual(self.daemon.stop(), 0)
        exported = os.path.join(self.folder, "backup.json")
        run = lambda *args: subprocess.run([WEBCFGD, "--store", self.daemon.store,
                                            "--sysconf-dir", SYSCONF_DIR] + list(args),
                                           capture_output=True, timeout=60)
        self.assertEqual(run("--export", exported).returncode, 0)
        with open(exported) as f:
            self.assertEqual(json.load(f), document)
        document["tables"]["ip_port_filter"] = []
        with open(exported, "w") as f:
            json.dump(document, f)
        done = run("--import", exported)
        self.assertEqual(done.returncode, 0, done.stderr)
        document["settings"]["firewallType"] = "x"
        with open(exported, "w") as f:
            json.dump(document, f)
        done = run("--import", exported)
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"/settings/firewallType: not a whole number", done.stderr)
        self.daemon.start()
        self.token = self.daemon.login()
        self.assertEqual(self.status()["committed"], 2)
        self.assertEqual(self.get("/api/history")[1]["versions"][0]["origin"], "import")

    def test_root_keeps_the_state_folders_owner(self):
        """Root running --export, --import and --set-password on the state of a
        daemon that runs as its own user: the file named is root's (a folder
        only root can enter), every file of the state stays the owner's."""
        if os.geteuid() != 0:
            self.skipTest("needs root")
        self.hook("setIpPortFilterRules", RULE)
        self.assertEqual(self.daemon.stop(), 0)
        state = os.path.dirname(self.daemon.store)
        owner = 65534  # nobody
        os.chmod(os.path.dirname(state), 0o755)  # as /var/lib is
        os.chown(state, owner, owner)
        for name in os.listdir(state):
            os.chown(os.path.join(state, name), owner, owner)
        private = tempfile.mkdtemp(prefix="webcfgd-root-only-")
        os.chmod(private, 0o700)
        # The import's apply runs as the owner: a sysconf it can reach (the
        # build's may lie below a folder only root enters, as in a package
        # build), which only notes that it ran.
        reachable = tempfile.mkdtemp(prefix="webcfgd-sysconf-")
        os.chmod(reachable, 0o755)
        with open(os.path.join(reachable, "sysconf"), "w") as stand_in:
            stand_in.write("#!/bin/sh\necho \"$*\" >> \"%s\"\n" % os.path.join(reachable, "runs"))
        os.chmod(os.path.join(reachable, "sysconf"), 0o755)
        open(os.path.join(reachable, "runs"), "w").close()
        os.chmod(os.path.join(reachable, "runs"), 0o666)
        try:
            exported = os.path.join(private, "backup.json")
            run = lambda *args, **kw: subprocess.run([WEBCFGD, "--store", self.daemon.store,
                                                      "--sysconf-dir", reachable] + list(args),
                                                     capture_output=True, timeout=60, **kw)
            done = run("--export", exported)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(os.stat(exported).st_uid, 0)
            with open(exported) as f:
                document = json.load(f)
            document["tables"]["ip_port_filter"] = []
            with open(exported, "w") as f:
                json.dump(document, f)
            done = run("--import", exported)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(os.path.join(reachable, "runs")) as runs:
                self.assertIn("firewall", runs.read(), "the import applied")
            done = run("--set-password", input=b"another good password here\n")
            self.assertEqual(done.returncode, 0, done.stderr)
            for name in os.listdir(state):
                with self.subTest(name):
                    self.assertEqual(os.stat(os.path.join(state, name)).st_uid, owner)
        finally:
            shutil.rmtree(private, ignore_errors=True)
            shutil.rmtree(reachable, ignore_errors=True)
            os.chown(state, 0, 0)
            for name in os.listdir(state):
                os.chown(os.path.join(state, name), 0, 0)

    def test_history_survives_kill_and_restart(self):
        self.hook("setIpPortFilterRules", RULE)
        self.hook("setFirewallType", {"firewallType": "1"})
        before = self.get("/api/history")[1]
        self.daemon.kill9()
        self.daemon.start()
        self.token = self.daemon.login()
        self.assertEqual(self.get("/api/history")[1], before)
        self.assertEqual(self.post("/api/revert", {"version": 1}), (200, {"version": 3}))

    def test_needs_a_session(self):
        for method, path in (("GET", "/api/status"), ("GET", "/api/history"), ("GET", "/api/config"),
                             ("POST", "/api/revert"), ("POST", "/api/config")):
            self.assertEqual(self.daemon.request(method, path)[0], 401, path)


if __name__ == "__main__":
    if not (WEBCFGD and FIREWALL_MODULE and SYSCONF_DIR):
        sys.exit("set WEBCFGD, FIREWALL_MODULE and SYSCONF_DIR")
    unittest.main()
