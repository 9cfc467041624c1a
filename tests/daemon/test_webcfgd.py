#!/usr/bin/env python3
"""webcfgd through real HTTP on loopback.

Every test starts its own daemon on a free port, with a fresh store and admin
password in a temporary folder, and stops it at the end. The paths of the
daemon, the modules and the sysconf stand-in come from the environment
(WEBCFGD, FIREWALL_MODULE, PROBE_MODULE, FAKE_SYSCONF_DIR).
"""

import gzip
import http.client
import json
import os
import pty
import select
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

WEBCFGD = os.environ.get("WEBCFGD", "")
FIREWALL_MODULE = os.environ.get("FIREWALL_MODULE", "")
PROBE_MODULE = os.environ.get("PROBE_MODULE", "")
FAKE_SYSCONF_DIR = os.environ.get("FAKE_SYSCONF_DIR", "")
PASSWORD = "correct horse battery staple"
MAX_BODY = 16 * 1024
# Where the replies below /api/ are written down, one JSON line each, for
# tests/api/validate.mjs to hold against the published description.
API_RECORD = os.environ.get("WEBCFG_API_RECORD", "")
# Loops of the same call (the concurrency and reaping tests) add nothing
# after the first few of each method, path and status.
API_RECORD_EACH = 8
_recorded = {}


def record_exchange(method, path, status, content_type, text):
    media = (content_type or "").split(";")[0].strip()
    json_body = media in ("application/json", "application/problem+json")
    if not API_RECORD or not path.startswith("/api/") or not (json_body or status == 204):
        return
    key = (method, path, status)
    if _recorded.get(key, 0) >= API_RECORD_EACH:
        return
    _recorded[key] = _recorded.get(key, 0) + 1
    try:
        body = json.loads(text) if text else None  # None: no body at all
    except ValueError:
        body = text  # recorded as it came: the description says JSON
    line = json.dumps({"method": method, "path": path, "status": status, "contentType": content_type,
                       "body": body}) + "\n"
    # One write per line: suites running side by side append whole lines.
    fd = os.open(API_RECORD, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode())
    finally:
        os.close(fd)


