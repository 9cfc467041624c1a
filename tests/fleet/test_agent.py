#!/usr/bin/env python3
"""The router's fleet agent inside webcfgd, against a real mosquitto on
loopback started here: pushes sealed by fleet_sign, a fresh store with the
factory settings, and a sysconf stand-in that puts each version in force."""

import hashlib
import http.client
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "daemon"))
from test_webcfgd import FIREWALL_MODULE, Daemon  # noqa: E402

FLEET_SIGN = os.environ.get("FLEET_SIGN", "")
MOSQUITTO = os.environ.get("MOSQUITTO", "mosquitto")
FACTORY = os.environ.get("FACTORY", "")
ROUTER = "r1"
# The stand-in's versions count as in force only while applying is on.
os.environ["WEBCFG_FIREWALL_APPLY"] = "1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, timeout, step=0.2):
    end = time.time() + timeout
    while True:
        got = what()
        if got or time.time() > end:
            return got
        time.sleep(step)


class Broker:
    """One mosquitto on 127.0.0.1 with a persistent store of its own; with
    users, only they may connect."""

    def __init__(self, folder, users=None, tls=None):
        self.folder = folder
        self.port = free_port()
        self.conf = os.path.join(folder, "mosquitto.conf")
        # Started as root, mosquitto would become the user "mosquitto", who
        # cannot read the test's private folder.
        lines = ["listener %d 127.0.0.1" % self.port, "persistence true", "persistence_location %s/" % folder,
                 "user " + pwd.getpwuid(os.getuid()).pw_name]
        if users:
            passwords = os.path.join(folder, "broker.passwd")
            for i, (user, password) in enumerate(users.items()):
                subprocess.run(["mosquitto_passwd", "-b"] + (["-c"] if i == 0 else []) + [passwords, user, password],
                               check=True, capture_output=True)
            lines += ["allow_anonymous false", "password_file " + passwords]
        else:
            lines.append("allow_anonymous true")
        if tls:
            lines += ["cafile " + tls["ca"], "certfile " + tls["cert"], "keyfile " + tls["key"]]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.process = None

    def start(self):
        self.log = open(os.path.join(self.folder, "mosquitto.log"), "ab")
        self.process = subprocess.Popen([MOSQUITTO, "-c", self.conf], stdout=self.log, stderr=self.log)

        def up():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        if not wait_for(up, 10):
            raise RuntimeError("mosquitto did not start")

    def stop(self):
        if self.process:
            self.process.terminate()
            self.process.wait(timeout=30)
            self.log.close()
            self.process = None


