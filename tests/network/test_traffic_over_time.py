#!/usr/bin/env python3
"""A rule's traffic over time in a router of network namespaces (as root):
its count grows by exactly what it matched and stays through a daemon
restart, its history holds that growth, and a real Prometheus scraping
/metrics with a read token answers the rule's rate."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
import netlab  # noqa: E402
from netlab import LAN_IP, PORT, WAN_IP  # noqa: E402

PROMETHEUS = shutil.which("prometheus")
PROMETHEUS_PORT = 19090


class TrafficOverTime(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.Lab("tot")
        cls.addClassCleanup(cls.lab.close)
        cls.lab.start_daemon()
        cls.token = cls.lab.login()
        cls.lab.listen_udp(cls.lab.wan, 5002)

    def rule(self):
        time.sleep(1.05)  # past the second a listing answers for
        status, reply = self.lab.http("GET", "counters", token=self.token)
        self.assertEqual(status, 200, reply)
        found = [r for r in reply["rules"] if r["rule"].get("comment") == "watched"]
        self.assertEqual(len(found), 1, reply)
        return found[0]

    def test_1_counts_grow_by_what_matched_and_stay_through_a_restart(self):
        lab = self.lab
        lab.hook(self.token, "setIpPortFilterRules", addEffect=1, enable=1)
        lab.hook(self.token, "setIpPortFilterRules", addEffect=0, ipAddress=LAN_IP, protocol="UDP",
                 dFromPort=5002, dToPort=5002, comment="watched")
        self.assertEqual(self.rule()["packets"], 0)  # seen at 0: what follows is history
        lab.send_udp(lab.lan, WAN_IP, 5002, 5)
        self.assertEqual(self.rule()["packets"], 5)
        lab.stop_daemon()
        lab.start_daemon()
        type(self).token = lab.login()
        seen = self.rule()
        self.assertEqual(seen["packets"], 5, "the restart kept the count")
        lab.send_udp(lab.lan, WAN_IP, 5002, 3)
        self.assertEqual(self.rule()["packets"], 8)
        type(self).identity = seen["id"]

    def test_2_the_history_holds_the_growth(self):
        status, history = self.lab.http("GET", "v1/counters/%s/history?minutes=10" % self.identity, token=self.token)
        self.assertEqual(status, 200, history)
        self.assertEqual((history["id"], history["unit"], history["step"]), (self.identity, "packets", "minute"))
        self.assertEqual(sum(point["packets"] for point in history["points"]), 8, history)
        for point in history["points"]:
            self.assertRegex(point["t"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:00Z$")

    def test_3_prometheus_answers_the_rule_s_rate(self):
        if not PROMETHEUS:
            self.skipTest("prometheus is not installed")
        lab = self.lab
        status, made = lab.http("POST", "v1/tokens", {"name": "scraper", "scope": "read"}, token=self.token)
        self.assertEqual(status, 201, made)
        folder = tempfile.mkdtemp(dir=lab.work)
        token_file = os.path.join(folder, "token")
        with open(os.open(token_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(made["token"])
        config = os.path.join(folder, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 900ms\n"
                    "scrape_configs:\n  - job_name: router\n    authorization:\n"
                    "      type: Bearer\n      credentials_file: %s\n"
                    "    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % (token_file, PORT))
        log = open(os.path.join(folder, "prometheus.log"), "wb")
        prometheus = subprocess.Popen(
            ["ip", "netns", "exec", lab.rtr, PROMETHEUS, "--config.file=" + config,
             "--storage.tsdb.path=" + os.path.join(folder, "data"),
             "--web.listen-address=127.0.0.1:%d" % PROMETHEUS_PORT, "--log.level=warn"], stdout=log, stderr=log)
        sending = threading.Event()

        def traffic():
            while not sending.is_set():
                lab.send_udp(lab.lan, WAN_IP, 5002, 5)
                time.sleep(0.5)

        sender = threading.Thread(target=traffic)
        sender.start()
        query = 'rate(webcfg_rule_packets_total{rule_id="%s"}[10s])' % self.identity
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (PROMETHEUS_PORT, urllib.parse.urlencode({"query": query}))
        result = []
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not result:
                time.sleep(1)
                self.assertIsNone(prometheus.poll(), "prometheus stopped")
                done = lab.nsx(lab.rtr, "curl", "-s", "-m", "5", url, check=False)
                try:
                    result = [r for r in json.loads(done.stdout)["data"]["result"] if float(r["value"][1]) > 0]
                except (ValueError, KeyError):
                    continue  # not listening yet
        finally:
            sending.set()
            sender.join(timeout=30)
            prometheus.terminate()
            prometheus.wait(timeout=60)
            log.close()
        self.assertTrue(result, "no rate for the rule within 60 s")
        self.assertEqual((result[0]["metric"]["table"], result[0]["metric"]["action"]), ("ip_port_filter", "drop"))


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("SKIP: the network tests need root")
        sys.exit(0)
    unittest.main(verbosity=2)
