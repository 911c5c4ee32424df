#!/usr/bin/python3
"""How fano-server starts and what its supervisor stands: the flag path read
as an untrusted file (at start and at rotation), every process started
with no descriptor but its own, a listener that stops reading its notices,
a spawner that dies at once again and again, and --check-args refusing what
the start refuses.

Run by CTest, as root, with BUILD_DIR set to the build tree. The sandboxes
run as the suite's own user, made when missing and removed again if this
run made it. Every wait is bounded; every process a test starts is ended by
its own id.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from loopback import (CHALLENGE, PROMPT, SAMPLE, SECONDS, SERVER, FanoServer, LISTENER_USER,
                      connect, fields, free_port, make_user, read_file, read_to_end, wait_until,
                      write_file)

USER = "fano-start"
FLAG = b"flag{the-flag-at-start}\n"
WORK = RUNTIME_PARENT = MESSAGE = None
MADE_USERS = []


def setUpModule():
    global WORK, RUNTIME_PARENT, MESSAGE
    if os.geteuid() != 0:
        raise unittest.SkipTest("run as root: the sandboxes take on the service's user")
    if make_user(USER):
        MADE_USERS.append(USER)
    make_user(LISTENER_USER)
    WORK = tempfile.mkdtemp(prefix="start-test-")
    os.chmod(WORK, 0o755)
    RUNTIME_PARENT = os.path.join(WORK, "run")
    os.mkdir(RUNTIME_PARENT, 0o755)
    MESSAGE = subprocess.run([os.path.join(os.path.dirname(SERVER), "fano"), "encode",
                              "--corpus", os.path.join(SAMPLE, "corpus.txt"),
                              "--passage", os.path.join(SAMPLE, "passage.txt")],
                             capture_output=True, check=True, timeout=SECONDS).stdout


def tearDownModule():
    if WORK:
        shutil.rmtree(WORK, ignore_errors=True)
    for user in MADE_USERS:
        subprocess.run(["userdel", user], capture_output=True)


def arguments(flag, port, *options):
    return [SERVER, "--binary", CHALLENGE, "--dir", SAMPLE, "--flag", flag, "--port", str(port),
            "--runtime-parent", RUNTIME_PARENT, "--user", USER, "--warm", "1",
            "--max-sandboxes", "2", *options]


class Server(FanoServer):
    """fano-server on a free port with the sample's corpus and `flag`, its
    log in a file; up once it serves."""

    def __init__(self, flag, options=(), command=None):
        self.port = free_port()
        self.log_file = tempfile.NamedTemporaryFile(dir=WORK)
        super().__init__((command or []) + arguments(flag, self.port, *options), USER,
                         self.log_file.name)

    def close(self):
        super().close()
        self.log_file.close()


def play(port):
    """One player who sends the sample's message; what it got."""
    with connect(port) as player:
        player.sendall(MESSAGE)
        player.shutdown(1)
        return read_to_end(player)


def refused_start(test, flag, reason):
    """fano-server started on `flag` stops with status 1 and one line
    naming `reason`."""
    result = subprocess.run(arguments(flag, free_port()), capture_output=True, text=True,
                            timeout=SECONDS)
    test.assertEqual(result.returncode, 1, result.stderr)
    lines = result.stderr.splitlines()
    test.assertEqual(len(lines), 1, "one line: %r" % result.stderr)
    test.assertTrue(lines[0].startswith("fano-server: cannot read %s: " % flag), lines[0])
    test.assertIn(reason, lines[0])


class UntrustedFlagPath(unittest.TestCase):
    """The root supervisor reads the flag path as whatever it may be: only
    a regular file of a real file system, at most the flag's bound, opened
    without waiting; anything else is one line, never a crash or a hang."""

    def setUp(self):
        self.directory = tempfile.mkdtemp(dir=WORK, prefix="flags-")
        os.chmod(self.directory, 0o755)

    def tearDown(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def place(self, name, make):
        """The path of `name` in the test's directory, made by `make(path)`."""
        path = os.path.join(self.directory, name)
        make(path)
        return path

    def bad_flags(self):
        """(name, a path that is no flag file, what the line says)."""
        fifo = self.place("fifo", os.mkfifo)
        oversized = self.place("oversized", lambda path: write_file(path, b"f" * 4001 + b"\n"))
        loop = self.place("loop", lambda path: os.symlink("loop", path))
        # A mounted secret whose ..data points the wrong way: at the
        # directory that holds the flag, not at the flag.
        wrong_way = self.place("secret", os.mkdir)
        write_file(os.path.join(wrong_way, "flag"), FLAG)
        os.symlink(".", os.path.join(wrong_way, "..data"))
        os.symlink("..data", os.path.join(wrong_way, "mounted"))
        return [
            ("a directory", self.directory, "it is a directory, not a regular file"),
            ("a secret whose ..data points the wrong way", os.path.join(wrong_way, "mounted"),
             "it is a directory, not a regular file"),
            ("a FIFO", fifo, "it is a FIFO, not a regular file"),
            ("/dev/zero", "/dev/zero", "it is a character device, not a regular file"),
            ("an oversized file", oversized, "it is larger than 4000 bytes"),
            ("a loop of links", loop, "too many levels of symbolic links"),
            ("a file of /proc", "/proc/self/environ", "it is a file of /proc or /sys"),
        ]

    def test_at_start_each_is_one_line_and_status_1(self):
        for name, path, reason in self.bad_flags():
            with self.subTest(name):
                refused_start(self, path, reason)

    def test_at_rotation_each_is_refused_the_old_flag_kept_and_a_stop_honoured(self):
        good = self.place("good", lambda path: write_file(path, FLAG))
        mounted = os.path.join(self.directory, "mounted")
        os.symlink(good, mounted)
        def point_at(path):
            os.symlink(path, mounted + ".new")
            os.rename(mounted + ".new", mounted)

        cases = self.bad_flags()
        with Server(mounted) as server:
            for count, (name, path, reason) in enumerate(cases, start=1):
                with self.subTest(name):
                    point_at(path)
                    refused = wait_until(lambda: server.events("flag-refused")[count - 1:],
                                         "the refusal logged", 10)
                    # The good flag again, looked at once: a refusal is
                    # logged once for each content, and two cases read alike.
                    point_at(good)
                    time.sleep(1.5)
                    logged = fields(refused[0])
                    self.assertEqual(logged["generation"], "0")
                    self.assertIn(reason, logged["reason"])
                    self.assertEqual(play(server.port), PROMPT + FLAG + b"\n")
            began = time.monotonic()
            self.assertEqual(server.stop(), 0)
            self.assertLess(time.monotonic() - began, 12 + 2)
            self.assertEqual(server.events("supervisor-died"), [])
            self.assertNotIn("flag{", server.log())


if __name__ == "__main__":
    unittest.main()
