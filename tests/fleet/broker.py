"""A broker for the fleet's tests: Debian's mosquitto with a config file of
the test's own, never the system's service.

It listens with TLS (a CA and a server certificate made here with openssl)
on one address, loopback or inside a given network namespace, and admits
only the users it was given: each router by its id, and one controller. The
ACL lets a router write only its own state and result and read only its own
push; the controller reads every state and result and writes every push.
Its persistence stays in its folder, so kill() or stop() and start() again
on the same port finds the retained states and persistent sessions.
"""

import os
import secrets
import signal
import socket
import subprocess
import tempfile
import time

CONTROLLER = "controller"
# Reads everything, writes nothing: the lab's count of messages and bytes.
OBSERVER = "observer"

# mosquitto's %u is the client's user name, which for a router is its id.
ACL = """\
user %s
topic read webcfg/+/state
topic read webcfg/+/result
topic write webcfg/+/push

user %s
topic read webcfg/#

pattern write webcfg/%%u/state
pattern write webcfg/%%u/result
pattern read webcfg/%%u/push
""" % (CONTROLLER, OBSERVER)


def run(*cmd, timeout=60, **kw):
    return subprocess.run(list(cmd), check=True, timeout=timeout, capture_output=True, text=True, **kw)


def free_ports(count):
    """count loopback ports free now, all different (held open together
    while chosen, so the kernel cannot hand out one twice)."""
    held = [socket.socket() for _ in range(count)]
    try:
        for s in held:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()


def free_port():
    return free_ports(1)[0]


