#!/usr/bin/env python3
"""Rule counts through webcfgd over real HTTP: resets, history, the counts
kept beside the store across a restart, and a hung nft that holds only the
counts. nft is a stand-in that lists the file listing.json beside it (and
notes each run in nft-runs), or hangs while the file "hang" lies there."""

import json
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_webcfgd  # noqa: E402
from test_webcfgd import Daemon, FIREWALL_MODULE  # noqa: E402

NFT_STAND_IN = """#!/bin/sh
here="$(dirname "$0")"
echo "$*" >> "$here/nft-runs"
if [ -f "$here/hang" ]; then
  sleep 30
fi
if [ -f "$here/listing.json" ]; then
  cat "$here/listing.json"
  exit 0
fi
echo "Error: No such file or directory; did you mean table 'webcfg' in family inet?" >&2
exit 1
"""

RULE = {"addEffect": "0", "ipAddress": "192.168.1.23", "protocol": "TCP", "dFromPort": "80", "dToPort": "443",
        "comment": "kids"}
UNKNOWN = "0123456789abcdef"


class CountsTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="webcfgd-counts-")
        self.nft = os.path.join(self.folder, "nft")
        with open(self.nft, "w") as f:
            f.write(NFT_STAND_IN)
        os.chmod(self.nft, 0o755)
        self.daemon = Daemon(self.folder, FIREWALL_MODULE, tls=False)
        os.makedirs(os.path.dirname(self.daemon.store), exist_ok=True)
        with open(os.path.join(os.path.dirname(self.daemon.store), "sysconf.conf"), "w") as f:
            f.write("apply = 1\nservices = 0\nnft = %s\n" % self.nft)
        self.daemon.set_password()
        self.daemon.start()
        self.token = self.daemon.login()

    def tearDown(self):
        for name in ("hang",):
            path = os.path.join(self.folder, name)
            if os.path.exists(path):
                os.remove(path)
        status = self.daemon.stop()
        log = self.daemon.log_text()
        shutil.rmtree(self.folder, ignore_errors=True)
        self.assertEqual(status, 0, log)

    # ---- helpers -------------------------------------------------------------

    def request(self, method, path):
        status, _, text = self.daemon.request(method, path, headers={"Authorization": "Bearer " + self.token})
        return status, json.loads(text) if text else None

    def listing(self, counts):
        """The ruleset in force: one rule per identity with its counter."""
        rules = [{"rule": {"family": "inet", "table": "webcfg", "chain": "forward", "handle": n + 2,
                           "comment": "rule " + identity,
                           "expr": [{"counter": {"packets": packets, "bytes": packets * 60}}, {"accept": None}]}}
                 for n, (identity, packets) in enumerate(counts.items())]
        with open(os.path.join(self.folder, "listing.json.new"), "w") as f:
            json.dump({"nftables": [{"table": {"family": "inet", "name": "webcfg"}}] + rules}, f)
        os.replace(os.path.join(self.folder, "listing.json.new"), os.path.join(self.folder, "listing.json"))

    def counters(self):
        """The rules' counts, by identity, as a fresh read gives them."""
        time.sleep(1.05)  # a listing answers for a second
        status, body = self.request("GET", "/api/counters")
        self.assertEqual(status, 200, body)
        return {rule["id"]: rule["packets"] for rule in body["rules"]}

    def history(self, identity, minutes=10):
        status, body = self.request("GET", "/api/v1/counters/%s/history?minutes=%d" % (identity, minutes))
        self.assertEqual(status, 200, body)
        return body

    def nft_runs(self):
        try:
            with open(os.path.join(self.folder, "nft-runs")) as f:
                return len(f.readlines())
        except FileNotFoundError:
            return 0

    def restart(self):
        self.assertEqual(self.daemon.stop(), 0, self.daemon.log_text())
        self.daemon.start()
        self.token = self.daemon.login()

    # ---- tests ---------------------------------------------------------------

    def test_reset_history_and_the_counts_kept_across_a_restart(self):
        status, _, text = self.daemon.call(self.token, "setIpPortFilterRules", RULE)
        self.assertEqual(status, 200, text)
        self.listing({})
        (rule,) = self.counters()
        self.listing({rule: 10})
        self.assertEqual(self.counters(), {rule: 10})
        self.listing({rule: 25})
        self.assertEqual(self.counters(), {rule: 25})

        body = self.history(rule)
        self.assertEqual((body["id"], body["unit"], body["step"]), (rule, "packets", "minute"))
        self.assertRegex(body["points"][-1]["t"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:00Z$")
        # What grew while the daemon watched: from 10 to 25.
        self.assertEqual(sum(p["packets"] for p in body["points"]), 15)
        self.assertEqual(sum(p["bytes"] for p in body["points"]), 900)

        status, reset = self.request("POST", "/api/v1/counters/%s/reset" % rule)
        self.assertEqual(status, 200, reset)
        self.assertEqual((reset["id"], reset["packets"], reset["bytes"]), (rule, 0, 0))
        self.assertEqual(self.counters(), {rule: 0})
        self.assertEqual(sum(1 for p in self.history(rule)["points"] if p.get("reset")), 1)
        self.listing({rule: 30})
        self.assertEqual(self.counters(), {rule: 5})

        for method, path, expected in (
                ("POST", "/api/v1/counters/%s/reset" % UNKNOWN, 404),
                ("GET", "/api/v1/counters/%s/history" % UNKNOWN, 404),
                ("GET", "/api/v1/counters/%s/history?minutes=0" % rule, 400),
                ("GET", "/api/v1/counters/%s/history?minutes=43201" % rule, 400),
                ("GET", "/api/v1/counters/%s/history?minutes=ten" % rule, 400)):
            self.assertEqual(self.request(method, path)[0], expected, path)
        status, month = self.request("GET", "/api/v1/counters/%s/history?minutes=43200" % rule)
        self.assertEqual((status, month["step"]), (200, "hour"))
        self.assertEqual(sum(p["packets"] for p in month["points"]), 20)

        # Stopped, the daemon leaves the raw counts and the baseline beside
        # the store; started again on the same ruleset, it reports the same.
        self.restart()
        with open(os.path.join(os.path.dirname(self.daemon.store), "counters.json")) as f:
            kept = json.load(f)
        self.assertEqual(kept["version"], 1)
        self.assertEqual({k: kept["rules"][rule][k] for k in ("packets", "bytes", "baselinePackets", "baselineBytes")},
                         {"packets": 30, "bytes": 1800, "baselinePackets": 25, "baselineBytes": 1500})
        self.assertEqual(kept["rules"][rule]["created"], reset["created"])
        self.assertEqual(self.counters(), {rule: 5})
        after = self.history(rule)
        self.assertEqual(sum(p["packets"] for p in after["points"]), 20)
        self.assertEqual(sum(1 for p in after["points"] if p.get("reset")), 1)

        # A ruleset loaded again without its counts: the kernel counts from
        # 0, and the reported count goes on from where it was.
        self.listing({rule: 4})
        self.assertEqual(self.counters(), {rule: 9})
        status, every = self.request("POST", "/api/v1/counters/reset")
        self.assertEqual(status, 200, every)
        self.assertEqual([(r["id"], r["packets"]) for r in every["rules"]], [(rule, 0)])
        self.assertEqual(self.counters(), {rule: 0})

    def test_a_hung_nft_holds_only_the_counts_and_readers_share_one_run(self):
        self.listing({})
        self.assertEqual(self.counters(), {})
        runs = self.nft_runs()
        open(os.path.join(self.folder, "hang"), "w").close()
        time.sleep(1.05)
        replies = []

        def read():
            replies.append(self.request("GET", "/api/counters")[0])

        readers = [threading.Thread(target=read) for _ in range(3)]
        for reader in readers:
            reader.start()
        time.sleep(0.3)
        # The counts wait for nft; the status and a hook call do not.
        started = time.monotonic()
        status, body = self.request("GET", "/api/status")
        took = time.monotonic() - started
        self.assertEqual(status, 200, body)
        status, _, text = self.daemon.call(self.token, "getFirewallType")
        self.assertEqual(status, 200, text)
        self.assertTrue(any(reader.is_alive() for reader in readers),
                        "the counts answered before nft's deadline (status took %.3f s)" % took)
        # Natively the status is a look at a file: 100 ms is a hundred times
        # what it takes, and nothing like nft's 2 s deadline. An emulated
        # daemon is only held to that deadline above.
        exe = os.path.basename(os.readlink("/proc/%d/exe" % self.daemon.process.pid))
        if exe == "webcfgd":
            self.assertLess(took, 0.1, "the status waited for the hung nft")
        for reader in readers:
            reader.join(timeout=30)
        # nft is killed at its deadline; the failure answers every reader
        # of that second, from one run.
        self.assertEqual(replies, [504, 504, 504])
        self.assertEqual(self.nft_runs() - runs, 1)
        os.remove(os.path.join(self.folder, "hang"))
        self.assertEqual(self.counters(), {})


def main():
    test_webcfgd.main()


if __name__ == "__main__":
    main()
