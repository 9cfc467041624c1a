#!/usr/bin/env python3
"""A bedtime as the Devices page writes it (the schedule, then the MAC filter
rule, then the switch) drops the device's packets inside its window and
passes them outside, with the router in a zone of its own (Asia/Tokyo,
nine hours from the kernel's UTC) and windows that run past midnight."""

import datetime
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import netlab  # noqa: E402
from netlab import WAN_IP  # noqa: E402

ZONE = "Asia/Tokyo"
PORT = 5301


def tokyo_now():
    # Asia/Tokyo has kept UTC+9 since 1951.
    return datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=9)


class Bedtime(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        now = tokyo_now()
        if now.hour == 23 and now.minute >= 50 or now.hour == 0 and now.minute < 10:
            raise unittest.SkipTest("too close to the router's midnight for windows a few minutes from now")
        os.environ["TZ"] = ZONE  # the daemon, and the sysconf it runs, read the router's zone from it
        cls.lab = netlab.Lab("bed")
        cls.addClassCleanup(cls.lab.close)
        cls.lab.start_daemon()
        cls.token = cls.lab.login()
        cls.mac = cls.lab.lan_mac.upper()

    @classmethod
    def tearDownClass(cls):
        os.environ.pop("TZ", None)

    def bedtime(self, day, start, end):
        """The Devices page's calls for a bedtime on one day (0 Monday)."""
        hook = lambda name, **f: self.lab.hook(self.token, name, **f)
        hook("setScheduleRules", actionType="add", scheduleRulesList="2,1,%d,%s-%s,0,%s" % (2 << day, start, end, self.mac))
        hook("setMacFilterRules", addEffect=0, macAddress=self.mac, comment="bedtime lab")
        hook("setMacFilterRules", addEffect=1, enable=1)

    def tearDown(self):
        # The rule goes, and its schedule with it.
        self.lab.hook(self.token, "delMacFilterRules", delRule0="ON")

    def arrived(self, count=5):
        """How many of count datagrams from the LAN host reach the WAN host."""
        sink = subprocess.Popen(["ip", "netns", "exec", self.lab.wan, "python3", "-c",
                                 "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                 "s.bind(('0.0.0.0',%d)); s.settimeout(1.5); n=0\n"
                                 "print('ready', flush=True)\n"
                                 "try:\n  while True: s.recv(2048); n+=1\nexcept OSError: pass\nprint(n)" % PORT],
                                stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(sink.stdout.readline().strip(), "ready")
            self.lab.send_udp(self.lab.lan, WAN_IP, PORT, count)
            return int(sink.communicate(timeout=15)[0].strip())
        finally:
            if sink.poll() is None:
                sink.kill()
                sink.wait()

    def settled(self, want, seconds=15):
        """Packets arrive as want says once the applied ruleset is in force."""
        deadline = time.monotonic() + seconds
        while True:
            got = self.arrived()
            if got == want or time.monotonic() > deadline:
                return got
            time.sleep(0.5)

    def window(self, first, last):
        at = lambda m: (tokyo_now() + datetime.timedelta(minutes=m)).strftime("%H:%M")
        return at(first), at(last)

    def test_a_window_from_yesterday_past_midnight_drops_the_device_this_morning(self):
        today = tokyo_now().weekday()
        # Yesterday from a few minutes from now's time of day, past midnight,
        # until two minutes from now: it holds now.
        start, end = self.window(3, 2)
        self.bedtime((today - 1) % 7, start, end)
        self.assertEqual(self.settled(0), 0, "inside yesterday's bedtime past midnight the device's packets are dropped")

    def test_the_same_window_started_today_is_not_yet_in_force(self):
        today = tokyo_now().weekday()
        start, end = self.window(3, 2)
        self.bedtime(today, start, end)
        time.sleep(1.05)  # past the counters' one-second cache
        status, reply = self.lab.http("GET", "counters", token=self.token)
        rule = [r for r in reply["rules"] if r["table"] == "mac_filter"]
        self.assertEqual([(r["in_force"], r.get("reason")) for r in rule], [(False, "outside its schedule")], reply)
        self.assertEqual(self.settled(5), 5, "before today's bedtime begins the device's packets pass")

    def test_a_bedtime_that_holds_now_drops_and_its_removal_lets_through(self):
        today = tokyo_now().weekday()
        start, end = self.window(-3, 3)
        self.bedtime(today, start, end)
        self.assertEqual(self.settled(0), 0)
        status, reply = self.lab.http("GET", "counters", token=self.token)
        rule = [r for r in reply["rules"] if r["table"] == "mac_filter"]
        self.assertEqual(len(rule), 1, reply)
        self.assertTrue(rule[0]["in_force"], rule)
        self.lab.hook(self.token, "delMacFilterRules", delRule0="ON")
        self.assertEqual(self.settled(5), 5)
        # tearDown deletes one rule: give it one.
        self.lab.hook(self.token, "setMacFilterRules", addEffect=0, macAddress="02:00:00:00:00:99", comment="spare")


if __name__ == "__main__":
    unittest.main()
