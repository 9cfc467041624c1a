#!/usr/bin/env python3
"""webcfgd under attack and misuse, through real HTTP and HTTPS on loopback.

Clients from several 127.0.0.x source addresses act as different machines;
the redirect of plain HTTP beyond loopback is tried in a network namespace
of its own (as root). Every loop is bounded by a count or a deadline.
"""

import ctypes
import ctypes.util
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import threading
import time

from test_webcfgd import DaemonTest, Daemon, FIREWALL_MODULE, PASSWORD, WEBCFGD, main

FOREIGN = "https://attacker.example"


class PageTest(DaemonTest):
    """A daemon with a page to serve."""

    def setUp(self):
        super().setUp()
        with open(os.path.join(self.daemon.web_root, "index.html"), "w") as f:
            f.write("<p>index</p>")


class LoginPolicyTest(PageTest):
    def test_a_cross_site_login_post_neither_logs_in_nor_counts(self):
        own = "http://127.0.0.1:%d" % self.daemon.port
        rows = [
            ("right password from another site", {"Origin": FOREIGN}, PASSWORD),
            ("wrong password from another site", {"Origin": FOREIGN}, "wrong"),
            ("opaque origin", {"Origin": "null"}, "wrong"),
            ("referer of another site", {"Referer": FOREIGN + "/form.html"}, "wrong"),
            ("own origin but another scheme", {"Origin": "https://127.0.0.1:%d" % self.daemon.port}, "wrong"),
        ]
        for intent, headers, password in rows:
            with self.subTest(intent):
                reply = self.daemon.request("POST", "/api/login", json.dumps({"password": password}),
                                            dict(headers, **{"Content-Type": "application/json"}))
                self.assertJson(reply, 403, {"error": "cross-site request refused"})
        # A form post, the one a foreign page can send without asking.
        reply = self.daemon.request("POST", "/api/login", "password=wrong",
                                    {"Origin": FOREIGN, "Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(reply[0], 403)
        # None counted: the administrator's next login is not paced at all.
        reply = self.daemon.request("POST", "/api/login", json.dumps({"password": PASSWORD}),
                                    {"Origin": own, "Content-Type": "application/json"})
        self.assertEqual(reply[0], 200, reply[2])

    def test_the_administrator_is_held_back_only_by_their_own_failures(self):
        admin = "127.0.0.2"
        self.daemon.login(source=admin)  # the administrator's address is known from now on
        # Guesses from 15 fresh addresses at once: ten are taken (the budget
        # of all addresses together), the others answered at once; the
        # administrator's check does not queue behind the ten taken.
        statuses = []
        guesses = [threading.Thread(target=lambda i=i: statuses.append(
            self.daemon.post("/api/login", {"password": "guess"}, source="127.0.1.%d" % i)[0])) for i in range(15)]
        started = time.monotonic()
        for t in guesses:
            t.start()
        time.sleep(0.05)
        asked = time.monotonic()
        self.daemon.login(source=admin)
        waited = time.monotonic() - asked
        for t in guesses:
            t.join()
        all_checked = time.monotonic() - started
        self.assertIn(statuses.count(401), (10, 11), statuses)
        self.assertEqual(statuses.count(429), 15 - statuses.count(401))
        # Its own check after the one under way: a fraction of the eleven.
        self.assertLess(waited, 0.5 * all_checked, "all checks took %.2f s" % all_checked)
        self.assertEqual(self.daemon.post("/api/login", {"password": "typo"}, source=admin)[0], 401)
        time.sleep(0.3)  # its own one failure: 250 ms
        self.daemon.login(source=admin)

    def test_a_login_keeps_the_daemon_under_24_mb(self):
        pid = self.daemon.process.pid
        if os.path.basename(os.readlink("/proc/%d/exe" % pid)) != "webcfgd":
            self.skipTest("the daemon runs under an emulator")
        with open("/proc/%d/maps" % pid) as f:
            if "libasan" in f.read():
                self.skipTest("the daemon is built with AddressSanitizer")
        self.daemon.login()
        with open("/proc/%d/status" % pid) as f:
            peak_kib = int(next(line for line in f if line.startswith("VmHWM:")).split()[1])
        self.assertLess(peak_kib * 1024, 24 * 1000 * 1000)

    def test_an_old_hash_is_made_again_at_todays_cost_at_the_next_good_login(self):
        sodium = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
        self.assertEqual(sodium.sodium_init() >= 0, True)
        out = ctypes.create_string_buffer(128)
        secret = PASSWORD.encode()
        # What the daemon wrote before: 64 MiB, 2 passes.
        self.assertEqual(sodium.crypto_pwhash_argon2id_str(out, secret, ctypes.c_ulonglong(len(secret)),
                                                           ctypes.c_ulonglong(2), ctypes.c_size_t(64 << 20)), 0)
        pwhash = os.path.join(os.path.dirname(self.daemon.store), "admin.pwhash")
        with open(pwhash, "w") as f:
            f.write(out.value.decode() + "\n")
        token = self.daemon.login()
        with open(pwhash) as f:
            self.assertTrue(f.read().startswith("$argon2id$v=19$m=12288,t=3,p=1$"))
        self.assertEqual(self.daemon.call(token, "getFirewallType")[0], 200, "the same password: sessions stay")
        self.daemon.login()


class SessionsFollowThePasswordTest(PageTest):
    def test_set_password_while_running_ends_every_open_session(self):
        first, second = self.daemon.login(), self.daemon.login()
        self.daemon.set_password("a new password")
        for token in (first, second):
            self.assertEqual(self.daemon.call(token, "getFirewallType")[0], 401)
        token = self.daemon.login("a new password")
        self.assertEqual(self.daemon.call(token, "getFirewallType")[0], 200)

    def test_each_set_password_ends_the_sessions_before_it_returns(self):
        # No pause between the command and the next call: nothing may
        # still work in between.
        for number in range(3):
            token = self.daemon.login("password number %d" % (number - 1) if number else PASSWORD)
            self.assertEqual(self.daemon.call(token, "getFirewallType")[0], 200)
            self.daemon.set_password("password number %d" % number)
            self.assertEqual(self.daemon.call(token, "getFirewallType")[0], 401)

    def test_a_password_file_put_in_place_by_other_means_ends_every_session(self):
        token = self.daemon.login()
        other = Daemon(os.path.join(self.folder, "elsewhere"), FIREWALL_MODULE)
        other.set_password("a password from a backup")
        os.replace(os.path.join(self.folder, "elsewhere", "var", "admin.pwhash"),
                   os.path.join(self.folder, "var", "admin.pwhash"))
        deadline = time.monotonic() + 5  # seen by the daemon's watch of the folder, not by the writer
        while self.daemon.call(token, "getFirewallType")[0] != 401 and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.daemon.call(token, "getFirewallType")[0], 401)
        self.daemon.login("a password from a backup")

    def test_changing_the_password_through_the_api(self):
        mine, other = self.daemon.login(), self.daemon.login()
        rows = [
            ("new one too short", {"old": PASSWORD, "new": "short12"}, 422, "new"),
            ("new one the old one", {"old": PASSWORD, "new": PASSWORD}, 422, "new"),
            ("no new one", {"old": PASSWORD}, 422, "new"),
            ("new one holding a NUL", {"old": PASSWORD, "new": "a fine\u0000new password"}, 422, "new"),
            ("old one wrong", {"old": "not it at all", "new": "a fine new password"}, 403, "old"),
        ]
        for number, (intent, fields, status, field) in enumerate(rows):
            with self.subTest(intent):
                reply = self.daemon.call(mine, "password", fields, source="127.0.0.%d" % (10 + number))
                self.assertEqual(reply[0], status, reply[2])
                self.assertEqual(json.loads(reply[2])["field"], field)
        self.assertEqual(self.daemon.call(mine, "password", {"old": PASSWORD, "new": "x" * 9}, form=True)[0], 415)
        self.assertEqual(self.daemon.post("/api/password", {"old": PASSWORD, "new": "y" * 9})[0], 401)
        self.assertEqual(self.daemon.call(other, "getFirewallType")[0], 200, "refused changes end nothing")

        reply = self.daemon.call(mine, "password", {"old": PASSWORD, "new": "a fine new password"})
        self.assertJson(reply, 200, {"result": "password changed"})
        self.assertEqual(self.daemon.call(mine, "getFirewallType")[0], 200, "the session that changed it stays")
        self.assertEqual(self.daemon.call(other, "getFirewallType")[0], 401)
        self.assertEqual(self.daemon.post("/api/login", {"password": PASSWORD}, source="127.0.0.30")[0], 401)
        self.daemon.login("a fine new password", source="127.0.0.31")


class RequestOriginTest(PageTest):
    def setUp(self):
        super().setUp()
        self.token = self.daemon.login()

    def test_a_rebinding_request_is_refused(self):
        # A page of attacker.example whose name now points at the router.
        for path, method in (("/", "GET"), ("/api/getFirewallType", "POST")):
            with self.subTest(path):
                reply = self.daemon.request(method, path, "{}", {
                    "Host": "attacker.example:%d" % self.daemon.port, "Authorization": "Bearer " + self.token,
                    "Content-Type": "application/json"})
                self.assertEqual(reply[0], 421, reply[2])
        self.assertEqual(self.daemon.request("GET", "/", headers={"Host": "localhost:%d" % self.daemon.port})[0], 200)

    def test_each_request_on_a_kept_alive_connection_is_judged_by_its_own_host(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.daemon.port, timeout=60)
        try:
            for host, status in (("localhost:%d" % self.daemon.port, 200), ("attacker.example", 421),
                                 ("127.0.0.1:%d" % self.daemon.port, 200), ("[::1]:%d" % self.daemon.port, 421),
                                 ("127.0.0.2", 421), ("127.0.0.1", 200)):
                with self.subTest(host):
                    conn.putrequest("GET", "/", skip_host=True)
                    conn.putheader("Host", host)
                    conn.endheaders()
                    reply = conn.getresponse()
                    reply.read()
                    self.assertEqual(reply.status, status)
        finally:
            conn.close()

    def test_a_cross_site_write_is_refused_and_changes_nothing(self):
        own = "http://127.0.0.1:%d" % self.daemon.port
        rows = [("Origin", {"Origin": FOREIGN}), ("Referer without Origin", {"Referer": FOREIGN + "/"})]
        for intent, headers in rows:
            with self.subTest(intent):
                reply = self.daemon.request("POST", "/api/setFirewallType", json.dumps({"firewallType": 3}), dict(
                    headers, **{"Authorization": "Bearer " + self.token, "Content-Type": "application/json"}))
                self.assertJson(reply, 403, {"error": "cross-site request refused"})
        self.assertJson(self.daemon.call(self.token, "getFirewallType"), 200, {"firewallType": 0})
        self.assertEqual(self.daemon.reloads(), [])
        reply = self.daemon.request("POST", "/api/setFirewallType", json.dumps({"firewallType": 3}), {
            "Origin": own, "Authorization": "Bearer " + self.token, "Content-Type": "application/json"})
        self.assertEqual(reply[0], 200, reply[2])

    def test_every_reply_carries_the_security_headers(self):
        rows = [("page", "GET", "/", {}), ("hook", "POST", "/api/getFirewallType", {"Authorization": "Bearer " +
                                                                                    self.token}),
                ("no session", "POST", "/api/getFirewallType", {}), ("missing", "GET", "/nothing.html", {}),
                ("foreign host", "GET", "/", {"Host": "attacker.example"})]
        for intent, method, path, headers in rows:
            with self.subTest(intent):
                conn = http.client.HTTPConnection("127.0.0.1", self.daemon.port, timeout=30)
                conn.request(method, path, "{}" if method == "POST" else None, headers)
                response = conn.getresponse()
                response.read()
                conn.close()
                policy = response.getheader("Content-Security-Policy") or ""
                self.assertIn("frame-ancestors 'none'", policy)
                self.assertIn("script-src 'self'", policy)
                self.assertNotIn("unsafe-inline", policy)
                self.assertEqual(response.getheader("X-Content-Type-Options"), "nosniff")
                self.assertEqual(response.getheader("Referrer-Policy"), "no-referrer")


class FileModesTest(PageTest):
    def test_every_file_of_the_state_folder_is_private(self):
        token = self.daemon.login()
        self.assertEqual(self.daemon.call(token, "setFirewallType", {"firewallType": 1})[0], 200)
        folder = os.path.dirname(self.daemon.store)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        names = sorted(os.listdir(folder))
        for wanted in ("config.db", "admin.pwhash", "tls.key", "tls.crt"):
            self.assertIn(wanted, names)
        for name in names:
            with self.subTest(name):
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, name)).st_mode), 0o600)

    def test_a_folder_others_can_write_is_refused(self):
        self.daemon.stop()
        folder = os.path.dirname(self.daemon.store)
        os.chmod(folder, 0o770)
        with self.assertRaises(RuntimeError):
            self.daemon.start()
        self.assertIn("others can write it", self.daemon.log_text())
        os.chmod(folder, 0o700)
        # Files another program left readable become private at start.
        os.chmod(self.daemon.store, 0o644)
        self.daemon.start()
        self.assertEqual(stat.S_IMODE(os.stat(self.daemon.store).st_mode), 0o600)


