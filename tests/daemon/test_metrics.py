#!/usr/bin/env python3
"""GET /metrics through webcfgd on loopback, and a real Prometheus scraping
it: who may scrape, the two formats, labels that never carry a raw URL,
escaped label values, promtool's lint, and a query through Prometheus' own
HTTP API after a bounded run."""

import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_webcfgd import DaemonTest  # noqa: E402

PROMETHEUS = shutil.which("prometheus")
PROMTOOL = shutil.which("promtool")
TEXT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
OPENMETRICS_TYPE = "application/openmetrics-text; version=1.0.0; charset=utf-8"
# What Prometheus itself asks for.
SCRAPER_ACCEPT = ("application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
                  "text/plain;version=0.0.4;q=0.5,*/*;q=0.1")
RULE = {"ipAddress": "192.168.1.23", "protocol": "TCP", "portFrom": 80, "portTo": 80, "enabled": True,
        "comment": 'say "hi" \\ bye'}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class MetricsTest(DaemonTest):
    def setUp(self):
        super().setUp()
        self.session = self.daemon.login()

    def send(self, method, path, body=None, credential=None, headers=None):
        sent = dict(headers or {})
        if credential:
            sent["Authorization"] = "Bearer " + credential
        if body is not None:
            body = json.dumps(body)
            sent["Content-Type"] = "application/json"
        conn = http.client.HTTPConnection("127.0.0.1", self.daemon.port, timeout=60)
        try:
            conn.request(method, path, body=body, headers=sent)
            response = conn.getresponse()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read().decode()
        finally:
            conn.close()

    def token(self, scope):
        status, _, text = self.send("POST", "/api/v1/tokens", {"name": "scraper-" + scope, "scope": scope},
                                    self.session)
        self.assertEqual(status, 201, text)
        return json.loads(text)["token"]

    def scrape(self, credential, accept=None):
        status, headers, text = self.send("GET", "/metrics", credential=credential,
                                          headers={"Accept": accept} if accept else None)
        self.assertEqual(status, 200, text)
        return headers, text

    def add_rule(self):
        status, _, text = self.send("POST", "/api/v1/tables/ip_port_filter", RULE, self.session)
        self.assertEqual(status, 201, text)
        return json.loads(text)["id"]

    def test_who_may_scrape(self):
        read, admin = self.token("read"), self.token("admin")
        for name, credential, status in (("nothing", None, 401), ("a wrong token", "wct_" + "A" * 43, 401),
                                         ("a read token", read, 200), ("an admin token", admin, 200),
                                         ("a session", self.session, 200)):
            with self.subTest(name):
                self.assertEqual(self.send("GET", "/metrics", credential=credential)[0], status)
        self.assertEqual(self.send("POST", "/metrics", credential=admin)[0], 405)
        # Below /api/ the whole path is no route of its own.
        self.assertEqual(self.send("GET", "/api//metrics", credential=admin)[0], 404)

    def test_text_format_is_lint_clean_and_labels_are_route_patterns(self):
        rule = self.add_rule()
        read = self.token("read")
        self.send("GET", "/api/v1/tables/ip_port_filter/" + rule, credential=read)
        self.send("GET", "/no-such-page.html")
        self.send("GET", "/api/no-such-route", credential=read)
        headers, text = self.scrape(read)
        self.assertEqual(headers["content-type"], TEXT_TYPE)
        self.assertNotIn("etag", headers)
        self.assertNotIn("# EOF", text)
        self.assertNotIn("_created", text)
        if PROMTOOL:
            lint = subprocess.run([PROMTOOL, "check", "metrics"], input=text.encode(), capture_output=True,
                                  timeout=60)
            self.assertEqual(lint.returncode, 0, lint.stdout.decode() + lint.stderr.decode())
        self.assertRegex(text, r'\nwebcfg_config_version_committed [1-9]\d*\n')
        self.assertIn('webcfg_rule_info{rule_id="%s",table="ip_port_filter",comment="say \\"hi\\" \\\\ bye"} 1'
                      % rule, text)
        routes = set(re.findall(r'^webcfg_http_requests_total\{route="([^"]*)"', text, re.M))
        self.assertTrue({"/api/v1/tables/{table}", "/api/v1/tables/{table}/{id}", "/api/v1/tokens", "page",
                         "other"} <= routes, routes)
        self.assertFalse([r for r in routes if rule in r or "no-such" in r], routes)
        self.assertRegex(text, r'\nwebcfg_http_request_duration_seconds_bucket\{route="page",method="GET",'
                               r'le="\+Inf"\} 1\n')
        # No apply ran with applying off: nothing is in force.
        self.assertNotIn("webcfg_config_version_in_force ", text)
        self.assertIn("webcfg_safe_window_open 0\n", text)

    def test_openmetrics_when_asked(self):
        read = self.token("read")
        headers, text = self.scrape(read, SCRAPER_ACCEPT)
        self.assertEqual(headers["content-type"], OPENMETRICS_TYPE)
        self.assertTrue(text.endswith("\n# EOF\n"), text[-80:])
        self.assertEqual(text.count("# EOF"), 1)
        self.assertIn("# TYPE webcfg_http_requests counter\n", text)
        self.assertIn("# TYPE webcfg_rule info\n", text)
        totals = re.findall(r'^webcfg_http_requests_total(\{[^}]*\}) ', text, re.M)
        created = re.findall(r'^webcfg_http_requests_created(\{[^}]*\}) \d+(\.\d+)?$', text, re.M)
        self.assertTrue(totals)
        self.assertEqual(sorted(totals), sorted(labels for labels, _ in created))

    def run_prometheus(self, credential, queries):
        """Prometheus scraping the daemon every second until each query
        answers a series (or 60 s pass); the answers, by query."""
        if not PROMETHEUS:
            self.skipTest("prometheus is not installed")
        folder = tempfile.mkdtemp(dir=self.folder)
        token_file = os.path.join(folder, "token")
        with open(os.open(token_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(credential)
        config = os.path.join(folder, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 900ms\n"
                    "scrape_configs:\n  - job_name: webcfg\n    authorization:\n"
                    "      type: Bearer\n      credentials_file: %s\n"
                    "    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % (token_file, self.daemon.port))
        port = free_port()
        log = open(os.path.join(folder, "prometheus.log"), "wb")
        process = subprocess.Popen([PROMETHEUS, "--config.file=" + config, "--storage.tsdb.path=" + folder + "/data",
                                    "--web.listen-address=127.0.0.1:%d" % port, "--log.level=warn"],
                                   stdout=log, stderr=log)
        answers = {}
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and len(answers) < len(queries):
                time.sleep(1)
                self.assertIsNone(process.poll(), "prometheus stopped")
                for query in queries:
                    if query in answers:
                        continue
                    url = "http://127.0.0.1:%d/api/v1/query?%s" % (port, urllib.parse.urlencode({"query": query}))
                    try:
                        with urllib.request.urlopen(url, timeout=10) as reply:
                            result = json.load(reply)["data"]["result"]
                    except OSError:
                        continue  # not listening yet
                    if result:
                        answers[query] = result
            if len(answers) < len(queries):
                with urllib.request.urlopen("http://127.0.0.1:%d/api/v1/targets" % port, timeout=10) as reply:
                    self.fail("no series for %s; targets: %s" % (set(queries) - set(answers), reply.read()))
        finally:
            process.terminate()
            process.wait(timeout=60)
            log.close()
        return answers

    def test_prometheus_scrapes_with_a_read_token(self):
        read = self.token("read")
        # A scrape counts once it is answered: the next one shows it.
        up, requests, rate = 'up{job="webcfg"}', 'webcfg_http_requests_total{route="/metrics"}', \
            'rate(webcfg_http_requests_total{route="/metrics",code="200"}[5s])'
        answers = self.run_prometheus(read, (up, requests, rate))
        self.assertEqual(answers[up][0]["value"][1], "1")
        self.assertEqual({series["metric"]["method"] for series in answers[requests]}, {"GET"})
        self.assertGreater(float(answers[rate][0]["value"][1]), 0)

    # A rule's rate through Prometheus needs counts a real nft keeps: the
    # namespace lab asks for it (tests/network/test_traffic_over_time.py).


if __name__ == "__main__":
    unittest.main()
