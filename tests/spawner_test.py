"""The spawner end to end, as root: it runs under a seccomp filter of its
own, and the service still serves through it, also after a slot or the
spawner itself was killed (a new spawner loads its filter again).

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


def a_slot_init():
    """The id of one of our slots' init, PID 1 of its sandbox."""
    for pid in user_processes(USER):
        try:
            if read_file("/proc/%d/cmdline" % pid).startswith(b"/init\0"):
                return pid
        except OSError:
            continue
    return None


class SpawnerFilter(unittest.TestCase):
    def assert_confined_and_serving(self, server, source):
        spawner = wait_until(lambda: service_processes(server).get("spawner"), "the spawner")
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
            wait_until(lambda: service_processes(server).get("spawner") not in (None, first),
                       "a new spawner")
            self.assert_confined_and_serving(server, "127.0.0.4")
            # No call of the spawner's, bubblewrap's or a slot's was refused.
            self.assertFalse([line for line in server.lines() if "signal=31" in line])


if __name__ == "__main__":
    unittest.main()
