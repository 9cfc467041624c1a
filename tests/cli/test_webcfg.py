#!/usr/bin/env python3
"""webcfg, the command line, against a real webcfgd on loopback.

Each test starts its own daemon with a fresh store (the daemon suite's
helpers) and runs the webcfg program (WEBCFG) with a session token from
POST /api/login. Tests of routes the daemon does not serve yet (501) are
skipped until it does.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon"))
from test_webcfgd import PASSWORD, DaemonTest  # noqa: E402

WEBCFG = os.environ.get("WEBCFG", "")
COMPLETION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "completion", "webcfg")

# The exit statuses webcfg(1) documents.
DONE, REFUSED, USAGE, CONFLICT, NOT_FOUND, UNREACHABLE, NOT_KEPT = 0, 1, 2, 3, 4, 5, 6


def closed_port():
    """A loopback port nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CliTest(DaemonTest):
    def setUp(self):
        super().setUp()
        self.token = self.daemon.login()
        # A first version: a safe window needs one to return to.
        self.ok("import", self.changed_document(remotePort=8079))

    def url(self):
        return "http://127.0.0.1:%d" % self.daemon.port

    def webcfg(self, *args, stdin="", token=None, url=None, env=None):
        """Runs webcfg; returns (exit status, stdout, stderr)."""
        command = [WEBCFG, "--url", url or self.url(), "--token", self.token if token is None else token]
        clean = {k: v for k, v in os.environ.items() if not k.startswith("WEBCFG")}
        done = subprocess.run(command + list(args), input=stdin.encode(), capture_output=True, timeout=120,
                              env=dict(clean, **(env or {})))
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def ok(self, *args, **kwargs):
        status, out, err = self.webcfg(*args, **kwargs)
        self.assertEqual(status, DONE, err)
        return out

    def exported(self):
        return self.ok("export")

    def changed_document(self, **settings):
        document = json.loads(self.exported())
        document["settings"].update(settings)
        path = os.path.join(self.folder, "changed.json")
        with open(path, "w") as f:
            json.dump(document, f)
        return path

    def require_route(self, path):
        status, _, _ = self.daemon.request("GET", path, headers={"Authorization": "Bearer " + self.token})
        if status == 501:
            self.skipTest(path + " is not served yet (501)")


class DocumentTest(CliTest):
    def test_export_then_import_gives_the_same_bytes(self):
        self.ok("import", self.changed_document(remotePort=8081))
        first = self.exported()
        self.assertEqual(json.loads(first)["settings"]["remotePort"], 8081)
        path = os.path.join(self.folder, "export.json")
        self.ok("export", path)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), first.encode(), "export FILE writes what export prints")
        out = self.ok("import", path)
        self.assertRegex(out, r"^imported: version \d+\n$")
        self.assertEqual(self.exported(), first)
        # Standard input as the file.
        self.ok("import", "-", stdin=first)
        self.assertEqual(self.exported(), first)

    def test_a_refused_document_exits_1_with_each_problem_on_a_line_and_writes_nothing(self):
        before = self.exported()
        status, out, err = self.webcfg("import", self.changed_document(remotePort=70000))
        self.assertEqual(status, REFUSED, err)
        lines = err.splitlines()
        self.assertRegex(lines[0], r"^webcfg: 422\b")
        self.assertTrue(any("remotePort" in line for line in lines[1:]), err)
        self.assertEqual(self.exported(), before)

    def test_json_prints_the_server_reply_as_it_is(self):
        out = self.ok("--json", "status")
        self.assertIn("committed", json.loads(out))
        human = self.ok("status")
        self.assertRegex(human, r"(?m)^committed +\d+$")

    def test_history_and_revert(self):
        kept = int(self.ok("import", self.changed_document(remotePort=8082)).split()[-1])
        self.ok("import", self.changed_document(remotePort=8083))
        history = self.ok("history").splitlines()
        header = history[0].split()
        self.assertEqual(header[:2], ["version", "time"])
        self.assertTrue({"origin", "by", "summary"} <= set(header), header)
        self.assertEqual(int(history[1].split()[0]), kept + 1, "newest first")
        self.assertEqual([v["version"] for v in json.loads(self.ok("--json", "history"))["versions"][:2]],
                         [kept + 1, kept])
        out = self.ok("revert", str(kept))
        self.assertRegex(out, r"^now version \d+\n$")
        self.assertEqual(json.loads(self.exported())["settings"]["remotePort"], 8082)