class TlsTest(PageTest):
    def tls_request(self, method, path, body=None, headers=None):
        """Over HTTPS, trusting only the certificate the daemon made."""
        context = ssl.create_default_context(cafile=os.path.join(os.path.dirname(self.daemon.store), "tls.crt"))
        return self.daemon.request(method, path, body, headers, tls=context)

    def test_serves_https_with_a_made_certificate_whose_fingerprint_it_prints(self):
        cert = os.path.join(os.path.dirname(self.daemon.store), "tls.crt")
        if shutil.which("openssl"):
            done = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"],
                                  capture_output=True, text=True, timeout=30)
            self.assertEqual(done.stdout.strip().split("=", 1)[1], self.daemon.fingerprint)
            text = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-text"], capture_output=True,
                                  text=True, timeout=30).stdout
            self.assertIn("ASN1 OID: prime256v1", text)
            self.assertIn("IP Address:127.0.0.1", text)
            self.assertIn("DNS:localhost", text)
        printed = subprocess.run([WEBCFGD, "--fingerprint", "--store", self.daemon.store], capture_output=True,
                                 text=True, timeout=60)
        self.assertEqual(printed.stdout.strip(), self.daemon.fingerprint)
        # The certificate checks out for the address (verified by Python's
        # own TLS against the made certificate), and the pages are served.
        self.assertEqual(self.tls_request("GET", "/")[0], 200)
        status, _, text = self.tls_request("POST", "/api/login", json.dumps({"password": PASSWORD}),
                                           {"Content-Type": "application/json"})
        self.assertEqual(status, 200, text)
        token = json.loads(text)["token"]
        self.assertEqual(self.tls_request("POST", "/api/getFirewallType", "{}", {
            "Authorization": "Bearer " + token, "Content-Type": "application/json"})[0], 200)
        self.assertEqual(self.daemon.call(token, "getFirewallType")[0], 401, "an HTTPS session is not good over HTTP")
        # The same identity after a restart.
        before = self.daemon.fingerprint
        self.daemon.stop()
        self.daemon.start()
        self.assertEqual(self.daemon.fingerprint, before)

    def test_only_aead_suites_are_offered(self):
        """TLS 1.2 takes AES-GCM and ChaCha20-Poly1305 only: a client offering
        nothing but CBC suites is refused; TLS 1.3 and the AEAD suites are served."""
        if not shutil.which("openssl"):
            self.skipTest("openssl is not installed")

        def handshake(*options):
            done = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.daemon.tls_port,
                                   "-servername", "localhost"] + list(options),
                                  input="", capture_output=True, text=True, timeout=30)
            match = re.search(r"Cipher is (\S+)", done.stdout)
            return match.group(1) if match and match.group(1) != "(NONE)" else None

        for suite in ["ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES256-SHA", "ECDHE-ECDSA-AES128-SHA256",
                      "ECDHE-ECDSA-AES256-SHA384", "AES256-SHA", "AES128-SHA"]:
            self.assertIsNone(handshake("-tls1_2", "-cipher", suite), suite + " was accepted")
        for suite in ["ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305"]:
            self.assertEqual(handshake("-tls1_2", "-cipher", suite), suite)
        self.assertIsNotNone(handshake("-tls1_3"))
        self.assertIsNone(handshake("-tls1_1"), "TLS 1.1 was accepted")

    def test_listening_on_the_ipv6_any_address_takes_ipv4_too(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6 here")
        self.daemon.stop()
        self.daemon = Daemon(self.folder, FIREWALL_MODULE, listen="[::]:0")
        self.daemon.start()
        cert = os.path.join(os.path.dirname(self.daemon.store), "tls.crt")
        context = ssl.create_default_context(cafile=cert)
        context.check_hostname = False
        for host in ("127.0.0.1", "::1"):
            with self.subTest(host):
                conn = http.client.HTTPSConnection(host, self.daemon.tls_port, timeout=30, context=context)
                conn.request("GET", "/")
                self.assertEqual(conn.getresponse().status, 200)
                conn.close()
                plain = http.client.HTTPConnection(host, self.daemon.port, timeout=30)
                plain.request("GET", "/")
                self.assertEqual(plain.getresponse().status, 200)
                plain.close()

    def test_a_key_and_certificate_given_in_the_settings_are_used(self):
        if not shutil.which("openssl"):
            self.skipTest("openssl is not installed")
        key, cert = os.path.join(self.folder, "given.key"), os.path.join(self.folder, "given.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=given",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True, timeout=60)
        wanted = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"],
                                capture_output=True, text=True, timeout=30).stdout.strip().split("=", 1)[1]
        self.daemon.stop()
        self.daemon.extra = ["--tls-key", key, "--tls-cert", cert]
        self.daemon.start()
        self.assertEqual(self.daemon.fingerprint, wanted)
        conn = http.client.HTTPSConnection("127.0.0.1", self.daemon.tls_port, timeout=30,
                                           context=ssl.create_default_context(cafile=cert))
        conn.request("GET", "/")
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()

    def test_beyond_loopback_plain_http_only_points_to_https(self):
        if os.geteuid() != 0 or not shutil.which("ip") or not shutil.which("curl"):
            self.skipTest("needs root, ip and curl for a network namespace")
        self.daemon.stop()
        namespace = "webcfgd-tls-%d" % os.getpid()
        address = "10.251.%d.1" % (os.getpid() % 250)
        subprocess.run(["ip", "netns", "add", namespace], check=True, timeout=30)
        try:
            inside = ["ip", "netns", "exec", namespace]
            subprocess.run(inside + ["ip", "link", "set", "lo", "up"], check=True, timeout=30)
            subprocess.run(inside + ["ip", "addr", "add", address + "/32", "dev", "lo"], check=True, timeout=30)
            self.daemon = Daemon(self.folder, FIREWALL_MODULE, listen="0.0.0.0:0", prefix=inside)
            self.daemon.start()

            def curl(*arguments):
                done = subprocess.run(inside + ["curl", "-s", "-k", "-o", "/dev/null", "-w",
                                                "%{http_code} %{redirect_url}"] + list(arguments),
                                      capture_output=True, text=True, timeout=30)
                return done.stdout

            plain = "http://%s:%d" % (address, self.daemon.port)
            secure = "https://%s:%d" % (address, self.daemon.tls_port)
            self.assertEqual(curl(plain + "/"), "308 %s/" % secure)
            self.assertEqual(curl("-X", "POST", "-H", "Content-Type: application/json", "-d",
                                  json.dumps({"password": PASSWORD}), plain + "/api/login"),
                             "308 %s/api/login" % secure)
            self.assertEqual(curl(secure + "/"), "200 ")
            self.assertEqual(curl("http://127.0.0.1:%d/" % self.daemon.port), "200 ", "loopback is served")
        finally:
            self.daemon.stop()
            subprocess.run(["ip", "netns", "del", namespace], timeout=30)


