#!/usr/bin/env python3
"""Safe mode through real HTTP, with the firewall applied in network
namespaces of this run (as root). The administrator reaches the router from
the WAN host through remote management (port 8443); switching remote
management off cuts that address off, which safe mode must undo."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import netlab  # noqa: E402
from netlab import ROUTER_WAN_IP, ROUTER_WAN_IP6  # noqa: E402

REMOTE = 8443


class SafeMode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.Lab("safe")
        # Also when the rest of the set-up fails (tearDownClass would not run).
        cls.addClassCleanup(cls.lab.close)
        cls.lab.start_daemon()
        cls.local = cls.lab.login()
        cls.lab.hook(cls.local, "setFirewallType", firewallType=1)
        cls.lab.hook(cls.local, "setRemoteCfg", remoteEnabled=1, port=REMOTE)

    # ---- helpers ------------------------------------------------------------

    def from_wan(self, method, path, fields=None, token=None, timeout=3, host=ROUTER_WAN_IP):
        return self.lab.http(method, path, fields, token=token, ns=self.lab.wan, host=host, port=REMOTE,
                             timeout=timeout)

    def wan_reaches_daemon(self):
        # Any answer will do (401 without a session); a wrong password would
        # slow the next logins down.
        status, _ = self.from_wan("GET", "safe", timeout=2)
        return status != 0

    def wan_login(self):
        status, reply = self.from_wan("POST", "login", {"password": netlab.PASSWORD})
        self.assertEqual(status, 200, reply)
        return reply["token"]

    def versions(self):
        """(number, origin) of every version, oldest first."""
        status, reply = self.lab.http("GET", "history", token=type(self).local)
        self.assertEqual(status, 200, reply)
        return sorted((v["version"], v["origin"]) for v in reply["versions"])

    def newest(self):
        return self.versions()[-1][0]

    def rollbacks(self):
        return [n for n, origin in self.versions() if origin == "rollback"]

    def wait_for(self, predicate, seconds, what):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if predicate():
                return
            time.sleep(0.25)
        self.fail("%s within %d s" % (what, seconds))

    def safe(self, token):
        status, reply = self.lab.http("GET", "safe", token=token)
        self.assertEqual(status, 200, reply)
        return reply["safe"]

    def remote_enabled(self):
        return self.lab.hook(self.local, "getRemoteCfg")

    def begin(self, token, seconds=30, **where):
        status, reply = self.lab.http("POST", "safe/begin", {"seconds": seconds}, token=token, **where)
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["owner"], "you")
        return reply

    # ---- cases --------------------------------------------------------------

    def test_0_remote_management_answers_over_ipv4_and_ipv6(self):
        """One listener ([::]) takes both families, from the WAN side."""
        for host in (ROUTER_WAN_IP, ROUTER_WAN_IP6):
            with self.subTest(host):
                status, reply = self.from_wan("POST", "login", {"password": netlab.PASSWORD}, host=host)
                self.assertEqual(status, 200, reply)
                self.assertEqual(self.lab.http("POST", "logout", {}, token=reply["token"], ns=self.lab.wan, host=host,
                                               port=REMOTE)[0], 200)

    def test_1_a_change_that_cuts_the_admin_off_is_undone_at_the_deadline(self):
        self.assertTrue(self.wan_reaches_daemon())
        admin = self.wan_login()
        before = self.newest()
        status, window = self.from_wan("POST", "safe/begin", {"seconds": 30}, token=admin)
        self.assertEqual(status, 200, window)
        self.assertEqual(window["returns_to"], before)
        self.assertTrue(28 <= window["seconds_left"] <= 30, window)
        status, _ = self.from_wan("POST", "safe/begin", {"seconds": 30}, token=admin)
        self.assertEqual(status, 409, "a second window is refused")
        # The admin switches remote management off: the answer never comes back.
        self.from_wan("POST", "setRemoteCfg", {"remoteEnabled": "0"}, token=admin)
        self.assertFalse(self.wan_reaches_daemon(), "remote management is off")
        # Another session sees the window and may not change anything.
        self.assertEqual(self.lab.http("GET", "status", token=self.local)[1]["safe"]["owner"], "other")
        other = self.safe(self.local)
        self.assertEqual(other["owner"], "other")
        self.assertEqual(other["returns_to"], before)
        status, reply = self.lab.http("POST", "setFirewallType", {"firewallType": "2"}, token=self.local)
        self.assertEqual(status, 409, reply)
        self.assertIn("safe window", reply["error"])
        self.assertRegex(reply["error"], r"^a safe window of another session is open: "
                         r"changes wait until it is kept or undone, at most \d+ s$")
        status, reply = self.lab.http("POST", "safe/keep", token=self.local)
        self.assertEqual(status, 409, "only the owner keeps")
        self.assertRegex(reply["error"], r"^the safe window belongs to another session: it closes when that "
                         r"session keeps or undoes it, or by itself in \d+ s$")
        status, _ = self.lab.http("POST", "getFirewallType", token=self.local)
        self.assertEqual(status, 200, "reading stays possible")
        self.wait_for(self.wan_reaches_daemon, 40, "the WAN address reaches the daemon again")
        self.assertIsNone(self.safe(self.local))
        self.assertEqual(len(self.rollbacks()), 1)
        status = self.lab.http("GET", "status", token=self.local)[1]
        self.assertEqual(status["result"], "applied", status)
        self.assertEqual(status["in_force"], status["committed"], "the rollback is the version in force")

    def test_2_keep_keeps(self):
        admin = self.lab.login()
        self.begin(admin)
        self.lab.hook(admin, "setVpnPassCfg", wanPingFilter=1, l2tpPassThru=1, pptpPassThru=1, ipsecPassThru=1)
        kept_at = self.newest()
        status, reply = self.lab.http("POST", "safe/keep", token=admin)
        self.assertEqual(status, 200, reply)
        self.assertIsNone(self.safe(admin))
        status, _ = self.lab.http("POST", "safe/keep", token=admin)
        self.assertEqual(status, 409, "nothing left to keep")
        rollbacks = len(self.rollbacks())
        time.sleep(31)
        self.assertEqual(self.newest(), kept_at, "nothing went back after the deadline")
        self.assertEqual(len(self.rollbacks()), rollbacks)

    def test_3_undo_undoes_at_once(self):
        admin = self.wan_login()
        window = self.from_wan("POST", "safe/begin", {"seconds": 600}, token=admin)[1]
        self.from_wan("POST", "setRemoteCfg", {"remoteEnabled": "1", "port": "8444"}, token=admin)
        self.assertFalse(self.wan_reaches_daemon(), "remote management moved to 8444")
        status, reply = self.lab.http("POST", "safe/undo", token=admin, ns=self.lab.wan, host=ROUTER_WAN_IP, port=8444)
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["returned_to"], window["returns_to"])
        status, applied = self.lab.http("GET", "status", token=admin, ns=self.lab.wan, host=ROUTER_WAN_IP, port=REMOTE)
        self.assertEqual(applied["result"], "applied", applied)
        self.assertIsNone(applied["safe"])
        self.assertTrue(self.wan_reaches_daemon(), "back on 8443 as soon as undo answered")
        self.assertEqual(self.versions()[-1][1], "rollback")

    def test_4_the_owners_logout_rolls_back(self):
        admin = self.lab.login()
        self.begin(admin, seconds=600)
        self.lab.hook(admin, "setRemoteCfg", remoteEnabled=0)
        rollbacks = len(self.rollbacks())
        status, _ = self.lab.http("POST", "logout", token=admin)
        self.assertEqual(status, 200)
        self.wait_for(lambda: len(self.rollbacks()) == rollbacks + 1, 5, "the logout rolls back")
        self.wait_for(self.wan_reaches_daemon, 5, "remote management is back")
        self.assertIsNone(self.safe(self.local))

    def test_5_kill9_then_restart_after_the_deadline_rolls_back_at_start(self):
        admin = self.lab.login()
        self.begin(admin, seconds=30)
        self.lab.hook(admin, "setRemoteCfg", remoteEnabled=0)
        rollbacks = len(self.rollbacks())
        self.lab.kill9()
        time.sleep(31)
        self.lab.start_daemon()
        type(self).local = self.lab.login()
        self.assertEqual(len(self.rollbacks()), rollbacks + 1, "rolled back before serving, once")
        self.assertTrue(self.wan_reaches_daemon())
        self.assertIsNone(self.safe(self.local))

    def test_6_kill9_then_restart_before_the_deadline_counts_on_and_rolls_back_once(self):
        admin = self.lab.login()
        window = self.begin(admin, seconds=30)
        deadline = time.time() + window["seconds_left"]
        self.lab.hook(admin, "setRemoteCfg", remoteEnabled=0)
        rollbacks = len(self.rollbacks())
        self.lab.kill9()
        self.lab.start_daemon()
        type(self).local = self.lab.login()
        after = self.safe(type(self).local)
        self.assertIsNotNone(after, "the window goes on after the restart")
        self.assertEqual(after["returns_to"], window["returns_to"])
        self.assertLessEqual(abs(time.time() + after["seconds_left"] - deadline), 2, "the same deadline")
        status, reply = self.lab.http("POST", "setFirewallType", {"firewallType": "3"}, token=self.local)
        self.assertEqual(status, 409, "changes wait for a window left by the last run")
        self.assertRegex(reply["error"], r"^a safe window left by the daemon's last run is open: ")
        self.assertEqual(len(self.rollbacks()), rollbacks)
        self.wait_for(self.wan_reaches_daemon, 40, "the rollback at the old deadline")
        self.assertEqual(len(self.rollbacks()), rollbacks + 1)
        # Never twice: another restart finds nothing to do.
        self.lab.stop_daemon()
        self.lab.start_daemon()
        type(self).local = self.lab.login()
        time.sleep(1)
        self.assertEqual(len(self.rollbacks()), rollbacks + 1)

    def test_7_bad_windows_are_refused_and_outside_the_lan_is_told(self):
        admin = self.lab.login()
        self.assertFalse(self.lab.http("GET", "safe", token=admin)[1]["outside_lan"])
        self.assertTrue(self.from_wan("GET", "safe", token=self.wan_login())[1]["outside_lan"])
        for seconds in (29, 601, "soon", 45.5):
            status, reply = self.lab.http("POST", "safe/begin", {"seconds": seconds}, token=admin)
            self.assertEqual(status, 400, (seconds, reply))
            self.assertEqual(reply["error"], "seconds must be a whole number from 30 to 600")
        status, reply = self.lab.http("POST", "safe/undo", token=admin)
        self.assertEqual(status, 409, reply)

    def test_8_another_sessions_revert_and_import_wait_while_the_owners_go_through(self):
        status, document = self.lab.http("GET", "config", token=self.local)
        self.assertEqual(status, 200, document)
        admin = self.lab.login()
        before = self.newest()
        self.begin(admin, seconds=600)
        vpn = lambda ping: self.lab.hook(admin, "setVpnPassCfg", wanPingFilter=ping, l2tpPassThru=1,
                                         pptpPassThru=1, ipsecPassThru=1)
        vpn(0)
        changed = self.newest()
        for path, body in (("revert", {"version": before}), ("config", document)):
            status, reply = self.lab.http("POST", path, body, token=self.local)
            self.assertEqual(status, 409, (path, reply))
            self.assertIn("safe window", reply["error"])
        self.assertEqual(self.newest(), changed, "nothing written for the other session")
        status, reply = self.lab.http("POST", "config", document, token=admin)
        self.assertEqual(status, 200, reply)
        self.assertEqual(self.versions()[-1], (reply["version"], "import"))
        vpn(0)
        status, reply = self.lab.http("POST", "revert", {"version": before}, token=admin)
        self.assertEqual(status, 200, reply)
        self.assertEqual(self.versions()[-1], (reply["version"], "revert"))
        self.assertEqual(self.safe(admin)["owner"], "you", "the owner's revert leaves the window open")
        status, reply = self.lab.http("POST", "safe/undo", token=admin)
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["returned_to"], before)
        self.assertIsNone(self.safe(self.local))


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("SKIP: the network tests need root")
        sys.exit(0)
    unittest.main(verbosity=2)
