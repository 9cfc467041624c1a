#!/usr/bin/env python3
"""What webcfgd says is in force, over real HTTP: whether the router enforces
at all (the router settings' apply switch, read beside the store as sysconf
reads it), the parts switched off while they hold rules, the devices list
without a LAN interface, and the factory settings a new store starts from.
The daemon runs the real sysconf (SYSCONF_DIR) with an nft stand-in."""

import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_webcfgd  # noqa: E402
from test_webcfgd import Daemon, FIREWALL_MODULE  # noqa: E402

SYSCONF_DIR = os.environ.get("SYSCONF_DIR", "")
FACTORY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                       "factory-settings.json")
RULE = {"addEffect": "0", "ipAddress": "192.168.1.23", "protocol": "TCP", "dFromPort": "80", "dToPort": "443",
        "comment": "kids"}


class TruthTest(unittest.TestCase):
    """A daemon on a fresh store; settings() writes sysconf.conf beside it."""

    extra = ()

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="webcfgd-truth-")
        self.nft = os.path.join(self.folder, "nft")
        with open(self.nft, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(self.nft, 0o755)
        self.daemon = self.new_daemon()
        self.settings("apply = 0")
        self.daemon.set_password()
        self.daemon.start()
        self.token = self.daemon.login()

    def new_daemon(self, extra=None):
        return Daemon(self.folder, FIREWALL_MODULE, sysconf_dir=SYSCONF_DIR,
                      extra=self.extra if extra is None else extra, tls=False)

    def tearDown(self):
        status = self.daemon.stop()
        log = self.daemon.log_text()
        shutil.rmtree(self.folder, ignore_errors=True)
        self.assertEqual(status, 0, log)

    def settings(self, *lines):
        os.makedirs(os.path.dirname(self.daemon.store), exist_ok=True)
        with open(os.path.join(os.path.dirname(self.daemon.store), "sysconf.conf"), "w") as f:
            f.write("services = 0\nnft = %s\n" % self.nft + "".join(line + "\n" for line in lines))

    def get(self, path):
        status, _, text = self.daemon.request("GET", "/api/" + path, headers={"Authorization": "Bearer " + self.token})
        self.assertEqual(status, 200, text)
        return json.loads(text)

    def hook(self, name, fields):
        status, _, text = self.daemon.call(self.token, name, fields)
        self.assertEqual(status, 200, name + " " + text)

    def problems(self, table=None):
        return [p for p in self.get("check")["problems"] if table is None or p["table"] == table]


class EnforcingTest(TruthTest):
    def test_in_force_only_while_applying(self):
        # intent, sysconf.conf, enforcing, in force is the committed version
        # intent, sysconf.conf, a change applied under it, enforcing, in force is the committed version
        rows = [
            ("applying off: rendered, nothing in force", "apply = 0", True, False, False),
            ("applying on: loaded and in force", "apply = 1", True, True, True),
            ("turned off: the version loaded last is no longer said to be in force", "apply = 0", False, False, False),
            ("off, then a change", "apply = 0", True, False, False),
        ]
        committed = 0
        for intent, line, change, enforcing, in_force in rows:
            with self.subTest(intent):
                self.settings(line)
                if change:
                    committed += 1
                    self.hook("setFirewallType", {"firewallType": str(committed)})
                    result = "applied" if enforcing else "rendered"  # the last run's
                status = self.get("status")
                self.assertEqual((status["committed"], status["rendered"], status["enforcing"]),
                                 (committed, committed, enforcing), status)
                self.assertEqual(status["in_force"], committed if in_force else None, status)
                self.assertEqual(status["result"], result)
                hint = self.problems("enforcing")
                if enforcing:
                    self.assertEqual((status["enforce_hint"], hint), ("", []))
                else:
                    self.assertIn("WEBCFG_FIREWALL_APPLY=1", status["enforce_hint"])
                    # Where the setting lives: the package's settings file
                    # in the installed build, run.sh's environment otherwise.
                    self.assertRegex(status["enforce_hint"], r"scripts/run\.sh|/etc/webcfgd/webcfgd\.conf")
                    self.assertEqual(len(hint), 1)
                    self.assertTrue(hint[0]["message"].startswith(
                        "Rules are saved but this router is not enforcing them. "), hint)
                    self.assertIn(status["enforce_hint"], hint[0]["message"])
                    self.assertEqual(self.get("check")["problems"][0], hint[0], "it comes first")

    def test_unusable_settings_enforce_nothing_and_say_why(self):
        self.settings("apply = yes")
        status = self.get("status")
        self.assertEqual((status["enforcing"], status["in_force"]), (False, None))
        self.assertIn('bad value for apply: "yes"', status["enforce_hint"])
        self.assertIn('bad value for apply', self.problems("enforcing")[0]["message"])


class SwitchedOffTest(TruthTest):
    """Every part whose switch is off while it holds rules is listed, with
    how many; switched on, or empty, it is not."""

    DOCUMENT_TABLES = {
        "port_forward": [{"ipAddress": "192.168.1.50", "protocol": "TCP", "wanPortFrom": 8080, "wanPortTo": 8080,
                          "lanPortFrom": 80, "lanPortTo": 80, "comment": ""}],
        "ip_port_filter": [{"ipAddress": "192.168.1.20", "protocol": "TCP", "portFrom": 80, "portTo": 80,
                            "enabled": True, "comment": "a"},
                           {"ipAddress": "192.168.1.21", "protocol": "UDP", "portFrom": 53, "portTo": 53,
                            "enabled": False, "comment": "paused"}],
        "mac_filter": [{"macAddress": "00:11:22:33:44:55", "enabled": True, "comment": ""},
                       {"macAddress": "00:11:22:33:44:56", "enabled": True, "comment": ""},
                       {"macAddress": "00:11:22:33:44:57", "enabled": True, "comment": ""}],
        "url_filter": [],
        "ip_qos": [{"ipStart": "192.168.1.10", "ipEnd": "192.168.1.20", "upBandwidth": 512, "downBandwidth": 2048,
                    "comment": ""}],
        "schedule": [],
        "mac_qos": [{"macAddress": "00:11:22:33:44:66", "priority": "2"}],
    }
    EXPECTED = {
        "port_forward": "Port forwarding is off: 1 rule is not enforced.",
        "ip_port_filter": "IP/port filter is off: 2 rules are not enforced.",
        "mac_filter": "MAC filter is off: 3 rules are not enforced.",
        "ip_qos": "IP QoS is off: 1 rule is not enforced.",
        "mac_qos": "MAC QoS is off: 1 device is not enforced.",
    }

    def load(self, switches):
        document = self.get("config")
        document["tables"] = self.DOCUMENT_TABLES
        document["settings"].update(switches)
        status, _, text = self.daemon.post("/api/config", document, token=self.token)
        self.assertEqual(status, 200, text)

    def switched_off(self):
        return {p["table"]: p["message"] for p in self.problems() if p["table"] != "enforcing" and p["rule"] is None}

    def test_each_part_switched_off_with_rules_is_listed_with_its_count(self):
        self.load({})
        self.assertEqual(self.switched_off(), self.EXPECTED)
        self.load({"portForwardEnabled": True, "macFilterEnabled": True, "urlFilterEnabled": True})
        self.assertEqual(self.switched_off(), {t: m for t, m in self.EXPECTED.items()
                                               if t not in ("port_forward", "mac_filter")})
        self.load({"ipPortFilterEnabled": True, "ipQosEnabled": True, "macQosEnabled": True})
        self.assertEqual(self.switched_off(), {})


class CountsSayWhatTest(TruthTest):
    """What each counters entry counts, and why a URL table's rule is out of
    force by its own text: a parental window, a text that blocks no name.
    Applying is on and nft lists an empty table."""

    DEVICE = "00:11:22:33:44:55"

    def setUp(self):
        super().setUp()
        with open(self.nft, "w") as f:
            f.write('#!/bin/sh\ncase "$*" in *list*) echo \'{"nftables": [{"metainfo": {}}]}\';; esac\nexit 0\n')
        self.settings("apply = 1")

    def add(self, table, item):
        status, _, text = self.daemon.request("POST", "/api/v1/tables/" + table, json.dumps(item), headers={
            "Authorization": "Bearer " + self.token, "Content-Type": "application/json"})
        self.assertEqual(status, 201, text)
        return json.loads(text)["id"]

    def parental(self, keyword, week, start, end):
        return {"createTime": "", "text": "%s%s%03d%s%s" % (keyword, self.DEVICE, week, start, end)}

    def spoil(self, text, spoilt):
        """Rewrites a stored URL text as an older writer could have left it."""
        import sqlite3
        db = sqlite3.connect(self.daemon.store, timeout=30)
        try:
            with db:
                for tbl, seq, data in db.execute("SELECT tbl, seq, data FROM entry").fetchall():
                    if data.startswith(text.encode() + b"\0"):
                        data = spoilt.encode() + bytes(len(data) - len(spoilt))
                        db.execute("UPDATE entry SET data = ? WHERE tbl = ? AND seq = ?", (data, tbl, seq))
                        return
        finally:
            db.close()
        self.fail("no stored text " + text)

    def test_each_entry_says_its_unit_and_why_it_is_out_of_force(self):
        now = time.localtime()
        today = 1 << now.tm_wday  # bit 0 Monday, as time.localtime counts
        later = 1 << ((now.tm_wday + 3) % 7)  # neither today nor a window from yesterday
        # table, item, unit, in force, reason
        rows = [
            ("port_forward", {"ipAddress": "192.168.1.20", "protocol": "TCP", "wanPortFrom": 8080, "wanPortTo": 8080,
                              "lanPortFrom": 80, "lanPortTo": 80, "comment": "web"}, "connections", False,
             "not in the ruleset in force"),
            ("ip_port_filter", {"ipAddress": "192.168.1.23", "protocol": "TCP", "portFrom": 80, "portTo": 80,
                                "enabled": True, "comment": "kids"}, "packets", False, "not in the ruleset in force"),
            ("url_filter", {"createTime": "", "text": "ads.example.com"}, "packets", True, None),
            ("url_filter", self.parental("games", 127, "0000", "2359"), "packets", True, None),
            ("url_filter", self.parental("chat", today, "0000", "2359"), "packets", True, None),
            ("url_filter", self.parental("video", later, "0000", "2359"), "packets", False, "outside its time window"),
            ("url_filter", {"createTime": "", "text": "spoilt.example.com"}, "packets", False, None),  # spoilt below
        ]
        switches = {"portForwardEnabled": True, "ipPortFilterEnabled": True, "urlFilterEnabled": True}
        status, _, text = self.daemon.request("PUT", "/api/v1/settings", json.dumps(switches), headers={
            "Authorization": "Bearer " + self.token, "Content-Type": "application/json"})
        self.assertEqual(status, 200, text)
        ids = [self.add(table, item) for table, item, *_ in rows]
        self.spoil("spoilt.example.com", "/")
        entries = self.get("counters")["rules"]
        by_table = {}
        for (table, item, unit, in_force, reason), made in zip(rows, ids):
            by_table[table] = by_table.get(table, 0) + 1
            with self.subTest(table=table, item=item):
                entry = next(e for e in entries if e["table"] == table and e["index"] == by_table[table])
                if reason or in_force:  # a spoilt text is another identity
                    self.assertEqual(entry["id"], made)
                self.assertEqual((entry["unit"], entry["in_force"]), (unit, in_force), entry)
                if table == "url_filter":
                    self.assertEqual((entry["counted"], entry["enforced_by"]), (False, "the LAN resolver"), entry)
                if in_force:
                    self.assertNotIn("reason", entry)
                elif reason:
                    self.assertEqual(entry["reason"], reason)
                else:
                    self.assertTrue(entry["reason"].startswith("This blocks no name"), entry)
        spoilt = [p for p in self.problems("url_filter") if p["message"].startswith("This blocks no name")]
        self.assertEqual([p["rule"]["position"] for p in spoilt], [5], self.problems("url_filter"))


class DevicesTest(TruthTest):
    LEASES = ("1999999999 02:00:00:00:00:23 192.168.1.23 printer *\n"
              "1999999999 02:00:00:00:00:24 192.168.1.24 * *\n"
              "1999999999 02:00:00:00:00:25 fd00::25 phone *\n")

    def test_without_the_lan_interface_the_leases_are_listed_and_the_reply_says_why(self):
        leases = os.path.join(self.folder, "leases")
        with open(leases, "w") as f:
            f.write(self.LEASES)
        rows = [
            # intent, settings, devices (ip, name, state), problems
            ("no such interface, leases", ["lan_if = nosuchlan0", "leases = " + leases],
             [("192.168.1.23", "printer", "lease"), ("192.168.1.24", None, "lease")],
             ["LAN interface nosuchlan0 not found"]),
            ("no such interface, no lease file", ["lan_if = nosuchlan0"], [], ["LAN interface nosuchlan0 not found"]),
            # loopback has no neighbours: the leases are not listed as if they were there
            ("the neighbour table read: its devices only", ["lan_if = lo", "leases = " + leases], [], []),
        ]
        for intent, lines, devices, problems in rows:
            with self.subTest(intent):
                self.settings(*lines)
                reply = self.get("devices")
                self.assertEqual([(d["ip"], d["name"], d["state"]) for d in reply["devices"]], devices, reply)
                self.assertEqual(reply["problems"], problems)


class FactoryTest(unittest.TestCase):
    """--factory FILE: a store without a version starts from FILE, as one
    version "factory settings"; a store with one is left alone."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="webcfgd-factory-")
        self.daemon = None
        with open(FACTORY) as f:
            self.factory = json.load(f)

    def tearDown(self):
        if self.daemon and self.daemon.process:
            self.daemon.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self, factory):
        self.daemon = Daemon(self.folder, FIREWALL_MODULE, sysconf_dir=SYSCONF_DIR, tls=False,
                             extra=["--factory", factory] if factory else [])
        if not os.path.exists(os.path.join(self.folder, "var", "admin.pwhash")):
            self.daemon.set_password()
        self.daemon.start()
        self.token = self.daemon.login()

    def stop(self):
        self.assertEqual(self.daemon.stop(), 0, self.daemon.log_text())

    def get(self, path):
        status, _, text = self.daemon.request("GET", "/api/" + path, headers={"Authorization": "Bearer " + self.token})
        self.assertEqual(status, 200, text)
        return json.loads(text)

    def history(self):
        return [(v["version"], v["origin"]) for v in self.get("history")["versions"]]

    def test_a_new_store_starts_from_the_factory_settings_once(self):
        self.start(FACTORY)
        self.assertEqual(self.history(), [(1, "factory settings")])
        self.assertEqual(self.get("config"), self.factory)
        self.assertIn("factory settings %s imported as version 1" % FACTORY, self.daemon.log_text())
        self.assertEqual([p for p in self.get("check")["problems"] if p["table"] != "enforcing"], [],
                         "the factory settings have no problem")
        status, _, text = self.daemon.call(self.token, "setFirewallType", {"firewallType": "5"})
        self.assertEqual(status, 200, text)
        self.stop()
        self.start(FACTORY)
        self.assertEqual(self.history(), [(2, "setFirewallType"), (1, "factory settings")], "imported once")
        self.assertEqual(self.get("config")["settings"]["firewallType"], 5)

    def test_a_store_with_a_version_is_left_alone(self):
        self.start(None)
        status, _, text = self.daemon.call(self.token, "setFirewallType", {"firewallType": "7"})
        self.assertEqual(status, 200, text)
        before = self.get("config")
        self.stop()
        self.start(FACTORY)
        self.assertEqual(self.history(), [(1, "setFirewallType")])
        self.assertEqual(self.get("config"), before)
        self.assertNotIn("imported", self.daemon.log_text())

    def test_a_broken_factory_file_leaves_the_store_empty_and_is_named_while_the_daemon_serves(self):
        bad_item = json.loads(json.dumps(self.factory))
        bad_item["settings"]["remotePort"] = 70000
        with_nul = json.loads(json.dumps(self.factory))
        with_nul["tables"]["mac_filter"] = [{"macAddress": "00:11:22:33:44:55", "enabled": True, "comment": "a\u0000b"}]
        cases = [
            # intent, file text (None: no file), words of the reason
            ("not JSON", '{"schema": 2, "settings": {', "factory.json: not JSON"),
            ("a bad value: nothing of the document is written", json.dumps(bad_item), "/settings/remotePort"),
            ("no such file", None, "factory.json: No such file or directory"),
            ("a NUL in a text, which the parser would cut", json.dumps(with_nul), "holds a NUL character"),
        ]
        for intent, text, words in cases:
            with self.subTest(intent):
                path = os.path.join(self.folder, "factory.json")
                if os.path.exists(path):
                    os.remove(path)
                if text is not None:
                    with open(path, "w") as f:
                        f.write(text)
                self.start(path)
                self.assertIn("the factory settings were not imported, the store stays empty", self.daemon.log_text())
                self.assertIn(words, self.daemon.log_text())
                self.assertEqual((self.get("status")["committed"], self.history()), (0, []))
                named = [p for p in self.get("check")["problems"] if p["table"] == "factory"]
                self.assertEqual(len(named), 1, named)
                self.assertIn(words, named[0]["message"])
                self.stop()
                os.remove(self.daemon.log_path)
        # Mended, the next start imports it.
        self.start(FACTORY)
        self.assertEqual(self.history(), [(1, "factory settings")])


def main():
    if not SYSCONF_DIR:
        sys.exit("set SYSCONF_DIR")
    test_webcfgd.main()


if __name__ == "__main__":
    main()
