#!/usr/bin/python3
"""The TCP deployment end to end: deploy/serve on a free loopback port, real
clients, the healthcheck, and a probe run through the same sandbox.

Run by CTest with BUILD_DIR set to the build tree that holds challenge, fano
and sandbox_probe (built for the sample passage).
"""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
SAMPLE = os.path.join(ROOT, "deploy", "sample")
FANO = os.path.join(BUILD, "fano")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def read_file(path):
    with open(path, "rb") as file:
        return file.read()


def fano(*arguments):
    return subprocess.run([FANO, *arguments], capture_output=True, check=True).stdout


# Set up once for the whole module, removed by tearDownModule.
COPIES = CHALLENGE = DEPLOYMENT = PROMPT = MESSAGE = FLAG_REPLY = None


def setUpModule():
    """The sandbox runs as nobody, who may not reach the build tree (a clone
    under /root, say): it gets copies of the binaries and the sample
    deployment in a directory anyone can read."""
    global COPIES, CHALLENGE, DEPLOYMENT, PROMPT, MESSAGE, FLAG_REPLY
    COPIES = tempfile.mkdtemp(prefix="deploy-test-")
    os.chmod(COPIES, 0o755)
    for binary in ("challenge", "sandbox_probe"):
        shutil.copy(os.path.join(BUILD, binary), COPIES)
    CHALLENGE = os.path.join(COPIES, "challenge")
    DEPLOYMENT = os.path.join(COPIES, "sample")
    shutil.copytree(SAMPLE, DEPLOYMENT)
    os.chmod(DEPLOYMENT, 0o755)
    PROMPT = fano("reply")
    MESSAGE = fano("encode", "--corpus", os.path.join(SAMPLE, "corpus.txt"),
                   "--passage", os.path.join(SAMPLE, "passage.txt"))
    FLAG_REPLY = fano("reply", "--flag", os.path.join(SAMPLE, "flag"))[len(PROMPT):]


def tearDownModule():
    shutil.rmtree(COPIES, ignore_errors=True)


class Service:
    """deploy/serve in its own process group, stopped whatever happens."""

    def __init__(self, *options):
        self.port = free_port()
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [os.path.join(ROOT, "deploy", "serve"), "--port", str(self.port), "--dir", DEPLOYMENT,
             "--binary", CHALLENGE, "--fano", FANO, *options],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, start_new_session=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("serve ended: " + self.logged())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        self.stop()
        raise RuntimeError("serve did not listen: " + self.logged())

    def logged(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def descendants(self):
        """The processes below the service, found through /proc."""
        parents = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    stat = read_file("/proc/%s/stat" % entry).decode()
                except OSError:
                    continue
                parents[int(entry)] = int(stat.rsplit(")", 1)[1].split()[1])
        found, frontier = set(), {self.process.pid}
        while frontier:
            frontier = {pid for pid, parent in parents.items() if parent in frontier} - found
            found |= frontier
        return found

    def stop(self):
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait(timeout=10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()
        self.log.close()


def play(port, message=None, timeout=30):
    """One player: waits for the prompt, sends (the right message unless
    told otherwise), returns what follows it."""
    message = MESSAGE if message is None else message
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as player:
        greeting = b""
        while not greeting.endswith(PROMPT):
            chunk = player.recv(4096)
            if not chunk:
                return None
            greeting += chunk
        player.sendall(message)
        reply = b""
        while chunk := player.recv(4096):
            reply += chunk
        return reply


def healthcheck(port, *options):
    return subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "deploy", "healthcheck"),
                           "--port", str(port), "--fano", FANO, *options],
                          capture_output=True, text=True, timeout=60)


