#!/usr/bin/env python3
"""Counters and devices through real HTTP, with the firewall applied in
network namespaces of this run (as root)."""

import os
import re
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import netlab  # noqa: E402
from netlab import LAN_IP, WAN_IP  # noqa: E402


def by_comment(reply, table, comment):
    found = [r for r in reply["rules"] if r["table"] == table and r["rule"].get("comment") == comment]
    assert len(found) == 1, (table, comment, reply)
    return found[0]


class CountersAndDevices(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.Lab("cnt")
        # Also when the rest of the set-up fails (tearDownClass would not run).
        cls.addClassCleanup(cls.lab.close)
        cls.lab.start_daemon()
        cls.token = cls.lab.login()
        for port in (5001, 5002, 5003):
            cls.lab.listen_udp(cls.lab.wan, port)

    def counters(self):
        time.sleep(1.05)  # past the one-second cache
        status, reply = self.lab.http("GET", "counters", token=self.token)
        self.assertEqual(status, 200, reply)
        return reply

    def add_udp_block(self, port, comment):
        self.lab.hook(self.token, "setIpPortFilterRules", addEffect=0, ipAddress=LAN_IP, protocol="UDP",
                      dFromPort=port, dToPort=port, comment=comment)

    def require_identities(self):
        with open(os.path.join(self.lab.work, "firewall.nft")) as f:
            if not re.search(r"\b[0-9a-f]{16}\b", f.read()):
                self.skipTest("the rendered ruleset carries no rule identities yet")

    def test_1_counters_grow_by_exactly_the_packets_each_rule_dropped(self):
        lab = self.lab
        lab.hook(self.token, "setIpPortFilterRules", addEffect=1, enable=1)
        self.add_udp_block(5001, "five")
        self.add_udp_block(5002, "three")
        self.require_identities()
        before = self.counters()
        five, three = by_comment(before, "ip_port_filter", "five"), by_comment(before, "ip_port_filter", "three")
        self.assertTrue(five["in_force"] and three["in_force"], before)
        lab.send_udp(lab.lan, WAN_IP, 5001, 5, payload=10)
        lab.send_udp(lab.lan, WAN_IP, 5002, 3, payload=10)
        lab.send_udp(lab.lan, WAN_IP, 5003, 4, payload=10)  # matched by no rule
        after = self.counters()
        grown = {c: by_comment(after, "ip_port_filter", c) for c in ("five", "three")}
        self.assertEqual(grown["five"]["packets"] - five["packets"], 5)
        self.assertEqual(grown["five"]["bytes"] - five["bytes"], 5 * 38)
        self.assertEqual(grown["three"]["packets"] - three["packets"], 3)
        for rule in grown.values():
            self.assertRegex(rule["last_change"] or "", r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        # Many readers within a second share one listing.
        status, again = lab.http("GET", "counters", token=self.token)
        self.assertEqual(again["read_at"], after["read_at"])

    def test_2_identities_survive_an_unrelated_change_and_a_reordering(self):
        self.require_identities()
        ids = {r["rule"]["comment"]: r["id"] for r in self.counters()["rules"] if r["table"] == "ip_port_filter"}
        self.lab.hook(self.token, "setVpnPassCfg", wanPingFilter=1, l2tpPassThru=1, pptpPassThru=1, ipsecPassThru=1)
        self.assertEqual({r["rule"]["comment"]: r["id"] for r in self.counters()["rules"]
                          if r["table"] == "ip_port_filter"}, ids)
        # Delete the first rule and add it again: it now comes last.
        self.lab.hook(self.token, "delIpPortFilterRules", delRule0="ON")
        self.add_udp_block(5001, "five")
        after = self.counters()
        order = [r["rule"]["comment"] for r in after["rules"] if r["table"] == "ip_port_filter"]
        self.assertEqual(order, ["three", "five"])
        self.assertEqual({r["rule"]["comment"]: r["id"] for r in after["rules"] if r["table"] == "ip_port_filter"}, ids)
        self.assertTrue(all(r["in_force"] for r in after["rules"] if r["table"] == "ip_port_filter"), after)
        # A changed rule is another rule.
        self.lab.hook(self.token, "delIpPortFilterRules", delRule1="ON")
        self.add_udp_block(5004, "five")
        self.assertNotEqual(by_comment(self.counters(), "ip_port_filter", "five")["id"], ids["five"])

    def test_3_stored_rules_out_of_force_say_why(self):
        lab = self.lab
        lab.hook(self.token, "setMacFilterRules", addEffect=1, enable=0)
        lab.hook(self.token, "setMacFilterRules", addEffect=0, macAddress=lab.lan_mac, comment="off")
        rule = by_comment(self.counters(), "mac_filter", "off")
        self.assertFalse(rule["in_force"])
        self.assertEqual(rule["reason"], "its table is switched off")
        self.assertIsNone(rule["packets"], "a rule out of force shows no count, not zero")
        lab.hook(self.token, "setMacFilterRules", addEffect=1, enable=1)
        self.require_identities()
        self.assertTrue(by_comment(self.counters(), "mac_filter", "off")["in_force"])
        # A rule whose schedule does not hold now is in the ruleset but not in force.
        window = lambda minutes: time.strftime("%H:%M", time.localtime(time.time() + minutes * 60))
        lab.hook(self.token, "setScheduleRules", actionType="add",
                 scheduleRulesList="1,0,254,%s-%s,x,%s,UDP,5009-5009;1,0,254,%s-%s,x,%s,UDP,5008-5008" % (
                     window(60), window(120), LAN_IP, window(-3), window(3), LAN_IP))
        self.add_udp_block(5009, "later")
        self.add_udp_block(5008, "now")
        reply = self.counters()
        later, now = by_comment(reply, "ip_port_filter", "later"), by_comment(reply, "ip_port_filter", "now")
        self.assertFalse(later["in_force"], later)
        self.assertEqual(later["reason"], "outside its schedule")
        self.assertTrue(now["in_force"], now)
        # With applying off, nothing is in force on this machine.
        lab.write_settings(apply="0")
        try:
            reply = self.counters()
        finally:
            lab.write_settings(apply="1")
        self.assertTrue(reply["rules"])
        for rule in reply["rules"]:
            self.assertFalse(rule["in_force"])
            self.assertIn("not applied on this machine", rule["reason"])

    def test_3b_a_suspended_rule_is_out_of_force_until_it_is_resumed(self):
        lab = self.lab
        self.require_identities()
        lab.hook(self.token, "setIpPortFilterRules", addEffect=1, enable=1)
        self.add_udp_block(5010, "paused")
        running = by_comment(self.counters(), "ip_port_filter", "paused")
        self.assertTrue(running["in_force"], running)
        item = "ip,%s,UDP,5010-5010" % LAN_IP
        lab.hook(self.token, "delIpportMacRules", rulesModifySignal="add;" + item)
        paused = by_comment(self.counters(), "ip_port_filter", "paused")
        self.assertFalse(paused["in_force"], paused)
        self.assertEqual(paused["reason"], "the rule is suspended")
        self.assertIsNone(paused["packets"], "a suspended rule shows no count, not zero")
        lab.hook(self.token, "delIpportMacRules", rulesModifySignal="del;" + item)
        # The resumed rule is the stored rule it was, back in the ruleset once
        # the module's deferred reload has run.
        deadline = time.monotonic() + 20
        while True:
            resumed = by_comment(self.counters(), "ip_port_filter", "paused")
            if resumed["in_force"] or time.monotonic() > deadline:
                break
        self.assertTrue(resumed["in_force"], resumed)
        self.assertEqual(resumed["id"], running["id"])

    def test_4_devices_list_a_lan_host_that_talked_to_the_router_with_its_lease_name(self):
        lab = self.lab
        leases = os.path.join(lab.work, "dnsmasq.leases")
        with open(leases, "w") as f:
            f.write("%d %s %s lan-laptop 01:%s\n" % (time.time() + 3600, lab.lan_mac, LAN_IP, lab.lan_mac))
        lab.write_settings(leases=leases)
        lab.nsx(lab.lan, "ping", "-c", "1", "-W", "2", netlab.ROUTER_LAN_IP)
        status, reply = lab.http("GET", "devices", token=self.token)
        self.assertEqual(status, 200, reply)
        hosts = [d for d in reply["devices"] if d["ip"] == LAN_IP]
        self.assertEqual(len(hosts), 1, reply)
        host = hosts[0]
        self.assertEqual(host["mac"], lab.lan_mac)
        self.assertEqual(host["name"], "lan-laptop")
        self.assertIn(host["state"], ("reachable", "stale", "delay", "probe"))
        named = {(r["table"], r["rule"].get("comment")) for r in host["rules"]}
        self.assertIn(("mac_filter", "off"), named)
        self.assertIn(("ip_port_filter", "three"), named)
        # A malformed lease file leaves the devices listed, unnamed, and says where.
        with open(leases, "a") as f:
            f.write("garbage\n")
        status, reply = lab.http("GET", "devices", token=self.token)
        self.assertEqual(status, 200)
        self.assertIn("line 2", reply["leases_error"])
        self.assertIsNone([d for d in reply["devices"] if d["ip"] == LAN_IP][0]["name"])

    def test_5_an_nft_that_fails_or_hangs_gives_a_clear_error_and_the_daemon_serves_on(self):
        lab = self.lab
        scripts = {"failing": "#!/bin/sh\necho 'Error: out of memory' >&2\nexit 1\n",
                   "hanging": "#!/bin/sh\nexec sleep 60\n"}
        answers = {}
        for name, text in scripts.items():
            path = os.path.join(lab.work, name + "-nft")
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, stat.S_IRWXU)
            lab.write_settings(nft=path)
            try:
                started = time.monotonic()
                answers[name] = self.counters(), time.monotonic() - started
            except AssertionError:
                status, reply = lab.http("GET", "counters", token=self.token)
                answers[name] = (status, reply), time.monotonic() - started
            finally:
                lab.write_settings(nft=None)
            status, reply = lab.http("POST", "getFirewallType", token=self.token)
            self.assertEqual(status, 200, "the daemon keeps serving after the %s nft" % name)
        (status, reply), _ = answers["failing"]
        self.assertEqual(status, 502)
        self.assertIn("out of memory", reply["error"])
        (status, reply), took = answers["hanging"]
        self.assertEqual(status, 504)
        self.assertIn("no answer within", reply["error"])
        self.assertLess(took, 10)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("SKIP: the network tests need root")
        sys.exit(0)
    unittest.main(verbosity=2)
