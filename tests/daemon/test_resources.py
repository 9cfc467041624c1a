#!/usr/bin/env python3
"""The typed resources below /api/v1/ through real HTTP on loopback: every
table walked through create, read, replace and delete with ETags, stale
writes refused with 412 and nothing changed, field errors and repeated keys
answered as problems with JSON pointers, and hook writes that honour
If-Match too."""

import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_webcfgd import Daemon, FIREWALL_MODULE, record_exchange  # noqa: E402

PROBLEM = "application/problem+json"

# One item of each table and a change to it, in the document's names.
SAMPLES = {
    "port_forward": ({"ipAddress": "192.168.1.10", "protocol": "TCP", "wanPortFrom": 8080, "wanPortTo": 8081,
                      "lanPortFrom": 80, "lanPortTo": 81, "comment": "web"}, {"comment": "web server"}),
    "ip_port_filter": ({"ipAddress": "192.168.1.23", "protocol": "TCP+UDP", "portFrom": 80, "portTo": 443,
                        "enabled": True, "comment": "kids"}, {"enabled": False}),
    "mac_filter": ({"macAddress": "00:11:22:aa:bb:cc", "enabled": True, "comment": "tv"}, {"comment": "old tv"}),
    "url_filter": ({"createTime": "", "text": "example.com"}, {"text": "example.org"}),
    "ip_qos": ({"ipStart": "192.168.1.50", "ipEnd": "192.168.1.60", "upBandwidth": 1000, "downBandwidth": 2000,
                "comment": "cameras"}, {"upBandwidth": 1500}),
    "schedule": ({"ipAddress": "192.168.1.23", "protocol": "TCP", "portFrom": 80, "portTo": 443,
                  "macAddress": "00:00:00:00:00:00", "weekDays": "62", "startTime": "0800", "endTime": "1700"},
                 {"endTime": "1800"}),
    "mac_qos": ({"macAddress": "00:11:22:aa:bb:cc", "priority": "1"}, {"priority": "2"}),
}


class Client:
    def __init__(self, daemon, token):
        self.daemon, self.token = daemon, token

    def send(self, method, path, body=None, if_match=None, raw=None):
        """(status, content type, parsed body or None, headers)."""
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.daemon.port, timeout=60)
        headers = {"Authorization": "Bearer " + self.token}
        if body is not None or raw is not None:
            headers["Content-Type"] = "application/json"
        if if_match:
            headers["If-Match"] = if_match
        try:
            conn.request(method, path, raw if raw is not None else (json.dumps(body) if body is not None else None),
                         headers)
            response = conn.getresponse()
            text = response.read().decode()
            record_exchange(method, path, response.status, response.getheader("Content-Type"), text)
            return (response.status, response.getheader("Content-Type"), json.loads(text) if text else None,
                    {k.lower(): v for k, v in response.getheaders()})
        finally:
            conn.close()


class ResourcesTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="webcfgd-resources-")
        self.daemon = Daemon(self.folder, FIREWALL_MODULE)
        self.daemon.set_password()
        self.daemon.start()
        self.client = Client(self.daemon, self.daemon.login())

    def tearDown(self):
        status = self.daemon.stop()
        log = self.daemon.log_text()
        shutil.rmtree(self.folder, ignore_errors=True)
        self.assertEqual(status, 0, log)

    def assertProblem(self, reply, status):
        got, content_type, body, _ = reply
        self.assertEqual((got, content_type), (status, PROBLEM), body)
        self.assertEqual(body["status"], status)
        for member in ("type", "title", "detail"):
            self.assertIsInstance(body[member], str, body)
        return body

    def test_every_table_walks_create_read_replace_and_delete(self):
        send = self.client.send
        for table, (item, change) in SAMPLES.items():
            with self.subTest(table=table):
                status, _, listed, headers = send("GET", "/api/v1/tables/" + table)
                self.assertEqual(status, 200, listed)
                self.assertEqual(listed["items"], [])
                self.assertIsInstance(listed["enabled"], bool)
                tag = headers["etag"]

                status, _, made, headers = send("POST", "/api/v1/tables/" + table, item, if_match=tag)
                self.assertEqual(status, 201, made)
                self.assertRegex(made["id"], r"^[0-9a-f]{16}$")
                self.assertEqual({k: made[k] for k in item}, item)
                self.assertEqual(headers["location"], "/api/v1/tables/%s/%s" % (table, made["id"]))
                self.assertNotEqual(headers["etag"], tag)
                tag = headers["etag"]
                item_path = headers["location"]

                status, _, read, headers = send("GET", item_path)
                self.assertEqual((status, read, headers["etag"]), (200, made, tag))

                # A write based on the read before the POST changes nothing.
                replaced = dict(item, **change)
                stale = '"%d"' % (int(tag.strip('"')) - 1)
                self.assertProblem(send("PUT", item_path, replaced, if_match=stale), 412)
                self.assertEqual(send("GET", item_path)[2], made)

                status, _, now, headers = send("PUT", item_path, replaced, if_match=tag)
                self.assertEqual(status, 200, now)
                self.assertEqual({k: now[k] for k in replaced}, replaced)
                self.assertNotEqual(now["id"], made["id"], "the identity follows the rule's bytes")
                self.assertProblem(send("GET", item_path), 404)
                tag = headers["etag"]

                new_path = "/api/v1/tables/%s/%s" % (table, now["id"])
                self.assertProblem(send("DELETE", new_path, if_match=stale), 412)
                status, _, body, headers = send("DELETE", new_path, if_match=tag)
                self.assertEqual((status, body), (204, None))
                self.assertProblem(send("DELETE", new_path), 404)
                self.assertEqual(send("GET", "/api/v1/tables/" + table)[2]["items"], [])

    def test_a_write_without_if_match_goes_ahead_and_the_same_item_twice_is_a_conflict(self):
        item = SAMPLES["port_forward"][0]
        self.assertEqual(self.client.send("POST", "/api/v1/tables/port_forward", item)[0], 201)
        self.assertProblem(self.client.send("POST", "/api/v1/tables/port_forward", item), 409)
        self.assertEqual(len(self.client.send("GET", "/api/v1/tables/port_forward")[2]["items"]), 1)

    def test_field_errors_and_repeated_keys_point_into_the_body(self):
        send = self.client.send
        bad = dict(SAMPLES["ip_port_filter"][0], portFrom=70000, ipAddress="nowhere")
        body = self.assertProblem(send("POST", "/api/v1/tables/ip_port_filter", bad), 422)
        self.assertEqual(sorted(e["pointer"] for e in body["errors"]), ["/ipAddress", "/portFrom"])
        for e in body["errors"]:
            self.assertTrue(e["detail"], e)

        body = self.assertProblem(send("POST", "/api/v1/tables/ip_port_filter",
                                       raw='{"portFrom": 1, "comment": "a", "portFrom": 2}'), 400)
        self.assertEqual([e["pointer"] for e in body["errors"]], ["/portFrom"])
        body = self.assertProblem(send("PUT", "/api/v1/settings", raw='{"dmz": {"a": 1, "a": 2}}'), 400)
        self.assertEqual([e["pointer"] for e in body["errors"]], ["/dmz/a"])

        # Every JSON body, a restore's and a hook call's too.
        for path in ("/api/v1/config", "/api/config", "/api/setFirewallType"):
            method = "PUT" if path.startswith("/api/v1/") else "POST"
            body = self.assertProblem(send(method, path, raw='{"firewallType": "1", "firewallType": "2"}'), 400)
            self.assertEqual([e["pointer"] for e in body["errors"]], ["/firewallType"], path)
        self.assertEqual(send("GET", "/api/v1/settings")[2]["firewallType"], 0)

        self.assertProblem(send("GET", "/api/v1/tables/no_such_table"), 404)
        self.assertProblem(send("POST", "/api/v1/tables/port_forward", raw="{"), 400)
        self.assertEqual(send("GET", "/api/v1/tables/ip_port_filter")[2]["items"], [])

    def test_settings_are_typed_and_set_by_name(self):
        send = self.client.send
        status, _, settings, headers = send("GET", "/api/v1/settings")
        self.assertEqual(status, 200)
        self.assertIs(settings["dmzEnabled"], False)
        self.assertEqual(settings["remotePort"], 0)
        self.assertEqual(settings["dmzAddress"], "0.0.0.0")

        status, _, now, _ = send("PUT", "/api/v1/settings", {"dmzEnabled": True, "dmzAddress": "192.168.1.5"},
                                 if_match=headers["etag"])
        self.assertEqual(status, 200, now)
        self.assertEqual((now["dmzEnabled"], now["dmzAddress"], now["remotePort"]), (True, "192.168.1.5", 0))

        body = self.assertProblem(send("PUT", "/api/v1/settings", {"dmzAddress": "x", "firewallType": 1}), 422)
        self.assertEqual([e["pointer"] for e in body["errors"]], ["/dmzAddress"])
        self.assertEqual(send("GET", "/api/v1/settings")[2], now, "a refused write changes nothing")

    def test_hook_writes_honour_if_match_and_answer_the_new_tag(self):
        status, _, _, headers = self.client.send("GET", "/api/v1/config")
        self.assertEqual(status, 200)
        tag = headers["etag"]
        status, _, _, headers = self.client.send("POST", "/api/setFirewallType", {"firewallType": "2"},
                                                 if_match=tag)
        self.assertEqual(status, 200)
        self.assertNotEqual(headers["etag"], tag)
        self.assertProblem(self.client.send("POST", "/api/setFirewallType", {"firewallType": "3"}, if_match=tag),
                           412)
        self.assertEqual(self.client.send("GET", "/api/v1/settings")[2]["firewallType"], 2)
        # A read does not care which version the caller saw.
        self.assertEqual(self.client.send("POST", "/api/getFirewallType", {}, if_match=tag)[0], 200)

    def test_a_list_longer_than_a_hook_reply_names_the_resource_to_read(self):
        status, _, document, headers = self.client.send("GET", "/api/v1/config")
        rules = [dict(SAMPLES["ip_port_filter"][0], portFrom=1000 + i, portTo=1000 + i, comment="x" * 60)
                 for i in range(60)]
        document["tables"]["ip_port_filter"] = rules
        self.assertEqual(self.client.send("PUT", "/api/v1/config", document, if_match=headers["etag"])[0], 200)
        body = self.assertProblem(self.client.send("POST", "/api/getIpPortFilterRules", {}), 500)
        self.assertIn("GET /api/v1/tables/ip_port_filter", body["detail"])
        self.assertEqual(len(self.client.send("GET", "/api/v1/tables/ip_port_filter")[2]["items"]), 60)


if __name__ == "__main__":
    unittest.main()
