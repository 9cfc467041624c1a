"""A fleet of real webcfgd routers and one broker on this machine.

In namespaces (root): the broker in a network namespace of its own holding
the bridge br0 (10.77.0.1/16); each router a namespace with its end of a
veth pair on that bridge as wan0 (10.77.x.y/16), an empty br-lan, and a
webcfgd on 127.0.0.1:18080 inside it whose real sysconf loads the firewall
there (services off: no resolver, no shaper).

On loopback (no root): the broker and every webcfgd on 127.0.0.1, each on a
port of its own, with the agent tests' sysconf stand-in, which puts every
committed version in force.

Every router has its own folder and store (copies of one store made with
the password, so that no router pays for the password's hashing), its fleet
id, the fleet's public key, its broker credentials and the broker's CA.
Names carry this run's process id; close() ends everything started here.
"""

import concurrent.futures
import http.client
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from broker import CONTROLLER, Broker, free_ports, rss_kib  # noqa: E402

BUILD = os.path.abspath(os.environ.get("WEBCFG_BUILD", os.path.join(HERE, "..", "..", "build")))
PASSWORD = "fleet-lab-password"
ROUTER_PORT = 18080
FACTORY = os.path.join(HERE, "..", "..", "packaging", "factory-settings.json")
# Given, so that a build with the installed paths (the package's) serves the
# checkout's pages rather than looking for /usr/share/webcfg/web.
WEB_ROOT = os.path.join(HERE, "..", "..", "web")
BROKER_IP = "10.77.0.1"


def run(*cmd, check=True, timeout=60, **kw):
    return subprocess.run(list(cmd), check=check, timeout=timeout, capture_output=True, text=True, **kw)


def router_ip(index):
    return "10.77.%d.%d" % (1 + index // 250, 1 + index % 250)


class Router:
    def __init__(self, lab, index, port):
        self.lab, self.index = lab, index
        self.id = "r%03d" % index
        self.folder = os.path.join(lab.work, self.id)
        self.store = os.path.join(self.folder, "config.db")
        self.ns = "flr%d-%d" % (index, os.getpid()) if lab.netns else None
        self.port = port
        self.process = None
        self.token = None

    def command(self):
        lab, b = self.lab, self.lab.broker
        prefix = ["ip", "netns", "exec", self.ns] if self.ns else []
        return prefix + [
            os.path.join(BUILD, "daemon", "webcfgd"), "--listen", "127.0.0.1:%d" % self.port, "--listen-tls", "off",
            "--store", self.store, "--module", os.path.join(BUILD, "firewall.so"), "--sysconf-dir", lab.sysconf_dir,
            "--lan-ip", "192.168.1.1", "--factory", FACTORY, "--web-root", WEB_ROOT, "--fleet-broker", b.url(), "--fleet-id", self.id, "--fleet-key",
            lab.public_key, "--fleet-user", self.id, "--fleet-password-file", b.password_file(self.id)
        ] + (["--fleet-ca", b.ca] if b.tls else [])

    def start(self, timeout=60):
        log = open(os.path.join(self.folder, "webcfgd.log"), "ab")
        env = dict(os.environ, SYSCONF_LOG=os.path.join(self.folder, "sysconf.log"))
        if not self.lab.netns:
            env["WEBCFG_FIREWALL_APPLY"] = "1"  # the stand-in's versions count as in force only then
        self.process = subprocess.Popen(self.command(), stdout=subprocess.PIPE, stderr=log, env=env,
                                        cwd=self.folder)
        # The child has its own copy: a thousand routers' logs would hold a
        # thousand descriptors here.
        log.close()
        # poll, not select: past 1024 routers' pipes, a descriptor is beyond select's reach.
        waiting = select.poll()
        waiting.register(self.process.stdout, select.POLLIN)
        line = self.process.stdout.readline().decode() if waiting.poll(timeout * 1000) else ""
        if "serving" not in line:
            self.kill()
            raise RuntimeError("%s did not start: %s" % (self.id, self.log_text()[-2000:]))
        self.token = None

    def kill(self, sig=signal.SIGKILL):
        if self.process:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=30)
            self.process.stdout.close()
            self.process = None

    def stop(self):
        self.kill(signal.SIGTERM)

    def rss_kib(self, field="Rss:"):
        return rss_kib(self.process.pid, field) if self.process else 0

    def log_text(self):
        with open(os.path.join(self.folder, "webcfgd.log"), "rb") as f:
            return f.read().decode(errors="replace")

    # ---- HTTP ---------------------------------------------------------------

    def http(self, method, path, fields=None, token=None, timeout=15):
        """(status, text); status 0 when nothing answered."""
        headers = {"Authorization": "Bearer " + token} if token else {}
        body = json.dumps(fields) if fields is not None else None
        if body is not None:
            headers["Content-Type"] = "application/json"
        if not self.ns:
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
                conn.request(method, path, body=body, headers=headers)
                response = conn.getresponse()
                return response.status, response.read().decode()
            except OSError:
                return 0, ""
            finally:
                conn.close()
        cmd = ["ip", "netns", "exec", self.ns, "curl", "-s", "-m", str(timeout), "-o", "-", "-w", "\n%{http_code}",
               "-X", method]
        for key, value in headers.items():
            cmd += ["-H", "%s: %s" % (key, value)]
        if body is not None:
            cmd += ["-d", body]
        cmd.append("http://127.0.0.1:%d%s" % (self.port, path))
        done = run(*cmd, check=False, timeout=timeout + 10)
        text, _, code = done.stdout.rpartition("\n")
        return (int(code) if code.strip().isdigit() else 0), text

    def session(self):
        if not self.token:
            status, text = self.http("POST", "/api/login", {"password": PASSWORD})
            if status != 200:
                raise AssertionError("%s login: %s %s" % (self.id, status, text))
            self.token = json.loads(text)["token"]
        return self.token

    def get(self, path):
        status, text = self.http("GET", path, token=self.session())
        if status == 401:  # a restart forgets sessions
            self.token = None
            status, text = self.http("GET", path, token=self.session())
        if status != 200:
            raise AssertionError("%s GET %s: %s %s" % (self.id, path, status, text))
        return text

    def status(self):
        return json.loads(self.get("/api/status"))

    def config_text(self):
        return self.get("/api/v1/config")


