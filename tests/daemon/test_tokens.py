#!/usr/bin/env python3
"""API tokens through webcfgd on loopback: made, listed, used as Bearer
credentials with their scope, revoked; kept across a password change and a
restart, in a private file that holds no secret; never in the log; and a
safe window opened with one lives as long as the token does."""

import http.client
import json
import os
import re
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_webcfgd import PASSWORD, DaemonTest, record_exchange  # noqa: E402

TOKEN_FORM = re.compile(r"^wct_[A-Za-z0-9_-]{43}$")
TIME_FORM = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")


class TokenDaemonTest(DaemonTest):
    def setUp(self):
        super().setUp()
        self.session = self.daemon.login()

    def tearDown(self):
        status = self.daemon.stop()
        try:
            self.assertEqual(status, 0, "webcfgd did not stop cleanly")
            self.assertNoSecretIn(self.daemon.log_text())
        finally:
            super().tearDown()

    made = ()

    def assertNoSecretIn(self, text):
        for secret in self.made:
            self.assertNotIn(secret[4:], text)

    def exchange(self, method, path, body=None, credential=None, headers=None):
        """(status, headers, body text); body, when not text, goes as JSON."""
        sent = dict(headers or {})
        if credential:
            sent["Authorization"] = "Bearer " + credential
        if body is not None and not isinstance(body, str):
            body = json.dumps(body)
            sent.setdefault("Content-Type", "application/json")
        conn = http.client.HTTPConnection("127.0.0.1", self.daemon.port, timeout=60)
        try:
            conn.request(method, path, body=body, headers=sent)
            response = conn.getresponse()
            text = response.read().decode()
            record_exchange(method, path, response.status, response.getheader("Content-Type"), text)
            return response.status, dict(response.getheaders()), text
        finally:
            conn.close()

    def make(self, name, scope, credential=None):
        status, headers, text = self.exchange("POST", "/api/v1/tokens", {"name": name, "scope": scope},
                                              credential or self.session)
        self.assertEqual(status, 201, text)
        self.assertEqual(headers.get("Location"), "/api/v1/tokens/" + name)
        reply = json.loads(text)
        self.assertEqual(set(reply), {"name", "scope", "created", "token"})
        self.assertEqual((reply["name"], reply["scope"]), (name, scope))
        self.assertRegex(reply["created"], TIME_FORM)
        self.assertRegex(reply["token"], TOKEN_FORM)
        self.made = self.made + (reply["token"],)
        return reply["token"]

    def listed(self, credential=None):
        status, _, text = self.exchange("GET", "/api/v1/tokens", credential=credential or self.session)
        self.assertEqual(status, 200, text)
        self.assertNoSecretIn(text)
        return {item["name"]: item for item in json.loads(text)["items"]}

    def firewall_type(self, credential):
        status, _, text = self.exchange("POST", "/api/getFirewallType", {}, credential)
        self.assertEqual(status, 200, text)
        return json.loads(text)["firewallType"]

    def token_file(self):
        return os.path.join(os.path.dirname(self.daemon.store), "api-tokens")