class Listener:
    """Every message below webcfg/ the broker passes on, as (topic, payload)."""

    def __init__(self, port):
        self.messages = []
        self.lock = threading.Lock()
        self.process = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-v", "-t", "webcfg/#"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.process.stdout:
            topic, _, payload = line.decode().rstrip("\n").partition(" ")
            with self.lock:
                self.messages.append((topic, payload))

    def of(self, kind):
        with self.lock:
            return [json.loads(p) for t, p in self.messages if t == "webcfg/%s/%s" % (ROUTER, kind)]

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class FleetTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="webcfg-fleet-")
        self.public = os.path.join(self.folder, "fleet.pub")
        self.secret = os.path.join(self.folder, "fleet.key")
        subprocess.run([FLEET_SIGN, "keys", self.public, self.secret], check=True)
        self.broker = Broker(self.folder)
        self.broker.start()
        self.listener = Listener(self.broker.port)
        self.daemon = Daemon(self.folder, FIREWALL_MODULE, sysconf_dir=os.path.join(HERE, "sysconf"), tls=False,
                             extra=["--factory", FACTORY, "--fleet-broker", "mqtt://127.0.0.1:%d" % self.broker.port,
                                    "--fleet-id", ROUTER, "--fleet-key", self.public])
        self.daemon.set_password()
        self.daemon.start()
        self.session = self.daemon.login()
        self.assertTrue(wait_for(lambda: (self.status()["fleet"] or {}).get("connected"), 10), self.daemon.log_text())
        self.seq = 1000

    def tearDown(self):
        try:
            if self.daemon.process:
                self.assertEqual(self.daemon.stop(), 0, self.daemon.log_text())
        finally:
            self.listener.stop()
            self.broker.stop()
            shutil.rmtree(self.folder, ignore_errors=True)

    # ---- the router's side --------------------------------------------------------

    def get(self, path):
        status, _, text = self.daemon.request("GET", path, headers={"Authorization": "Bearer " + self.session})
        self.assertEqual(status, 200, text)
        return text

    def status(self):
        return json.loads(self.get("/api/status"))

    def document(self):
        return self.get("/api/v1/config")

    def history(self):
        return json.loads(self.get("/api/history"))["versions"]

    # ---- the controller's side -----------------------------------------------------

    def push_text(self, document, seq=None, to=ROUTER, confirm=10, probes=(), base=None):
        if seq is None:
            self.seq += 1
            seq = self.seq
        push = {"seq": seq, "to": to, "document": json.loads(document) if isinstance(document, str) else document,
                "confirm_seconds": confirm, "probes": [{"tcp": p} for p in probes]}
        if base:
            push["base_digest"] = base
        return seq, json.dumps(push)

    def seal(self, text, secret=None):
        return subprocess.run([FLEET_SIGN, "seal", secret or self.secret], input=text.encode(),
                              capture_output=True, check=True).stdout.decode()

    def publish(self, message):
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.port), "-q", "1",
                        "-t", "webcfg/%s/push" % ROUTER, "-s"], input=message.encode(), check=True)

    def push(self, document, **kwargs):
        seq, text = self.push_text(document, **kwargs)
        self.publish(self.seal(text))
        return seq

    def result(self, seq, timeout=30, reason_has=None):
        def found():
            for r in self.listener.of("result"):
                if r["seq"] == seq and (reason_has is None or reason_has in r["reason"]):
                    return r
            return None
        got = wait_for(found, timeout)
        self.assertIsNotNone(got, "no result for %d: %s\n%s" % (seq, self.listener.of("result"),
                                                                 self.daemon.log_text()))
        return got

    def state(self, check, timeout=15):
        got = wait_for(lambda: [s for s in self.listener.of("state") if check(s)], timeout)
        self.assertTrue(got, "no such state: %s" % self.listener.of("state")[-3:])
        return got[-1]

    def changed(self, firewall_type):
        document = json.loads(self.document())
        document["settings"]["firewallType"] = firewall_type
        return document

    def listening(self):
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(8)
        self.addCleanup(server.close)
        return "127.0.0.1:%d" % server.getsockname()[1]


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


class RefusalsTest(FleetTest):
    def test_a_push_not_signed_by_the_fleet_or_not_for_this_router_changes_nothing(self):
        committed = self.status()["committed"]
        other = os.path.join(self.folder, "other")
        subprocess.run([FLEET_SIGN, "keys", other + ".pub", other + ".key"], check=True)
        _, good = self.push_text(self.changed(2))
        _, elsewhere = self.push_text(self.changed(2), to="r2")
        cases = [
            ("not an envelope", good, 0, "not a signed envelope"),
            ("unsigned", json.dumps({"signed": good}), 0, "unsigned"),
            ("another key", self.seal(good, other + ".key"), 0, "the signature does not verify"),
            ("another router's", self.seal(elsewhere), self.seq, "the push is for r2"),
        ]
        for name, message, seq, reason in cases:
            with self.subTest(name):
                self.publish(message)
                got = self.result(seq, reason_has=reason)
                self.assertEqual((got["outcome"], got["reason"]), ("refused", reason))
        # Over the bound, a push is dropped unread.
        self.publish("x" * (2 * 1024 * 1024 + 1))
        self.assertTrue(wait_for(lambda: "dropped" in self.daemon.log_text(), 10))
        results = len(self.listener.of("result"))
        self.assertEqual(self.status()["committed"], committed)
        self.assertEqual(len(self.listener.of("result")), results)
        self.assertNotIn("fleet", [v["origin"] for v in self.history()])
        # Nothing of these is this router's newest push.
        self.assertIsNone(self.status()["fleet"]["last_push"])

    def test_stale_base_bad_document_and_an_open_window_are_refused(self):
        before = self.document()
        committed = self.status()["committed"]
        bad = self.changed("x")
        seq = self.push(self.changed(2), base="0" * 64)
        self.assertEqual(self.result(seq)["reason"], "stale base")
        seq = self.push(bad, base=digest(before))
        got = self.result(seq)
        self.assertEqual(got["outcome"], "refused")
        self.assertTrue(got["reason"].startswith("/settings/firewallType: "), got)
        # A local administrator's window: the push never merges into it.
        status, _, text = self.daemon.post("/api/safe/begin", {"seconds": 60}, token=self.session)
        self.assertEqual(status, 200, text)
        seq = self.push(self.changed(2))
        self.assertEqual(self.result(seq)["reason"], "busy")
        status, _, text = self.daemon.post("/api/safe/keep", {}, token=self.session)
        self.assertEqual(status, 200, text)
        self.assertEqual((self.document(), self.status()["committed"]), (before, committed))
        last = self.status()["fleet"]["last_push"]
        self.assertEqual((last["seq"], last["outcome"], last["reason"]), (seq, "refused", "busy"))

    def test_a_replayed_or_older_seq_is_refused_across_a_restart(self):
        seq, text = self.push_text(self.changed(2))
        sealed = self.seal(text)
        self.publish(sealed)
        self.assertEqual(self.result(seq)["outcome"], "kept")
        self.publish(sealed)
        self.assertEqual(self.result(seq, reason_has="stale")["reason"], "stale seq")
        self.assertEqual(self.daemon.stop(), 0)
        self.daemon.start()
        self.session = self.daemon.login()
        older = self.push(self.changed(3), seq=seq - 1)
        self.assertEqual(self.result(older)["reason"], "stale seq")
        self.assertEqual(json.loads(self.document())["settings"]["firewallType"], 2)


