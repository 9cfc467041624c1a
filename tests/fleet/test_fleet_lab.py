#!/usr/bin/env python3
"""Rollouts to a fleet of real routers through a real broker, by webcfg fleet.

Loopback20Test: 20 routers on loopback with the sysconf stand-in (no root):
one rollout kept everywhere, one halted on its canaries.
NamespaceFleetTest (root; FLEET_ROUTERS routers, default 200, in network
namespaces with the real sysconf): the same two rollouts at scale, the
messages of a fleet at rest, then one rollout through a broker killed for 10 s and 10 routers killed with SIGKILL inside
their windows. Every trial ends by checking each router's own /api/status
and digest against what the controller's status reports. Figures go to
standard error and, with FLEET_LAB_FIGURES=FILE, to FILE as JSON.
"""

import hashlib
import json
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet_lab  # noqa: E402
from broker import OBSERVER  # noqa: E402

FIGURES = {}


def note(name, value):
    FIGURES[name] = value
    sys.stderr.write("figure %s = %s\n" % (name, json.dumps(value)))
    path = os.environ.get("FLEET_LAB_FIGURES")
    if path:
        with open(path, "w") as f:
            json.dump(FIGURES, f, indent=1, sort_keys=True)


def counts_of(summary):
    """The controller's summary without its per-router lines (None when it printed none)."""
    return summary and {k: summary[k] for k in ("kept", "rolled_back", "refused", "not_reached", "untouched")}