class TryTest(CliTest):
    def test_try_with_confirm_keeps_when_the_router_answers(self):
        changed = self.changed_document(remotePort=8083)
        status, out, err = self.webcfg("try", changed, "--confirm", "1")
        self.assertEqual(status, DONE, err)
        self.assertRegex(out, r"(?m)^kept: version \d+$")
        self.assertEqual(json.loads(self.exported())["settings"]["remotePort"], 8083)
        self.assertIsNone(json.loads(self.ok("--json", "status"))["safe"])

    def test_the_operator_answer_decides(self):
        original = self.exported()
        rows = [("yes keeps", "y\n", DONE, 8084), ("no undoes", "n\n", NOT_KEPT, None),
                ("no answer undoes", "", NOT_KEPT, None)]
        for intent, answer, want, port in rows:
            with self.subTest(intent):
                self.ok("import", "-", stdin=original)
                status, out, err = self.webcfg("try", self.changed_document(remotePort=8084), stdin=answer)
                self.assertEqual(status, want, out + err)
                self.assertIn("Keep this configuration? [y/N]", err)
                if port:
                    self.assertEqual(json.loads(self.exported())["settings"]["remotePort"], port)
                else:
                    self.assertRegex(out, r"(?m)^undone: back to version \d+")
                    self.assertEqual(self.exported(), original)
                self.assertIsNone(json.loads(self.ok("--json", "status"))["safe"])

    def test_a_router_gone_quiet_is_left_to_roll_back(self):
        changed = self.changed_document(remotePort=8085)
        command = [WEBCFG, "--url", self.url(), "--token", self.token, "try", changed, "--confirm", "3"]
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = process.stdout.readline().decode()
        self.assertRegex(line, r"^trying version \d+")
        self.daemon.stop()
        out, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, UNREACHABLE, err)
        self.assertIn("takes the configuration back by itself", err.decode())
        self.daemon.start()

    def test_a_refused_document_closes_the_window_again(self):
        status, _, err = self.webcfg("try", self.changed_document(remotePort=70000), "--confirm", "1")
        self.assertEqual(status, REFUSED, err)
        self.assertIsNone(json.loads(self.ok("--json", "status"))["safe"])


class ExitStatusTest(CliTest):
    def test_exit_statuses(self):
        changed = self.changed_document(remotePort=8086)
        rows = [
            ("no command", [], {}, USAGE),
            ("an unknown command", ["frobnicate"], {}, USAGE),
            ("an unknown option", ["--frob", "status"], {}, USAGE),
            ("an unknown table", ["get", "nosuch"], {}, USAGE),
            ("a version that is no number", ["revert", "x1"], {}, USAGE),
            ("an item id that is not hex", ["del", "port_forward", "../status"], {}, USAGE),
            ("a token name that is a path step", ["token", "del", ".."], {}, USAGE),
            ("--confirm beyond the window", ["try", changed, "--confirm", "999"], {}, USAGE),
            ("a file that is not there", ["import", "/nonexistent/file.json"], {}, USAGE),
            ("a URL that is none", ["status"], {"url": "ftp://127.0.0.1/"}, USAGE),
            ("a malformed fingerprint", ["--fingerprint", "12:34", "status"], {}, USAGE),
            ("no token: refused", ["status"], {"token": ""}, REFUSED),
            ("a version not kept", ["revert", "99999"], {}, NOT_FOUND),
            ("nobody listening", ["status"], {"url": "http://127.0.0.1:%d" % closed_port()}, UNREACHABLE),
        ]
        for intent, args, options, want in rows:
            with self.subTest(intent):
                status, out, err = self.webcfg(*args, **options)
                self.assertEqual(status, want, out + err)
                self.assertTrue(err.startswith("webcfg: "), err)

    def test_a_window_in_the_way_is_a_conflict(self):
        status, _, text = self.daemon.post("/api/safe/begin", {"seconds": 60}, token=self.token)
        self.assertEqual(status, 200, text)
        status, _, err = self.webcfg("try", self.changed_document(remotePort=8087), "--confirm", "1")
        self.assertEqual(status, CONFLICT, err)
        self.assertRegex(err.splitlines()[0], r"^webcfg: 409\b")
        self.ok("--json", "status")
        self.assertEqual(self.daemon.post("/api/safe/undo", token=self.token)[0], 200)

    def test_the_environment_gives_url_and_token_and_options_win(self):
        env = {"WEBCFG_URL": self.url(), "WEBCFG_TOKEN": self.token}
        done = subprocess.run([WEBCFG, "status"], capture_output=True, timeout=60, env=dict(os.environ, **env))
        self.assertEqual(done.returncode, DONE, done.stderr)
        done = subprocess.run([WEBCFG, "--token", "0" * 32, "status"], capture_output=True, timeout=60,
                              env=dict(os.environ, **env))
        self.assertEqual(done.returncode, REFUSED, done.stderr)