class FleetLab:
    def __init__(self, count, netns, tls=True, jobs=16):
        self.netns = netns
        self.jobs = jobs
        self.work = tempfile.mkdtemp(prefix="webcfg-fleet-lab-")
        self.brk_ns = "flb-%d" % os.getpid() if netns else None
        self.sysconf_dir = os.path.join(BUILD, "sysconf") if netns else os.path.join(HERE, "sysconf")
        # On loopback every router, the broker and the probe that never
        # connects need ports of their own.
        ports = [ROUTER_PORT] * count + [8883, 9] if netns else free_ports(count + 2)
        self.routers = [Router(self, i, ports[i]) for i in range(count)]
        # Where a probe never connects: an address of the fleet's bridge
        # that no one holds, or a loopback port nobody listens on.
        self.nobody = "10.77.255.254:9" if netns else "127.0.0.1:%d" % ports[count + 1]
        self.broker = None
        try:
            self.broker = Broker([r.id for r in self.routers], host=BROKER_IP if netns else "127.0.0.1",
                                 port=ports[count], netns=self.brk_ns, folder=os.path.join(self.work, "broker"), tls=tls)
            self.public_key = os.path.join(self.work, "fleet.pub")
            self.secret_key = os.path.join(self.work, "fleet.key")
            run(os.path.join(BUILD, "tests", "fleet", "fleet_sign"), "keys", self.public_key, self.secret_key)
            if netns:
                self._topology()
            self._stores()
        except Exception:
            self.close()
            raise

    def parallel(self, job, routers=None):
        with concurrent.futures.ThreadPoolExecutor(self.jobs) as pool:
            return list(pool.map(job, self.routers if routers is None else routers))

    # ---- set-up -----------------------------------------------------------------

    def _batch(self, lines, ns=None):
        path = os.path.join(self.work, "ip-batch")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        run("ip", *(["-n", ns] if ns else []), "-batch", path, timeout=300)

    def _topology(self):
        self._batch(["netns add " + n for n in [self.brk_ns] + [r.ns for r in self.routers]])
        self._batch(["link set lo up", "link add br0 type bridge", "link set br0 up",
                     "addr add %s/16 dev br0" % BROKER_IP] +
                    ["link add v%d type veth peer name wan0 netns %s" % (r.index, r.ns) for r in self.routers] +
                    ["link set v%d master br0 up" % r.index for r in self.routers], ns=self.brk_ns)

        def inside(r):
            path = os.path.join(self.work, "ip-" + r.id)
            with open(path, "w") as f:
                f.write("link set lo up\nlink add br-lan type bridge\nlink set br-lan up\n"
                        "addr add 192.168.1.1/24 dev br-lan\naddr add %s/16 dev wan0\nlink set wan0 up\n"
                        % router_ip(r.index))
            run("ip", "-n", r.ns, "-batch", path)
        self.parallel(inside)

    def _stores(self):
        # One password, its hash copied beside every router's store: the
        # hashing is paid once, not once per router.
        first = os.path.join(self.work, "template")
        os.makedirs(first)
        done = subprocess.run([os.path.join(BUILD, "daemon", "webcfgd"), "--set-password", "--store",
                               os.path.join(first, "config.db")],
                              input=PASSWORD + "\n", text=True, capture_output=True, timeout=120)
        if done.returncode:
            raise RuntimeError("--set-password: " + done.stderr)
        for r in self.routers:
            shutil.copytree(first, r.folder)
            if self.netns:
                with open(os.path.join(r.folder, "sysconf.conf"), "w") as f:
                    f.write("lan_if = br-lan\nwan_if = wan0\napply = 1\nservices = 0\n")

    def start(self):
        self.broker.start()
        self.parallel(lambda r: r.start())

    # ---- reading the fleet ----------------------------------------------------------

    def wait_for(self, predicate, timeout, step=0.5):
        end = time.monotonic() + timeout
        while True:
            got = predicate()
            if got or time.monotonic() > end:
                return got
            time.sleep(step)

    def statuses(self, routers=None):
        return self.parallel(lambda r: r.status(), routers)

    def connected(self):
        return all((s.get("fleet") or {}).get("connected") for s in self.statuses())

    def listen(self, ns, address):
        """A TCP listener at HOST:PORT in namespace ns that accepts and closes."""
        host, _, port = address.rpartition(":")
        code = ("import socket\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                "s.bind((%r,%s))\ns.listen(64)\nwhile True: s.accept()[0].close()" % (host, port))
        return subprocess.Popen((["ip", "netns", "exec", ns] if ns else []) + ["python3", "-c", code],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def block(self, router, address):
        """Drops the router's connections to HOST:PORT (IPv4), in a table
        of the lab's own that sysconf's loads leave alone."""
        host, _, port = address.rpartition(":")
        run("ip", "netns", "exec", router.ns, "nft", "add table ip fleetlab { chain out { type filter hook output "
            "priority 0; ip daddr %s tcp dport %s drop; }; }" % (host, port))

    def unblock(self, router):
        run("ip", "netns", "exec", router.ns, "nft", "delete table ip fleetlab", check=False)

    def controller(self, *args, timeout=600):
        """webcfg fleet ARGS as the controller: (exit status, stdout, stderr, seconds)."""
        b = self.broker
        cmd = ["ip", "netns", "exec", self.brk_ns] if self.netns else []
        cmd += [os.path.join(BUILD, "cli", "webcfg"), "--broker", b.url(), "--key", self.secret_key,
                "--fleet-user", CONTROLLER, "--fleet-password-file", b.password_file(CONTROLLER)]
        cmd += (["--ca", b.ca] if b.tls else []) + ["fleet"] + list(args)
        began = time.monotonic()
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
        return done.returncode, done.stdout, done.stderr, time.monotonic() - began

    def memory(self):
        """KiB: webcfgd's mean RSS and PSS per router, the broker's RSS."""
        up = [r for r in self.routers if r.process]
        mean = lambda field: sum(r.rss_kib(field) for r in up) / max(len(up), 1)
        return {"router_rss_kib": round(mean("Rss:")), "router_pss_kib": round(mean("Pss:")),
                "broker_rss_kib": self.broker.rss_kib()}

    # ---- the end ----------------------------------------------------------------------

    def close(self):
        def stop(r):
            try:
                r.stop()
            except Exception:
                r.kill()
        self.parallel(stop)
        if self.broker:
            self.broker.stop()
        if self.netns:
            for ns in [r.ns for r in self.routers] + [self.brk_ns]:
                # What sysconf started there would outlive the namespace's name.
                for pid in run("ip", "netns", "pids", ns, check=False).stdout.split():
                    run("kill", "-KILL", pid, check=False)
            self._batch_quiet(["netns del " + n for n in [r.ns for r in self.routers] + [self.brk_ns]])
        shutil.rmtree(self.work, ignore_errors=True)

    def _batch_quiet(self, lines):
        path = os.path.join(self.work, "ip-batch-end")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        subprocess.run(["ip", "-force", "-batch", path], capture_output=True, timeout=300)