def rss_kib(pid, field="Rss:"):
    """Resident memory of a process in KiB, 0 when it is gone. "Pss:" shares
    out the pages many processes map (the libraries of 200 daemons)."""
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Broker:
    def __init__(self, routers, host="127.0.0.1", port=None, netns=None, folder=None, tls=True):
        self.folder = folder or tempfile.mkdtemp(prefix="webcfg-broker-")
        self.owned = folder is None
        os.makedirs(self.folder, exist_ok=True)
        self.host, self.netns, self.tls = host, netns, tls
        self.port = port or (8883 if netns else free_port())
        self.process = None
        self.passwords = {r: secrets.token_hex(12) for r in routers}
        self.passwords[CONTROLLER] = secrets.token_hex(12)
        self.passwords[OBSERVER] = secrets.token_hex(12)
        self.ca = os.path.join(self.folder, "ca.pem")
        self.conf = os.path.join(self.folder, "mosquitto.conf")
        self.log = os.path.join(self.folder, "mosquitto.log")
        if tls:
            self._certificates()
        self._credentials()
        self._config()

    # ---- files --------------------------------------------------------------

    def _certificates(self):
        f = lambda name: os.path.join(self.folder, name)
        # P-256 keys: made in milliseconds, and a handshake costs the
        # routers less than with RSA.
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", f("ca.key"), "-out", self.ca, "-days", "2", "-subj", "/CN=fleet test CA")
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", f("server.key"), "-out", f("server.csr"), "-subj", "/CN=" + self.host)
        with open(f("server.ext"), "w") as out:
            out.write("subjectAltName = IP:%s\n" % self.host)
        run("openssl", "x509", "-req", "-in", f("server.csr"), "-CA", self.ca, "-CAkey", f("ca.key"),
            "-CAcreateserial", "-out", f("server.pem"), "-days", "2", "-extfile", f("server.ext"))

    def password_file(self, user):
        """A file holding user's password, as the agent and the controller read it."""
        path = os.path.join(self.folder, "password-" + user)
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as out:
            out.write(self.passwords[user] + "\n")
        return path

    def _credentials(self):
        # One conversion of a plain file (-U) rather than a run of
        # mosquitto_passwd per user: 200 routers are made in one go.
        path = os.path.join(self.folder, "passwd")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as out:
            for user, password in self.passwords.items():
                out.write("%s:%s\n" % (user, password))
        run("mosquitto_passwd", "-U", path)
        with open(os.path.join(self.folder, "acl"), "w") as out:
            out.write(ACL)

    def _config(self):
        f = lambda name: os.path.join(self.folder, name)
        os.makedirs(f("persistence"), exist_ok=True)
        lines = [
            "per_listener_settings false",
            "allow_anonymous false",
            "password_file " + f("passwd"),
            "acl_file " + f("acl"),
            "persistence true",
            "persistence_location " + f("persistence") + "/",
            # Saved every second: a broker killed with SIGKILL loses at most
            # that much of its retained states and queued pushes.
            "autosave_interval 1",
            "log_dest file " + self.log,
            "log_type error",
            "log_type warning",
            "log_type notice",
            "log_type information",
            "connection_messages true",
            "max_queued_messages 1000",
            "set_tcp_nodelay true",
            # As root, mosquitto drops to its own user, which could not read
            # this folder.
            "user root" if os.geteuid() == 0 else "",
            "listener %d %s" % (self.port, self.host),
        ]
        if self.tls:
            lines += ["cafile " + self.ca, "certfile " + f("server.pem"), "keyfile " + f("server.key")]
        with open(self.conf, "w") as out:
            out.write("\n".join(line for line in lines if line) + "\n")

    # ---- the process ----------------------------------------------------------

    def url(self):
        return "%s://%s:%d" % ("mqtts" if self.tls else "mqtt", self.host, self.port)

    def start(self, timeout=10):
        prefix = ["ip", "netns", "exec", self.netns] if self.netns else []
        seen = os.path.getsize(self.log) if os.path.exists(self.log) else 0
        self.process = subprocess.Popen(prefix + ["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        # It writes "running" once its listener is open.
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.process.poll() is not None:
                raise RuntimeError("mosquitto exited: " + self.log_text())
            if "running" in self.log_text()[seen:]:
                return
            time.sleep(0.05)
        self.kill()
        raise RuntimeError("mosquitto did not start: " + self.log_text())

    def pid(self):
        """The broker's own process id (ip netns exec executes it in place)."""
        return self.process.pid if self.process else 0

    def rss_kib(self):
        return rss_kib(self.pid())

    def stop(self):
        """SIGTERM: it saves its persistence and says goodbye to nobody."""
        if self.process:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
            self.process = None

    def kill(self):
        if self.process:
            self.process.kill()
            self.process.wait(timeout=10)
            self.process = None

    def saved_mark(self):
        """What the persistence file is now; wait_saved(mark) waits for a newer one."""
        try:
            st = os.stat(os.path.join(self.folder, "persistence", "mosquitto.db"))
            return st.st_ino, st.st_mtime_ns
        except FileNotFoundError:
            return None

    def wait_saved(self, mark, timeout=5):
        """Until the broker has written its persistence anew since mark (every
        second or two when something changed): it writes a new file and
        renames it, so a new inode is a save complete, which a kill cannot
        undo; its log line comes before the writing."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            now = self.saved_mark()
            if now is not None and now != mark:
                return
            time.sleep(0.05)
        raise RuntimeError("mosquitto saved nothing within %d s" % timeout)

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        self.stop()
        if self.owned:
            subprocess.run(["rm", "-rf", self.folder], check=False)

    # ---- clients, as mosquitto_pub and mosquitto_sub ------------------------------

    def client_args(self, user=None, password=None):
        """Arguments naming this broker and a user (its own password unless given)."""
        args = ["-h", self.host, "-p", str(self.port), "-q", "1"]
        if self.tls:
            args += ["--cafile", self.ca]
        if user:
            args += ["-u", user, "-P", password if password is not None else self.passwords[user]]
        return args

    def command(self, program, *args, user=None, password=None):
        prefix = ["ip", "netns", "exec", self.netns] if self.netns else []
        return prefix + [program] + self.client_args(user, password) + list(args)