class Daemon:
    """One webcfgd process on 127.0.0.1 and a free port."""

    def __init__(self, folder, module, web_root=None, sysconf_dir=None, extra=(), tls=True, listen="127.0.0.1:0",
                 prefix=()):
        self.folder = folder
        self.tls = tls
        self.listen = listen
        self.prefix = list(prefix)  # e.g. ip netns exec NAME
        self.module = module
        self.sysconf_dir = sysconf_dir or FAKE_SYSCONF_DIR
        self.extra = list(extra)
        self.store = os.path.join(folder, "var", "config.db")
        self.web_root = web_root or os.path.join(folder, "web")
        os.makedirs(self.web_root, exist_ok=True)
        self.sysconf_log = os.path.join(folder, "sysconf.log")
        self.log_path = os.path.join(folder, "webcfgd.log")
        self.process = None
        self.port = None
        self.tls_port = None
        self.fingerprint = None

    def set_password(self, password=PASSWORD):
        done = subprocess.run([WEBCFGD, "--set-password", "--store", self.store],
                              input=(password + "\n").encode(), capture_output=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError("--set-password failed: " + done.stderr.decode())

    def start(self):
        env = dict(os.environ, SYSCONF_LOG=self.sysconf_log)
        self.log = open(self.log_path, "ab")
        self.process = subprocess.Popen(
            self.prefix + [WEBCFGD, "--listen", self.listen, "--listen-tls", self.listen if self.tls else "off",
             "--store", self.store, "--module", self.module,
             "--sysconf-dir", self.sysconf_dir, "--web-root", self.web_root] + self.extra,
            stdout=subprocess.PIPE, stderr=self.log, env=env, cwd=self.folder)
        line = self.process.stdout.readline().decode()
        served = re.search(r"serving http://[^ ]*:(\d+)/", line)
        if not served:
            self.process.wait(timeout=10)
            self._closed()
            raise RuntimeError("webcfgd did not start: " + self.log_text())
        self.port = int(served.group(1))
        if self.tls:
            line = self.process.stdout.readline().decode()
            served = re.search(r"serving https://[^ ]*:(\d+)/ certificate SHA-256 fingerprint ([0-9A-F:]{95})$", line)
            if not served:
                raise RuntimeError("webcfgd serves no HTTPS: " + line + self.log_text())
            self.tls_port = int(served.group(1))
            self.fingerprint = served.group(2)

    def stop(self):
        """Stops the daemon with SIGTERM; returns its exit status."""
        if not self.process:
            return 0
        self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=60)
        self._closed()
        return status

    def kill9(self):
        self.process.kill()
        self.process.wait(timeout=30)
        self._closed()

    def _closed(self):
        self.process.stdout.close()
        self.log.close()
        self.process = None

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def reloads(self):
        try:
            with open(self.sysconf_log) as f:
                return [line.split()[0] for line in f if line.strip()]
        except FileNotFoundError:
            return []

    # ---- HTTP ----------------------------------------------------------------

    def request(self, method, path, body=None, headers=None, source="127.0.0.1", tls=None):
        """Returns (status, content type, body text). Other loopback source
        addresses act as other clients; tls, an SSL context, asks over HTTPS."""
        if tls:
            conn = http.client.HTTPSConnection("127.0.0.1", self.tls_port, timeout=60, context=tls,
                                               source_address=(source, 0))
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60, source_address=(source, 0))
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            reply = response.status, response.getheader("Content-Type"), response.read().decode()
        finally:
            conn.close()
        record_exchange(method, path, *reply)
        return reply

    def login(self, password=PASSWORD, source="127.0.0.1"):
        status, _, text = self.post("/api/login", {"password": password}, source=source)
        if status != 200:
            raise AssertionError("login failed: %d %s" % (status, text))
        return json.loads(text)["token"]

    def post(self, path, fields=None, token=None, form=False, raw=None, content_type=None, source="127.0.0.1"):
        headers = {}
        if token:
            headers["Authorization"] = "Bearer " + token
        if raw is not None:
            body = raw
        elif form:
            from urllib.parse import urlencode
            body = urlencode(fields or {})
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        else:
            body = json.dumps(fields or {})
            headers["Content-Type"] = "application/json"
        if content_type is not None:
            headers["Content-Type"] = content_type
        return self.request("POST", path, body, headers, source)

    def call(self, token, hook, fields=None, **kwargs):
        return self.post("/api/" + hook, fields, token=token, **kwargs)

    def children(self):
        """(pid, state) of every child process of the daemon."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
            except OSError:
                continue
            fields = stat.rsplit(")", 1)[1].split()
            if int(fields[1]) == self.process.pid:
                found.append((int(entry), fields[0]))
        return found


def assert_json(case, reply, status, expected):
    """A reply of that status and body; an error is a problem (RFC 9457)
    holding the expected members beside its own."""
    got_status, content_type, text = reply
    if status < 400:
        case.assertEqual((got_status, content_type), (status, "application/json"), text)
        case.assertEqual(json.loads(text), expected)
        return
    case.assertEqual((got_status, content_type), (status, "application/problem+json"), text)
    got = json.loads(text)
    case.assertEqual({k: got.get(k) for k in expected}, expected, text)
    case.assertEqual((got["type"], got["status"]), ("about:blank", status), text)
    case.assertIsInstance(got["title"], str)
    case.assertIsInstance(got["detail"], str)


class DaemonTest(unittest.TestCase):
    module = FIREWALL_MODULE

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="webcfgd-test-")
        self.daemon = Daemon(self.folder, self.module)
        self.daemon.set_password()
        self.daemon.start()

    def tearDown(self):
        status = self.daemon.stop()
        log = self.daemon.log_text()
        shutil.rmtree(self.folder, ignore_errors=True)
        self.assertEqual(status, 0, "webcfgd did not stop cleanly:\n" + log)
        self.assertNotIn(PASSWORD, log, "the log holds the password")

    def assertJson(self, reply, status, expected):
        assert_json(self, reply, status, expected)


class AccessTest(DaemonTest):
    def test_api_calls_without_a_live_session_get_401(self):
        token = self.daemon.login()
        stale = self.daemon.login()
        self.assertJson(self.daemon.post("/api/logout", token=stale), 200, {"result": "logged out"})
        rows = [
            ("no Authorization header", {}),
            ("a token nobody was given", {"Authorization": "Bearer " + "0" * 32}),
            ("a token of the wrong form", {"Authorization": "Bearer " + token + "x"}),
            ("another scheme", {"Authorization": "Basic " + token}),
            ("a logged-out token", {"Authorization": "Bearer " + stale}),
        ]
        for intent, headers in rows:
            for path in ("/api/getFirewallType", "/api/setFirewallType", "/api/noSuchHook", "/api/logout"):
                with self.subTest(intent, path=path):
                    reply = self.daemon.request("POST", path, "{}", dict(headers, **{"Content-Type": "application/json"}))
                    self.assertJson(reply, 401, {"error": "login required"})
        self.assertJson(self.daemon.call(token, "getFirewallType"), 200, {"firewallType": 0})

    def test_the_description_is_served_without_a_session_and_names_every_route_it_serves(self):
        status, content_type, text = self.daemon.request("GET", "/api/openapi.json")
        self.assertEqual((status, content_type), (200, "application/json"), text)
        described = json.loads(text)
        self.assertEqual(described["openapi"], "3.1.0")
        self.assertEqual(described["paths"]["/api/openapi.json"]["get"]["security"], [])
        # What --openapi prints is what is served.
        printed = subprocess.run([WEBCFGD, "--openapi"], capture_output=True, timeout=60, check=True).stdout
        self.assertEqual(json.loads(printed), described)

    def test_a_set_without_session_changes_nothing(self):
        reply = self.daemon.post("/api/setFirewallType", {"firewallType": 3})
        self.assertEqual(reply[0], 401)
        token = self.daemon.login()
        self.assertJson(self.daemon.call(token, "getFirewallType"), 200, {"firewallType": 0})
        self.assertEqual(self.daemon.reloads(), [])

    def test_login_answers_401_unless_the_password_matches(self):
        rows = [
            ("wrong password", json.dumps({"password": "wrong"})),
            ("password with a trailing newline", json.dumps({"password": PASSWORD + "\n"})),
            ("prefix of the password", json.dumps({"password": PASSWORD[:-1]})),
            ("empty password", json.dumps({"password": ""})),
            ("no password field", json.dumps({"pass": PASSWORD})),
            ("empty body", ""),
        ]
        # Each row from a client of its own, so that none waits for another's failures.
        for number, (intent, body) in enumerate(rows):
            with self.subTest(intent):
                reply = self.daemon.post("/api/login", raw=body, content_type="application/json",
                                         source="127.0.0.%d" % (10 + number))
                self.assertJson(reply, 401, {"error": "wrong password"})
        token = self.daemon.login()
        self.assertRegex(token, r"^[0-9a-f]{32}$")

    def test_login_takes_only_a_json_body_and_other_bodies_count_for_nothing(self):
        rows = [("form body", "application/x-www-form-urlencoded"), ("plain text", "text/plain"),
                ("no type", None)]
        for intent, content_type in rows:
            with self.subTest(intent):
                headers = {"Content-Type": content_type} if content_type else {}
                reply = self.daemon.request("POST", "/api/login", "password=" + PASSWORD, headers)
                self.assertJson(reply, 415, {"error": "a JSON body is needed"})
        # None of them was counted as a failure: the next login is not paced.
        self.daemon.login()

    def test_each_login_gets_its_own_token_and_logout_ends_only_that_one(self):
        first, second = self.daemon.login(), self.daemon.login()
        self.assertNotEqual(first, second)
        self.assertJson(self.daemon.post("/api/logout", token=first), 200, {"result": "logged out"})
        self.assertEqual(self.daemon.call(first, "getFirewallType")[0], 401)
        self.assertEqual(self.daemon.call(second, "getFirewallType")[0], 200)

    def fail_logins(self, count, source="127.0.0.1"):
        """count failures in a row, each at its turn."""
        for _ in range(count):
            deadline = time.monotonic() + 20
            while True:
                status, _, text = self.daemon.post("/api/login", {"password": "wrong"}, source=source)
                if status != 429 or time.monotonic() > deadline:
                    break
                time.sleep(json.loads(text)["retryAfter"] / 8)
            self.assertEqual(status, 401, text)

    def test_a_paced_attempt_is_answered_at_once_with_the_time_to_wait(self):
        # After three failures in a row the next attempt waits 1 s (250 ms
        # doubled per failure): one sooner is answered 429 at once.
        self.fail_logins(3)
        started = time.monotonic()
        conn = http.client.HTTPConnection("127.0.0.1", self.daemon.port, timeout=60)
        conn.request("POST", "/api/login", json.dumps({"password": PASSWORD}), {"Content-Type": "application/json"})
        response = conn.getresponse()
        body = json.loads(response.read())
        conn.close()
        self.assertLess(time.monotonic() - started, 0.5)
        self.assertEqual((response.status, response.getheader("Retry-After"), body["retryAfter"]), (429, "1", 1))
        time.sleep(1.0)
        token = self.daemon.login()
        self.assertEqual(self.daemon.call(token, "getFirewallType")[0], 200)

    def test_failures_slow_down_only_the_client_that_made_them(self):
        self.fail_logins(4, source="127.0.0.2")
        self.assertEqual(self.daemon.post("/api/login", {"password": PASSWORD}, source="127.0.0.2")[0], 429)
        self.assertEqual(self.daemon.post("/api/login", {"password": PASSWORD}, source="127.0.0.3")[0], 200)

    def test_parallel_guesses_are_paced_too(self):
        # Each attempt counts before its check: while one from an address is
        # being checked, the others from it wait their turn.
        statuses = []
        threads = [threading.Thread(target=lambda: statuses.append(
            self.daemon.post("/api/login", {"password": "wrong"})[0])) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(statuses), [401] + [429] * 5)

    def test_password_hash_file_is_private_and_holds_no_password(self):
        path = os.path.join(os.path.dirname(self.daemon.store), "admin.pwhash")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path) as f:
            text = f.read()
        self.assertTrue(text.startswith("$argon2id$"), text)
        self.assertNotIn(PASSWORD, text)

    def test_set_password_replaces_the_old_one(self):
        self.daemon.set_password("another one")
        self.assertEqual(self.daemon.post("/api/login", {"password": PASSWORD})[0], 401)
        self.daemon.login("another one", source="127.0.0.2")


class StartupTest(unittest.TestCase):
    def test_refuses_to_start_without_a_password(self):
        folder = tempfile.mkdtemp(prefix="webcfgd-test-")
        try:
            done = subprocess.run([WEBCFGD, "--listen", "127.0.0.1:0", "--store",
                                   os.path.join(folder, "config.db"), "--module", FIREWALL_MODULE],
                                  capture_output=True, timeout=30)
            self.assertEqual(done.returncode, 1)
            self.assertIn(b"--set-password", done.stderr)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_set_password_refuses_an_empty_or_short_one(self):
        rows = [("empty", b"\n"), ("seven characters", b"1234567\n"), ("seven letters in UTF-8", "äöüßéèç\n".encode())]
        for intent, given in rows:
            with self.subTest(intent):
                folder = tempfile.mkdtemp(prefix="webcfgd-test-")
                try:
                    store = os.path.join(folder, "var", "config.db")
                    done = subprocess.run([WEBCFGD, "--set-password", "--store", store], input=given,
                                          capture_output=True, timeout=30)
                    self.assertEqual(done.returncode, 1)
                    self.assertFalse(os.path.exists(os.path.join(folder, "var", "admin.pwhash")))
                finally:
                    shutil.rmtree(folder, ignore_errors=True)

    def test_set_password_on_a_terminal_asks_twice(self):
        """Typed unseen, the password is asked again on a terminal; a mismatch stores nothing."""
        rows = [("the same twice", b"a good password\n", b"a good password\n", 0),
                ("a slip the second time", b"a good password\n", b"a good passwort\n", 1)]
        for intent, first, second, status in rows:
            with self.subTest(intent):
                folder = tempfile.mkdtemp(prefix="webcfgd-test-")
                master, slave = pty.openpty()
                try:
                    store = os.path.join(folder, "var", "config.db")
                    process = subprocess.Popen([WEBCFGD, "--set-password", "--store", store],
                                               stdin=slave, stdout=slave, stderr=slave)
                    said = b""
                    for prompt, line in ((b"admin password: ", first), (b"the same again: ", second)):
                        # Input typed before the prompt would be flushed with the echo turned off.
                        while prompt not in said:
                            ready, _, _ = select.select([master], [], [], 30)
                            self.assertTrue(ready, "no prompt %r; said %r" % (prompt, said))
                            said += os.read(master, 1024)
                        os.write(master, line)
                    self.assertEqual(process.wait(timeout=60), status)
                    while select.select([master], [], [], 0.2)[0]:
                        try:
                            said += os.read(master, 1024)
                        except OSError:
                            break
                    self.assertNotIn(first.strip(), said, "never echoed")
                    self.assertEqual(os.path.exists(os.path.join(folder, "var", "admin.pwhash")), status == 0)
                    if status:
                        self.assertIn(b"the two passwords differ", said)
                finally:
                    os.close(master)
                    os.close(slave)
                    shutil.rmtree(folder, ignore_errors=True)


class EnvironmentTest(unittest.TestCase):
    """What hooks see of the daemon's options."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="webcfgd-test-")
        self.daemon = None

    def tearDown(self):
        if self.daemon and self.daemon.process:
            self.daemon.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self, **kwargs):
        self.daemon = Daemon(self.folder, PROBE_MODULE, **kwargs)
        self.daemon.set_password()
        self.daemon.start()
        return self.daemon.login()

    def test_sysconf_runs_from_its_folder_with_the_store_path(self):
        # A sysconf that notes what it was given, in a folder of its own; the
        # store is named relative to the daemon's working folder.
        tool = os.path.join(self.folder, "tool")
        os.makedirs(tool)
        note = os.path.join(self.folder, "seen.txt")
        with open(os.path.join(tool, "sysconf"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s|%%s|%%s\\n" "$*" "$APMIB_STORE" "$(command -v sysconf)" >> %s\n' % note)
        os.chmod(os.path.join(tool, "sysconf"), 0o755)
        token = self.start(sysconf_dir=tool, extra=["--store", "var/config.db"])
        self.assertEqual(self.daemon.call(token, "probeReload")[0], 200)
        with open(note) as f:
            self.assertEqual(f.read(), "firewall|%s|%s\n" % (os.path.join(self.folder, "var", "config.db"),
                                                             os.path.join(tool, "sysconf")))

    def test_lan_address_and_netmask_reach_the_hooks(self):
        rows = [
            ("defaults", [], "192.168.1.1/255.255.255.0"),
            ("both given", ["--lan-ip", "10.0.0.1", "--lan-netmask", "255.0.0.0"], "10.0.0.1/255.0.0.0"),
            ("address only", ["--lan-ip", "172.16.5.4"], "172.16.5.4/255.255.255.0"),
        ]
        for intent, extra, expected in rows:
            with self.subTest(intent):
                token = self.start(extra=extra)
                try:
                    self.assertEqual(self.daemon.call(token, "probeLan")[2], expected)
                finally:
                    self.assertEqual(self.daemon.stop(), 0)

    def test_refuses_a_lan_address_that_is_not_dotted_ipv4(self):
        self.daemon = Daemon(self.folder, PROBE_MODULE, extra=["--lan-ip", "10.0.0"])
        self.daemon.set_password()
        with self.assertRaises(RuntimeError):
            self.daemon.start()
        self.assertIn("dotted IPv4", self.daemon.log_text())

    def test_listens_only_where_asked(self):
        rows = [("no host", ":0"), ("no port", "127.0.0.1:"), ("no colon", "127.0.0.1")]
        for intent, listen in rows:
            with self.subTest(intent):
                done = subprocess.run([WEBCFGD, "--listen", listen, "--store", os.path.join(self.folder, "c.db"),
                                       "--module", PROBE_MODULE], capture_output=True, timeout=30)
                self.assertEqual(done.returncode, 1, done.stderr)


class StaticFilesTest(DaemonTest):
    def setUp(self):
        super().setUp()
        web = self.daemon.web_root
        files = {
            "index.html": "<p>index</p>",
            "app.js": "let a = 1;",
            "style.css": "p {}",
            "logo.svg": "<svg/>",
            "data.json": "{}",
            "notes.txt": "plain",
            ".hidden.html": "hidden",
            "sub/index.html": "<p>sub</p>",
            "sub/page.html": "<p>page</p>",
            ".git/config.html": "git",
        }
        for name, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(web, name)), exist_ok=True)
            with open(os.path.join(web, name), "w") as f:
                f.write(text)
        with open(os.path.join(self.folder, "outside.html"), "w") as f:
            f.write("outside")
        os.symlink(os.path.join(self.folder, "outside.html"), os.path.join(web, "out.html"))
        os.symlink(os.path.join(web, "sub", "page.html"), os.path.join(web, "in.html"))
        os.symlink(self.folder, os.path.join(web, "up"))

    def test_serves_regular_files_below_the_root_only(self):
        rows = [
            ("root is index.html", "/", 200, "text/html; charset=utf-8", "<p>index</p>"),
            ("script", "/app.js", 200, "text/javascript; charset=utf-8", "let a = 1;"),
            ("style sheet", "/style.css", 200, "text/css; charset=utf-8", "p {}"),
            ("image", "/logo.svg", 200, "image/svg+xml", "<svg/>"),
            ("json file", "/data.json", 200, "application/json", "{}"),
            ("folder with slash", "/sub/", 200, "text/html; charset=utf-8", "<p>sub</p>"),
            ("link that stays inside", "/in.html", 200, "text/html; charset=utf-8", "<p>page</p>"),
            ("unknown file type", "/notes.txt", 404, "application/problem+json", None),
            ("missing file", "/nothing.html", 404, "application/problem+json", None),
            ("dotfile", "/.hidden.html", 404, "application/problem+json", None),
            ("file in a dot folder", "/.git/config.html", 404, "application/problem+json", None),
            ("folder without slash", "/sub", 404, "application/problem+json", None),
            ("parent folder", "/../outside.html", 404, "application/problem+json", None),
            ("escaped parent folder", "/%2e%2e/outside.html", 404, "application/problem+json", None),
            ("escaped slash", "/sub%2f..%2f..%2foutside.html", 404, "application/problem+json", None),
            ("link out of the root", "/out.html", 404, "application/problem+json", None),
            ("folder link out of the root", "/up/outside.html", 404, "application/problem+json", None),
            ("double slash", "//app.js", 404, "application/problem+json", None),
        ]
        for intent, path, status, content_type, body in rows:
            with self.subTest(intent, path=path):
                got = self.daemon.request("GET", path)
                self.assertEqual(got[:2], (status, content_type), got[2])
                if body is not None:
                    self.assertEqual(got[2], body)

    def test_pages_need_no_login_but_other_methods_are_refused(self):
        self.assertEqual(self.daemon.request("POST", "/index.html", "x")[0], 405)
        self.assertEqual(self.daemon.request("GET", "/api/getFirewallType")[0], 405)


