#!/usr/bin/env python3
"""Reads beside writes: a read is answered while a write's apply is still
running, writes that commit during one apply share one apply after it, and
GET /api/config is kept per committed state. The daemon runs a stand-in
sysconf that takes its time and notes, for each run, when it started, how
many table items it found committed then, and when it ended."""

import http.client
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_webcfgd import Daemon, FIREWALL_MODULE, record_exchange  # noqa: E402

# SLOW_SYSCONF_SECONDS beside the store sets how long a run takes.
SLOW_SYSCONF = """#!/bin/sh
log=${SYSCONF_LOG:-/dev/null}
items=$(python3 -c 'import sqlite3, sys
print(sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True).execute("SELECT count(*) FROM entry").fetchone()[0])' "$APMIB_STORE")
printf 'start %s\\n' "$items" >> "$log"
sleep "$(cat "$(dirname "$0")/seconds" 2>/dev/null || echo 0)"
printf 'end %s\\n' "$items" >> "$log"
"""

ITEM = {"ipAddress": "192.168.1.23", "protocol": "TCP", "portFrom": 80, "portTo": 443, "enabled": True,
        "comment": "kids"}


class ReadsBesideWritesTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="webcfgd-beside-")
        self.tool = os.path.join(self.folder, "tool")
        os.makedirs(self.tool)
        with open(os.path.join(self.tool, "sysconf"), "w") as f:
            f.write(SLOW_SYSCONF)
        os.chmod(os.path.join(self.tool, "sysconf"), 0o755)
        self.slow(0)
        self.daemon = Daemon(self.folder, FIREWALL_MODULE, sysconf_dir=self.tool, tls=False)
        self.daemon.set_password()
        self.daemon.start()
        self.token = self.daemon.login()

    def tearDown(self):
        self.slow(0)
        status = self.daemon.stop()
        log = self.daemon.log_text()
        shutil.rmtree(self.folder, ignore_errors=True)
        self.assertEqual(status, 0, log)

    def slow(self, seconds):
        with open(os.path.join(self.tool, "seconds"), "w") as f:
            f.write(str(seconds))

    def send(self, method, path, body=None, headers=None):
        """(status, headers, text)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.daemon.port, timeout=60)
        sent = {"Authorization": "Bearer " + self.token}
        if body is not None:
            sent["Content-Type"] = "application/json"
        sent.update(headers or {})
        try:
            conn.request(method, path, json.dumps(body) if body is not None else None, sent)
            response = conn.getresponse()
            text = response.read().decode()
            record_exchange(method, path, response.status, response.getheader("Content-Type"), text)
            return response.status, {k.lower(): v for k, v in response.getheaders()}, text
        finally:
            conn.close()

    def runs(self):
        """[(start items, end items or None)] of the stand-in's runs."""
        try:
            with open(self.daemon.sysconf_log) as f:
                lines = [line.split() for line in f if line.strip()]
        except FileNotFoundError:
            return []
        runs = []
        for word, items in lines:
            if word == "start":
                runs.append([int(items), None])
            else:
                next(r for r in runs if r[1] is None)[1] = int(items)
        return [tuple(r) for r in runs]

    def wait_for(self, what, seconds=30):
        deadline = time.monotonic() + seconds
        while not what():
            self.assertLess(time.monotonic(), deadline, "waited in vain; runs: %r" % self.runs())
            time.sleep(0.02)

    def in_background(self, *calls):
        replies = [None] * len(calls)

        def send(i, call):
            replies[i] = self.send(*call)

        threads = [threading.Thread(target=send, args=(i, call)) for i, call in enumerate(calls)]
        for t in threads:
            t.start()
        return threads, replies

    def test_reads_are_answered_while_an_apply_runs(self):
        # A set hook reloads before it answers: its reload holds the hook
        # thread, not the reads.
        self.slow(3)
        threads, replies = self.in_background(
            ("POST", "/api/setIpPortFilterRules", {"addEffect": "0", "ipAddress": "192.168.1.23", "protocol": "TCP",
                                                    "dFromPort": "80", "dToPort": "443", "comment": "kids"}))
        self.wait_for(lambda: len(self.runs()) == 1)
        reads = [("GET", "/api/status"), ("POST", "/api/getIpPortFilterRules", {}), ("GET", "/api/config"),
                 ("GET", "/api/v1/tables/ip_port_filter")]
        for call in reads:
            status, _, text = self.send(*call)
            self.assertEqual(status, 200, (call, text))
            self.assertEqual(self.runs(), [(1, None)], "%r waited for the apply" % (call,))
        # What they read is what was committed: the rule, version 1.
        self.assertEqual(len(json.loads(self.send("GET", "/api/v1/tables/ip_port_filter")[2])["items"]), 1)
        self.assertEqual(json.loads(self.send("GET", "/api/status")[2])["committed"], 1)
        for t in threads:
            t.join()
        self.assertEqual(replies[0][0], 200, replies[0])
        self.assertEqual(self.runs(), [(1, 1)])

    def test_writes_during_one_apply_share_the_next(self):
        self.slow(2)
        first, first_reply = self.in_background(("POST", "/api/v1/tables/ip_port_filter", ITEM))
        self.wait_for(lambda: len(self.runs()) == 1)
        writes = 6
        rest, replies = self.in_background(*[
            ("POST", "/api/v1/tables/ip_port_filter", dict(ITEM, portFrom=1000 + i, portTo=1000 + i))
            for i in range(writes)])
        # Each write commits at once, without waiting for the apply.
        self.wait_for(lambda: json.loads(self.send("GET", "/api/status")[2])["committed"] == 1 + writes)
        self.assertEqual(len(self.runs()), 1)
        status = json.loads(self.send("GET", "/api/status")[2])
        self.assertTrue(status["pending"], status)
        for t in first + rest:
            t.join()
        # Every write answers only once an apply that read it has ended.
        runs = self.runs()
        self.assertEqual(runs, [(1, 1), (1 + writes, 1 + writes)])
        for status, _, text in first_reply + replies:
            self.assertEqual(status, 201, text)
        self.assertFalse(json.loads(self.send("GET", "/api/status")[2])["pending"])

    def test_config_is_kept_until_a_commit(self):
        status, headers, text = self.send("GET", "/api/config")
        self.assertEqual(status, 200, text)
        again = self.send("GET", "/api/config")
        self.assertEqual((again[0], again[1]["etag"], again[2]), (200, headers["etag"], text))
        self.assertEqual(self.send("GET", "/api/v1/config")[1]["etag"], headers["etag"])
        self.assertEqual(self.send("POST", "/api/v1/tables/ip_port_filter", ITEM)[0], 201)
        status, changed, changed_text = self.send("GET", "/api/config")
        self.assertEqual(status, 200)
        self.assertNotEqual(changed["etag"], headers["etag"])
        self.assertEqual(len(json.loads(changed_text)["tables"]["ip_port_filter"]), 1)
        self.assertEqual(changed["etag"], self.send("GET", "/api/status")[1]["etag"])
        # A write's If-Match takes the tag the kept document carries.
        kept_tag = self.send("GET", "/api/config")[1]["etag"]
        self.assertEqual(kept_tag, changed["etag"])
        self.assertEqual(self.send("PUT", "/api/v1/config", json.loads(changed_text),
                                   headers={"If-Match": kept_tag})[0], 200)


if __name__ == "__main__":
    unittest.main()