class HoldUpTest(PageTest):
    """Misbehaving clients from some addresses; another address is served."""

    bystander = "127.0.0.200"

    def served_within_a_second(self, token):
        started = time.monotonic()
        page = self.daemon.request("GET", "/", source=self.bystander)
        api = self.daemon.call(token, "getFirewallType", source=self.bystander)
        elapsed = time.monotonic() - started
        return page[0], api[0], elapsed

    def watch_bystander(self, token, seconds):
        """Measures the bystander's page and API answer every 0.5 s."""
        worst = 0.0
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            page, api, elapsed = self.served_within_a_second(token)
            self.assertEqual((page, api), (200, 200))
            worst = max(worst, elapsed)
            time.sleep(0.5)
        self.assertLess(worst, 1.0, "the bystander waited %.2f s" % worst)

    def connect(self, source):
        s = socket.create_connection(("127.0.0.1", self.daemon.port), timeout=10, source_address=(source, 0))
        return s

    def test_abandoned_logins_leave_others_served(self):
        token = self.daemon.login(source=self.bystander)
        body = json.dumps({"password": "guess"}).encode()
        request = (b"POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                   b"Content-Length: %d\r\n\r\n" % (self.daemon.port, len(body))) + body
        sockets = []
        try:
            for address in range(4):
                for _ in range(32):
                    s = self.connect("127.0.0.%d" % (50 + address))
                    s.sendall(request)
                    sockets.append(s)  # never read: the client has gone
            self.watch_bystander(token, 3)
        finally:
            for s in sockets:
                s.close()

    def test_more_addresses_than_the_table_holds_leave_others_served(self):
        # 13 addresses with 32 unfinished requests each would fill the 384
        # places of the listener; past 320 the fullest address gives way.
        token = self.daemon.login(source=self.bystander)
        sockets = []
        try:
            for number in range(13 * 32):
                s = self.connect("127.0.2.%d" % (1 + number % 13))
                try:
                    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                except OSError:
                    pass  # shed at once
                sockets.append(s)
            self.watch_bystander(token, 3)
        finally:
            for s in sockets:
                s.close()

    def test_trickling_requests_leave_others_served_and_are_cut_at_their_deadline(self):
        token = self.daemon.login(source=self.bystander)
        sockets = []
        try:
            for number in range(200):
                s = self.connect("127.0.0.%d" % (60 + number % 7))
                s.sendall(b"POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                sockets.append(s)
            # And a few that never even begin their TLS handshake.
            for _ in range(4):
                sockets.append(socket.create_connection(("127.0.0.1", self.daemon.tls_port), timeout=10,
                                                        source_address=("127.0.0.67", 0)))
            opened = time.monotonic()
            stop = threading.Event()

            def trickle():
                line = 0
                while not stop.wait(2):
                    line += 1
                    for s in sockets:
                        try:
                            s.sendall(b"X-Line-%d: x\r\n" % line)
                        except OSError:
                            pass

            trickler = threading.Thread(target=trickle)
            trickler.start()
            try:
                self.watch_bystander(token, 8)
            finally:
                stop.set()
                trickler.join()
            # Each must have been cut at its deadline, 10 s after it opened,
            # however many lines it sent meanwhile.
            for s in sockets:
                s.settimeout(max(0.1, opened + 12 - time.monotonic()))
                try:
                    while s.recv(4096):
                        pass
                except (socket.timeout, ConnectionError) as error:
                    if isinstance(error, socket.timeout):
                        self.fail("a trickling connection was still open after 12 s")
            self.assertGreater(time.monotonic() - opened, 9)
        finally:
            for s in sockets:
                s.close()


class ManyConnectionsTest(PageTest):
    """Keep-alive connections past 32, spread over addresses as a load test's
    would be, each within its address's limit."""

    addresses = ["127.0.3.%d" % n for n in range(1, 6)]

    def open_connections(self, count, addresses):
        sockets = []
        for number in range(count):
            source = addresses[number % len(addresses)]
            sockets.append(socket.create_connection(("127.0.0.1", self.daemon.port), timeout=10,
                                                    source_address=(source, 0)))
        return sockets

    def answered(self, s, wait):
        """The status of one answer read from s, or the reason there is none."""
        s.settimeout(wait)
        reply = b""
        try:
            while b"\r\n\r\n" not in reply:
                data = s.recv(4096)
                if not data:
                    return "closed"
                reply += data
            head, _, body = reply.partition(b"\r\n\r\n")
            length = int(next(line.split(b":")[1] for line in head.split(b"\r\n")
                              if line.lower().startswith(b"content-length:")))
            while len(body) < length:
                data = s.recv(4096)
                if not data:
                    return "closed"
                body += data
            return int(head.split(b" ")[1])
        except socket.timeout:
            return "no answer within %g s" % wait
        except ConnectionError as error:
            return type(error).__name__

    def ask_all(self, sockets, request, wait=5):
        for s in sockets:
            s.sendall(request)
        return [self.answered(s, wait) for s in sockets]

    def setUp(self):
        super().setUp()
        self.token = self.daemon.login(source="127.0.0.200")

    def request(self):
        return (b"POST /api/getFirewallType HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
                b"Content-Length: 0\r\n\r\n" % (self.daemon.port, self.token.encode()))

    def test_128_connections_whose_requests_come_in_together_are_all_answered(self):
        # The daemon is stopped while every request comes in, so that it
        # finds all 128 ready at once, as under a load test.
        sockets = self.open_connections(128, self.addresses)
        try:
            self.assertEqual(self.ask_all(sockets, self.request()), [200] * 128)
            for _ in range(10):
                os.kill(self.daemon.process.pid, signal.SIGSTOP)
                try:
                    for s in sockets:
                        s.sendall(self.request())
                    time.sleep(0.05)  # every request in the daemon's sockets
                finally:
                    os.kill(self.daemon.process.pid, signal.SIGCONT)
                self.assertEqual([self.answered(s, 5) for s in sockets], [200] * 128)
        finally:
            for s in sockets:
                s.close()

    def test_connections_closed_together_no_longer_count_against_their_address(self):
        # Four addresses at their limit of 32, closed all at once (as a load
        # test ends), then all again at once from the same addresses: the
        # second run is served as the first was.
        addresses = self.addresses[:4]
        for run in range(3):
            sockets = self.open_connections(128, addresses)
            try:
                self.assertEqual(self.ask_all(sockets, self.request()), [200] * 128, "run %d" % run)
                os.kill(self.daemon.process.pid, signal.SIGSTOP)
            finally:
                for s in sockets:
                    s.close()
                os.kill(self.daemon.process.pid, signal.SIGCONT)
            # The closes are in the daemon's sockets before it runs again; it
            # takes them at its next look, an instant after it runs.
            time.sleep(0.2)

    def test_an_address_at_its_limit_is_refused_more(self):
        sockets = self.open_connections(32, self.addresses[:1])
        try:
            self.assertEqual(self.ask_all(sockets, self.request()), [200] * 32)
            extra = self.open_connections(1, self.addresses[:1])[0]
            try:
                self.assertIn(self.ask_all([extra], self.request())[0],
                              ("closed", "ConnectionResetError", "BrokenPipeError"))
            finally:
                extra.close()
            other = self.open_connections(1, self.addresses[1:2])
            self.assertEqual(self.ask_all(other, self.request()), [200])
            other[0].close()
        finally:
            for s in sockets:
                s.close()


if __name__ == "__main__":
    main()