class ServedChallenge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def test_healthcheck_gets_the_flag_and_wrong_message_nothing(self):
        for options, said in [((), "flag received"), (("--wrong",), "wrong message rejected")]:
            result = healthcheck(self.service.port, *options)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn(said, result.stdout)

    def test_healthcheck_fails_with_a_reason(self):
        result = healthcheck(free_port(), "--timeout", "2")
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stdout, r"^healthcheck: failed: .*connect")

    def test_hundred_concurrent_players_each_get_the_flag(self):
        replies = [None] * 100
        start = threading.Barrier(100)

        def player(index):
            start.wait()
            try:
                replies[index] = play(self.service.port)
            except OSError as error:
                replies[index] = repr(error)

        threads = [threading.Thread(target=player, args=(i,)) for i in range(100)]
        began = time.monotonic()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        took = time.monotonic() - began
        got = sum(reply == FLAG_REPLY for reply in replies)
        print("100 concurrent players: %d got the flag in %.2fs" % (got, took))
        self.assertEqual(got, 100, [r for r in replies if r != FLAG_REPLY][:3])

    def test_healthcheck_passes_beside_fifty_idle_connections(self):
        idle = [socket.create_connection(("127.0.0.1", self.service.port)) for _ in range(50)]
        try:
            for connection in idle:
                connection.settimeout(10)
                self.assertTrue(connection.recv(64).startswith(b"Say"))
            result = healthcheck(self.service.port)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        finally:
            for connection in idle:
                connection.close()

    def test_player_leaving_midway_leaves_no_process(self):
        before = self.service.descendants()
        for _ in range(5):
            with socket.create_connection(("127.0.0.1", self.service.port)) as player:
                player.settimeout(10)
                player.recv(64)
        deadline = time.monotonic() + 10
        while self.service.descendants() - before and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.service.descendants() - before, set())

    def test_each_connection_is_logged(self):
        play(self.service.port)
        time.sleep(0.5)
        self.assertRegex(self.service.logged(), r"peer=127\.0\.0\.1:\d+ duration=\d+\.\d{3}s status=0")


class IdleTimeout(unittest.TestCase):
    def test_silent_peer_is_closed_after_the_idle_timeout(self):
        service = Service("--idle", "2")
        try:
            with socket.create_connection(("127.0.0.1", service.port), timeout=20) as player:
                self.assertEqual(player.recv(64), PROMPT)
                began = time.monotonic()
                self.assertEqual(player.recv(64), b"")  # closed, with nothing more
                took = time.monotonic() - began
            print("idle connection closed after %.2fs" % took)
            self.assertGreaterEqual(took, 1.5)
            self.assertLess(took, 10)
        finally:
            service.stop()


class ServeRefuses(unittest.TestCase):
    def test_binary_built_for_another_passage(self):
        with tempfile.TemporaryDirectory() as deployment:
            for name in ("corpus.txt", "flag"):
                shutil.copy(os.path.join(SAMPLE, name), deployment)
            with open(os.path.join(deployment, "passage.txt"), "w") as passage:
                passage.write("Some other passage.\n")
            result = subprocess.run(
                [os.path.join(ROOT, "deploy", "serve"), "--dir", deployment, "--port", str(free_port()),
                 "--binary", CHALLENGE, "--fano", FANO],
                capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 1)
            self.assertIn("does not open its gate", result.stderr)

    def test_check_only_builds_for_the_passage_and_stops(self):
        result = subprocess.run([os.path.join(ROOT, "deploy", "serve"), "--check-only"],
                                capture_output=True, text=True, timeout=600)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("ready to serve", result.stderr)

    def test_limits_too_tight_to_answer(self):
        result = subprocess.run(
            [os.path.join(ROOT, "deploy", "serve"), "--port", str(free_port()), "--memory", "1000000",
             "--dir", DEPLOYMENT, "--binary", CHALLENGE, "--fano", FANO],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertIn("the sandbox or its limits keep the challenge from answering", result.stderr)

    def test_bad_option(self):
        result = subprocess.run([os.path.join(ROOT, "deploy", "serve"), "--idle", "soon"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertIn("not a positive whole number: soon", result.stderr)


class Sandbox(unittest.TestCase):
    """The probe, run through the same sandbox command as every player."""

    def test_probe_can_harm_nothing(self):
        with tempfile.TemporaryDirectory() as deployment, socket.socket() as listener:
            os.chmod(deployment, 0o755)
            for name in ("corpus.txt", "flag"):
                shutil.copy(os.path.join(SAMPLE, name), deployment)
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            environment = dict(os.environ, CHALLENGE_PROCS="20")
            result = subprocess.run(
                [os.path.join(ROOT, "deploy", "sandbox"), deployment,
                 os.path.join(COPIES, "sandbox_probe")],
                input="%d %d\n" % (listener.getsockname()[1], os.getpid()),
                capture_output=True, text=True, timeout=60, env=environment)
            print(result.stdout)
            report = dict(line.split(": ", 1) for line in result.stdout.splitlines())
            self.assertEqual(report["uid"], "65534")
            for attempt in ("write corpus", "create in deployment", "create in root",
                            "connect to host", "signal host process", "read host passwd",
                            "allocate 256 MiB"):
                self.assertEqual(report[attempt], "denied", attempt)
            self.assertEqual(report["visible processes"], "0")
            self.assertLess(int(report["children at once"]), 20)
            self.assertEqual(sorted(os.listdir(deployment)), ["corpus.txt", "flag"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
