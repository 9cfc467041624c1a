#!/usr/bin/env python3
"""webcfg fleet, the controller, against a real mosquitto on loopback.

Each test starts its own broker with a config file of its own on a free
port. Routers are faked with mosquitto_pub (retained states) and
mosquitto_sub (a persistent session on the router's push topic, as an
agent keeps one); a fake router checks the push's signature with
fleet_verify and answers a result carrying the push's seq.
"""

import json
import os
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

WEBCFG = os.environ.get("WEBCFG", "")
FLEET_VERIFY = os.environ.get("FLEET_VERIFY", "")
MOSQUITTO = os.environ.get("MOSQUITTO", "mosquitto")

# The exit statuses webcfg(1) documents.
DONE, USAGE, UNREACHABLE, NOT_KEPT = 0, 2, 5, 6

DIGEST = "ab" * 32


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def state(router_id, committed=3, last_seq=None, online=True, digest=DIGEST):
    if not online:
        return {"id": router_id, "online": False}
    return {"id": router_id, "online": True, "committed": committed, "in_force": committed, "result": "applied",
            "digest": digest, "safe": False,
            "last_push": None if last_seq is None else {"seq": last_seq, "outcome": "kept"}, "agent": "test"}


def make_certificates(folder):
    """A CA, and a certificate it signed for 127.0.0.1; returns their files."""
    files = {name: os.path.join(folder, name) for name in ("ca.pem", "ca.key", "server.pem", "server.key", "csr")}

    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=60)

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=fleet test CA", "-keyout", files["ca.key"], "-out", files["ca.pem"])
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", files["server.key"], "-out", files["csr"])
    extensions = os.path.join(folder, "san.cnf")
    with open(extensions, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", files["csr"], "-CA", files["ca.pem"], "-CAkey", files["ca.key"],
            "-CAcreateserial", "-days", "2", "-extfile", extensions, "-out", files["server.pem"])
    return files