class CompressedPagesTest(DaemonTest):
    """A page kept as name.gz where name is absent: sent compressed to clients
    that take gzip, inflated for the others, refused whole when damaged."""

    SCRIPT = "export const greeting = 'hello';\n" * 200
    PAGE = "<p>kept compressed</p>\n"

    def setUp(self):
        super().setUp()
        web = self.daemon.web_root
        self.script_gz = gzip.compress(self.SCRIPT.encode(), 9, mtime=0)
        page_gz = gzip.compress(self.PAGE.encode(), 9, mtime=0)
        flipped = bytearray(self.script_gz)
        flipped[len(flipped) // 2] ^= 0x55
        files = {
            "app.js.gz": self.script_gz,
            "index.html.gz": page_gz,
            "both.html": b"<p>plain</p>",
            "both.html.gz": page_gz,
            "notes.txt.gz": page_gz,
            "flipped.js.gz": bytes(flipped),
            "cut.js.gz": self.script_gz[:len(self.script_gz) // 2],
            "no-trailer.js.gz": self.script_gz[:-4],
            "trailing.js.gz": self.script_gz + b"extra",
            "not-gzip.js.gz": b"export const a = 1;\n",
            "empty.js.gz": b"",
        }
        for name, data in files.items():
            with open(os.path.join(web, name), "wb") as f:
                f.write(data)
        with open(os.path.join(self.folder, "outside.js.gz"), "wb") as f:
            f.write(self.script_gz)
        os.symlink(os.path.join(self.folder, "outside.js.gz"), os.path.join(web, "out.js.gz"))
        os.symlink(os.path.join(web, "app.js.gz"), os.path.join(web, "linked.js.gz"))

    def get(self, path, accept_encoding=None):
        """(status, headers, body bytes); accept_encoding None sends no such header."""
        conn = http.client.HTTPConnection("127.0.0.1", self.daemon.port, timeout=60)
        try:
            conn.putrequest("GET", path, skip_accept_encoding=True)
            if accept_encoding is not None:
                conn.putheader("Accept-Encoding", accept_encoding)
            conn.endheaders()
            response = conn.getresponse()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
        finally:
            conn.close()

    def test_each_client_gets_the_page_in_a_form_it_takes(self):
        gzip_rows = [
            ("names gzip", "gzip", True),
            ("names gzip among others", "br, gzip, deflate", True),
            ("names gzip in capitals", "GZIP", True),
            ("names x-gzip", "x-gzip", True),
            ("takes anything", "*", True),
            ("takes anything but brotli", "br;q=0, *;q=0.5", True),
            ("gives gzip a weight", "gzip;q=0.5", True),
            ("sends no header", None, False),
            ("takes identity only", "identity", False),
            ("refuses gzip", "gzip;q=0", False),
            ("refuses gzip with decimals", "deflate, gzip; q=0.000", False),
            ("refuses gzip but takes anything", "gzip;q=0, *", False),
            ("takes only brotli", "br", False),
            ("names gzip as part of another word", "gzipped", False),
        ]
        for intent, accept, compressed in gzip_rows:
            with self.subTest(intent, accept=accept):
                status, headers, body = self.get("/app.js", accept)
                self.assertEqual(status, 200, body)
                self.assertEqual(headers["content-type"], "text/javascript; charset=utf-8")
                self.assertEqual(headers["cache-control"], "no-cache")
                self.assertEqual(headers["vary"], "Accept-Encoding")
                self.assertIn("content-security-policy", headers)
                if compressed:
                    self.assertEqual(headers.get("content-encoding"), "gzip")
                    self.assertEqual(body, self.script_gz)
                else:
                    self.assertNotIn("content-encoding", headers)
                    self.assertEqual(body.decode(), self.SCRIPT)
                self.assertEqual(int(headers["content-length"]), len(body))

    def test_names_resolve_as_for_plain_files(self):
        rows = [
            ("root is index.html.gz", "/", 200, self.PAGE.encode(), "text/html; charset=utf-8"),
            ("link that stays inside", "/linked.js", 200, self.SCRIPT.encode(), "text/javascript; charset=utf-8"),
            ("plain file comes first", "/both.html", 200, b"<p>plain</p>", "text/html; charset=utf-8"),
            ("missing file", "/nothing.js", 404, None, "application/problem+json"),
            ("compressed name itself", "/app.js.gz", 404, None, "application/problem+json"),
            ("unknown file type", "/notes.txt", 404, None, "application/problem+json"),
            ("link out of the root", "/out.js", 404, None, "application/problem+json"),
        ]
        for intent, path, status, body, content_type in rows:
            for accept in ("gzip", None):
                with self.subTest(intent, path=path, accept=accept):
                    got_status, headers, got = self.get(path, accept)
                    self.assertEqual((got_status, headers["content-type"]), (status, content_type), got)
                    if body is not None:
                        self.assertEqual(gzip.decompress(got) if "content-encoding" in headers else got, body)
        status, headers, _ = self.get("/both.html", "gzip")
        self.assertNotIn("content-encoding", headers)
        self.assertNotIn("vary", headers)

    def test_a_damaged_file_is_refused_whole(self):
        for name in ("flipped", "cut", "no-trailer", "trailing", "not-gzip", "empty"):
            for accept in ("gzip", None):
                with self.subTest(name, accept=accept):
                    status, headers, body = self.get("/%s.js" % name, accept)
                    self.assertEqual((status, headers["content-type"]), (500, "application/problem+json"), body)
                    self.assertNotIn("content-encoding", headers)
                    self.assertEqual(json.loads(body)["error"], "damaged page")
        self.assertIn("/flipped.js: damaged compressed page", self.daemon.log_text())
        # The daemon goes on serving.
        self.assertEqual(self.get("/app.js", None)[2].decode(), self.SCRIPT)


class ReplyFormsTest(DaemonTest):
    def setUp(self):
        super().setUp()
        self.token = self.daemon.login()

    def test_get_hook_answers_with_its_text(self):
        status, content_type, text = self.daemon.call(self.token, "getFirewallType")
        self.assertEqual((status, content_type), (200, "application/json"))
        self.assertEqual(text, '{\n\t"firewallType":\t0\n}')

    def test_set_hook_answers_with_its_two_fields(self):
        # Values atoi would read as another number are refused before the
        # hook (the stored value stays); the rest reach it as text.
        refused = {"error": "Give a whole number from 0 to 255.", "field": "firewallType"}
        rows = [
            ("JSON number", {"firewallType": 2}, False, 2),
            ("JSON string", {"firewallType": "3"}, False, 3),
            ("JSON number with a fraction reaches the checks as text", {"firewallType": 4.5}, False, None),
            ("negative JSON number, outside the types", {"firewallType": -7}, False, None),
            ("form field", {"firewallType": "5"}, True, 5),
            ("form field with leading digits", {"firewallType": "12ab"}, True, None),
            ("field missing takes the hook's default", {}, False, 0),
        ]
        last = 0
        for intent, fields, form, stored in rows:
            with self.subTest(intent):
                reply = self.daemon.call(self.token, "setFirewallType", fields, form=form)
                if stored is None:
                    self.assertJson(reply, 422, refused)
                else:
                    self.assertJson(reply, 200, {"first": "0", "second": "reserv"})
                    last = stored
                self.assertJson(self.daemon.call(self.token, "getFirewallType"), 200, {"firewallType": last})
        self.assertEqual(self.daemon.reloads(), ["firewall"] * sum(1 for row in rows if row[3] is not None))

    def test_each_get_reply_form_goes_out_as_the_hook_wrote_it(self):
        rows = [
            ("cJSON object", "getFirewallType", dict),
            ("cJSON array", "getIpQosRules", list),
            ("list text", "getPortForwardRules", list),
        ]
        for intent, hook, shape in rows:
            with self.subTest(intent, hook=hook):
                status, content_type, text = self.daemon.call(self.token, hook)
                if status == 404:
                    self.skipTest(hook + " is not in the module yet")
                self.assertEqual((status, content_type), (200, "application/json"), text)
                self.assertIsInstance(json.loads(text), shape)
                if intent == "list text":
                    self.assertTrue(text.startswith("[{") and text.endswith("}\n]"), text)

    def test_acknowledgement_carries_the_hook_s_own_first_field(self):
        status, _, text = self.daemon.call(self.token, "setMacQos", {"addEffect": "1", "enable": "0"})
        if status == 404:
            self.skipTest("setMacQos is not in the module yet")
        self.assertEqual((status, json.loads(text)), (200, {"first": "10", "second": "reserv"}))

    def test_hook_that_returns_without_answering_gives_422(self):
        fields = {"addEffect": "0", "ipAddress": "192.168.1.10", "protocol": "bogus",
                  "dFromPort": "80", "comment": "x"}
        status, _, text = self.daemon.call(self.token, "setIpPortFilterRules", fields)
        if status == 404:
            self.skipTest("setIpPortFilterRules is not in the module yet")
        self.assertEqual(status, 422, text)
        reply = json.loads(text)
        self.assertEqual((reply["error"], reply["hook"]), ("no answer", "setIpPortFilterRules"))
        self.assertIsInstance(reply["result"], int)
        self.assertNotEqual(reply["result"], 0)
        self.assertEqual(self.daemon.reloads(), [])

    def test_unknown_hook_gives_404(self):
        for name in ("noSuchHook", "", "getFirewallType/extra", "login2"):
            with self.subTest(name=name):
                status, content_type, text = self.daemon.call(self.token, name)
                self.assertEqual((status, content_type), (404, "application/problem+json"), text)
                self.assertEqual(json.loads(text)["error"], "no such hook")


class ReplyCacheTest(DaemonTest):
    """Get replies may be answered from memory, but never once a commit, by
    the daemon or by any other process, has changed what they show."""

    def setUp(self):
        super().setUp()
        self.token = self.daemon.login()

    def firewall_type(self):
        status, _, text = self.daemon.call(self.token, "getFirewallType")
        self.assertEqual(status, 200, text)
        return json.loads(text)["firewallType"]

    def commit_elsewhere(self, value):
        import sqlite3
        db = sqlite3.connect(self.daemon.store, timeout=30)
        try:
            with db:
                db.execute("INSERT OR REPLACE INTO value(id, data) VALUES(1016, ?)", (value.to_bytes(4, "little"),))
        finally:
            db.close()

    def test_a_commit_of_the_daemon_shows_at_the_next_get(self):
        self.assertEqual(self.firewall_type(), 0)
        self.assertEqual(self.firewall_type(), 0)
        for value in (2, 1, 2):
            self.assertEqual(self.daemon.call(self.token, "setFirewallType", {"firewallType": value})[0], 200)
            self.assertEqual(self.firewall_type(), value)

    def test_a_commit_of_another_process_shows_at_the_next_get(self):
        self.assertEqual(self.firewall_type(), 0)
        for value in (3, 4, 5, 6):
            self.commit_elsewhere(value)
            self.assertEqual(self.firewall_type(), value)
            self.assertEqual(self.firewall_type(), value)

    def test_a_list_too_long_for_its_hook_is_refused_every_time(self):
        # Rules until the module's 4096 bytes cut the list mid-item: the
        # reply is no JSON, and no later call gets it from memory as 200.
        rule = {"ipAddress": "192.168.1.23", "protocol": "TCP", "portFrom": 80, "portTo": 80, "enabled": True,
                "comment": "x" * 30}
        headers = {"Authorization": "Bearer " + self.token, "Content-Type": "application/json"}
        for number in range(40):
            rule["portFrom"] = rule["portTo"] = 1000 + number
            status = self.daemon.request("POST", "/api/v1/tables/ip_port_filter", json.dumps(rule), headers)[0]
            self.assertEqual(status, 201)
        for _ in range(3):
            status, _, text = self.daemon.call(self.token, "getIpPortFilterRules")
            self.assertEqual(status, 500, text)
            self.assertIn("/api/v1/tables/ip_port_filter", json.loads(text)["error"])

    def test_each_station_address_gets_its_own_dmz_reply(self):
        for station in ("192.168.1.10", "192.168.1.11", "192.168.1.10", ""):
            status, _, text = self.daemon.call(self.token, "getDMZCfg", {"stationIp": station})
            self.assertEqual(status, 200, text)
            self.assertEqual(json.loads(text)["stationIp"], station)

    def test_a_kept_reply_still_needs_a_session(self):
        self.firewall_type()
        self.assertEqual(self.daemon.call("0" * 32, "getFirewallType")[0], 401)

    def test_a_kept_reply_has_the_bytes_and_headers_of_a_fresh_one(self):
        def answer():
            conn = http.client.HTTPConnection("127.0.0.1", self.daemon.port, timeout=60)
            try:
                conn.request("POST", "/api/getIpPortFilterRules", "{}", {
                    "Authorization": "Bearer " + self.token, "Content-Type": "application/json"})
                reply = conn.getresponse()
                return reply.status, sorted((k.lower(), v) for k, v in reply.getheaders() if k.lower() != "date"), \
                    reply.read()
            finally:
                conn.close()
        self.commit_elsewhere(1)
        fresh, kept, again = answer(), answer(), answer()
        self.assertEqual(fresh[0], 200, fresh[2])
        self.assertIn("content-security-policy", [name for name, _ in fresh[1]])
        self.assertEqual(kept, fresh)
        self.assertEqual(again, fresh)


class AccessLogTest(DaemonTest):
    """One line for each answered request, written in blocks: within about a
    second, and all of them at a clean stop."""

    def lines(self, path):
        return [line for line in self.daemon.log_text().splitlines() if line.startswith("webcfgd: POST " + path + " ")]

    def test_a_line_arrives_within_the_flush_interval(self):
        self.daemon.post("/api/getFirewallType")
        deadline = time.monotonic() + 3  # the interval and a margin for a busy machine
        while not self.lines("/api/getFirewallType") and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.lines("/api/getFirewallType"), ["webcfgd: POST /api/getFirewallType 401 127.0.0.1"])

    def test_outside_text_is_cut_and_made_printable(self):
        self.assertEqual(self.daemon.request("GET", "/%07" + "a" * 300)[0], 404)
        self.assertEqual(self.daemon.stop(), 0)
        self.assertIn("webcfgd: GET /?" + "a" * 198 + " 404 127.0.0.1\n", self.daemon.log_text())

    def test_every_line_survives_a_stop(self):
        token = self.daemon.login()
        conn = http.client.HTTPConnection("127.0.0.1", self.daemon.port, timeout=60)
        try:
            for _ in range(200):
                conn.request("POST", "/api/getFirewallType", "{}", {
                    "Authorization": "Bearer " + token, "Content-Type": "application/json"})
                conn.getresponse().read()
        finally:
            conn.close()
        self.assertEqual(self.daemon.stop(), 0)  # at once: SIGTERM
        self.assertEqual(self.lines("/api/getFirewallType"), ["webcfgd: POST /api/getFirewallType 200 127.0.0.1"] * 200)


class RequestErrorsTest(DaemonTest):
    def setUp(self):
        super().setUp()
        self.token = self.daemon.login()

    def test_malformed_bodies_give_400_and_run_no_hook(self):
        json_type, form_type = "application/json", "application/x-www-form-urlencoded"
        rows = [
            ("JSON cut short", '{"firewallType": 2', json_type),
            ("JSON array", "[1, 2]", json_type),
            ("JSON text", '"2"', json_type),
            ("trailing text after the object", '{"firewallType": 2} x', json_type),
            ("nested object", '{"firewallType": {"a": 1}}', json_type),
            ("array value", '{"firewallType": [2]}', json_type),
            ("true value", '{"firewallType": true}', json_type),
            ("null value", '{"firewallType": null}', json_type),
            ("NUL byte in the body", '{"firewallType": 2}\0', json_type),
            ("bad percent escape", "firewallType=%zz", form_type),
            ("percent escape cut short", "firewallType=2%2", form_type),
            ("escaped NUL in a name (one in a value names its field: FieldRefusalsTest)", "firewall%00Type=2",
             form_type),
            ("empty field name", "=2", form_type),
        ]
        for intent, body, content_type in rows:
            with self.subTest(intent):
                status, reply_type, text = self.daemon.call(self.token, "setFirewallType", raw=body,
                                                            content_type=content_type)
                self.assertEqual((status, reply_type), (400, "application/problem+json"), text)
                self.assertIn("error", json.loads(text))
        self.assertEqual(self.daemon.reloads(), [])

    def test_unsupported_content_type_gives_415(self):
        status, _, text = self.daemon.call(self.token, "setFirewallType", raw="firewallType=2",
                                           content_type="text/plain")
        self.assertEqual(status, 415, text)

    def test_bodies_over_16_kib_give_413(self):
        pad = lambda size: '{"firewallType": "2"' + " " * (size - len('{"firewallType": "2"}')) + "}"
        self.assertEqual(len(pad(MAX_BODY)), MAX_BODY)
        self.assertJson(self.daemon.call(self.token, "setFirewallType", raw=pad(MAX_BODY),
                                         content_type="application/json"),
                        200, {"first": "0", "second": "reserv"})
        self.assertJson(self.daemon.call(self.token, "setFirewallType", raw=pad(MAX_BODY + 1),
                                         content_type="application/json"),
                        413, {"error": "request body over 16 KiB"})
        self.assertJson(self.daemon.post("/api/login", raw=" " * (MAX_BODY + 1), content_type="application/json"),
                        413, {"error": "request body over 16 KiB"})

    def test_chunked_body_over_16_kib_gives_413(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.daemon.port, timeout=60)
        chunks = iter([b'{"firewallType": "9"', b" " * MAX_BODY, b"}"])
        conn.request("POST", "/api/setFirewallType", body=chunks, encode_chunked=True,
                     headers={"Authorization": "Bearer " + self.token, "Content-Type": "application/json",
                              "Transfer-Encoding": "chunked"})
        response = conn.getresponse()
        self.assertEqual(response.status, 413)
        conn.close()
        self.assertJson(self.daemon.call(self.token, "getFirewallType"), 200, {"firewallType": 0})


class DurabilityTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="webcfgd-test-")
        self.daemon = None

    def tearDown(self):
        if self.daemon:
            self.daemon.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self, module):
        self.daemon = Daemon(self.folder, module)
        if not os.path.exists(os.path.join(self.folder, "var", "admin.pwhash")):
            self.daemon.set_password()
        self.daemon.start()
        return self.daemon.login()

    def test_committed_change_survives_kill_9(self):
        token = self.start(FIREWALL_MODULE)
        self.assertEqual(self.daemon.call(token, "setFirewallType", {"firewallType": 2})[0], 200)
        self.daemon.kill9()
        token = self.start(FIREWALL_MODULE)
        self.assertEqual(json.loads(self.daemon.call(token, "getFirewallType")[2]), {"firewallType": 2})

    def test_what_a_hook_left_uncommitted_is_rolled_back(self):
        token = self.start(PROBE_MODULE)
        rows = [
            ("answered, not committed", "probeWriteUncommitted", 200),
            ("not answered, not committed", "probeWriteNoAnswer", 422),
        ]
        self.assertEqual(self.daemon.call(token, "probeSet", {"value": 5})[0], 200)
        for intent, hook, status in rows:
            with self.subTest(intent):
                self.assertEqual(self.daemon.call(token, hook, {"value": 9})[0], status)
                self.assertEqual(self.daemon.call(token, "probeGet")[2], "5")
        assert_json(self, self.daemon.call(token, "probeWriteNoAnswer", {"value": 9}), 422,
                        {"error": "no answer", "hook": "probeWriteNoAnswer", "result": 5})
        self.daemon.kill9()
        token = self.start(FIREWALL_MODULE)
        self.assertEqual(json.loads(self.daemon.call(token, "getFirewallType")[2]), {"firewallType": 5})


