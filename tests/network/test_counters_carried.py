#!/usr/bin/env python3
"""Counts that survive: a rule's count carried through applies of other
changes, and seeded from the saved counts when no table of ours is loaded
(a boot), with the firewall applied in network namespaces of this run (as
root)."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import netlab  # noqa: E402
from netlab import LAN_IP, WAN_IP  # noqa: E402

PACKET = 28 + 10  # one datagram of 10 bytes, as IPv4 counts it


class CountsCarried(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.Lab("car")
        cls.addClassCleanup(cls.lab.close)
        cls.lab.start_daemon()
        cls.token = cls.lab.login()
        cls.lab.listen_udp(cls.lab.wan, 5001)

    def api_count(self, comment):
        time.sleep(1.05)  # past the one-second cache
        status, reply = self.lab.http("GET", "counters", token=self.token)
        self.assertEqual(status, 200, reply)
        found = [r for r in reply["rules"] if r["rule"].get("comment") == comment]
        self.assertEqual(len(found), 1, reply)
        return found[0]

    def kernel_count(self, identity):
        """(packets, bytes) of the identity's rules and elements, as nft lists them."""
        done = self.lab.nsx(self.lab.rtr, "nft", "-j", "list", "table", "inet", "webcfg")
        packets = octets = 0
        for entry in json.loads(done.stdout)["nftables"]:
            rule = entry.get("rule")
            if rule and identity in rule.get("comment", ""):
                for statement in rule["expr"]:
                    if isinstance(statement.get("counter"), dict):
                        packets += statement["counter"]["packets"]
                        octets += statement["counter"]["bytes"]
            for item in (entry.get("set") or entry.get("map") or {}).get("elem", []):
                element = (item[0] if isinstance(item, list) else item).get("elem", {})
                if identity in element.get("comment", "") and "counter" in element:
                    packets += element["counter"]["packets"]
                    octets += element["counter"]["bytes"]
        return packets, octets

    def sysconf(self):
        return self.lab.nsx(self.lab.rtr, "env", "APMIB_STORE=" + self.lab.store,
                            os.path.join(self.lab.build, "sysconf", "sysconf"), "firewall", check=False, timeout=60)

    def test_1_an_unrelated_change_leaves_the_count_where_it_was(self):
        lab = self.lab
        lab.hook(self.token, "setIpPortFilterRules", addEffect=1, enable=1)
        lab.hook(self.token, "setIpPortFilterRules", addEffect=0, ipAddress=LAN_IP, protocol="UDP",
                 dFromPort=5001, dToPort=5001, comment="kept")
        lab.send_udp(lab.lan, WAN_IP, 5001, 5, payload=10)
        before = self.api_count("kept")
        self.assertEqual((before["packets"], before["bytes"]), (5, 5 * PACKET), before)
        # Another table's rule, through the API: a whole new ruleset is loaded.
        lab.hook(self.token, "setMacFilterRules", addEffect=1, enable=1)
        lab.hook(self.token, "setMacFilterRules", addEffect=0, macAddress="02:00:00:00:00:99", comment="other")
        self.assertTrue(self.api_count("other")["in_force"])
        after = self.api_count("kept")
        self.assertEqual(after["id"], before["id"])
        self.assertEqual((after["packets"], after["bytes"]), (5, 5 * PACKET), "the count was carried")
        lab.send_udp(lab.lan, WAN_IP, 5001, 3, payload=10)
        self.assertEqual(self.api_count("kept")["packets"], 8, "and counts on from there")
        type(self).kept = after["id"]

    def test_2_with_no_table_loaded_the_saved_counts_seed_it(self):
        lab = self.lab
        identity = self.kept
        # The daemon would keep its own counts there; it is stopped first.
        lab.stop_daemon()
        saved = os.path.join(lab.work, "counters.json")
        with open(saved, "w") as f:
            json.dump({"version": 1, "saved": "2027-01-02T03:04:00Z",
                       "rules": {identity: {"packets": 1000, "bytes": 38000}}}, f)
        lab.nsx(lab.rtr, "nft", "delete", "table", "inet", "webcfg")
        done = self.sysconf()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.kernel_count(identity), (1000, 38000))
        lab.send_udp(lab.lan, WAN_IP, 5001, 2, payload=10)
        self.assertEqual(self.kernel_count(identity), (1002, 38000 + 2 * PACKET))
        # With the table loaded, its counts win over the saved ones.
        done = self.sysconf()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.kernel_count(identity)[0], 1002)

    def test_3_a_damaged_or_missing_file_seeds_nothing_and_the_apply_goes_on(self):
        lab = self.lab
        saved = os.path.join(lab.work, "counters.json")
        for text in ('{"version": 1, "rules": {', None):
            if text is None:
                os.remove(saved)
            else:
                with open(saved, "w") as f:
                    f.write(text)
            lab.nsx(lab.rtr, "nft", "delete", "table", "inet", "webcfg")
            done = self.sysconf()
            self.assertEqual(done.returncode, 0, done.stderr)
            # A damaged file is said once; no file at all (a first boot) is no news.
            said = [line for line in done.stderr.splitlines() if "counters.json" in line]
            self.assertEqual(len(said), 0 if text is None else 1, done.stderr)
            self.assertEqual(self.kernel_count(self.kept), (0, 0))


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("SKIP: the network tests need root")
        sys.exit(0)
    unittest.main(verbosity=2)
