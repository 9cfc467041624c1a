#!/usr/bin/env python3
"""The test broker's admission and ACL, with mosquitto_pub and mosquitto_sub
over TLS on loopback: a router reaches only its own topics, the controller
every router's, and nobody else gets in."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from broker import CONTROLLER, Broker  # noqa: E402


class BrokerAcl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = Broker(["r1", "r2"])
        cls.addClassCleanup(cls.broker.close)
        cls.broker.start()

    def subscribe(self, user, topic, **kw):
        """A subscriber that takes one fresh message (-R: retained ones of other
        tests are not it) within 2 s."""
        return subprocess.Popen(self.broker.command("mosquitto_sub", "-t", topic, "-R", "-C", "1", "-W", "2",
                                                    user=user, **kw),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def publish_until_taken(self, sub, writer, topic, message):
        # Again and again until the subscriber has it or gives up: no guess
        # of when its subscription took hold.
        while sub.poll() is None:
            self.publish(writer, topic, message)
            time.sleep(0.2)

    def publish(self, user, topic, message, retain=False):
        done = subprocess.run(self.broker.command("mosquitto_pub", "-t", topic, "-m", message,
                                                  *(["-r"] if retain else []), user=user),
                              capture_output=True, text=True, timeout=10)
        # A refused publish is dropped silently in MQTT 3.1.1: the publisher
        # still succeeds, only the subscriber can tell.
        self.assertEqual(done.returncode, 0, done.stderr)

    def received(self, process):
        out, _ = process.communicate(timeout=10)
        return out.strip()

    def test_routers_reach_only_their_own_topics(self):
        # (writer, topic, reader, delivered)
        cases = [
            ("r1", "webcfg/r1/state", CONTROLLER, True),
            ("r1", "webcfg/r1/result", CONTROLLER, True),
            ("r1", "webcfg/r2/state", CONTROLLER, False),
            ("r1", "webcfg/r2/result", CONTROLLER, False),
            ("r1", "webcfg/r1/push", "r1", False),  # a router cannot push to itself either
            (CONTROLLER, "webcfg/r1/push", "r1", True),
            (CONTROLLER, "webcfg/r2/push", "r1", False),
            (CONTROLLER, "webcfg/r2/push", "r2", True),
            ("r2", "webcfg/r2/state", "r1", False),  # nor read another's state
        ]
        for writer, topic, reader, delivered in cases:
            with self.subTest(writer=writer, topic=topic, reader=reader):
                sub = self.subscribe(reader, topic)
                word = "from-%s-%d" % (writer, time.monotonic_ns())
                self.publish_until_taken(sub, writer, topic, word)
                self.assertEqual(self.received(sub), word if delivered else "")

    def test_a_wildcard_subscription_shows_a_router_only_its_own(self):
        sub = self.subscribe("r1", "webcfg/+/push")
        self.publish_until_taken(sub, CONTROLLER, "webcfg/r2/push", "for r2")
        self.assertEqual(self.received(sub), "")

    def test_strangers_are_refused(self):
        cases = [("anonymous", None, None), ("wrong password", "r1", "not-the-password"),
                 ("unknown user", "r9", "whatever")]
        for name, user, password in cases:
            with self.subTest(name):
                done = subprocess.run(self.broker.command("mosquitto_sub", "-t", "webcfg/+/state", "-C", "1", "-W",
                                                          "3", user=user, password=password),
                                      capture_output=True, text=True, timeout=10)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn("not authorised", done.stderr.lower())

    def test_retained_states_survive_a_kill_and_restart_on_the_same_port(self):
        mark = self.broker.saved_mark()
        self.publish("r2", "webcfg/r2/state", '{"id":"r2","online":true}', retain=True)
        self.broker.wait_saved(mark)
        port = self.broker.port
        self.broker.kill()
        self.broker.start()
        self.assertEqual(self.broker.port, port)
        done = subprocess.run(self.broker.command("mosquitto_sub", "-t", "webcfg/r2/state", "-C", "1", "-W", "3",
                                                  user=CONTROLLER), capture_output=True, text=True, timeout=10)
        self.assertEqual(done.stdout.strip(), '{"id":"r2","online":true}', done.stderr)


if __name__ == "__main__":
    unittest.main()