class Observer:
    """Every message below webcfg/ with its arrival time and size."""

    def __init__(self, broker):
        self.messages = []
        self.lock = threading.Lock()
        self.process = subprocess.Popen(broker.command("mosquitto_sub", "-v", "-t", "webcfg/#", user=OBSERVER),
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            topic, _, payload = line.decode(errors="replace").rstrip("\n").partition(" ")
            with self.lock:
                self.messages.append((time.monotonic(), topic, len(payload), payload))

    def since(self, began, kind):
        with self.lock:
            return [m for m in self.messages if m[0] >= began and m[1].endswith("/" + kind)]

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class Trials:
    COUNT = 20
    NETNS = False
    CANARY, BATCH = 2, 9
    CONFIRM = 10

    @classmethod
    def setUpClass(cls):
        began = time.monotonic()
        cls.lab = fleet_lab.FleetLab(cls.COUNT, netns=cls.NETNS)
        cls.addClassCleanup(cls.lab.close)
        cls.lab.broker.start()
        idle = cls.lab.broker.rss_kib()
        cls.lab.parallel(lambda r: r.start())
        if not cls.lab.wait_for(cls.lab.connected, 60):
            raise AssertionError("not every router reached the broker")
        note(cls.prefix() + "setup_seconds", round(time.monotonic() - began, 1))
        memory = cls.lab.memory()
        memory["broker_idle_rss_kib"] = idle
        memory["broker_kib_per_connection"] = round((memory["broker_rss_kib"] - idle) / cls.COUNT, 1)
        note(cls.prefix() + "memory", memory)
        cls.observer = Observer(cls.lab.broker)
        cls.addClassCleanup(cls.observer.stop)
        cls.original = cls.lab.routers[0].config_text()

    @classmethod
    def prefix(cls):
        return "%s%d_" % ("ns" if cls.NETNS else "loopback", cls.COUNT)

    # ---- helpers --------------------------------------------------------------

    def document(self, firewall_type):
        path = os.path.join(self.lab.work, "doc-%d.json" % firewall_type)
        document = json.loads(self.original)
        document["settings"]["firewallType"] = firewall_type
        with open(path, "w") as f:
            json.dump(document, f)
        return path

    def push(self, document, *options, confirm=None, timeout=600):
        status, out, err, seconds = self.lab.controller(
            "--json", "push", document, "--all", "--confirm", str(confirm or self.CONFIRM), *options, timeout=timeout)
        summary = json.loads(out) if out.strip() else None
        return status, summary, err, seconds

    def router_view(self, router):
        status = router.status()
        return {"committed": status["committed"], "in_force": status["in_force"], "result": status["result"],
                "safe": status["safe"] is not None,
                "digest": hashlib.sha256(router.config_text().encode()).hexdigest()}

    def fleet_view(self):
        status, out, err, _ = self.lab.controller("--json", "status")
        self.assertEqual(status, 0, err)
        return {state["id"]: state for state in json.loads(out)}

    def disagreements(self):
        """What each router says of itself against what the controller sees of it."""
        views = dict(zip((r.id for r in self.lab.routers), self.lab.parallel(self.router_view)))
        fleet = self.fleet_view()
        wrong = []
        for rid, own in views.items():
            seen = fleet.get(rid)
            if not seen or not seen.get("online"):
                wrong.append((rid, "offline at the broker"))
                continue
            for key in ("committed", "in_force", "digest", "safe"):
                if seen.get(key) != own[key]:
                    wrong.append((rid, key, seen.get(key), own[key]))
        return wrong, views

    def settled(self, timeout=60):
        """Every router's view once no window is open and the broker's copy agrees."""
        state = {}

        def agree():
            state["wrong"], state["views"] = self.disagreements()
            return not state["wrong"] and not any(v["safe"] for v in state["views"].values())
        self.lab.wait_for(agree, timeout, step=1)
        self.assertEqual(state["wrong"], [])
        return state["views"]

    def assert_kept_or_rolled_back(self, old, views, victims):
        """Each router kept (the new version in force) or rolled back (the old
        digest in force), never a version committed but not in force; those
        that changed all hold the one new document, the victims the old one.
        The count of each kind."""
        between, kinds = [], {}
        for rid, v in views.items():
            kind = "old" if v["digest"] == old[rid]["digest"] else "new"
            kinds[kind] = kinds.get(kind, 0) + 1
            if v["in_force"] != v["committed"]:
                between.append(rid)
        self.assertEqual(between, [])
        self.assertLessEqual(len({v["digest"] for rid, v in views.items() if v["digest"] != old[rid]["digest"]}), 1)
        for v in victims:
            self.assertEqual(views[v.id]["digest"], old[v.id]["digest"], v.id)
        return kinds

    # ---- trials ------------------------------------------------------------------

    def test_1_rollout_kept_everywhere(self):
        before = self.settled()
        began = time.monotonic()
        status, summary, err, seconds = self.push(self.document(1), "--canary", str(self.CANARY),
                                                  "--batch", str(self.BATCH))
        self.assertEqual(status, 0, err)
        self.assertEqual(summary["kept"], self.COUNT, summary)
        views = self.settled()
        digests = {v["digest"] for v in views.values()}
        self.assertEqual(len(digests), 1)
        self.assertNotIn(before[self.lab.routers[0].id]["digest"], digests)
        for v in views.values():
            self.assertEqual(v["in_force"], v["committed"])
        results = self.observer.since(began, "result")
        states = self.observer.since(began, "state")
        pushes = self.observer.since(began, "push")
        note(self.prefix() + "rollout", {
            "seconds": round(seconds, 1), "controller_seconds": summary["seconds"],
            "canary": self.CANARY, "batch": self.BATCH, "confirm": self.CONFIRM,
            "state_messages_per_router": round(len(states) / self.COUNT, 1),
            "push_bytes": round(sum(m[2] for m in pushes) / max(len(pushes), 1)),
            "state_bytes": round(sum(m[2] for m in states) / max(len(states), 1)),
            "result_bytes": round(sum(m[2] for m in results) / max(len(results), 1)),
            "results_per_second_peak": self.peak_rate(results)})

    def peak_rate(self, messages):
        buckets = {}
        for m in messages:
            buckets[int(m[0])] = buckets.get(int(m[0]), 0) + 1
        return max(buckets.values() or [0])

    def test_2_probe_that_cannot_pass_halts_on_the_canaries(self):
        before = self.settled()
        status, summary, err, seconds = self.push(self.document(2), "--canary", str(self.CANARY),
                                                  "--batch", str(self.BATCH), "--probe", "tcp:" + self.lab.nobody)
        self.assertNotEqual(status, 0)
        self.assertEqual((summary["rolled_back"], summary["untouched"], summary["kept"]),
                         (self.CANARY, self.COUNT - self.CANARY, 0), summary)
        after = self.settled()
        changed = [rid for rid in after if after[rid]["digest"] != before[rid]["digest"]]
        self.assertEqual(changed, [])
        note(self.prefix() + "halted", {"seconds": round(seconds, 1), "rolled_back": summary["rolled_back"],
                                        "untouched": summary["untouched"], "changed_after": len(changed)})


class Loopback20Test(Trials, unittest.TestCase):
    def test_3_a_broker_lost_while_the_canaries_decide_is_waited_out(self):
        """The controller connects again, learns the canaries' outcomes from
        their states (their results went while it was away) and goes on."""
        self.settled()
        outcome = {}
        push = threading.Thread(target=lambda: outcome.setdefault("run", self.push(
            self.document(4), "--canary", str(self.CANARY), "--batch", str(self.BATCH),
            "--probe", "tcp:" + self.lab.nobody, confirm=30)))
        push.start()
        listener = None
        try:
            # The probe passes only once the lab listens there: the canaries'
            # windows stay open while the broker is away.
            self.assertTrue(self.lab.wait_for(
                lambda: sum(1 for s in self.lab.statuses() if s["safe"]) == self.CANARY, 20, step=0.2),
                "the canaries' windows never opened")
            self.lab.broker.kill()
            time.sleep(3)
            self.lab.broker.start()
            listener = self.lab.listen(None, self.lab.nobody)
            push.join(timeout=120)
        finally:
            if listener:
                listener.kill()
                listener.wait(timeout=10)
        status, summary, err, seconds = outcome["run"]
        self.assertEqual(status, 0, err)
        self.assertEqual(summary["kept"], self.COUNT, summary)
        self.assertIn("connected to the broker again", err)
        views = self.settled()
        self.assertEqual(len({v["digest"] for v in views.values()}), 1)


@unittest.skipUnless(os.geteuid() == 0 and os.environ.get("FLEET_LAB_NAMESPACES"),
                     "namespaces need root and FLEET_LAB_NAMESPACES=1")
class NamespaceFleetTest(Trials, unittest.TestCase):
    COUNT = int(os.environ.get("FLEET_ROUTERS", "200"))
    NETNS = True
    CANARY, BATCH = 5, 50

    # A figure for the paper plan rather than a check: what the fleet says
    # while nothing happens.
    def test_3_at_rest_state_messages(self):
        began = time.monotonic()
        time.sleep(20)
        states = self.observer.since(began, "state")
        note(self.prefix() + "at_rest", {"state_messages_per_router_per_minute":
                                         round(len(states) * 3.0 / self.COUNT, 2)})

    def test_4_broker_down_and_routers_killed_inside_their_windows(self):
        old = self.settled()
        canaries, confirm = 15, 30
        victims = self.lab.routers[:10]
        # The canaries' probe connects only once this lab listens there, so
        # their windows stay open while the broker and the victims go down.
        probe = "%s:7777" % fleet_lab.BROKER_IP
        outcome = {}
        began = time.monotonic()
        push = threading.Thread(target=lambda: outcome.setdefault("run", self.push(
            self.document(2), "--canary", str(canaries), "--batch", str(self.BATCH), "--max-failures", "50",
            "--probe", "tcp:" + probe, confirm=confirm)))
        push.start()
        self.assertTrue(self.lab.wait_for(lambda: all(v.status()["safe"] for v in victims), 20, step=0.3),
                        "the victims' windows never opened")
        for v in victims:
            v.kill()
        self.lab.broker.kill()
        down = time.monotonic()
        time.sleep(10)
        self.lab.broker.start()
        note(self.prefix() + "broker_down_seconds", round(time.monotonic() - down, 1))
        listener = self.lab.listen(self.lab.brk_ns, probe)
        try:
            for v in victims:
                v.start()
            push.join(timeout=confirm + 120)
            status, summary, err, seconds = outcome["run"]
            views = self.settled(timeout=confirm + 90)
        finally:
            listener.kill()
            listener.wait(timeout=10)
        kinds = self.assert_kept_or_rolled_back(old, views, victims)
        last = self.fleet_view()
        note(self.prefix() + "broker_and_kills", {
            "seconds": round(time.monotonic() - began, 1), "controller_exit": status, "controller_stderr": err[-300:],
            "summary": counts_of(summary),
            "routers_old": kinds.get("old", 0), "routers_new": kinds.get("new", 0),
            "victims_last_push": [last[v.id].get("last_push") for v in victims]})

    def test_5_broker_down_in_the_middle_of_a_batch(self):
        old = self.settled()
        confirm = 30
        probe = "%s:7778" % fleet_lab.BROKER_IP
        # The canaries and most of the first batch pass the probe at once;
        # ten of that batch cannot reach it (a table of the lab's own in their
        # namespaces, beside sysconf's), so their windows are open when the
        # broker and they are killed.
        victims = self.lab.routers[self.CANARY:self.CANARY + 10]
        for v in victims:
            self.lab.block(v, probe)
        listener = self.lab.listen(self.lab.brk_ns, probe)
        outcome = {}
        began = time.monotonic()
        push = threading.Thread(target=lambda: outcome.setdefault("run", self.push(
            self.document(3), "--canary", str(self.CANARY), "--batch", str(self.BATCH), "--max-failures", "50",
            "--probe", "tcp:" + probe, confirm=confirm)))
        push.start()
        try:
            self.assertTrue(self.lab.wait_for(lambda: all(v.status()["safe"] for v in victims), 30, step=0.3),
                            "the victims' windows never opened")
            for v in victims:
                v.kill()
            self.lab.broker.kill()
            time.sleep(10)
            self.lab.broker.start()
            for v in victims:
                self.lab.unblock(v)
                v.start()
            push.join(timeout=confirm + 120)
            status, summary, err, seconds = outcome["run"]
            views = self.settled(timeout=confirm + 90)
        finally:
            listener.kill()
            listener.wait(timeout=10)
        kinds = self.assert_kept_or_rolled_back(old, views, victims)
        note(self.prefix() + "broker_mid_batch", {
            "seconds": round(time.monotonic() - began, 1), "controller_exit": status, "controller_stderr": err[-300:],
            "summary": counts_of(summary),
            "routers_old": kinds.get("old", 0), "routers_new": kinds.get("new", 0)})

if __name__ == "__main__":
    unittest.main()
