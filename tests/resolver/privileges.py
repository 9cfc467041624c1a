#!/usr/bin/env python3
"""The daemon started as the service starts it (its own user, with the
service's capabilities as ambient ones, no new privileges), in a network
namespace of its own: it serves without CAP_NET_ADMIN, its sysconf helper
holds it, and a rule stored over HTTP is still applied (the module's
`sysconf firewall` asks the helper) and its counters still read. A sysconf
of the daemon's user without the helper cannot load anything, so the
applies are the helper's. Run as root:
    tests/resolver/privileges.py <build dir>
"""
import json
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time

PASSWORD = "privileges-check-password"
RULE_HOST = "192.168.1.77"
CAP_NET_BIND_SERVICE, CAP_NET_ADMIN = 10, 12
SERVICE_CAPS = "+net_admin,+net_bind_service,+setuid,+setgid,+kill"  # packaging/sandbox.conf.in
failures = 0


def check(what, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + what + (("\n     " + detail) if detail and not ok else ""))
    failures += 0 if ok else 1


def status_of(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def has(mask, cap):
    return (int(mask, 16) >> cap) & 1 == 1


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return found


def main():
    if os.geteuid() != 0:
        print("SKIP: needs root")
        return 0
    build = os.path.abspath(sys.argv[1])
    daemon_program = os.path.join(build, "daemon", "webcfgd")
    sysconf_dir = os.path.join(build, "sysconf")
    user = pwd.getpwnam("nobody")
    work = tempfile.mkdtemp(prefix="webcfg-privileges-")
    state = os.path.join(work, "state")
    os.mkdir(state, 0o700)
    os.chmod(work, 0o755)
    os.chown(state, user.pw_uid, user.pw_gid)
    store = os.path.join(state, "config.db")
    with open(os.path.join(state, "sysconf.conf"), "w") as f:
        f.write("apply = 1\nservices = 0\nlan_if = lan0\nwan_if = wan0\n")
    os.chown(os.path.join(state, "sysconf.conf"), user.pw_uid, user.pw_gid)
    done = subprocess.run([daemon_program, "--set-password", "--store", store], input=PASSWORD + "\n",
                          capture_output=True, text=True, timeout=120)
    check("the password is set", done.returncode == 0, done.stderr)

    env = {k: v for k, v in os.environ.items() if not k.startswith(("WEBCFG_", "APMIB_"))}
    log = open(os.path.join(work, "daemon.log"), "w+")
    # As systemd starts it: unshare and setpriv exec, so the pid is the daemon's.
    daemon = subprocess.Popen(
        ["unshare", "--net", "setpriv", "--reuid", str(user.pw_uid), "--regid", str(user.pw_gid), "--clear-groups",
         "--inh-caps", SERVICE_CAPS, "--ambient-caps", SERVICE_CAPS, "--bounding-set", "-all," + SERVICE_CAPS,
         "--no-new-privs", daemon_program, "--store", store, "--listen", "127.0.0.1:0", "--listen-tls", "off",
         "--sysconf-dir", sysconf_dir],
        stdout=log, stderr=subprocess.STDOUT, env=env, cwd=state)
    port = None
    end = time.monotonic() + 30
    while port is None and time.monotonic() < end and daemon.poll() is None:
        log.seek(0)
        found = re.search(r"serving http://127\.0\.0\.1:(\d+)/", log.read())
        port = int(found.group(1)) if found else None
        time.sleep(0.05)
    log.seek(0)
    if port is None:
        print("FAIL: the daemon did not serve\n" + log.read())
        daemon.kill()
        return 1
    netns = "/proc/%d/ns/net" % daemon.pid
    # The namespace's own loopback, where the daemon serves; the LAN and the
    # WAN are stand-ins that carry nothing.
    for command in (["link", "set", "lo", "up"], ["link", "add", "lan0", "type", "veth", "peer", "name", "wan0"]):
        if subprocess.run(["nsenter", "--net=" + netns, "ip"] + command).returncode != 0:
            daemon.kill()
            print("FAIL: cannot set up the daemon's namespace")
            return 1

    def request(method, path, fields=None, token=None):
        # The daemon's loopback is its namespace's: ask from inside it.
        args = ["nsenter", "--net=" + netns, "python3", "-c",
                "import http.client,sys,json;c=http.client.HTTPConnection('127.0.0.1',%d,timeout=20);"
                "c.request(sys.argv[1],sys.argv[2],body=sys.argv[3] or None,headers=json.loads(sys.argv[4]));"
                "r=c.getresponse();print(r.status);print(r.read().decode())" % port,
                method, path, json.dumps(fields) if fields is not None else "",
                json.dumps({"Content-Type": "application/json",
                            **({"Authorization": "Bearer " + token} if token else {})})]
        done = subprocess.run(args, capture_output=True, text=True, timeout=30)
        code, _, body = done.stdout.partition("\n")
        return int(code or 0), body or done.stderr[-500:]

    try:
        own = status_of(daemon.pid)
        print("     daemon   %d: CapEff %s CapPrm %s CapAmb %s" % (daemon.pid, own["CapEff"], own["CapPrm"], own["CapAmb"]))
        check("the daemon runs as its user", own["Uid"].split()[0] == str(user.pw_uid))
        check("the daemon holds no CAP_NET_ADMIN", not has(own["CapEff"], CAP_NET_ADMIN) and
              not has(own["CapPrm"], CAP_NET_ADMIN) and not has(own["CapAmb"], CAP_NET_ADMIN))
        check("its children inherit nothing", int(own["CapAmb"], 16) == 0 and int(own["CapInh"], 16) == 0)
        check("it keeps what binding its ports needs", has(own["CapEff"], CAP_NET_BIND_SERVICE))
        sock = os.stat(os.path.join(state, "sysconf.socket"))
        check("the helper's socket is the daemon's user's alone",
              sock.st_uid == user.pw_uid and (sock.st_mode & 0o777) == 0o600, oct(sock.st_mode))
        helpers = [p for p in children(daemon.pid) if status_of(p)["Name"] == "webcfgd"]
        check("one helper", len(helpers) == 1, str(helpers))
        if helpers:
            helper = status_of(helpers[0])
            print("     helper   %d: CapEff %s" % (helpers[0], helper["CapEff"]))
            check("the helper holds CAP_NET_ADMIN", has(helper["CapEff"], CAP_NET_ADMIN))

        # Without the helper a sysconf of the daemon's user cannot load.
        plain = subprocess.run(
            ["nsenter", "--net=" + netns, "setpriv", "--reuid", str(user.pw_uid), "--regid", str(user.pw_gid),
             "--clear-groups", "--inh-caps=-all", os.path.join(sysconf_dir, "sysconf"), "firewall"],
            capture_output=True, text=True, timeout=60, env={**env, "APMIB_STORE": store})
        check("sysconf without the helper and its capabilities loads nothing", plain.returncode != 0, plain.stderr)

        code, body = request("POST", "/api/login", {"password": PASSWORD})
        check("login", code == 200, body)
        token = json.loads(body)["token"] if code == 200 else ""
        for fields in ({"addEffect": "1", "enable": "1"},
                       {"addEffect": "0", "ipAddress": RULE_HOST, "protocol": "TCP", "dFromPort": "5001",
                        "dToPort": "5001", "comment": "privileges"}):
            code, body = request("POST", "/api/setIpPortFilterRules", fields, token)
            check("a rule stored over HTTP (%s)" % fields["addEffect"], code == 200, body)
        listed = ""
        end = time.monotonic() + 20
        while RULE_HOST not in listed and time.monotonic() < end:
            listed = subprocess.run(["nsenter", "--net=" + netns, "nft", "list", "table", "inet", "webcfg"],
                                    capture_output=True, text=True).stdout
            time.sleep(0.2)
        check("the module's sysconf, through the helper, loaded the rule into the kernel", RULE_HOST in listed,
              open(os.path.join(state, "sysconf.log")).read() if os.path.exists(os.path.join(state, "sysconf.log")) else "")
        code, body = request("GET", "/api/counters", None, token)
        check("the counters are read through the helper", code == 200 and RULE_HOST in body, "%d %s" % (code, body[:300]))
        own = status_of(daemon.pid)
        check("and the daemon still holds no CAP_NET_ADMIN", not has(own["CapEff"], CAP_NET_ADMIN))

        # What the daemon's user can write cannot name what the helper runs.
        conf = os.path.join(state, "sysconf.conf")
        with open(conf, "a") as f:
            f.write("nft = /bin/true\n")
        asked = subprocess.run(
            ["nsenter", "--net=" + netns, "setpriv", "--reuid", str(user.pw_uid), "--regid", str(user.pw_gid),
             "--clear-groups", "--inh-caps=-all", "env", "WEBCFG_SYSCONF_BROKER=" + os.path.join(state, "sysconf.socket"),
             os.path.join(sysconf_dir, "sysconf"), "firewall"],
            capture_output=True, text=True, timeout=60, env={**env, "APMIB_STORE": store})
        check("a program named in the daemon's sysconf.conf is refused to the helper",
              asked.returncode == 2 and "nft is taken only from the environment" in asked.stderr + open(
                  os.path.join(state, "sysconf.log")).read(), "%d %s" % (asked.returncode, asked.stderr))
    finally:
        daemon.terminate()
        try:
            daemon.wait(timeout=20)
        except subprocess.TimeoutExpired:
            daemon.kill()
        log.seek(0)
        if failures:
            print("--- daemon output:\n" + log.read()[-3000:])
        shutil.rmtree(work, ignore_errors=True)
    print("privilege tests: %d failed" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