class TokensTest(TokenDaemonTest):
    def test_each_token_may_do_what_its_scope_allows(self):
        reader = self.make("backup", "read")
        admin = self.make("deploy.ci-1", "admin")
        items = self.listed()
        self.assertEqual(sorted(items), ["backup", "deploy.ci-1"])
        for name, scope in (("backup", "read"), ("deploy.ci-1", "admin")):
            self.assertEqual(set(items[name]), {"name", "scope", "created", "lastUsed"})
            self.assertEqual(items[name]["scope"], scope)
            self.assertRegex(items[name]["created"], TIME_FORM)
            self.assertIsNone(items[name]["lastUsed"])

        # Reads: every GET and the get hooks.
        for path in ("/api/status", "/api/history", "/api/v1/tokens", "/api/safe"):
            with self.subTest(path=path):
                self.assertEqual(self.exchange("GET", path, credential=reader)[0], 200)
        self.assertEqual(self.firewall_type(reader), 0)
        self.assertRegex(self.listed()["backup"]["lastUsed"], TIME_FORM)
        self.assertIsNone(self.listed()["deploy.ci-1"]["lastUsed"])

        # Writes of every kind are refused to the read token, and change nothing.
        writes = [
            ("PUT", "/api/v1/settings", {"firewallType": 2}),
            ("POST", "/api/config", {"schema": 2}),
            ("POST", "/api/setFirewallType", {"firewallType": 2}),
            ("POST", "/api/revert", {"version": 1}),
            ("POST", "/api/safe/begin", {}),
            ("POST", "/api/v1/tokens", {"name": "more", "scope": "admin"}),
            ("DELETE", "/api/v1/tokens/deploy.ci-1", None),
            ("POST", "/api/password", {"old": PASSWORD, "new": "a fine new password"}),
        ]
        for method, path, body in writes:
            with self.subTest(method=method, path=path):
                status, _, text = self.exchange(method, path, body, reader)
                self.assertEqual(status, 403, text)
                self.assertEqual(json.loads(text)["error"], "this token may only read")
        self.assertEqual(self.firewall_type(reader), 0)
        self.assertEqual(sorted(self.listed()), ["backup", "deploy.ci-1"])
        self.assertEqual(self.daemon.reloads(), [])

        # The admin token may do what a session may, tokens included; a
        # script sends no Origin, but a foreign one is still refused.
        self.assertEqual(self.exchange("POST", "/api/setFirewallType", {"firewallType": 2}, admin)[0], 200)
        self.assertEqual(self.firewall_type(reader), 2)
        self.make("made-by-token", "read", credential=admin)
        status, _, _ = self.exchange("POST", "/api/setFirewallType", {"firewallType": 3}, admin,
                                     {"Origin": "http://evil.example"})
        self.assertEqual(status, 403)
        self.assertEqual(self.firewall_type(admin), 2)

    def test_the_history_names_who_made_each_change(self):
        """A token by its name, a session as the administrator's browser, whichever route wrote."""
        name = "a-name-of-the-longest-form-32chx"  # the longest a name may be
        token = self.make(name, "admin")
        changes = [(token, "POST", "/api/setFirewallType", {"firewallType": 2}, "setFirewallType"),
                   (token, "PUT", "/api/v1/settings", {"firewallType": 3}, "api"),
                   (self.session, "POST", "/api/revert", {"version": 1}, "revert")]
        for credential, method, path, body, how in changes:
            self.assertEqual(self.exchange(method, path, body, credential)[0], 200, path)
        status, _, text = self.exchange("GET", "/api/history", credential=self.session)
        self.assertEqual(status, 200, text)
        self.assertEqual([(v["origin"], v["by"]) for v in json.loads(text)["versions"]],
                         [("revert", "admin (browser)"), ("api", name + " (token)"), ("setFirewallType", name + " (token)")])

    def test_a_read_token_is_refused_on_every_write_the_description_names(self):
        """Every operation of the published description but a GET is a write
        (the hook catch-all is tried with a set hook, as a get hook reads);
        each is refused to a read token before it does anything."""
        reader = self.make("reader", "read")
        status, _, text = self.exchange("GET", "/api/openapi.json")
        self.assertEqual(status, 200, text)
        writes = []
        for path, operations in json.loads(text)["paths"].items():
            for method in operations:
                if method in ("get", "head", "options", "parameters"):
                    continue
                concrete = re.sub(r"\{hook\}", "setFirewallType", path)
                concrete = re.sub(r"\{[a-z]+\}", "0000000000000000", concrete)
                writes.append((method.upper(), concrete))
        self.assertIn(("PUT", "/api/v1/settings"), writes)
        self.assertIn(("POST", "/api/setFirewallType"), writes)
        for method, path in writes:
            if path in ("/api/login", "/api/logout"):
                continue  # public, and the caller's own session: neither writes the configuration
            with self.subTest(method=method, path=path):
                status, _, text = self.exchange(method, path, {}, reader)
                self.assertEqual(status, 403, text)
        self.assertEqual(self.daemon.reloads(), [])
        self.assertEqual(sorted(self.listed()), ["reader"])

    def test_a_revoked_token_is_refused_at_once(self):
        doomed = self.make("doomed", "admin")
        kept = self.make("kept", "read")
        self.assertEqual(self.exchange("GET", "/api/status", credential=doomed)[0], 200)
        status, headers, text = self.exchange("DELETE", "/api/v1/tokens/doomed", credential=self.session)
        self.assertEqual((status, text), (204, ""))
        for method, path in (("GET", "/api/status"), ("GET", "/api/v1/tokens"), ("POST", "/api/getFirewallType")):
            self.assertEqual(self.exchange(method, path, {} if method == "POST" else None, doomed)[0], 401, path)
        self.assertEqual(sorted(self.listed()), ["kept"])
        self.assertEqual(self.exchange("GET", "/api/status", credential=kept)[0], 200)
        self.assertEqual(self.exchange("DELETE", "/api/v1/tokens/doomed", credential=self.session)[0], 404)
        # A token is no session: logging out with it is refused, not
        # answered "logged out" while it stays live.
        status, _, text = self.exchange("POST", "/api/logout", {}, kept)
        self.assertEqual(status, 400, text)
        self.assertIn("revoke", json.loads(text)["detail"])
        self.assertEqual(self.exchange("GET", "/api/status", credential=kept)[0], 200)
        # A token may revoke itself; then it is gone too.
        admin = self.make("self", "admin")
        self.assertEqual(self.exchange("DELETE", "/api/v1/tokens/self", credential=admin)[0], 204)
        self.assertEqual(self.exchange("GET", "/api/status", credential=admin)[0], 401)

    def test_bad_requests_make_no_token(self):
        too_long = "x" * 33
        rows = [
            ("not JSON", "{name", "application/json", 400),
            ("not an object", "[]", "application/json", 400),
            ("text after the object", '{"name": "a", "scope": "read"} x', "application/json", 400),
            ("a form", "name=a&scope=read", "application/x-www-form-urlencoded", 415),
            ("no name", {"scope": "read"}, None, 422),
            ("a name that is a number", {"name": 7, "scope": "read"}, None, 422),
            ("an empty name", {"name": "", "scope": "read"}, None, 422),
            ("a name of 33", {"name": too_long, "scope": "read"}, None, 422),
            ("a slash", {"name": "a/b", "scope": "read"}, None, 422),
            ("a space", {"name": "a b", "scope": "read"}, None, 422),
            ("a dot segment", {"name": "..", "scope": "read"}, None, 422),
            ("no scope", {"name": "a"}, None, 422),
            ("an unknown scope", {"name": "a", "scope": "write"}, None, 422),
        ]
        for intent, body, content_type, expected in rows:
            with self.subTest(intent):
                headers = {"Content-Type": content_type} if content_type else None
                status, _, text = self.exchange("POST", "/api/v1/tokens", body, self.session, headers)
                self.assertEqual(status, expected, text)
                self.assertIn("error", json.loads(text))
        self.assertEqual(self.listed(), {})
        self.assertEqual(self.exchange("POST", "/api/v1/tokens", {"name": "a", "scope": "read"})[0], 401)
        self.assertEqual(self.exchange("GET", "/api/v1/tokens")[0], 401)

        self.make("x" * 32, "read")
        status, _, text = self.exchange("POST", "/api/v1/tokens", {"name": "x" * 32, "scope": "admin"}, self.session)
        self.assertEqual(status, 409, text)
        for i in range(31):
            self.make("t%d" % i, "read")
        status, _, text = self.exchange("POST", "/api/v1/tokens", {"name": "one-more", "scope": "read"}, self.session)
        self.assertEqual(status, 409, text)
        self.assertIn("32 tokens", json.loads(text)["error"])
        self.assertEqual(len(self.listed()), 32)

    def test_tokens_outlive_a_password_change_and_a_restart_in_a_private_file(self):
        reader = self.make("backup", "read")
        admin = self.make("deploy", "admin")
        self.assertEqual(self.exchange("GET", "/api/status", credential=reader)[0], 200)
        status, _, text = self.exchange("POST", "/api/password", {"old": PASSWORD, "new": "a fine new password"},
                                        self.daemon.login())
        self.assertEqual(status, 200, text)
        self.assertEqual(self.exchange("GET", "/api/status", credential=self.session)[0], 401, "sessions end")
        for token in (reader, admin):
            self.assertEqual(self.exchange("GET", "/api/status", credential=token)[0], 200, "tokens stay")

        before = self.listed(admin)
        self.assertEqual(self.daemon.stop(), 0)
        mode = os.stat(self.token_file()).st_mode
        self.assertEqual(stat.S_IMODE(mode), 0o600)
        with open(self.token_file(), "rb") as f:
            stored = f.read().decode()
        self.assertNoSecretIn(stored)
        self.assertIn("backup read", stored)
        self.assertNotIn("a fine new password", self.daemon.log_text())
        self.daemon.start()

        # Listed with a session, which uses no token. A last use is written
        # at once the first time, then at most hourly: after the restart it
        # is the one written, no later than the one the daemon held.
        after = self.listed(self.daemon.login(password="a fine new password"))
        self.assertEqual({name: (item["scope"], item["created"]) for name, item in after.items()},
                         {name: (item["scope"], item["created"]) for name, item in before.items()},
                         "names, scopes and creation times as they were")
        for name in ("backup", "deploy"):
            self.assertRegex(after[name]["lastUsed"], TIME_FORM)
            self.assertLessEqual(after[name]["lastUsed"], before[name]["lastUsed"])
        self.assertEqual(self.firewall_type(reader), 0)
        self.assertEqual(self.exchange("POST", "/api/setFirewallType", {"firewallType": 1}, reader)[0], 403)
        self.assertEqual(self.exchange("POST", "/api/setFirewallType", {"firewallType": 1}, admin)[0], 200)

    def test_the_log_never_holds_a_token(self):
        token = self.make("backup", "admin")
        # A token pasted where it does not belong is masked as well.
        self.exchange("GET", "/api/" + token, credential=token)
        self.exchange("GET", "/" + token)
        self.assertEqual(self.exchange("DELETE", "/api/v1/tokens/" + token, credential=token)[0], 404)
        self.assertEqual(self.exchange("GET", "/api/status", credential=token)[0], 200)
        self.assertEqual(self.daemon.stop(), 0)
        log = self.daemon.log_text()
        self.assertIn("webcfgd: GET /api/status 200 127.0.0.1", log)
        self.assertIn("webcfgd: DELETE /api/v1/tokens/wct_" + "*" * 43 + " 404 127.0.0.1", log)
        self.assertIn("webcfgd: GET /wct_" + "*" * 43 + " 404 127.0.0.1", log)
        self.assertNoSecretIn(log)


