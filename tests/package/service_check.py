#!/usr/bin/env python3
"""webcfgd as a service sees it: the administrator's commands (password,
fingerprint) leaving the state folder the daemon's user's, readiness told on
$NOTIFY_SOCKET once it serves (with the certificate shown), a login and a
stored rule over HTTP, SIGTERM ending it with status 0, STOPPING=1 told and
the store closed, and the rule still there at the next start.

Environment:
  WEBCFGD           the daemon (default: webcfgd on PATH)
  FIREWALL_MODULE, WEB_ROOT, SYSCONF_DIR
                    passed as --module, --web-root, --sysconf-dir when set;
                    unset, the daemon's built-in (installed) paths are used
  STATE_DIR         the store's folder (default: a fresh temporary one)
  WEBCFGD_USER      run the daemon as this user (the password is set as the
                    caller, as an administrator would)
  FACTORY           the factory settings, passed as --factory: the new store
                    starts from them (history: "factory settings"), once
"""
import http.client
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PASSWORD = "service-check-password"
RULE_HOST = "192.168.1.77"
DEADLINE = 20  # seconds for each wait below


def fail(message, log=None):
    print("FAIL: " + message, file=sys.stderr)
    if log:
        print("--- daemon output:\n" + log, file=sys.stderr)
    sys.exit(1)