class HttpsTest(CliTest):
    def https(self):
        return "https://127.0.0.1:%d" % self.daemon.tls_port

    def certificate(self):
        return os.path.join(os.path.dirname(self.daemon.store), "tls.crt")

    def https_token(self, *trust):
        """A session opened over HTTPS (an HTTP one is good over HTTP only)."""
        status, out, err = self.webcfg(*trust, "login", url=self.https(), token="", stdin=PASSWORD + "\n")
        self.assertEqual(status, DONE, err)
        return out.strip()

    def test_the_daemon_certificate_is_trusted_by_file_and_by_fingerprint(self):
        for trust in (["--ca", self.certificate()], ["--fingerprint", self.daemon.fingerprint],
                      ["--fingerprint", self.daemon.fingerprint.replace(":", "").lower()]):
            with self.subTest(trust[0]):
                token = self.https_token(*trust)
                self.assertRegex(self.ok(*trust, "status", url=self.https(), token=token), r"(?m)^committed ")

    def test_an_untrusted_certificate_is_refused(self):
        wrong = "00:" * 31 + "00"
        rows = [("a wrong fingerprint", ["--fingerprint", wrong], "fingerprint"),
                ("no trust given: the system's authorities", [], "not trusted")]
        if shutil.which("openssl"):
            other = os.path.join(self.folder, "other.crt")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-keyout", os.path.join(self.folder, "other.key"), "-out", other, "-days", "2",
                            "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"],
                           check=True, capture_output=True, timeout=60)
            rows.append(("another certificate", ["--ca", other], "not trusted"))
        for intent, trust, said in rows:
            with self.subTest(intent):
                status, out, err = self.webcfg(*trust, "status", url=self.https())
                self.assertEqual(status, UNREACHABLE, err)
                self.assertIn(said, err)
                self.assertEqual(out, "")


class ResourcesTest(CliTest):
    """get, add, set, del and token against the resources of /api/v1/."""

    ITEM = ["ipAddress=192.168.1.10", "protocol=TCP", "wanPortFrom=8080", "wanPortTo=8081", "lanPortFrom=0",
            "lanPortTo=0", "comment=game"]

    def test_settings_are_typed_as_the_server_shows_them(self):
        self.require_route("/api/v1/settings")
        settings = json.loads(self.ok("--json", "get", "settings"))
        self.assertIs(settings["wanPingFilter"], False)
        out = self.ok("set", "settings", "wanPingFilter=true", "remotePort=8090")
        self.assertIn("wanPingFilter: false -> true", out)
        settings = json.loads(self.ok("--json", "get", "settings"))
        self.assertIs(settings["wanPingFilter"], True)
        self.assertEqual(settings["remotePort"], 8090)
        self.assertRegex(self.ok("get", "settings"), r"(?m)^remotePort +8090$")
        status, _, err = self.webcfg("set", "settings", "remotePort=high")
        self.assertEqual(status, USAGE, err)

    def test_an_item_added_changed_and_deleted(self):
        self.require_route("/api/v1/tables/port_forward")
        out = self.ok("add", "port_forward", *self.ITEM)
        first = out.split()[-1]
        self.assertRegex(first, r"^[0-9a-f]{16}$")
        table = json.loads(self.ok("--json", "get", "port_forward"))
        self.assertEqual(table["items"][-1]["wanPortFrom"], 8080)
        self.assertIn(first, self.ok("get", "port_forward"))
        status, _, err = self.webcfg("add", "port_forward", *self.ITEM)
        self.assertEqual(status, CONFLICT, err)
        out = self.ok("set", "port_forward", first, "comment=games", "wanPortTo=8082")
        self.assertIn("comment: game -> games", out)
        second = out.splitlines()[-1].split()[-1]
        self.assertNotEqual(first, second)
        item = [i for i in json.loads(self.ok("--json", "get", "port_forward"))["items"] if i["id"] == second][0]
        self.assertEqual((item["comment"], item["wanPortTo"]), ("games", 8082))
        self.assertEqual(self.webcfg("set", "port_forward", first, "comment=x")[0], NOT_FOUND)
        self.ok("del", "port_forward", second)
        self.assertEqual(self.webcfg("del", "port_forward", second)[0], NOT_FOUND)
        self.assertNotIn(second, self.ok("get", "port_forward"))

    def test_an_empty_table_types_its_fields_by_the_published_schema(self):
        # "1" is a number to the eye, a text to the server: only the schema knows.
        self.require_route("/api/v1/tables/mac_qos")
        self.require_route("/api/openapi.json")
        out = self.ok("add", "mac_qos", "macAddress=00:11:22:aa:bb:cc", "priority=1")
        self.assertRegex(out, r"^added mac_qos [0-9a-f]{16}\n$")
        self.assertEqual(json.loads(self.ok("--json", "get", "mac_qos"))["items"][0]["priority"], "1")

    def test_a_read_token_reads_and_is_refused_writes(self):
        self.require_route("/api/v1/tokens")
        token = self.ok("token", "add", "backup", "--scope", "read").strip()
        self.assertTrue(token.startswith("wct_"), token)
        self.assertIn("backup", self.ok("token", "list"))
        document = self.ok("export", token=token)
        path = os.path.join(self.folder, "backup.json")
        with open(path, "w") as f:
            f.write(document)
        self.assertEqual(self.webcfg("import", path, token=token)[0], REFUSED)
        self.ok("token", "del", "backup")
        self.assertEqual(self.webcfg("status", token=token)[0], REFUSED)