class TokenSafeWindowTest(TokenDaemonTest):
    """A window opened with a token is that token's: its changes go ahead,
    others' wait, and it rolls back once the token is revoked (not before,
    and not because the daemon restarted)."""

    def safe(self, credential):
        status, _, text = self.exchange("GET", "/api/safe", credential=credential)
        self.assertEqual(status, 200, text)
        return json.loads(text)["safe"]

    def open_window(self, credential):
        self.assertEqual(self.exchange("POST", "/api/setFirewallType", {"firewallType": 1}, credential)[0], 200)
        status, _, text = self.exchange("POST", "/api/safe/begin", {"seconds": 600}, credential)
        self.assertEqual(status, 200, text)
        self.assertEqual(json.loads(text)["owner"], "you")
        self.assertEqual(self.exchange("POST", "/api/setFirewallType", {"firewallType": 3}, credential)[0], 200)

    def test_the_window_lives_while_its_token_does(self):
        token = self.make("deploy", "admin")
        self.open_window(token)
        time.sleep(1)  # four looks of the watcher at its owner
        self.assertEqual(self.safe(token)["owner"], "you")
        self.assertEqual(self.safe(self.session)["owner"], "other")
        status, _, text = self.exchange("POST", "/api/setFirewallType", {"firewallType": 2}, self.session)
        self.assertEqual(status, 409, text)
        self.assertEqual(self.firewall_type(token), 3)

        self.assertEqual(self.exchange("DELETE", "/api/v1/tokens/deploy", credential=self.session)[0], 204)
        deadline = time.monotonic() + 10
        while self.safe(self.session) is not None and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIsNone(self.safe(self.session), "revoking the token rolls its window back")
        self.assertEqual(self.firewall_type(self.session), 1)

    def test_a_logout_answers_once_its_window_has_rolled_back(self):
        """Read right after the logout, the status is the restored one already."""
        owner = self.daemon.login()
        self.open_window(owner)
        self.assertEqual(self.exchange("POST", "/api/logout", {}, owner)[0], 200)
        self.assertIsNone(self.safe(self.session))
        self.assertEqual(self.firewall_type(self.session), 1)
        status, _, text = self.exchange("GET", "/api/history", credential=self.session)
        self.assertEqual(json.loads(text)["versions"][0]["origin"], "rollback")

    def test_a_restart_leaves_the_window_to_its_token(self):
        token = self.make("deploy", "admin")
        self.open_window(token)
        self.assertEqual(self.daemon.stop(), 0)
        self.daemon.start()
        self.session = self.daemon.login()
        window = self.safe(token)
        self.assertEqual((window["owner"], window["yours_to_close"]), ("you", True))
        self.assertEqual(self.safe(self.session)["yours_to_close"], False)
        status, _, text = self.exchange("POST", "/api/safe/keep", {}, self.session)
        self.assertEqual(status, 409, text)
        status, _, text = self.exchange("POST", "/api/safe/keep", {}, token)
        self.assertEqual(status, 200, text)
        self.assertIsNone(self.safe(self.session))
        self.assertEqual(self.firewall_type(token), 3)


if __name__ == "__main__":
    unittest.main()