class ConcurrencyTest(DaemonTest):
    clients = 20

    @staticmethod
    def source(index):
        """Each client its own loopback address, as twenty hosts would be: one
        address's back-to-back connections, each closed by the client before
        the server has let go of it, would reach the per-address connection
        limit on a slow machine, which is not what these tests are about."""
        return "127.0.0.%d" % (100 + index)

    def run_clients(self, work):
        errors = []

        def client(index):
            try:
                work(index)
            except Exception as error:  # noqa: BLE001 - reported below
                errors.append("client %d: %r" % (index, error))

        threads = [threading.Thread(target=client, args=(i,)) for i in range(self.clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])

    def test_twenty_clients_mixing_gets_and_sets_see_only_values_that_were_set(self):
        token = self.daemon.login()
        rounds = 5
        written = {0} | {10 * i + r for i in range(self.clients) for r in range(rounds)}
        seen = []

        def work(index):
            for r in range(rounds):
                reply = self.daemon.call(token, "setFirewallType", {"firewallType": 10 * index + r},
                                         source=self.source(index))
                assert reply[:2] == (200, "application/json") and json.loads(reply[2]) == \
                    {"first": "0", "second": "reserv"}, reply
                status, _, text = self.daemon.call(token, "getFirewallType", source=self.source(index))
                assert status == 200, text
                seen.append(json.loads(text)["firewallType"])

        self.run_clients(work)
        self.assertEqual(len(seen), self.clients * rounds)
        self.assertLessEqual(set(seen), written)
        self.assertEqual(len(self.daemon.reloads()), self.clients * rounds)

    def test_twenty_clients_loses_no_update(self):
        self.daemon.stop()
        self.daemon = Daemon(self.folder, PROBE_MODULE)
        self.daemon.start()
        token = self.daemon.login()
        rounds = 10
        answers = []

        def work(index):
            for _ in range(rounds):
                status, _, text = self.daemon.call(token, "probeIncrement", source=self.source(index))
                assert status == 200, text
                answers.append(int(text))

        self.run_clients(work)
        total = self.clients * rounds
        self.assertEqual(sorted(answers), list(range(1, total + 1)))
        self.assertEqual(self.daemon.call(token, "probeGet")[2], str(total))