class MisbehavingServer:
    """A loopback listener that answers every connection with reply(conn):
    what no real daemon does, for the client's bounds."""

    def __init__(self, reply):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.reply = reply
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                conn.recv(65536)
                try:
                    self.reply(conn)
                except OSError:
                    pass

    def close(self):
        self.listener.close()


class TransportTest(unittest.TestCase):
    def run_against(self, reply, *options):
        server = MisbehavingServer(reply)
        self.addCleanup(server.close)
        done = subprocess.run([WEBCFG, "--url", "http://127.0.0.1:%d" % server.port, "--token", "t"] + list(options)
                              + ["status"], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stderr

    def test_replies_the_client_does_not_take(self):
        def silent(conn):
            time.sleep(5)

        def oversized(conn):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n")
            chunk = b" " * 65536
            for _ in range(48):  # 3 MiB, with no length to stop at
                conn.sendall(chunk)

        def cut_short(conn):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{}")

        def not_http(conn):
            conn.sendall(b"SSH-2.0-something\r\n")

        rows = [("no answer within --timeout", silent, ["--timeout", "1"], "no answer in time"),
                ("a reply over 2 MiB", oversized, [], "larger than 2 MiB"),
                ("a reply shorter than its length", cut_short, [], "cut short"),
                ("not HTTP", not_http, [], "malformed")]
        for intent, reply, options, said in rows:
            with self.subTest(intent):
                status, err = self.run_against(reply, *options)
                self.assertEqual(status, UNREACHABLE, err)
                self.assertIn(said, err)


class CompletionTest(unittest.TestCase):
    def complete(self, *words):
        line = "source %s; COMP_WORDS=(webcfg %s); COMP_CWORD=%d; _webcfg; echo \"${COMPREPLY[@]}\"" % (
            COMPLETION, " ".join(words), len(words))
        return subprocess.run(["bash", "-c", line], capture_output=True, text=True, timeout=30).stdout.split()

    def test_commands_and_tables_complete(self):
        rows = [(["st"], ["status"]), (["get", "p"], ["port_forward"]), (["set", "s"], ["schedule", "settings"]),
                (["del", "s"], ["schedule"]), (["token", ""], ["add", "del", "list"]),
                (["--json", "h"], ["history"]), (["fleet", "p"], ["push"]),
                (["--broker", "mqtt://b:1883", "fl"], ["fleet"]), (["--max-f"], ["--max-failures"]),
                (["--to", "r1", "fleet", "s"], ["status"])]
        for words, want in rows:
            with self.subTest(words=words):
                self.assertEqual(sorted(self.complete(*words)), want)


if __name__ == "__main__":
    unittest.main()