class WindowTest(FleetTest):
    def test_a_push_whose_checks_pass_is_kept(self):
        before = self.document()
        seq = self.push(self.changed(2), base=digest(before), probes=[self.listening()])
        got = self.result(seq)
        self.assertEqual((got["outcome"], got["reason"]), ("kept", ""), self.daemon.log_text())
        after = self.document()
        self.assertEqual(json.loads(after)["settings"]["firewallType"], 2)
        self.assertEqual(got["version"], self.status()["committed"])
        self.assertLess(got["seconds"], 10)
        state = self.state(lambda s: s.get("last_push") and s["last_push"]["seq"] == seq)
        self.assertEqual((state["digest"], state["last_push"]["outcome"], state["safe"], state["online"]),
                         (digest(after), "kept", False, True))
        self.assertEqual(state["in_force"], state["committed"])
        status = self.status()
        self.assertIsNone(status["safe"])
        self.assertEqual(status["fleet"]["broker"], "mqtt://127.0.0.1:%d" % self.broker.port)
        self.assertEqual({k: status["fleet"]["last_push"][k] for k in ("seq", "outcome", "reason")},
                         {"seq": seq, "outcome": "kept", "reason": ""})
        self.assertEqual(self.history()[0]["origin"], "fleet")

    def test_a_probe_that_cannot_pass_rolls_back_at_the_deadline(self):
        before = self.document()
        closed = self.listening()
        self.addCleanup(lambda: None)
        with socket.socket() as s:  # a port nothing listens on
            s.bind(("127.0.0.1", 0))
            closed = "127.0.0.1:%d" % s.getsockname()[1]
        start = time.time()
        seq = self.push(self.changed(2), probes=[closed])
        # The window is the fleet's, no session's to close: a local change waits.
        self.assertTrue(wait_for(lambda: self.status()["safe"], 5))
        safe = self.status()["safe"]
        self.assertEqual((safe["owner"], safe["fleet"], safe["yours_to_close"]), ("other", True, False))
        status, _, _ = self.daemon.post("/api/setFirewallType", {"firewallType": "3"}, token=self.session)
        self.assertEqual(status, 409)
        # Nor does a second push merge into it.
        second = self.push(self.changed(4))
        self.assertEqual(self.result(second)["reason"], "busy")
        got = self.result(seq, timeout=30)
        self.assertEqual((got["outcome"], got["reason"]),
                         ("rolled back", "probe %s did not connect before the deadline" % closed))
        self.assertGreaterEqual(time.time() - start, 9)
        self.assertEqual(self.document(), before)
        self.assertEqual([v["origin"] for v in self.history()[:2]], ["rollback", "fleet"])
        self.state(lambda s: s.get("last_push") == {"seq": seq, "outcome": "rolled back"} and s["digest"] == digest(before))


    def test_a_refused_apply_rolls_back_at_once(self):
        before = self.document()
        open(os.path.join(os.path.dirname(self.daemon.store), "refuse-apply"), "w").close()
        seq = self.push(self.changed(2), confirm=60)
        got = self.result(seq, timeout=20)
        self.assertEqual((got["outcome"], got["reason"]), ("rolled back", "the apply was refused: the stand-in refuses"))
        self.assertLess(got["seconds"], 10)
        self.assertEqual(self.document(), before)
        self.assertIsNone(self.status()["safe"])