class ReapingTest(DaemonTest):
    def zombies(self):
        return [pid for pid, state in self.daemon.children() if state == "Z"]

    def wait_without_zombies(self, reloads):
        deadline = time.monotonic() + 15
        while len(self.daemon.reloads()) < reloads and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(self.daemon.reloads()), reloads, "the deferred reloads did not all run")
        # Each child exits right after its reload; the daemon reaps within a
        # second even when no request comes in.
        deadline = time.monotonic() + 3
        while (self.daemon.children() and time.monotonic() < deadline):
            time.sleep(0.05)
        self.assertEqual(self.daemon.children(), [])

    def deferred_hook(self, token, hook, fields):
        status, _, text = self.daemon.call(token, hook, fields)
        if status == 404:
            self.skipTest(hook + " is not in the module yet")
        self.assertEqual(status, 200, text)

    def test_no_zombie_after_set_mac_qos(self):
        token = self.daemon.login()
        for _ in range(3):
            self.deferred_hook(token, "setMacQos", {"addEffect": "1", "enable": "1"})
        self.wait_without_zombies(3)

    def test_no_zombie_after_set_url_filter_rules(self):
        token = self.daemon.login()
        for _ in range(2):
            self.deferred_hook(token, "setUrlFilterRules", {"addEffect": "1", "enable": "0"})
        self.wait_without_zombies(2)

    def test_children_are_reaped_and_system_keeps_its_status(self):
        self.daemon.stop()
        self.daemon = Daemon(self.folder, PROBE_MODULE)
        self.daemon.start()
        token = self.daemon.login()
        for _ in range(5):
            self.assertEqual(self.daemon.call(token, "probeDefer")[0], 200)
        # While the children end, system() inside a hook still sees its own
        # child's exit status (3, as a wait status 768).
        deadline = time.monotonic() + 1.5
        statuses = set()
        while time.monotonic() < deadline:
            statuses.add(self.daemon.call(token, "probeSystem")[2])
        self.assertEqual(statuses, {"768"})
        self.wait_without_zombies(5)

    def test_deferred_children_hold_no_socket_of_the_daemon(self):
        self.daemon.stop()
        self.daemon = Daemon(self.folder, PROBE_MODULE)
        self.daemon.start()
        token = self.daemon.login()
        self.assertEqual(self.daemon.call(token, "probeDefer")[0], 200)
        children = self.daemon.children()
        self.assertEqual(len(children), 1)
        # The child drops them right after fork; give it the moment it needs.
        deadline = time.monotonic() + 1
        while True:
            fds = {int(fd) for fd in os.listdir("/proc/%d/fd" % children[0][0])}
            if fds <= {0, 1, 2} or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        self.assertLessEqual(fds, {0, 1, 2})
        self.wait_without_zombies(1)



def rule(**fields):
    return dict({"addEffect": "0"}, **fields)


def schedule(items):
    return {"actionType": "add", "scheduleRulesList": items}


