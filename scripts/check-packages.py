#!/usr/bin/env python3
"""Checks, on this machine, that the package lists name what is needed.

  scripts/run.sh        scripts/packages/run.txt
  the Debian package    Build-Depends of packaging/debian/control

CMake configures each build as its script does, with a trace; every file a
REQUIRED find located (pkg-config modules, headers, libraries, programs,
CMake packages), the compilers and the programs the package's tests run are
traced to the Debian package that holds them here (dpkg -S). Each such
package must be named, or be a dependency of one named or of what a fresh
root has (its essential packages and apt, and build-essential for a package
build); one that is neither is printed by name, with what needs it. A file
that no Debian package holds here cannot be checked and is only reported.
The fresh root of scripts/test.d/80-fresh-root.sh is the full proof.

  check-packages.py [--run-list FILE] [--control FILE]
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# What Debian's own build and a new user's shell find: no tools of this
# machine's own installs (a Python below /root, say) stand in for packages.
DEBIAN_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
FINDS = {"find_package", "pkg_check_modules", "pkg_search_module", "find_path", "find_library", "find_program"}
PKG_KEYWORDS = {"REQUIRED", "QUIET", "NO_CMAKE_PATH", "NO_CMAKE_ENVIRONMENT_PATH", "IMPORTED_TARGET", "GLOBAL"}

# Programs and files the package's tests use beyond what CMake finds; most
# tests skip, or check less, without them, so a gap would pass unseen.
PACKAGE_TEST_NEEDS = ["python3", "strace", "openssl", "sqlite3", "nft", "ip", "curl", "dnsmasq", "dnsdist",
                      "systemd-analyze", "/etc/protocols"]
# What run.sh's daemon and sysconf use at run time beyond the build.
RUN_NEEDS = ["/etc/protocols"]


def listed_packages(path):
    names = []
    with open(path) as f:
        for line in f:
            names += line.split("#", 1)[0].split()
    return names


def build_depends(control):
    with open(control) as f:
        text = f.read()
    match = re.search(r"^Build-Depends:(.*?)(?=^\S)", text, re.S | re.M)
    names = []
    for item in match.group(1).split(","):
        for alternative in item.split("|"):
            name = re.sub(r"\(.*?\)|\[.*?\]|<.*?>", "", alternative).strip()
            if name:
                names.append("debhelper" if name.startswith("debhelper-compat") else name)
    return names


def closure(names):
    """The packages named and every package they depend on, recursively."""
    done = subprocess.run(["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests",
                           "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances"] + names,
                          capture_output=True, text=True)
    found = set(names)
    for line in done.stdout.splitlines():
        if line and not line.startswith(" "):
            found.add(line.strip("<>").split(":")[0])
    return found


def fresh_root_base():
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Essential}\n"], capture_output=True,
                         text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.endswith(" yes")] + ["apt"]


def owner(path):
    """The Debian package holding path here, or None."""
    candidates = [path, os.path.realpath(path)]
    for p in list(candidates):
        if p.startswith("/usr/"):
            candidates.append(p[4:])
        else:
            candidates.append("/usr" + p)
    for p in candidates:
        done = subprocess.run(["dpkg", "-S", p], capture_output=True, text=True)
        if done.returncode == 0:
            return done.stdout.split(":", 1)[0].split(",")[0].strip()
    return None


def configure(args):
    """Needed files, each with what needs it, of a CMake configure with args."""
    env = dict(os.environ, PATH=DEBIAN_PATH)
    with tempfile.TemporaryDirectory() as build:
        trace = os.path.join(build, "trace.json")
        done = subprocess.run(["cmake", "-S", REPO, "-B", build, "--trace-expand", "--trace-format=json-v1",
                               "--trace-redirect=" + trace] + args, capture_output=True, text=True, env=env)
        if done.returncode != 0:
            sys.exit("check-packages.py: cmake " + " ".join(args) + " fails on this machine:\n" + done.stderr)
        cache = {}
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                m = re.match(r"^([^#/][^:=]*):([A-Z]+)=(.*)$", line.rstrip("\n"))
                if m:
                    cache[m.group(1)] = m.group(3)
        calls = []
        with open(trace) as f:
            for line in f:
                entry = json.loads(line)
                if entry.get("cmd", "").lower() in FINDS and entry.get("file", "").startswith(REPO + "/") \
                        and "REQUIRED" in entry.get("args", []):
                    calls.append(entry)
        needs = []
        for entry in calls:
            cmd, a = entry["cmd"].lower(), entry["args"]
            where = "%s in %s" % (cmd, os.path.relpath(entry["file"], REPO))
            if cmd == "find_path":
                needs.append((os.path.join(cache.get(a[0], ""), a[1]), where + " " + a[1]))
            elif cmd in ("find_library", "find_program"):
                needs.append((cache.get(a[0], ""), where + " " + a[0]))
            elif cmd in ("pkg_check_modules", "pkg_search_module"):
                for module in [x for x in a[1:] if x not in PKG_KEYWORDS]:
                    module = re.split(r"[<>=]", module)[0]
                    folder = subprocess.run(["pkg-config", "--variable=pcfiledir", module], capture_output=True,
                                            text=True, env=env).stdout.strip()
                    needs.append((os.path.join(folder, module + ".pc"), where + " " + module))
            elif cmd == "find_package":
                key = a[0].upper().replace("_", "")
                files = [v for k, v in cache.items() if k.upper().replace("_", "").startswith(key)
                         and os.path.isfile(v)]
                folder = cache.get(a[0] + "_DIR", "")
                if os.path.isdir(folder):
                    files += [os.path.join(folder, n) for n in os.listdir(folder) if n.lower().endswith("config.cmake")]
                needs += [(f, where + " " + a[0]) for f in files]
        for tool in ("CMAKE_C_COMPILER", "CMAKE_CXX_COMPILER", "CMAKE_MAKE_PROGRAM", "CMAKE_COMMAND"):
            needs.append((cache.get(tool, ""), "the build's " + tool))
        return needs


def program_needs(names, why):
    needs = []
    for name in names:
        path = name if name.startswith("/") else shutil.which(name, path=DEBIAN_PATH) or ""
        needs.append((path or name, why + " " + name))
    return needs


def check(what, list_name, named, base, needs):
    have = closure(named + base)
    missing, unknown = {}, []
    for path, why in needs:
        package = owner(path) if path.startswith("/") and os.path.exists(path) else None
        if package is None:
            unknown.append("%s (%s)" % (path or "?", why))
        elif package not in have:
            missing.setdefault(package, []).append(why)
    for package, whys in sorted(missing.items()):
        print("check-packages: package %s is needed by %s (%s) but missing from %s"
              % (package, what, "; ".join(sorted(set(whys))), list_name))
    for item in unknown:
        print("check-packages: note: no Debian package holds %s here; not checked" % item)
    if not missing:
        print("check-packages: %s names all %d needs of %s" % (list_name, len(needs), what))
    return not missing


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--run-list", default=os.path.join(REPO, "scripts/packages/run.txt"))
    parser.add_argument("--control", default=os.path.join(REPO, "packaging/debian/control"))
    options = parser.parse_args()
    base = fresh_root_base()
    ok = check("scripts/run.sh", os.path.relpath(options.run_list, REPO), listed_packages(options.run_list), base,
               configure(["-DCMAKE_BUILD_TYPE=MinSizeRel", "-DWEBCFG_TESTS=OFF"])
               + program_needs(RUN_NEEDS, "webcfgd and sysconf at run time"))
    ok &= check("the Debian package's build and tests", "Build-Depends of "
                + os.path.relpath(options.control, REPO), build_depends(options.control), base + ["build-essential"],
                configure(["-DCMAKE_BUILD_TYPE=Release", "-DWEBCFG_INSTALLED_PATHS=ON"])
                + program_needs(PACKAGE_TEST_NEEDS, "the tests use"))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
