"""The state folder's files: every file replaced by rename is synced before
it and its folder after it, and every file sysconf makes is private.

A rename that reaches the disk before its file's text leaves an empty or
torn file after a power cut; one whose folder is never synced may be
undone, bringing back the old file after the change was reported. Each
writer runs under strace (file descriptors shown with their paths) and
every rename into the test's folder is checked: the renamed file was
synced after its last write, and the process syncs the target's folder
after the rename, before its next rename or its end.

Writers: `webcfgd --set-password` (the password hash), webcfgd's first
start (TLS key and certificate), and `sysconf firewall` with applying off
(its state, the blocklists, the ruleset, the apply status).
"""

import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

WEBCFGD = os.environ.get("WEBCFGD", "")
SYSCONF = os.environ.get("SYSCONF", "")
FIREWALL_MODULE = os.environ.get("FIREWALL_MODULE", "")
FAKE_SYSCONF_DIR = os.environ.get("FAKE_SYSCONF_DIR", "")

CALL = re.compile(r"^(\d+) +(\w+)\((.*)\) += (-?\d+)")
FD = re.compile(r"^(\d+)<([^>]*)>")


TRACED = "trace=write,pwrite64,writev,fsync,fdatasync,rename,renameat,renameat2,exit_group"


def read_trace(log):
    """The calls of an strace log as (pid, name, arguments, result)."""
    calls = []
    with open(log) as lines:
        for line in lines:
            match = CALL.match(line)
            if match:
                calls.append((match.group(1), match.group(2), match.group(3), int(match.group(4))))
            elif "exit_group(" in line:
                calls.append((line.split()[0], "exit_group", "", 0))
    return calls


def traced(command, folder, **options):
    """Runs command under strace; returns its calls."""
    log = os.path.join(folder, "strace.log")
    subprocess.run(["strace", "-f", "-y", "-qq", "-o", log, "-e", TRACED] + command, check=False, **options)
    return read_trace(log)


def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as listed:
        return [int(child) for child in listed.read().split()]


def renamed_paths(arguments):
    paths = re.findall(r'"([^"]*)"', arguments)
    return paths[0], paths[1]


def fd_path(arguments):
    match = FD.match(arguments)
    return match.group(2) if match else None


def faults(calls, folder):
    """Each rename into folder that is not made durable, said in words."""
    found = []
    renames = 0
    for i, (pid, name, arguments, result) in enumerate(calls):
        if not name.startswith("rename") or result != 0:
            continue
        source, target = renamed_paths(arguments)
        if not target.startswith(folder):
            continue
        renames += 1
        before = [c for c in calls[:i] if c[0] == pid and fd_path(c[2]) == source]
        last_write = max((j for j, c in enumerate(before) if c[1] in ("write", "pwrite64", "writev")), default=-1)
        if not any(c[1] in ("fsync", "fdatasync") for c in before[last_write + 1:]):
            found.append(f"{target}: renamed before its text was synced")
        later = []
        for c in calls[i + 1:]:
            if c[0] != pid:
                continue
            if c[1].startswith("rename") or c[1] == "exit_group":
                break
            later.append(c)
        if not any(c[1] == "fsync" and fd_path(c[2]) == os.path.dirname(target) for c in later):
            found.append(f"{target}: its folder was not synced after the rename")
    return renames, found


@unittest.skipUnless(shutil.which("strace"), "strace is not installed")
class Renames(unittest.TestCase):
    def setUp(self):
        self.folder = os.path.realpath(tempfile.mkdtemp(prefix="webcfg-renames-"))
        self.var = os.path.join(self.folder, "var")
        os.makedirs(self.var, mode=0o700)
        self.store = os.path.join(self.var, "config.db")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def set_password(self):
        subprocess.run([WEBCFGD, "--set-password", "--store", self.store], input=b"correct horse battery staple\n",
                       capture_output=True, timeout=120, check=True)

    def check(self, calls, expected):
        renames, found = faults(calls, self.var)
        self.assertEqual(found, [])
        for name in expected:
            self.assertTrue(os.path.exists(os.path.join(self.var, name)), name)
        self.assertGreaterEqual(renames, len(expected))

    def test_password_hash(self):
        calls = traced([WEBCFGD, "--set-password", "--store", self.store], self.folder,
                       input=b"correct horse battery staple\n", capture_output=True, timeout=120)
        self.check(calls, ["admin.pwhash"])

    def serve_once(self, trace=None):
        """Starts webcfgd (its first start makes the store and the TLS identity) and stops it."""
        command = [WEBCFGD, "--listen", "127.0.0.1:0", "--listen-tls", "127.0.0.1:0", "--store", self.store,
                   "--module", FIREWALL_MODULE, "--sysconf-dir", FAKE_SYSCONF_DIR, "--web-root", self.folder]
        if trace:
            command = ["strace", "-f", "-y", "-qq", "-o", trace, "-e", TRACED] + command
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=self.folder)
        try:
            for _ in range(2):
                if "serving https" in process.stdout.readline().decode():
                    break
        finally:
            # strace passes no signal on: the daemon is its child.
            for pid in children(process.pid) if trace else [process.pid]:
                os.kill(pid, signal.SIGTERM)
            process.wait(timeout=30)
            process.stdout.close()

    def test_tls_identity_at_first_start(self):
        self.set_password()
        log = os.path.join(self.folder, "strace.log")
        self.serve_once(trace=log)
        self.check(read_trace(log), ["tls.key", "tls.crt"])

    def test_sysconf_files(self):
        self.set_password()
        self.serve_once()
        with open(os.path.join(self.var, "sysconf.conf"), "w") as conf:
            conf.write("apply = 0\n")
        calls = traced([SYSCONF, "firewall"], self.folder, env=dict(os.environ, APMIB_STORE=self.store),
                       capture_output=True, timeout=120)
        self.check(calls, ["firewall.state", "firewall.nft", "apply-status.json"])

    def test_sysconf_makes_private_files_whatever_its_umask(self):
        self.set_password()
        self.serve_once()
        with open(os.path.join(self.var, "sysconf.conf"), "w") as conf:
            conf.write("apply = 0\n")
        before = set(os.listdir(self.var))
        subprocess.run([SYSCONF, "firewall"], env=dict(os.environ, APMIB_STORE=self.store), capture_output=True,
                       timeout=120, preexec_fn=lambda: os.umask(0))
        made = sorted(set(os.listdir(self.var)) - before)
        self.assertIn("sysconf.log", made)
        for name in made:
            with self.subTest(name):
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.var, name)).st_mode), 0o600)

    def test_the_check_sees_a_missing_folder_sync(self):
        """The check itself: a rename with no sync of its folder is named."""
        calls = [("1", "write", f"3<{self.var}/a.tmp>, \"x\", 1", 1),
                 ("1", "fsync", f"3<{self.var}/a.tmp>", 0),
                 ("1", "rename", f"\"{self.var}/a.tmp\", \"{self.var}/a\"", 0),
                 ("1", "write", f"4<{self.var}/b.tmp>, \"x\", 1", 1),
                 ("1", "rename", f"\"{self.var}/b.tmp\", \"{self.var}/b\"", 0),
                 ("1", "fsync", f"5<{self.var}>", 0)]
        _, found = faults(calls, self.var)
        self.assertEqual(found, [f"{self.var}/a: its folder was not synced after the rename",
                                 f"{self.var}/b: renamed before its text was synced"])


if __name__ == "__main__":
    unittest.main()