class Broker:
    def __init__(self, folder, password=None, tls=False):
        self.port = free_port()
        self.tls = tls
        config = os.path.join(folder, "mosquitto.conf")
        lines = ["listener %d 127.0.0.1" % self.port, "persistence false"]
        if tls:
            files = make_certificates(folder)
            lines += ["cafile " + files["ca.pem"], "certfile " + files["server.pem"],
                      "keyfile " + files["server.key"]]
            self.ca = files["ca.pem"]
            # Started as root, the broker may read them after dropping to its own user.
            os.chmod(folder, 0o755)
            os.chmod(files["server.key"], 0o644)
        if password:
            passwords = os.path.join(folder, "passwords")
            subprocess.run(["mosquitto_passwd", "-b", "-c", passwords, password[0], password[1]], check=True,
                           capture_output=True, timeout=30)
            # Started as root, the broker reads it after dropping to its own user.
            os.chmod(folder, 0o755)
            os.chmod(passwords, 0o644)
            lines += ["allow_anonymous false", "password_file " + passwords]
        else:
            lines.append("allow_anonymous true")
        with open(config, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.log = open(os.path.join(folder, "mosquitto.log"), "w")
        self.routers = []
        self.process = subprocess.Popen([MOSQUITTO, "-c", config], stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the broker did not start")

    def url(self):
        return "%s://127.0.0.1:%d" % ("mqtts" if self.tls else "mqtt", self.port)

    def mqtt(self, tool, *args, timeout=30):
        return subprocess.run([tool, "-h", "127.0.0.1", "-p", str(self.port)] + list(args), capture_output=True,
                              timeout=timeout)

    def retain(self, topic, message):
        self.mqtt("mosquitto_pub", "-r", "-q", "1", "-t", topic, "-m", message).check_returncode()

    def stop(self):
        for router in self.routers:
            router.stop()
        self.process.terminate()
        self.process.wait(timeout=10)
        self.log.close()


class FakeRouter(threading.Thread):
    """Publishes its retained state, takes one push from its persistent
    session and answers it with `answer` (None: never answers)."""

    def __init__(self, broker, router_id, public_key, answer="kept", delay=0, **state_members):
        super().__init__(daemon=True)
        self.broker, self.id, self.public_key, self.answer = broker, router_id, public_key, answer
        self.delay = delay  # seconds between the push and its result
        self.push = None  # the signed push's JSON, once verified
        self.refusal = None  # why fleet_verify refused the message
        self.client = ["-c", "-i", "fake-" + router_id, "-q", "1", "-t", "webcfg/%s/push" % router_id]
        # The session exists before the controller looks: its pushes queue for it.
        broker.mqtt("mosquitto_sub", *self.client, "-E").check_returncode()
        broker.retain("webcfg/%s/state" % router_id, json.dumps(state(router_id, **state_members)))
        self.listener = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port)] + self.client + ["-C", "1", "-W", "40"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        broker.routers.append(self)
        self.start()

    def stop(self):
        """A router that got no push would wait on: its listener goes."""
        if self.listener.poll() is None:
            self.listener.kill()
        self.join(10)

    def run(self):
        stdout, _ = self.listener.communicate()
        self.received = time.monotonic()
        if self.listener.returncode != 0 or not stdout:
            return
        verified = subprocess.run([FLEET_VERIFY, self.public_key], input=stdout.rstrip(b"\n"),
                                  capture_output=True, timeout=30)
        if verified.returncode != 0:
            self.refusal = verified.stderr.decode().strip()
            result = {"seq": 0, "outcome": "refused", "reason": self.refusal, "version": 3, "seconds": 0}
        else:
            self.push = json.loads(verified.stdout)
            if self.answer is None:
                return
            time.sleep(self.delay)
            result = {"seq": self.push["seq"], "outcome": self.answer, "reason": "fake: " + self.answer,
                      "version": 4, "seconds": 0.1}
        self.answered = time.monotonic()
        self.broker.mqtt("mosquitto_pub", "-q", "1", "-t", "webcfg/%s/result" % self.id, "-m",
                         json.dumps(result)).check_returncode()


class FleetTest(unittest.TestCase):
    broker_password = None
    broker_tls = False

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="webcfg-fleet-")
        self.broker = Broker(self.folder, self.broker_password, self.broker_tls)
        self.key = os.path.join(self.folder, "signing")
        self.assertEqual(self.webcfg("fleet", "keygen", self.key)[0], DONE)
        self.document = self.write("document.json", json.dumps({"settings": {"remotePort": 8081}}))

    def tearDown(self):
        self.broker.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def write(self, name, text):
        path = os.path.join(self.folder, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def webcfg(self, *args, env=None):
        """Runs webcfg against the test's broker; returns (status, stdout, stderr)."""
        clean = {k: v for k, v in os.environ.items() if not k.startswith("WEBCFG")}
        clean["WEBCFG_FLEET_BROKER"] = self.broker.url() if hasattr(self, "broker") else ""
        done = subprocess.run([WEBCFG] + list(args), capture_output=True, timeout=90, env=dict(clean, **(env or {})))
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def router(self, router_id, answer="kept", **members):
        return FakeRouter(self.broker, router_id, self.key + ".pub", answer, **members)

    def push(self, *options, env=None):
        """fleet push --json; returns (status, the summary, stderr)."""
        status, out, err = self.webcfg("--key", self.key, "--json", "fleet", "push", self.document, *options, env=env)
        return status, (json.loads(out) if out else None), err

    def outcomes(self, summary):
        return {r["id"]: r["outcome"] for r in summary["routers"]}


class KeygenTest(FleetTest):
    def test_both_files_are_private_and_hold_the_keys(self):
        for path, size in ((self.key, 64), (self.key + ".pub", 32)):
            with self.subTest(path=path):
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                with open(path, "rb") as f:
                    import base64
                    self.assertEqual(len(base64.b64decode(f.read().strip(), validate=True)), size)

    def test_an_existing_file_is_never_replaced(self):
        with open(self.key) as f:
            secret = f.read()
        status, _, err = self.webcfg("fleet", "keygen", self.key)
        self.assertEqual(status, USAGE)
        self.assertIn("exists", err)
        with open(self.key) as f:
            self.assertEqual(f.read(), secret)
        # Only the public half there: no lone secret is left beside it.
        other = os.path.join(self.folder, "other")
        self.write("other.pub", "mine\n")
        self.assertEqual(self.webcfg("fleet", "keygen", other)[0], USAGE)
        self.assertFalse(os.path.exists(other))
        with open(other + ".pub") as f:
            self.assertEqual(f.read(), "mine\n")


class StatusTest(FleetTest):
    def test_online_and_offline_routers_are_listed(self):
        self.broker.retain("webcfg/r1/state", json.dumps(state("r1", committed=7, last_seq=1234)))
        self.broker.retain("webcfg/r2/state", json.dumps(state("r2", online=False)))
        # A state that names another router, and one that is no JSON: left out.
        self.broker.retain("webcfg/r3/state", json.dumps(state("r9")))
        self.broker.retain("webcfg/r4/state", "garbage")
        status, out, err = self.webcfg("fleet", "status")
        self.assertEqual(status, DONE, err)
        rows = [line.split() for line in out.splitlines()]
        self.assertEqual(rows[0], ["id", "online", "committed", "in_force", "digest", "result", "safe", "last_seq",
                                   "last_outcome"])
        self.assertEqual(rows[1], ["r1", "yes", "7", "7", DIGEST[:12], "applied", "no", "1234", "kept"])
        self.assertEqual(rows[2], ["r2", "no"] + ["-"] * 7)
        self.assertEqual(len(rows), 3)
        self.assertIn("2 state message(s) unreadable", err)

        status, out, err = self.webcfg("fleet", "status", "--json")
        self.assertEqual(status, DONE, err)
        self.assertEqual(json.loads(out), [state("r1", committed=7, last_seq=1234), state("r2", online=False)])

    def test_no_router_is_an_empty_list(self):
        status, out, _ = self.webcfg("--json", "fleet", "status")
        self.assertEqual((status, json.loads(out)), (DONE, []))

    def test_an_unreachable_broker_is_said_so(self):
        port = free_port()
        status, out, err = self.webcfg("--broker", "mqtt://127.0.0.1:%d" % port, "fleet", "status")
        self.assertEqual(status, UNREACHABLE)
        self.assertIn("cannot reach the broker at mqtt://127.0.0.1:%d: " % port, err)
        self.assertEqual(out, "")


class PasswordStatusTest(FleetTest):
    broker_password = ("ctl", "s3cret word")

    def test_the_password_file_signs_in_and_a_wrong_one_is_refused(self):
        right = self.write("right", "s3cret word\n")
        wrong = self.write("wrong", "guess\n")
        status, out, err = self.webcfg("--fleet-user", "ctl", "--fleet-password-file", right, "fleet", "status",
                                       "--json")
        self.assertEqual((status, out.strip()), (DONE, "[]"), err)
        status, _, err = self.webcfg("--fleet-user", "ctl", "--fleet-password-file", wrong, "fleet", "status")
        self.assertEqual(status, UNREACHABLE)
        self.assertIn("cannot reach the broker", err)
        self.assertNotIn("guess", err)


class TlsStatusTest(FleetTest):
    broker_tls = True

    def test_mqtts_trusts_the_ca_given_and_no_other(self):
        status, out, err = self.webcfg("--ca", self.broker.ca, "--json", "fleet", "status")
        self.assertEqual((status, out.strip()), (DONE, "[]"), err)
        # Without it, the system's authorities, which never signed this one.
        status, _, err = self.webcfg("fleet", "status")
        self.assertEqual(status, UNREACHABLE)
        self.assertIn("cannot reach the broker at " + self.broker.url(), err)
        self.assertIn("signed by --ca", err)


class PushTest(FleetTest):
    def test_kept_on_every_router(self):
        far = int(time.time() * 1000) + 10 ** 9  # a router that saw a later seq than the clock's
        routers = [self.router("r1"), self.router("r2", last_seq=far), self.router("r3")]
        self.broker.retain("webcfg/gone/state", json.dumps(state("gone", online=False)))
        before = int(time.time() * 1000)
        status, summary, err = self.push("--all", "--batch", "2", "--confirm", "20", "--probe", "tcp:10.0.0.1:53",
                                         "--base-digest")
        self.assertEqual(status, DONE, err)
        self.assertEqual({k: summary[k] for k in ("kept", "rolled_back", "refused", "not_reached", "untouched")},
                         {"kept": 3, "rolled_back": 0, "refused": 0, "not_reached": 0, "untouched": 0})
        self.assertEqual([r["id"] for r in summary["routers"]], ["r1", "r2", "r3"])  # "gone" is offline
        for router in routers:
            router.join(10)
            with self.subTest(router=router.id):
                push = router.push
                self.assertEqual(push["to"], router.id)
                self.assertEqual(push["document"], {"settings": {"remotePort": 8081}})
                self.assertEqual(push["confirm_seconds"], 20)
                self.assertEqual(push["probes"], [{"tcp": "10.0.0.1:53"}])
                self.assertEqual(push["base_digest"], DIGEST)
                self.assertGreaterEqual(push["seq"], far + 1 if router.id == "r2" else before)
        self.assertEqual(routers[1].push["seq"], far + 1)

    def test_a_batch_is_pushed_at_once(self):
        routers = [self.router(name, delay=1) for name in ("r1", "r2", "r3", "r4")]
        status, summary, err = self.push("--all", "--canary", "0", "--batch", "4")
        self.assertEqual(status, DONE, err)
        self.assertEqual(summary["kept"], 4)
        # Every push arrived before any result was sent: none waited for another's.
        self.assertLess(max(r.received for r in routers), min(r.answered for r in routers))

    def test_a_failing_canary_leaves_the_rest_untouched(self):
        routers = [self.router("r1", "rolled back"), self.router("r2"), self.router("r3")]
        status, summary, err = self.push("--all")
        self.assertEqual(status, NOT_KEPT, err)
        self.assertEqual(self.outcomes(summary), {"r1": "rolled back", "r2": "untouched", "r3": "untouched"})
        self.assertEqual((summary["rolled_back"], summary["untouched"]), (1, 2))
        self.assertEqual(summary["routers"][0]["reason"], "fake: rolled back")
        routers[0].join(10)
        self.assertIsNotNone(routers[0].push)
        self.assertIsNone(routers[1].push)
        self.assertIsNone(routers[2].push)

    def test_max_failures_is_how_many_may_fail_before_it_stops(self):
        self.router("r1", "refused")
        self.router("r2", "refused")
        self.router("r3")
        status, summary, err = self.push("--to", "r1,r2", "--to", "r3", "--canary", "0", "--batch", "1",
                                         "--max-failures", "1")
        self.assertEqual(status, NOT_KEPT, err)
        self.assertEqual(self.outcomes(summary), {"r1": "refused", "r2": "refused", "r3": "untouched"})
        self.assertIn("more than --max-failures 1", err)

    def test_silent_offline_and_unknown_routers_are_not_reached(self):
        self.router("quiet", None)
        self.router("r1")
        self.broker.retain("webcfg/off/state", json.dumps(state("off", online=False)))
        started = time.time()
        status, summary, err = self.push("--to", "quiet,ghost,off,r1", "--canary", "0", "--max-failures", "3",
                                         "--confirm", "10", env={"WEBCFG_FLEET_MARGIN": "0"})
        self.assertEqual(status, NOT_KEPT, err)
        self.assertEqual(self.outcomes(summary),
                         {"quiet": "not reached", "ghost": "not reached", "off": "not reached", "r1": "kept"})
        reasons = {r["id"]: r["reason"] for r in summary["routers"]}
        self.assertEqual(reasons["ghost"], "never seen on the broker")
        self.assertEqual(reasons["off"], "offline")
        self.assertIn("no result within 10 seconds", reasons["quiet"])
        self.assertLess(time.time() - started, 20)

    def test_a_push_under_another_key_is_refused_by_the_router(self):
        other = os.path.join(self.folder, "other")
        self.assertEqual(self.webcfg("fleet", "keygen", other)[0], DONE)
        router = FakeRouter(self.broker, "r1", other + ".pub")
        status, summary, err = self.push("--to", "r1")
        self.assertEqual(status, NOT_KEPT, err)
        self.assertEqual(self.outcomes(summary), {"r1": "refused"})
        router.join(10)
        self.assertEqual(router.refusal, "the signature does not verify")

    def test_a_base_digest_is_never_left_out(self):
        router = self.router("r1", digest="")
        status, summary, err = self.push("--to", "r1", "--base-digest")
        self.assertEqual(status, NOT_KEPT, err)
        self.assertEqual(self.outcomes(summary), {"r1": "refused"})
        self.assertIn("no digest", summary["routers"][0]["reason"])
        self.assertIsNone(router.push)

    def test_the_table_and_its_summary_line(self):
        self.router("r1")
        status, out, err = self.webcfg("--key", self.key, "fleet", "push", self.document, "--to", "r1")
        self.assertEqual(status, DONE, err)
        lines = out.splitlines()
        self.assertEqual(lines[0].split(), ["id", "outcome", "seconds", "reason"])
        self.assertEqual(lines[1].split()[:2], ["r1", "kept"])
        self.assertRegex(lines[2], r"^kept 1, rolled back 0, refused 0, not reached 0, untouched 0 in [0-9.]+ seconds$")

    def test_an_unreachable_broker_is_said_so(self):
        port = free_port()
        status, _, err = self.push("--all", env={"WEBCFG_FLEET_BROKER": "mqtt://127.0.0.1:%d" % port})
        self.assertEqual(status, UNREACHABLE)
        self.assertIn("cannot reach the broker at mqtt://127.0.0.1:%d: " % port, err)


class UsageTest(FleetTest):
    """Wrong command lines and files: refused before the broker is asked."""

    def test_refusals(self):
        big = self.write("big.json", '{"x": "' + "a" * (2 * 1024 * 1024) + '"}')
        # Under 2 MiB, but each quote is escaped once more inside the signed text.
        quotes = self.write("quotes.json", '{"x": "' + '\\"' * 700000 + '"}')
        rows = [
            (["fleet", "push", self.write("list.json", "[1]"), "--all"], "is not a JSON object"),
            (["fleet", "push", self.write("bad.json", "{"), "--all"], "is not a JSON object"),
            (["fleet", "push", os.path.join(self.folder, "none.json"), "--all"], "cannot read"),
            (["fleet", "push", big, "--all"], "larger than 2 MiB"),
            (["fleet", "push", quotes, "--all"], "makes a signed push larger than 2 MiB"),
            (["fleet", "push", self.document], "--to ID[,ID...] or --all"),
            (["fleet", "push", self.document, "--all", "--to", "r1"], "--to ID[,ID...] or --all"),
            (["fleet", "push", self.document, "--to", "a/b"], "not a router's id"),
            (["fleet", "push", self.document, "--to", "r1,,r2"], "separated by commas"),
            (["fleet", "push", self.document, "--all", "--confirm", "5"], "10 to 600"),
            (["fleet", "push", self.document, "--all", "--probe", "udp:1.2.3.4:53"], "tcp:HOST:PORT"),
            (["fleet", "push", self.document, "--all", "--batch", "0"], "--batch takes"),
            (["--key", self.document, "fleet", "push", self.document, "--all"], "a signing key"),
            (["--broker", "http://127.0.0.1:1", "fleet", "status"], "mqtt://HOST:PORT"),
            (["--broker", "mqtt://u:p@127.0.0.1:1", "fleet", "status"], "--fleet-password-file"),
            (["--to", "r1", "status"], "are for fleet push"),
            (["fleet", "status", "--canary", "2"], "are for fleet push"),
            (["fleet", "unknown"], "fleet keygen FILE"),
        ]
        for args, words in rows:
            with self.subTest(args=args[:4]):
                command = args if "--key" in args else ["--key", self.key] + args
                status, out, err = self.webcfg(*command, env={"WEBCFG_FLEET_BROKER": "mqtt://127.0.0.1:1"}
                                               if "--broker" not in args else None)
                self.assertEqual(status, USAGE, err)
                self.assertIn(words, err)
                self.assertEqual(out, "")


if __name__ == "__main__":
    unittest.main()