class FieldRefusalsTest(DaemonTest):
    """Values a hook would store as something else are refused with 422
    naming the field, before the hook runs (so nothing is stored and no
    reload runs)."""

    ROWS = [
        # intent, hook, fields, field named
        ("address that does not parse", "setIpPortFilterRules",
         rule(ipAddress="999.1.1.1", protocol="TCP", dFromPort="80"), "ipAddress"),
        ("no address at all", "setIpPortFilterRules", rule(protocol="TCP", dFromPort="80"), "ipAddress"),
        ("address inet_aton reads as octal", "setPortForwardRules",
         rule(ipAddress="192.168.1.010", protocol="TCP", wanPortFrom="80", lanPortFrom="80"), "ipAddress"),
        ("port over 65535", "setIpPortFilterRules",
         rule(ipAddress="192.168.1.20", protocol="TCP", dFromPort="70000"), "dFromPort"),
        ("port with letters", "setPortForwardRules",
         rule(ipAddress="192.168.1.20", protocol="TCP", wanPortFrom="80x", lanPortFrom="80"), "wanPortFrom"),
        ("negative port", "setIpPortFilterRules",
         rule(ipAddress="192.168.1.20", protocol="TCP", dFromPort="-1"), "dFromPort"),
        ("reversed range", "setIpPortFilterRules",
         rule(ipAddress="192.168.1.20", protocol="TCP", dFromPort="100", dToPort="20"), "dToPort"),
        ("reversed WAN range", "setPortForwardRules",
         rule(ipAddress="192.168.1.20", protocol="TCP", wanPortFrom="90", wanPortTo="80", lanPortFrom="80"),
         "wanPortTo"),
        ("reversed address range", "setIpQosRules",
         {"ipStart": "192.168.1.20", "ipEnd": "192.168.1.10", "upBandwidth": "1", "dwBandwidth": "1"}, "ipEnd"),
        ("rate the firewall cannot police", "setIpQosRules",
         {"ipStart": "192.168.1.10", "ipEnd": "192.168.1.20", "upBandwidth": "1000000000", "dwBandwidth": "1"},
         "upBandwidth"),
        ("link speed out of range", "setIpQos",
         {"enable": "1", "manualUplinkSpeed": "99999999999", "manualDownlinkSpeed": "1000"}, "manualUplinkSpeed"),
        ("comment longer than its field", "setIpPortFilterRules",
         rule(ipAddress="192.168.1.20", protocol="TCP", dFromPort="80", comment="x" * 63), "comment"),
        ("forward comment over 29", "setPortForwardRules",
         rule(ipAddress="192.168.1.20", protocol="TCP", wanPortFrom="80", lanPortFrom="80", comment="y" * 30),
         "comment"),
        ("URL over 86", "setUrlFilterRules", rule(url="z" * 87), "url"),
        ("MAC with dashes the hook cannot read", "setMacFilterRules", rule(macAddress="00-11-22-33-44-55"),
         "macAddress"),
        ("MAC of 11 digits", "setMacQos", rule(macAddress="00112233445", priority="1"), "macAddress"),
        ("MAC QoS priority the list cannot read", "setMacQos", rule(macAddress="001122334455", priority="3"),
         "priority"),
        ("DMZ on with a host that does not parse", "setDMZCfg", {"dmzEnabled": "1", "dmzAddress": "192.168.1"},
         "dmzAddress"),
        ("remote port over 65535", "setRemoteCfg", {"remoteEnabled": "1", "port": "65536"}, "port"),
        ("switch that is no number", "setVpnPassCfg", {"wanPingFilter": "on"}, "wanPingFilter"),
        ("parental time that is no clock", "setParentalRules",
         rule(urlKeyword="games00:11:22:33:44:55", week="1", startTime="2500", endTime="2359"), "startTime"),
        ("parental rule without a day", "setParentalRules",
         rule(urlKeyword="games00:11:22:33:44:55", week="0", startTime="0800", endTime="2000"), "week"),
        ("schedule for an address that does not parse", "setScheduleRules",
         schedule("1,1,6,08:00-18:00,0,192.168.1.300,TCP,80-80"), "scheduleRulesList"),
        ("schedule port over 65535", "setScheduleRules",
         schedule("1,1,6,08:00-18:00,0,192.168.1.20,TCP,80-70000"), "scheduleRulesList"),
        ("schedule with a reversed port range", "setScheduleRules",
         schedule("1,1,6,08:00-18:00,0,192.168.1.20,TCP,90-80"), "scheduleRulesList"),
        ("schedule protocol read as UDP", "setScheduleRules",
         schedule("1,1,6,08:00-18:00,0,192.168.1.20,ICMP,80-80"), "scheduleRulesList"),
        ("schedule time that is no time", "setScheduleRules",
         schedule("1,1,6,08:00-24:00,0,192.168.1.20,TCP,80-80"), "scheduleRulesList"),
        ("schedule days outside Monday to Sunday", "setScheduleRules",
         schedule("1,1,256,08:00-18:00,0,192.168.1.20,TCP,80-80"), "scheduleRulesList"),
        ("second schedule of a list at fault", "setScheduleRules",
         schedule("2,1,6,08:00-18:00,0,00:11:22:33:44:55;2,1,6,08:00-18:00,0,00-11-22-33-44-55"),
         "scheduleRulesList"),
        ("switched rule address that does not parse", "delIpportMacRules",
         {"rulesModifySignal": "add;ip,192.168.1,TCP,80-80"}, "rulesModifySignal"),
        ("switched rule port over 65535", "delIpportMacRules",
         {"rulesModifySignal": "add;ip,192.168.1.20,TCP,80-65536"}, "rulesModifySignal"),
        ("switched rule with a reversed port range", "delIpportMacRules",
         {"rulesModifySignal": "del;ip,192.168.1.20,UDP,90-80"}, "rulesModifySignal"),
    ]

    def test_each_silently_changed_value_is_refused_naming_its_field(self):
        token = self.daemon.login()
        for intent, hook, fields, field in self.ROWS:
            with self.subTest(intent):
                status, content_type, text = self.daemon.call(token, hook, fields)
                self.assertEqual((status, content_type), (422, "application/problem+json"), text)
                reply = json.loads(text)
                self.assertEqual(reply["field"], field)
                self.assertTrue(reply["error"].endswith("."), reply)
                self.assertNotIn(hook, reply["error"])
        self.assertEqual(self.daemon.reloads(), [], "a refused call reached its hook")
        _, _, text = self.daemon.call(token, "getIpPortFilterRules")
        self.assertEqual(len(json.loads(text)), 1, "a refused rule was stored")

    def test_refusals_with_numbers_word_their_bounds(self):
        token = self.daemon.login()
        rows = [
            ("remote port over 65535", "setRemoteCfg", {"remoteEnabled": "1", "port": "65536"}, "Give a port from 0 to 65535."),
            ("link speed out of range", "setIpQos",
             {"enable": "1", "manualUplinkSpeed": "99999999999", "manualDownlinkSpeed": "1000"}, "Give a rate from 0 to 10000000 kbit/s (0 is no limit)."),
            ("comment longer than its field", "setIpPortFilterRules",
             rule(ipAddress="192.168.1.20", protocol="TCP", dFromPort="80", comment="x" * 63), "Use at most 62 characters."),
            ("rate the firewall cannot police", "setIpQosRules",
             {"ipStart": "192.168.1.10", "ipEnd": "192.168.1.20", "upBandwidth": "1000000000", "dwBandwidth": "1"},
             "Give a rate from 0 to 10000000 kbit/s (0 is no limit)."),
            ("schedule port over 65535", "setScheduleRules",
             schedule("1,1,6,08:00-18:00,0,192.168.1.20,TCP,80-70000"), "Give ports from 0 to 65535."),
        ]
        for intent, hook, fields, error in rows:
            with self.subTest(intent):
                status, _, text = self.daemon.call(token, hook, fields)
                self.assertEqual(status, 422, text)
                self.assertEqual(json.loads(text)["error"], error)

    # What the pages refuse, refused on both write paths. intent; the hook
    # call (hook, fields, the field named); the same value in a document
    # (table or "settings", field, value; MISSING drops the field; None: the
    # value has no place in a document), words of the import's error.
    MISSING = object()
    KEY = "00:11:22:33:44:55"
    PAGE_REFUSALS = [
        ("filter rule without ports", ("setIpPortFilterRules", rule(ipAddress="192.168.1.20", protocol="TCP"),
                                       "dFromPort"), ("ip_port_filter", "portFrom", MISSING), "missing"),
        ("filter rule with an empty first port",
         ("setIpPortFilterRules", rule(ipAddress="192.168.1.20", protocol="TCP", dFromPort=""), "dFromPort"),
         ("ip_port_filter", "portFrom", ""), "not a whole number"),
        ("broadcast MAC filter", ("setMacFilterRules", rule(macAddress="ff:ff:ff:ff:ff:ff"), "macAddress"),
         ("mac_filter", "macAddress", "ff:ff:ff:ff:ff:ff"), "broadcast"),
        ("multicast MAC filter", ("setMacFilterRules", rule(macAddress="01:00:5e:00:00:01"), "macAddress"),
         ("mac_filter", "macAddress", "01:00:5e:00:00:01"), "multicast"),
        ("all-zero MAC filter", ("setMacFilterRules", rule(macAddress="000000000000"), "macAddress"),
         ("mac_filter", "macAddress", "00:00:00:00:00:00"), "no device"),
        ("multicast MAC QoS device", ("setMacQos", rule(macAddress="33:33:00:00:00:01", priority="1"), "macAddress"),
         ("mac_qos", "macAddress", "33:33:00:00:00:01"), "multicast"),
        ("multicast schedule key", ("setScheduleRules", schedule("2,1,6,08:00-18:00,0,01:00:5e:00:00:01"),
                                    "scheduleRulesList"), ("schedule", "macAddress", "01:00:5e:00:00:01"), "multicast"),
        ("multicast parental device", ("setParentalRules", rule(urlKeyword="games01:00:5e:00:00:01", week="1"),
                                       "urlKeyword"), ("url_filter", "text", "games01:00:5e:00:00:0100108002000"),
         "multicast"),
        ("firewall type over 255", ("setFirewallType", {"firewallType": "256"}, "firewallType"),
         ("settings", "firewallType", 256), "not in 0..255"),
        ("negative firewall type", ("setFirewallType", {"firewallType": "-1"}, "firewallType"),
         ("settings", "firewallType", -1), "not in 0..255"),
        ("URL with a wildcard", ("setUrlFilterRules", rule(url="*.x"), "url"), ("url_filter", "text", "*.x"),
         "blocks no name"),
        ("URL with a space", ("setUrlFilterRules", rule(url="ads example.com"), "url"),
         ("url_filter", "text", "ads example.com"), "blocks no name"),
        ("URL not in ASCII", ("setUrlFilterRules", rule(url="b\u00fccher.de"), "url"),
         ("url_filter", "text", "b\u00fccher.de"), "blocks no name"),
        ("URL with an empty label", ("setUrlFilterRules", rule(url="a..b"), "url"), ("url_filter", "text", "a..b"),
         "blocks no name"),
        ("URL with a leading dot", ("setUrlFilterRules", rule(url=".com"), "url"), ("url_filter", "text", ".com"),
         "blocks no name"),
        ("URL with two trailing dots", ("setUrlFilterRules", rule(url="example.com.."), "url"),
         ("url_filter", "text", "example.com.."), "blocks no name"),
        ("empty URL", ("setUrlFilterRules", rule(), "url"), ("url_filter", "text", ""), "blocks no name"),
        ("URL read as a parental rule", ("setUrlFilterRules", rule(url="x" + KEY + "00108002000"), "url"), None, None),
        ("parental keyword with a wildcard", ("setParentalRules", rule(urlKeyword="*.x" + KEY, week="1"), "urlKeyword"),
         ("url_filter", "text", "*.x" + KEY + "00108002000"), "blocks no name"),
        ("parental keyword with an empty label",
         ("setParentalRules", rule(urlKeyword="a..b" + KEY, week="1"), "urlKeyword"),
         ("url_filter", "text", "a..b" + KEY + "00108002000"), "blocks no name"),
        ("parental rule without days", ("setParentalRules", rule(urlKeyword="games" + KEY), "week"),
         ("url_filter", "text", "games" + KEY + "00008002000"), "no day"),
        ("NUL in a comment", ("setMacFilterRules", rule(macAddress=KEY, comment="a\u0000b"), "comment"),
         ("mac_filter", "comment", "a\u0000b"), "holds a NUL character"),
        ("NUL after a number", ("setFirewallType", {"firewallType": "1\u0000"}, "firewallType"), None, None),
    ]
    BASE_ITEMS = {
        "ip_port_filter": {"ipAddress": "192.168.1.20", "protocol": "TCP", "portFrom": 80, "portTo": 80,
                           "enabled": True, "comment": ""},
        "mac_filter": {"macAddress": KEY, "enabled": True, "comment": ""},
        "mac_qos": {"macAddress": KEY, "priority": "1"},
        "schedule": {"ipAddress": "0.0.0.0", "protocol": "", "portFrom": 0, "portTo": 0, "macAddress": KEY,
                     "weekDays": "1", "startTime": "08:00", "endTime": "18:00"},
        "url_filter": {"createTime": "", "text": "ads.example.com"},
    }

    def test_the_switching_signal_names_stored_rules_by_their_form_only(self):
        # A rule stored before the device check may hold a group address; it
        # must stay switchable, so only a key that is no MAC at all is refused.
        token = self.daemon.login()
        for signal, refused in [("add;mac,ff:ff:ff:ff:ff:ff", False), ("add;mac,01:00:5e:00:00:01", False),
                                ("add;mac,ff:ff:ff:ff:ff", True)]:
            with self.subTest(signal):
                status, _, text = self.daemon.call(token, "delIpportMacRules", {"rulesModifySignal": signal})
                self.assertEqual(status == 422, refused, text)

    def test_what_the_pages_refuse_is_refused_by_hooks_and_import(self):
        token = self.daemon.login()
        status, _, text = self.daemon.request("GET", "/api/config", headers={"Authorization": "Bearer " + token})
        empty = json.loads(text)
        for intent, (hook, fields, field), place, words in self.PAGE_REFUSALS:
            with self.subTest(intent, path="hook"):
                # json.dumps writes a NUL as \u0000.
                status, _, text = self.daemon.call(token, hook, fields)
                self.assertEqual(status, 422, text)
                self.assertEqual(json.loads(text)["field"], field)
            if place is None:
                continue
            with self.subTest(intent, path="import"):
                table, name, value = place
                document = json.loads(json.dumps(empty))
                if table == "settings":
                    document["settings"][name] = value
                    pointer = "/settings/" + name
                else:
                    item = dict(self.BASE_ITEMS[table])
                    if value is self.MISSING:
                        del item[name]
                    else:
                        item[name] = value
                    document["tables"][table] = [item]
                    pointer = "/tables/%s/0/%s" % (table, name)
                status, _, text = self.daemon.post("/api/config", document, token=token)
                self.assertEqual(status, 422, text)
                errors = json.loads(text)["errors"]
                self.assertEqual([e["pointer"] for e in errors], [pointer], errors)
                self.assertIn(words, errors[0]["detail"])
        self.assertEqual(self.daemon.reloads(), [], "a refused call reached its hook")
        _, _, text = self.daemon.request("GET", "/api/config", headers={"Authorization": "Bearer " + token})
        self.assertEqual(json.loads(text), empty, "a refused value was stored")

    def test_a_nul_in_a_form_field_is_refused_naming_the_field(self):
        token = self.daemon.login()
        status, _, text = self.daemon.call(token, "setIpPortFilterRules",
                                           raw="ipAddress=192.168.1.20&protocol=TCP&dFromPort=80&comment=a%00b",
                                           content_type="application/x-www-form-urlencoded")
        self.assertEqual((status, json.loads(text)["field"]), (422, "comment"), text)
        self.assertIn("NUL", json.loads(text)["error"])
        status, _, text = self.daemon.call(token, "setFirewallType", raw="firewall%00Type=1",
                                           content_type="application/x-www-form-urlencoded")
        self.assertEqual(status, 400, text)

    def test_what_the_router_enforces_is_accepted_by_hooks_and_import(self):
        token = self.daemon.login()
        rows = [
            ("a word without a dot", "setUrlFilterRules", rule(url="news")),
            ("a URL with scheme, port and path", "setUrlFilterRules", rule(url="HTTPS://Ads.Example.com:8080/x?y")),
            ("a fully qualified name", "setUrlFilterRules", rule(url="example.org.")),
            ("a parental word", "setParentalRules", rule(urlKeyword="games" + self.KEY, week="127")),
            ("a parental domain, device with dashes", "setParentalRules",
             rule(urlKeyword="games.example.com00-11-22-33-44-66", week="1", startTime="0800", endTime="2000")),
            ("firewall type 255", "setFirewallType", {"firewallType": "255"}),
            ("every port of a filter", "setIpPortFilterRules",
             rule(ipAddress="192.168.1.20", protocol="TCP", dFromPort="0", dToPort="65535")),
        ]
        for intent, hook, fields in rows:
            with self.subTest(intent):
                status, _, text = self.daemon.call(token, hook, fields)
                self.assertEqual(status, 200, text)
        status, _, text = self.daemon.request("GET", "/api/config", headers={"Authorization": "Bearer " + token})
        document = json.loads(text)
        texts = [item["text"] for item in document["tables"]["url_filter"]]
        self.assertEqual(len(texts), 5, texts)
        self.assertEqual(document["settings"]["firewallType"], 255)
        # What was stored comes back in whole through the import.
        document["settings"]["firewallType"] = 0
        status, _, text = self.daemon.post("/api/config", document, token=token)
        self.assertEqual(status, 200, text)

    def test_values_meant_as_given_reach_the_hook(self):
        token = self.daemon.login()
        rows = [
            ("every LAN host", "setIpPortFilterRules", rule(ipAddress="0.0.0.0", protocol="TCP", dFromPort="80")),
            ("one port, last port empty", "setIpPortFilterRules",
             rule(ipAddress="192.168.1.20", protocol="UDP", dFromPort="53", dToPort="")),
            ("MAC without colons", "setMacFilterRules", rule(macAddress="0011223344ff", comment="x" * 51)),
            ("switching ignores the rule fields", "setPortForwardRules",
             {"addEffect": "1", "enable": "1", "wanPortFrom": "junk"}),
            ("DMZ off keeps the stored host", "setDMZCfg", {"dmzEnabled": "0", "dmzAddress": ""}),
            ("rate of 0 is no limit", "setIpQosRules",
             {"ipStart": "192.168.1.10", "ipEnd": "192.168.1.10", "upBandwidth": "0", "dwBandwidth": "10000000"}),
            ("schedules as the schedule page sends them", "setScheduleRules",
             schedule("1,1,254,00:00-23:59,0,0.0.0.0,TCP+UDP,1-65535;2,1,2,22:00-06:30,0,0011223344ff")),
            ("switching signal as the rule page sends it", "delIpportMacRules",
             {"rulesModifySignal": "add;ip,0.0.0.0,TCP,0-65535;mac,00:11:22:33:44:55"}),
        ]
        for intent, hook, fields in rows:
            with self.subTest(intent):
                status, _, text = self.daemon.call(token, hook, fields)
                self.assertEqual(status, 200, text)


