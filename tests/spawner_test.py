"""The spawner end to end, as root: it runs under a seccomp filter of its
own, and the service still serves through it, also after a slot or the
spawner itself was killed (a new spawner loads its filter again); and a
listener that stops reading while more tells pile up than its socket holds
costs nothing (the spawner stays, players are served once it reads again).

Run by ctest with BUILD_DIR set; skipped without root. Every wait is
bounded; only processes this test started are ended, by their ids.
"""
import os
import signal
import unittest

import subprocess

import server_test
from loopback import PROMPT, make_user, read_file, user_processes, wait_until
from server_test import Server, play, service_processes, status_of

# The sandboxes' account of this test alone: a service that another test
# runs at the same time under the suite's account never looks like ours.
USER = "fano-spawner-test"
MADE = []


def setUpModule():
    server_test.setUpModule()
    if make_user(USER):
        MADE.append(USER)


def tearDownModule():
    server_test.tearDownModule()
    for user in MADE:
        subprocess.run(["userdel", user], capture_output=True)


def spawner_of(server):
    """The spawner's id; None while it is being replaced (a child read in
    /proc may end under our feet then)."""
    try:
        return service_processes(server).get("spawner")
    except OSError:
        return None


def slot_inits():
    """The ids of our slots' inits, PID 1 of each sandbox."""
    found = []
    for pid in user_processes(USER):
        try:
            if read_file("/proc/%d/cmdline" % pid).startswith(b"/init\0"):
                found.append(pid)
        except OSError:
            continue
    return found


def a_slot_init():
    inits = slot_inits()
    return inits[0] if inits else None


class SpawnerFilter(unittest.TestCase):
    def assert_confined_and_serving(self, server, source):
        spawner = wait_until(lambda: spawner_of(server), "the spawner")
        status = status_of(spawner)
        self.assertEqual(status["Seccomp"], "2")
        self.assertEqual(status["NoNewPrivs"], "1")
        reply = wait_until(lambda: play(server.port, server_test.MESSAGE, source)[0],
                           "a player's reply")
        self.assertEqual(reply, PROMPT + server_test.FLAG_REPLY)
        wrong = play(server.port, server_test.WRONG, source)[0]
        self.assertTrue(wrong.startswith(PROMPT))
        self.assertNotEqual(wrong, reply)
        return spawner

    def test_the_spawner_is_filtered_and_serves_after_each_kind_of_death(self):
        with Server(options=["--user", USER]) as server:
            first = self.assert_confined_and_serving(server, "127.0.0.2")
            os.kill(wait_until(a_slot_init, "a slot"), signal.SIGKILL)
            self.assert_confined_and_serving(server, "127.0.0.3")
            os.kill(first, signal.SIGKILL)
            wait_until(lambda: spawner_of(server) not in (None, first), "a new spawner")
            self.assert_confined_and_serving(server, "127.0.0.4")
            # No call of the spawner's, bubblewrap's or a slot's was refused.
            self.assertFalse([line for line in server.lines() if "signal=31" in line])


# More warm challenges than a default socket holds tells (about 167).
MANY = 200


class StoppedListener(unittest.TestCase):
    def test_a_listener_stopped_while_tells_pile_up_loses_nothing_and_the_spawner_stays(self):
        """The listener stopped (SIGSTOP) while every one of MANY warm slots
        is killed and replaced: each loss and each replacement ready is a
        state to tell. They wait, the newest alone, and a full socket is not
        taken for a listener that has gone."""
        with Server(options=["--user", USER, "--max-sandboxes", str(MANY), "--warm", str(MANY)],
                    nofile=16 * MANY) as server:
            spawner = wait_until(lambda: spawner_of(server), "the spawner")
            listener = service_processes(server)["listener"]
            first = set(wait_until(lambda: len(slot_inits()) >= MANY and slot_inits(),
                                   "every warm slot", 60, pause=0.2))
            os.kill(listener, signal.SIGSTOP)
            try:
                for init in first:
                    os.kill(init, signal.SIGKILL)
                wait_until(lambda: len(set(slot_inits()) - first) >= MANY, "every slot replaced",
                           60, pause=0.2)
            finally:
                os.kill(listener, signal.SIGCONT)
            reply = wait_until(lambda: play(server.port, server_test.MESSAGE, "127.0.0.5")[0],
                               "a player's reply")
            self.assertEqual(reply, PROMPT + server_test.FLAG_REPLY)
            self.assertEqual(spawner_of(server), spawner)
            self.assertFalse(server.events("spawner-died"))
            self.assertFalse(server.events("spawner-stopping"))


if __name__ == "__main__":
    unittest.main()