class RestartTest(FleetTest):
    def test_a_window_that_outlives_its_daemon_rolls_back_at_its_deadline_and_is_told(self):
        before = self.document()
        start = time.time()
        seq = self.push(self.changed(2), probes=["127.0.0.1:1"])
        self.assertTrue(wait_for(lambda: self.status()["safe"], 5))
        self.daemon.kill9()
        # The last will: the broker tells the fleet the router is gone.
        self.state(lambda s: s == {"id": ROUTER, "online": False})
        self.daemon.start()
        self.session = self.daemon.login()
        got = self.result(seq, timeout=30)
        self.assertEqual((got["outcome"], got["reason"]), ("rolled back", "the router restarted during the window"))
        self.assertGreaterEqual(time.time() - start, 9)
        self.assertEqual(self.document(), before)
        last = self.status()["fleet"]["last_push"]
        self.assertEqual((last["seq"], last["outcome"]), (seq, "rolled back"))
        # Told once: a second restart does not send it again.
        count = len([r for r in self.listener.of("result") if r["seq"] == seq])
        self.assertEqual(self.daemon.stop(), 0)
        self.daemon.start()
        self.session = self.daemon.login()
        self.assertTrue(wait_for(lambda: self.status()["fleet"]["connected"], 10))
        time.sleep(2)
        self.assertEqual(len([r for r in self.listener.of("result") if r["seq"] == seq]), count)