def delete_all(daemon, token):
    markers = {"delRule%d" % k: "1" for k in range(255)}
    for hook in ("delPortForwardRules", "delIpPortFilterRules", "delMacFilterRules", "delUrlFilterRules",
                 "delIpQosRules", "delMacQosRules"):
        status, _, text = daemon.call(token, hook, markers)
        assert status == 200, text
    for hook, fields in (("setRemoteCfg", {"remoteEnabled": "0"}), ("setDMZCfg", {"dmzEnabled": "0"}),
                         ("setScheduleRules", {"actionType": "del",
                                               "scheduleDelRulesList": ";".join("0,%d" % p for p in range(9, -1, -1))})):
        status, _, text = daemon.call(token, hook, fields)
        assert status == 200, text


class ConfigurationCheckTest(DaemonTest):
    """GET /api/check names every problem of the stored configuration, each
    with its table, the rule and a plain sentence. The LAN is the daemon's
    default, 192.168.1.1/24."""

    FORWARD = dict(addEffect="0", protocol="TCP", ipAddress="192.168.1.50", wanPortFrom="8080", wanPortTo="8080",
                   lanPortFrom="80", lanPortTo="80")
    FILTER = dict(addEffect="0", protocol="TCP", ipAddress="192.168.1.20", dFromPort="80", dToPort="80")

    ROWS = [
        # intent, calls, table, rule position (None: a setting), words of the message
        ("the same WAN port forwarded to two hosts",
         [("setPortForwardRules", FORWARD), ("setPortForwardRules", dict(FORWARD, ipAddress="192.168.1.51"))],
         "port_forward", 2, "already forwarded by rule 1"),
        ("overlapping WAN ranges of TCP and TCP+UDP",
         [("setPortForwardRules", dict(FORWARD, wanPortTo="8090", lanPortTo="90")),
          ("setPortForwardRules", dict(FORWARD, protocol="TCP&UDP", wanPortFrom="8085", wanPortTo="8085"))],
         "port_forward", 2, "already forwarded by rule 1"),
        ("a forward on the remote management port",
         [("setRemoteCfg", {"remoteEnabled": "1", "port": "8443"}),
          ("setPortForwardRules", dict(FORWARD, wanPortFrom="8443", wanPortTo="8443"))],
         "port_forward", 1, "remote management port"),
        ("WAN and LAN ranges of different sizes",
         [("setPortForwardRules", dict(FORWARD, wanPortTo="8081", lanPortTo="85"))],
         "port_forward", 1, "not as many as the WAN ports"),
        ("a forward to a host outside the LAN",
         [("setPortForwardRules", dict(FORWARD, ipAddress="10.0.0.5"))], "port_forward", 1, "outside the LAN"),
        ("a forward to the router itself",
         [("setPortForwardRules", dict(FORWARD, ipAddress="192.168.1.1"))], "port_forward", 1, "the router itself"),
        ("a rule typed twice (the hook drops an equal record first, so the comment differs)",
         [("setPortForwardRules", FORWARD), ("setPortForwardRules", dict(FORWARD, comment="again"))],
         "port_forward", 2, "the same as rule 1"),
        ("a filter address outside the LAN",
         [("setIpPortFilterRules", dict(FILTER, ipAddress="172.16.0.9"))], "ip_port_filter", 1, "outside the LAN"),
        ("a filter typed twice",
         [("setIpPortFilterRules", FILTER), ("setIpPortFilterRules", dict(FILTER, comment="again"))],
         "ip_port_filter", 2, "the same as rule 1"),
        # A MAC that is no device's is refused when written (FieldRefusalsTest).
        ("a MAC blocked twice",
         [("setMacFilterRules", rule(macAddress="001122334455", comment="a")),
          ("setMacFilterRules", rule(macAddress="00:11:22:33:44:55", comment="b"))], "mac_filter", 2,
         "already in rule 1"),
        ("a DMZ host outside the LAN", [("setDMZCfg", {"dmzEnabled": "1", "dmzAddress": "192.168.2.7"})], "dmz",
         None, "outside the LAN"),
        ("a DMZ host equal to the router", [("setDMZCfg", {"dmzEnabled": "1", "dmzAddress": "192.168.1.1"})], "dmz",
         None, "the router itself"),
        ("remote management on without a port", [("setRemoteCfg", {"remoteEnabled": "1", "port": "0"})],
         "remote_management", None, "no port"),
        ("overlapping QoS ranges",
         [("setIpQosRules", {"ipStart": "192.168.1.10", "ipEnd": "192.168.1.20", "upBandwidth": "1",
                             "dwBandwidth": "1"}),
          ("setIpQosRules", {"ipStart": "192.168.1.15", "ipEnd": "192.168.1.30", "upBandwidth": "1",
                             "dwBandwidth": "1"})], "ip_qos", 2, "overlaps rule 1"),
        ("a URL rule typed twice",
         [("setUrlFilterRules", rule(url="ads.example")), ("setUrlFilterRules", rule(url="ads.example"))],
         None, None, None),  # the hook removes the equal entry first: no duplicate can be stored
        ("a device twice in MAC QoS",
         [("setMacQos", rule(macAddress="00:11:22:33:44:55", priority="1")),
          ("setMacQos", rule(macAddress="00:11:22:33:44:55", priority="2"))], "mac_qos", 2, "listed twice"),
    ]

    PART_SWITCHES = ("portForwardEnabled", "ipPortFilterEnabled", "macFilterEnabled", "urlFilterEnabled",
                     "ipQosEnabled", "macQosEnabled")

    def setUp(self):
        """The router enforces, and every part is on: the rules' own problems
        are the only ones (how they are enforced has tests of its own)."""
        super().setUp()
        with open(os.path.join(os.path.dirname(self.daemon.store), "sysconf.conf"), "w") as f:
            f.write("apply = 1\n")
        token = self.daemon.login()
        status, _, text = self.daemon.request("GET", "/api/config", headers={"Authorization": "Bearer " + token})
        document = json.loads(text)
        document["settings"].update({name: True for name in self.PART_SWITCHES})
        status, _, text = self.daemon.post("/api/config", document, token=token)
        self.assertEqual(status, 200, text)

    def check(self, token):
        status, content_type, text = self.daemon.request("GET", "/api/check",
                                                         headers={"Authorization": "Bearer " + token})
        self.assertEqual((status, content_type), (200, "application/json"), text)
        return json.loads(text)["problems"]

    def test_each_conflict_is_named_with_its_rule(self):
        token = self.daemon.login()
        for intent, calls, table, position, words in self.ROWS:
            with self.subTest(intent):
                for hook, fields in calls:
                    status, _, text = self.daemon.call(token, hook, fields)
                    self.assertEqual(status, 200, text)
                problems = self.check(token)
                if table is None:
                    self.assertEqual(problems, [])
                else:
                    found = [p for p in problems if p["table"] == table and words in p["message"]]
                    self.assertEqual(len(found), 1, problems)
                    if position is None:
                        self.assertIsNone(found[0]["rule"])
                    else:
                        self.assertEqual(found[0]["rule"]["position"], position)
                delete_all(self.daemon, token)
                self.assertEqual(self.check(token), [], "the clean-up left a problem")

    def test_a_sound_configuration_has_no_problem(self):
        token = self.daemon.login()
        calls = [
            ("setRemoteCfg", {"remoteEnabled": "1", "port": "8443"}),
            ("setDMZCfg", {"dmzEnabled": "1", "dmzAddress": "192.168.1.200"}),
            ("setPortForwardRules", self.FORWARD),
            ("setPortForwardRules", dict(self.FORWARD, wanPortFrom="8081", wanPortTo="8082", lanPortFrom="81",
                                         lanPortTo="82", ipAddress="192.168.1.51")),
            ("setPortForwardRules", dict(self.FORWARD, protocol="UDP", comment="same port, other protocol")),
            ("setIpPortFilterRules", self.FILTER),
            ("setIpPortFilterRules", dict(self.FILTER, ipAddress="0.0.0.0", dFromPort="25", dToPort="25")),
            ("setMacFilterRules", rule(macAddress="00:11:22:33:44:55")),
            ("setUrlFilterRules", rule(url="ads.example")),
            ("setIpQosRules", {"ipStart": "192.168.1.10", "ipEnd": "192.168.1.20", "upBandwidth": "512",
                               "dwBandwidth": "2048"}),
            ("setMacQos", rule(macAddress="00:11:22:33:44:66", priority="2")),
            ("setScheduleRules", {"actionType": "add",
                                  "scheduleRulesList": "1,1,6,08:00-18:00,0,192.168.1.20,TCP,80-80"}),
        ]
        for hook, fields in calls:
            status, _, text = self.daemon.call(token, hook, fields)
            self.assertEqual(status, 200, hook + " " + text)
        self.assertEqual(self.check(token), [])

    def test_needs_a_session(self):
        status, _, _ = self.daemon.request("GET", "/api/check")
        self.assertEqual(status, 401)


def main():
    """Runs the tests of the calling module once the programs are named."""
    missing = [name for name, value in (("WEBCFGD", WEBCFGD), ("FIREWALL_MODULE", FIREWALL_MODULE),
                                        ("PROBE_MODULE", PROBE_MODULE), ("FAKE_SYSCONF_DIR", FAKE_SYSCONF_DIR))
               if not value]
    if missing:
        sys.exit("set " + ", ".join(missing))
    unittest.main(module="__main__")


if __name__ == "__main__":
    main()