class Notifications:
    """The receiving end of $NOTIFY_SOCKET, as the service manager has it."""

    def __init__(self, folder, owner):
        self.path = os.path.join(folder, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        if owner is not None:
            os.chown(self.path, owner.pw_uid, owner.pw_gid)
        self.messages = []

    def wait_for(self, word, seconds=DEADLINE):
        end = time.monotonic() + seconds
        while not any(word in m.split("\n") for m in self.messages):
            left = end - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                self.messages.append(self.sock.recv(4096).decode())
            except socket.timeout:
                return False
        return True


class Daemon:
    def __init__(self, program, store, notify, owner):
        args = [program, "--listen", "127.0.0.1:0", "--store", store]
        for flag, variable in (("--module", "FIREWALL_MODULE"), ("--web-root", "WEB_ROOT"),
                               ("--sysconf-dir", "SYSCONF_DIR")):
            if os.environ.get(variable):
                args += [flag, os.path.abspath(os.environ[variable])]
        usage = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30).stdout
        if "--listen-tls" in usage:  # a fixed default port would clash between runs
            args += ["--listen-tls", "127.0.0.1:0"]
        if os.environ.get("FACTORY"):
            args += ["--factory", os.environ["FACTORY"]]
        env = {k: v for k, v in os.environ.items() if not k.startswith(("WEBCFG_", "APMIB_"))}
        env["NOTIFY_SOCKET"] = notify.path
        self.log_file = tempfile.TemporaryFile(mode="w+")
        user = {} if owner is None else {"user": owner.pw_uid, "group": owner.pw_gid, "extra_groups": []}
        self.process = subprocess.Popen(args, stdout=self.log_file, stderr=subprocess.STDOUT, env=env,
                                        cwd=os.path.dirname(store), **user)
        self.port = None
        end = time.monotonic() + DEADLINE
        while self.port is None and time.monotonic() < end and self.process.poll() is None:
            found = re.search(r"serving http://127\.0\.0\.1:(\d+)/", self.log())
            if found:
                self.port = int(found.group(1))
            else:
                time.sleep(0.05)
        if self.port is None:
            self.kill()
            fail("the daemon did not serve", self.log())

    def log(self):
        self.log_file.seek(0)
        return self.log_file.read()

    def post(self, path, fields=None, token=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        conn.request("POST", path, body=json.dumps(fields or {}), headers=headers)
        reply = conn.getresponse()
        body = reply.read().decode()
        conn.close()
        return reply.status, body

    def origins(self, token):
        """The origins of the kept versions, oldest first."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
        conn.request("GET", "/api/history", headers={"Authorization": "Bearer " + token})
        reply = conn.getresponse()
        body = reply.read().decode()
        conn.close()
        if reply.status != 200:
            fail("the history answered %d %s" % (reply.status, body), self.log())
        return [v["origin"] for v in reversed(json.loads(body)["versions"])]

    def login(self):
        status, body = self.post("/api/login", {"password": PASSWORD})
        if status != 200:
            fail("login answered %d %s" % (status, body), self.log())
        return json.loads(body)["token"]

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.kill()
            fail("SIGTERM did not end the daemon", self.log())

    def kill(self):
        self.process.kill()
        self.process.wait(timeout=DEADLINE)


def set_password(program, store):
    done = subprocess.run([program, "--set-password", "--store", store], input=PASSWORD + "\n",
                          capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        fail("--set-password: " + done.stderr)


def fingerprint(program, store):
    """The certificate's fingerprint as the administrator's command shows it
    (None where this daemon has no HTTPS)."""
    usage = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30).stdout
    if "--fingerprint" not in usage:
        return None
    done = subprocess.run([program, "--fingerprint", "--store", store], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        fail("--fingerprint: " + done.stderr)
    return done.stdout.strip()


def owned_by_others(folder, owner):
    """Files in the state folder the daemon's user does not own."""
    return [name for name in os.listdir(folder) if os.lstat(os.path.join(folder, name)).st_uid != owner.pw_uid]


def main():
    program = os.path.abspath(os.environ.get("WEBCFGD") or shutil.which("webcfgd") or fail("no webcfgd"))
    owner = pwd.getpwnam(os.environ["WEBCFGD_USER"]) if os.environ.get("WEBCFGD_USER") else None
    scratch = tempfile.mkdtemp(prefix="webcfgd-service-")
    os.chmod(scratch, 0o755)  # the daemon's user reaches the notification socket
    state = os.environ.get("STATE_DIR") or os.path.join(scratch, "state")
    os.makedirs(state, mode=0o700, exist_ok=True)
    if owner is not None:
        os.chown(state, owner.pw_uid, owner.pw_gid)
    store = os.path.join(state, "config.db")
    try:
        set_password(program, store)
        shown = fingerprint(program, store)
        if owner is not None and owned_by_others(state, owner):
            fail("made by the administrator's commands but not the daemon's user's: %s" % owned_by_others(state, owner))

        notify = Notifications(scratch, owner)
        daemon = Daemon(program, store, notify, owner)
        if not notify.wait_for("READY=1"):
            daemon.kill()
            fail("no READY=1 on $NOTIFY_SOCKET", daemon.log())
        served = re.search(r"serving https://\S+ certificate SHA-256 fingerprint (\S+)", daemon.log())
        if shown is not None and (served is None or served.group(1) != shown):
            daemon.kill()
            fail("the fingerprint served is not the one --fingerprint showed (%s)" % shown, daemon.log())
        token = daemon.login()
        factory = ["factory settings"] if os.environ.get("FACTORY") else []
        if daemon.origins(token) != factory:
            daemon.kill()
            fail("a new store's history is %s, not %s" % (daemon.origins(token), factory), daemon.log())
        for fields in ({"addEffect": "1", "enable": "1"},
                       {"addEffect": "0", "ipAddress": RULE_HOST, "protocol": "TCP", "dFromPort": "5001",
                        "dToPort": "5001", "comment": "service"}):
            status, body = daemon.post("/api/setIpPortFilterRules", fields, token)
            if status != 200:
                daemon.kill()
                fail("setIpPortFilterRules answered %d %s" % (status, body), daemon.log())
        status, body = daemon.post("/api/getIpPortFilterRules", None, token)
        if status != 200 or RULE_HOST not in body:
            daemon.kill()
            fail("the rule is not listed: %d %s" % (status, body), daemon.log())
        # The hook's deferred reload renders the firewall beside the store with
        # the sysconf the daemon found.
        ruleset = os.path.join(state, "firewall.nft")
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end and not (os.path.exists(ruleset) and RULE_HOST in open(ruleset).read()):
            time.sleep(0.1)
        if not os.path.exists(ruleset) or RULE_HOST not in open(ruleset).read():
            daemon.kill()
            fail("sysconf rendered no ruleset with the rule in " + state, daemon.log())

        status = daemon.stop()
        log = daemon.log()
        if status != 0:
            fail("SIGTERM ended the daemon with status %d" % status, log)
        if "webcfgd: stopped, store closed" not in log:
            fail("the daemon did not say it closed the store", log)
        if not notify.wait_for("STOPPING=1", 1):
            fail("no STOPPING=1 on $NOTIFY_SOCKET", log)
        # SQLite folds its write-ahead log into the file and removes it when
        # the last connection closes.
        if os.path.exists(store + "-wal"):
            fail("the store's write-ahead log is still there: the store was not closed", log)

        if owner is not None and owned_by_others(state, owner):
            fail("files of the state folder not the daemon's user's: %s" % owned_by_others(state, owner))

        again = Daemon(program, store, notify, owner)
        token = again.login()
        status, body = again.post("/api/getIpPortFilterRules", None, token)
        origins = again.origins(token)
        if again.stop() != 0 or RULE_HOST not in body:
            fail("the rule did not outlive the restart: " + body, again.log())
        if origins[:1] != factory[:1] or origins.count("factory settings") != len(factory):
            fail("the factory settings were imported again at the restart: %s" % origins, again.log())
        print("service check passed: %sready, login, rule stored, clean stop, rule kept (%s)"
              % ("factory settings once, " if factory else "", program))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
