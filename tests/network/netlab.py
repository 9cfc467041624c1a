"""A router in network namespaces of its own, for tests through real HTTP.

The router namespace holds webcfgd (plain HTTP on port 18080, which serves
loopback in the clear, and HTTPS on 18443, the management port) with the
firewall applied by sysconf;
a LAN host (192.168.78.10) hangs off its bridge br-lan and a WAN host
(203.0.113.2) off wan0. Names carry this run's process id, so several runs
never share a namespace. Everything the lab starts is stopped by close().
"""

import json
import os
import select
import shlex
import signal
import subprocess
import tempfile
import time

BUILD = os.environ.get("WEBCFG_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
PASSWORD = "network-lab-password"
PORT = 18080
TLS_PORT = 18443
LAN_IP, ROUTER_LAN_IP, WAN_IP, ROUTER_WAN_IP = "192.168.78.10", "192.168.78.1", "203.0.113.2", "203.0.113.1"
WAN_IP6, ROUTER_WAN_IP6 = "2001:db8:113::2", "2001:db8:113::1"


def run(*cmd, check=True, timeout=30, **kw):
    return subprocess.run(list(cmd), check=check, timeout=timeout, capture_output=True, text=True, **kw)


class Lab:
    def __init__(self, tag):
        suffix = "%s-%d" % (tag, os.getpid())
        self.rtr, self.lan, self.wan = "nwr-" + suffix, "nwl-" + suffix, "nww-" + suffix
        self.work = tempfile.mkdtemp(prefix="webcfg-network-")
        self.store = os.path.join(self.work, "config.db")
        self.build = os.path.abspath(BUILD)
        self.daemon = None
        self.listeners = []
        # The resolvers run as a user that is not root, from a folder of this
        # lab's that sysconf makes (theirs to read: beside the work folder,
        # which they cannot enter).
        self.settings = {"lan_if": "br-lan", "wan_if": "wan0", "mgmt_port": str(TLS_PORT), "apply": "1",
                         "resolver_user": "nobody", "resolver_dir": self.work + "-dns"}
        try:
            self._topology()
        except Exception:
            self.close()
            raise

    # ---- namespaces ------------------------------------------------------

    def nsx(self, ns, *cmd, check=True, timeout=30):
        return run("ip", "netns", "exec", ns, *cmd, check=check, timeout=timeout)

    def _topology(self):
        for ns in (self.rtr, self.lan, self.wan):
            run("ip", "netns", "add", ns)
            self.nsx(ns, "ip", "link", "set", "lo", "up")
        r = lambda *c: self.nsx(self.rtr, *c)
        r("ip", "link", "add", "br-lan", "type", "bridge")
        r("ip", "link", "set", "br-lan", "up")
        r("ip", "addr", "add", ROUTER_LAN_IP + "/24", "dev", "br-lan")
        run("ip", "link", "add", "eth0", "netns", self.lan, "type", "veth", "peer", "name", "p10", "netns", self.rtr)
        r("ip", "link", "set", "p10", "master", "br-lan", "up")
        self.nsx(self.lan, "ip", "addr", "add", LAN_IP + "/24", "dev", "eth0")
        self.nsx(self.lan, "ip", "link", "set", "eth0", "up")
        self.nsx(self.lan, "ip", "route", "add", "default", "via", ROUTER_LAN_IP)
        run("ip", "link", "add", "eth0", "netns", self.wan, "type", "veth", "peer", "name", "wan0", "netns", self.rtr)
        self.nsx(self.wan, "ip", "addr", "add", WAN_IP + "/24", "dev", "eth0")
        self.nsx(self.wan, "ip", "link", "set", "eth0", "up")
        r("ip", "addr", "add", ROUTER_WAN_IP + "/24", "dev", "wan0")
        # IPv6 on the WAN side too (no duplicate address detection: the
        # addresses are usable at once), for remote management over both.
        self.nsx(self.wan, "ip", "addr", "add", WAN_IP6 + "/64", "dev", "eth0", "nodad")
        r("ip", "addr", "add", ROUTER_WAN_IP6 + "/64", "dev", "wan0", "nodad")
        r("ip", "link", "set", "wan0", "up")
        r("sysctl", "-qw", "net.ipv4.ip_forward=1")
        self.lan_mac = self.nsx(self.lan, "cat", "/sys/class/net/eth0/address").stdout.strip()
        self.write_settings()
        done = subprocess.run([self.webcfgd(), "--set-password", "--store", self.store], input=PASSWORD + "\n",
                              text=True, capture_output=True, timeout=60)
        if done.returncode:
            raise RuntimeError("--set-password: " + done.stderr)

    def webcfgd(self):
        return os.path.join(self.build, "daemon", "webcfgd")

    def write_settings(self, **changes):
        self.settings.update(changes)
        with open(os.path.join(self.work, "sysconf.conf"), "w") as f:
            for key, value in self.settings.items():
                if value is not None:
                    f.write("%s = %s\n" % (key, value))

    def listen_udp(self, ns, port):
        """A UDP sink, so that datagrams that pass are not answered with ICMP."""
        process = subprocess.Popen(["ip", "netns", "exec", ns, "python3", "-c",
                                    "import socket,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                    "s.bind(('0.0.0.0',%d))\nwhile True: s.recv(2048)" % port],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.listeners.append(process)

    def send_udp(self, ns, address, port, count, payload=10):
        """Sends count datagrams of payload bytes; each is one IPv4 packet of 28 + payload bytes."""
        self.nsx(ns, "python3", "-c",
                 "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                 "for _ in range(%d): s.sendto(b'x'*%d, (%r, %d))" % (count, payload, address, port))

    # ---- the daemon ------------------------------------------------------

    def start_daemon(self, wait=True):
        self.log = open(os.path.join(self.work, "webcfgd.log"), "ab")
        self.daemon = subprocess.Popen(
            ["ip", "netns", "exec", self.rtr, self.webcfgd(), "--listen", "0.0.0.0:%d" % PORT, "--store", self.store,
             "--module", os.path.join(self.build, "firewall.so"), "--sysconf-dir", os.path.join(self.build, "sysconf"),
             "--lan-ip", ROUTER_LAN_IP, "--listen-tls", "[::]:%d" % TLS_PORT],
            stdout=subprocess.PIPE, stderr=self.log)
        # The daemon says "serving" once it listens; one that says nothing
        # within 30 s, or something else, is ended here and not left behind.
        ready, _, _ = select.select([self.daemon.stdout], [], [], 30)
        line = self.daemon.stdout.readline().decode() if ready else ""
        if "serving" not in line:
            self.stop_daemon()
            raise RuntimeError("webcfgd did not start: " + self.log_text())

    def kill9(self):
        self.daemon.send_signal(signal.SIGKILL)
        self.daemon.wait(timeout=30)
        self._closed()

    def _closed(self):
        self.daemon.stdout.close()
        self.log.close()
        self.daemon = None

    def stop_daemon(self):
        if self.daemon:
            self.daemon.send_signal(signal.SIGTERM)
            try:
                self.daemon.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait(timeout=30)
            self._closed()

    def log_text(self):
        with open(os.path.join(self.work, "webcfgd.log"), "rb") as f:
            return f.read().decode(errors="replace")

    def sysconf_log(self):
        try:
            with open(os.path.join(self.work, "sysconf.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    # ---- HTTP, from a namespace -------------------------------------------

    def http(self, method, path, fields=None, token=None, ns=None, host="127.0.0.1", port=None, timeout=10):
        """(status, parsed JSON or text); status 0 when nothing answered.
        Loopback is plain HTTP; any other address HTTPS (the daemon's own
        certificate, not checked here)."""
        scheme = "http" if host.startswith("127.") else "https"
        port = port or (PORT if scheme == "http" else TLS_PORT)
        cmd = ["curl", "-s", "-k", "-m", str(timeout), "-o", "-", "-w", "\n%{http_code}", "-X", method]
        if token:
            cmd += ["-H", "Authorization: Bearer " + token]
        if fields is not None:
            cmd += ["-H", "Content-Type: application/json", "-d", json.dumps(fields)]
        cmd.append("%s://%s:%d/api/%s" % (scheme, "[%s]" % host if ":" in host else host, port, path))
        done = self.nsx(ns or self.rtr, *cmd, check=False, timeout=timeout + 10)
        body, _, code = done.stdout.rpartition("\n")
        status = int(code) if code.strip().isdigit() else 0
        try:
            return status, json.loads(body)
        except ValueError:
            return status, body

    def login(self, **where):
        status, reply = self.http("POST", "login", {"password": PASSWORD}, **where)
        if status != 200:
            raise AssertionError("login: %s %s" % (status, reply))
        return reply["token"]

    def hook(self, token, name, **fields):
        status, reply = self.http("POST", name, {k: str(v) for k, v in fields.items()}, token=token)
        if status != 200:
            raise AssertionError("%s: %s %s" % (name, status, reply))
        return reply

    def close(self):
        self.stop_daemon()
        for process in self.listeners:
            process.kill()
            process.wait(timeout=10)
        for ns in (self.rtr, self.lan, self.wan):
            # What sysconf or the daemon started there (the LAN resolver, a
            # deferred reload) goes with it: a process would outlive the
            # namespace's name.
            self._end_processes_in(ns)
            run("ip", "netns", "del", ns, check=False)
        subprocess.run(["rm", "-rf", self.work, self.work + "-dns"], check=False)

    def _end_processes_in(self, ns):
        """SIGTERM to every process of ns, SIGKILL to those left after 5 s."""
        pids = lambda: run("ip", "netns", "pids", ns, check=False).stdout.split()
        for pid in pids():
            run("kill", pid, check=False)
        end = time.monotonic() + 5
        while pids() and time.monotonic() < end:
            time.sleep(0.1)
        for pid in pids():
            run("kill", "-KILL", pid, check=False)