class LoneDaemonTest(unittest.TestCase):
    """A daemon started by the test itself, and the fleet's keys."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="webcfg-fleet-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.public = os.path.join(self.folder, "fleet.pub")
        subprocess.run([FLEET_SIGN, "keys", self.public, os.path.join(self.folder, "fleet.key")], check=True)

    def daemon(self, extra):
        daemon = Daemon(self.folder, FIREWALL_MODULE, sysconf_dir=os.path.join(HERE, "sysconf"), tls=False,
                        extra=extra)
        daemon.set_password()
        return daemon


class OptionsTest(LoneDaemonTest):
    def test_the_daemon_refuses_to_start_with_fleet_options_it_cannot_use(self):
        broker = ["--fleet-broker", "mqtt://127.0.0.1:1883"]
        bad_key = os.path.join(self.folder, "bad.pub")
        with open(bad_key, "w") as f:
            f.write("not a key\n")
        cases = [
            ("no key", broker + ["--fleet-id", ROUTER], "needs the fleet's public key"),
            ("a key that is none", broker + ["--fleet-id", ROUTER, "--fleet-key", bad_key], "the fleet key"),
            ("a wildcard id", broker + ["--fleet-id", "r/+", "--fleet-key", self.public], "is not 1 to 64"),
            ("another scheme", ["--fleet-broker", "http://127.0.0.1:1883", "--fleet-key", self.public],
             "mqtt://HOST:PORT"),
            ("credentials in the URL", ["--fleet-broker", "mqtt://u:p@127.0.0.1:1883", "--fleet-key", self.public],
             "mqtt://HOST:PORT"),
        ]
        for name, extra, message in cases:
            with self.subTest(name):
                daemon = self.daemon(extra)
                with self.assertRaises(RuntimeError) as refused:
                    daemon.start()
                self.assertIn(message, str(refused.exception))

    def test_without_a_broker_no_agent_runs(self):
        daemon = self.daemon([])
        daemon.start()
        session = daemon.login()
        _, _, text = daemon.request("GET", "/api/status", headers={"Authorization": "Bearer " + session})
        self.assertIsNone(json.loads(text)["fleet"])
        self.assertEqual(daemon.stop(), 0)
        self.assertNotIn("fleet", daemon.log_text())

    def test_a_user_and_password_from_a_file_reach_a_broker_that_asks_for_them(self):
        secret = "a broker password 7f3e"
        broker = Broker(self.folder, users={ROUTER: secret})
        broker.start()
        self.addCleanup(broker.stop)
        passwords = os.path.join(self.folder, "fleet.password")
        with open(passwords, "w") as f:
            f.write(secret + "\n")
        url = "mqtt://127.0.0.1:%d" % broker.port
        daemon = self.daemon(["--fleet-broker", url, "--fleet-id", ROUTER, "--fleet-key", self.public,
                              "--fleet-user", ROUTER, "--fleet-password-file", passwords])
        daemon.start()
        session = daemon.login()

        def fleet():
            status, _, text = daemon.request("GET", "/api/status", headers={"Authorization": "Bearer " + session})
            return json.loads(text)["fleet"]
        self.assertTrue(wait_for(lambda: fleet()["connected"], 10), daemon.log_text())
        self.assertEqual((fleet()["id"], fleet()["broker"], fleet()["last_push"]), (ROUTER, url, None))
        self.assertEqual(daemon.stop(), 0)
        self.assertNotIn(secret, daemon.log_text())


def make_certificates(folder):
    """A CA, and the broker's certificate for 127.0.0.1 signed by it."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), cwd=folder, check=True, capture_output=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=fleet test CA")
    run("req", *ec, "-keyout", "broker.key", "-out", "broker.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", "broker.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "broker.pem", "-days", "2", "-extfile", "san.ext")
    run("req", "-x509", *ec, "-keyout", "other.key", "-out", "other.pem", "-days", "2", "-subj", "/CN=another CA")
    return {name: os.path.join(folder, name + ".pem") for name in ("ca", "other")} | {
        "cert": os.path.join(folder, "broker.pem"), "key": os.path.join(folder, "broker.key")}


class TlsTest(LoneDaemonTest):
    def test_mqtts_connects_only_to_a_broker_whose_certificate_the_ca_signed(self):
        files = make_certificates(self.folder)
        broker = Broker(self.folder, tls=files)
        broker.start()
        self.addCleanup(broker.stop)
        for ca, connects in ((files["other"], False), (files["ca"], True)):
            with self.subTest(ca=os.path.basename(ca)):
                daemon = self.daemon(["--fleet-broker", "mqtts://127.0.0.1:%d" % broker.port, "--fleet-id", ROUTER,
                                      "--fleet-key", self.public, "--fleet-ca", ca])
                daemon.start()
                session = daemon.login()

                def connected():
                    _, _, text = daemon.request("GET", "/api/status", headers={"Authorization": "Bearer " + session})
                    return json.loads(text)["fleet"]["connected"]
                self.assertEqual(bool(wait_for(connected, 5 if connects else 3)), connects, daemon.log_text())
                self.assertEqual(daemon.stop(), 0)


class BrokerTest(FleetTest):
    def test_a_push_sent_while_the_router_was_away_waits_for_it_at_the_broker(self):
        document = self.changed(2)
        self.assertEqual(self.daemon.stop(), 0)
        seq = self.push(document)
        time.sleep(1)
        self.daemon.start()
        self.session = self.daemon.login()
        self.assertEqual(self.result(seq)["outcome"], "kept")
        self.assertEqual(json.loads(self.document())["settings"]["firewallType"], 2)

    def test_the_agent_comes_back_when_the_broker_does(self):
        self.listener.stop()
        self.broker.stop()
        self.assertTrue(wait_for(lambda: not self.status()["fleet"]["connected"], 10))
        # The router serves as before without its broker.
        status, _, _ = self.daemon.post("/api/setFirewallType", {"firewallType": "1"}, token=self.session)
        self.assertEqual(status, 200)
        time.sleep(2)
        self.broker.start()
        self.listener = Listener(self.broker.port)
        self.assertTrue(wait_for(lambda: self.status()["fleet"]["connected"], 20), self.daemon.log_text())
        # The change made meanwhile reaches the fleet, and pushes work again.
        self.state(lambda s: s.get("online") and s["committed"] == self.status()["committed"])
        seq = self.push(self.changed(2))
        self.assertEqual(self.result(seq)["outcome"], "kept")
        # Stopped cleanly there is no last will: the agent says so itself.
        self.assertEqual(self.daemon.stop(), 0)
        self.state(lambda s: s == {"id": ROUTER, "online": False})


if __name__ == "__main__":
    unittest.main()
