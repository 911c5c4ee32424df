#!/usr/bin/python3
"""The TCP deployment end to end: deploy/serve on free loopback ports, real
clients from several loopback addresses (127.0.0.2 stands in for another
team), the healthcheck, and the launcher run directly with a probe in place
of the challenge.

Run by CTest, as root, with BUILD_DIR set to the build tree that holds
challenge, fano, launch and sandbox_probe (built for the sample passage).
Every loop is bounded in count and time; every process a test starts is
ended by its own id or process group.
"""
import json
import os
import re
import shutil
import signal
import stat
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
LAUNCH = os.path.join(BUILD, "launch")
WIDEN = os.path.join(BUILD, "widen_backlog")
USER = "fano-challenge"
LOG_LINE = re.compile(r"^time=\S+Z peer=(\S+) outcome=(\S+) duration_ms=\d+ sent=(\d+)")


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
COPIES = PROBE = DEPLOYMENT = PROMPT = MESSAGE = FLAG_REPLY = BUSY = None


def setUpModule():
    """The launcher's sandbox runs as the service's user, who may not reach
    the build tree (a clone under /root, say): the probe and a deployment
    for it are copied to a directory anyone can read."""
    global COPIES, PROBE, DEPLOYMENT, PROMPT, MESSAGE, FLAG_REPLY, BUSY
    COPIES = tempfile.mkdtemp(prefix="deploy-test-")
    os.chmod(COPIES, 0o755)
    PROBE = os.path.join(COPIES, "sandbox_probe")
    shutil.copy(os.path.join(BUILD, "sandbox_probe"), PROBE)
    DEPLOYMENT = os.path.join(COPIES, "sample")
    shutil.copytree(SAMPLE, DEPLOYMENT)
    os.chmod(DEPLOYMENT, 0o755)
    PROMPT = fano("reply")
    MESSAGE = fano("encode", "--corpus", os.path.join(SAMPLE, "corpus.txt"),
                   "--passage", os.path.join(SAMPLE, "passage.txt"))
    FLAG_REPLY = fano("reply", "--flag", os.path.join(SAMPLE, "flag"))[len(PROMPT):]
    BUSY = b"busy: too many connections, try again in a minute\n"


def tearDownModule():
    shutil.rmtree(COPIES, ignore_errors=True)


def user_processes(user):
    """The ids of the processes running as `user`."""
    found = subprocess.run(["pgrep", "-u", user], capture_output=True, text=True)
    return [int(pid) for pid in found.stdout.split()]


class Service:
    """deploy/serve in its own process group and its own TMPDIR (so that its
    runtime directory can be watched), stopped whatever happens."""

    def __init__(self, *options, user=USER, deployment=None):
        self.port = free_port()
        self.user = user
        self.tmp = tempfile.mkdtemp(prefix="serve-tmp-")
        os.chmod(self.tmp, 0o755)  # the service's user must reach its runtime directory
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [os.path.join(ROOT, "deploy", "serve"), "--port", str(self.port),
             "--dir", deployment or DEPLOYMENT, "--user", user,
             "--binary", os.path.join(BUILD, "challenge"), "--fano", FANO, "--launch", LAUNCH, "--widen-backlog", WIDEN,
             *options],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, start_new_session=True,
            env=dict(os.environ, TMPDIR=self.tmp))
        deadline = time.monotonic() + 60
        while "serve: serving" not in self.logged():
            if self.process.poll() is not None or time.monotonic() > deadline:
                said = self.logged()
                self.stop()
                raise RuntimeError("serve did not start: " + said)
            time.sleep(0.1)

    def logged(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def log_lines(self):
        return [LOG_LINE.match(line) for line in self.logged().splitlines() if LOG_LINE.match(line)]

    def runtime_left(self):
        return os.listdir(self.tmp) if os.path.isdir(self.tmp) else []

    def descendants(self):
        """The processes below the service, found through /proc."""
        parents, names = {}, {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    stat = read_file("/proc/%s/stat" % entry).decode()
                except OSError:
                    continue
                names[int(entry)] = stat.split("(", 1)[1].rsplit(")", 1)[0]
                parents[int(entry)] = int(stat.rsplit(")", 1)[1].split()[1])
        found, frontier = set(), {self.process.pid}
        while frontier:
            frontier = {pid for pid, parent in parents.items() if parent in frontier} - found
            found |= frontier
        return {pid: names[pid] for pid in found}

    def stop(self):
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait(timeout=30)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process.wait()
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def connect(port, source="127.0.0.1", timeout=30):
    player = socket.socket()
    player.bind((source, 0))
    player.settimeout(timeout)
    player.connect(("127.0.0.1", port))
    return player


def greeting(player):
    """The prompt, or the busy answer, or whatever came before the close."""
    received = b""
    while not received.endswith(b"\n"):
        chunk = player.recv(4096)
        if not chunk:
            break
        received += chunk
    return received


def play(port, message=None, source="127.0.0.1", timeout=30):
    """One player: waits for the prompt, sends (the right message unless
    told otherwise), returns what follows it; or the busy answer."""
    with connect(port, source, timeout) as player:
        first = greeting(player)
        if first != PROMPT:
            return first
        player.sendall(MESSAGE if message is None else message)
        reply = b""
        while chunk := player.recv(4096):
            reply += chunk
        return reply


def healthcheck(port, *options):
    return subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "deploy", "healthcheck"),
                           "--port", str(port), "--fano", FANO, *options],
                          capture_output=True, text=True, timeout=60)


def source(index):
    """The index-th of many loopback addresses, 127.0.1.1 on."""
    return "127.0.%d.%d" % (1 + index // 250, 1 + index % 250)


def concurrently(count, work):
    """Runs work(i) for i in range(count) at once; their results, in order."""
    results = [None] * count
    start = threading.Barrier(count)

    def one(index):
        start.wait()
        try:
            results[index] = work(index)
        except OSError as error:
            results[index] = repr(error)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    return results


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

    def test_healthcheck_never_prints_a_flag(self):
        with tempfile.NamedTemporaryFile() as other_flag:
            other_flag.write(b"flag{some-other-deployment}\n")
            other_flag.flush()
            result = healthcheck(self.service.port, "--flag", other_flag.name)
        self.assertEqual(result.returncode, 1)
        said = result.stdout + result.stderr
        self.assertNotIn("flag{", said)
        self.assertRegex(said, r"expected 29 bytes \(sha256 [0-9a-f]{12}\) after the prompt, "
                               r"got %d bytes \(sha256 [0-9a-f]{12}\)" % len(FLAG_REPLY))

    def test_hundred_concurrent_players_from_25_addresses_each_get_the_flag(self):
        began = time.monotonic()
        replies = concurrently(100, lambda i: play(self.service.port, source=source(i % 25)))
        took = time.monotonic() - began
        got = sum(reply == FLAG_REPLY for reply in replies)
        print("100 concurrent players: %d got the flag in %.2fs" % (got, took))
        self.assertEqual(got, 100, [r for r in replies if r != FLAG_REPLY][:3])

    def test_healthcheck_passes_beside_fifty_idle_connections(self):
        idle = [connect(self.service.port, source(i % 13)) for i in range(50)]
        try:
            for connection in idle:
                self.assertEqual(greeting(connection), PROMPT)
            result = healthcheck(self.service.port)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        finally:
            for connection in idle:
                connection.close()

    def test_a_second_address_is_served_while_the_first_sits_at_its_cap(self):
        held = [connect(self.service.port, "127.0.0.1") for _ in range(4)]
        try:
            for connection in held:
                self.assertEqual(greeting(connection), PROMPT)
            began = time.monotonic()
            self.assertEqual(play(self.service.port, source="127.0.0.1"), BUSY)
            self.assertLess(time.monotonic() - began, 2, "the busy answer comes at once")
            self.assertEqual(play(self.service.port, source="127.0.0.2"), FLAG_REPLY)
        finally:
            for connection in held:
                connection.close()

    def test_player_leaving_midway_leaves_no_process(self):
        before = set(self.service.descendants())
        for _ in range(5):
            with connect(self.service.port, "127.0.0.3", timeout=10) as player:
                greeting(player)
        deadline = time.monotonic() + 10
        while set(self.service.descendants()) - before and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(set(self.service.descendants()) - before, set())


class LogLines(unittest.TestCase):
    """One logfmt line per connection, whatever became of it."""

    def test_each_outcome_is_one_line(self):
        service = Service("--idle", "1", "--max-connections", "2", "--per-peer", "1")
        try:
            self.assertEqual(play(service.port, source="127.0.0.2"), FLAG_REPLY)
            self.assertEqual(play(service.port, b"wrong", source="127.0.0.3"), b"")
            with connect(service.port, "127.0.0.4") as first:
                self.assertEqual(greeting(first), PROMPT)
                self.assertEqual(play(service.port, source="127.0.0.4"), BUSY)
                with connect(service.port, "127.0.0.5") as second:
                    self.assertEqual(greeting(second), PROMPT, service.logged())
                    self.assertEqual(play(service.port, source="127.0.0.6"), BUSY)
                    # Both say nothing: the idle limit closes them.
                    self.assertEqual(first.recv(64), b"")
                    self.assertEqual(second.recv(64), b"")
            deadline = time.monotonic() + 10
            while len(service.log_lines()) < 6 and time.monotonic() < deadline:
                time.sleep(0.1)
            outcomes = sorted((line.group(1).split(":")[0], line.group(2), int(line.group(3)))
                              for line in service.log_lines())
            print("\n".join(line for line in service.logged().splitlines() if "outcome=" in line))
            self.assertEqual(outcomes, [
                ("127.0.0.2", "solved", len(PROMPT) + len(FLAG_REPLY)),
                ("127.0.0.3", "answered", len(PROMPT)),
                ("127.0.0.4", "idle", len(PROMPT)),
                ("127.0.0.4", "refused-per-peer", len(BUSY)),
                ("127.0.0.5", "idle", len(PROMPT)),
                ("127.0.0.6", "busy", len(BUSY)),
            ])
            self.assertNotIn(read_file(os.path.join(SAMPLE, "flag")).decode().strip(),
                             service.logged())
            self.assertTrue(all(line.endswith(" pow=none") for line in service.logged().splitlines()
                                if "outcome=" in line))
        finally:
            service.stop()


class ProofOfWork(unittest.TestCase):
    """--pow 1: a puzzle first, then the challenge exactly as without it."""

    @classmethod
    def setUpClass(cls):
        cls.service = Service("--pow", "1", "--idle", "2")

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def ask(self, source):
        """Connects; the socket and the challenge the instruction line names."""
        player = connect(self.service.port, source, timeout=10)
        line = greeting(player)
        found = re.search(rb"\(difficulty 1\): send the line that \"fano pow solve "
                          rb"(fano-pow\.1\.[0-9a-f]{32})\" prints\n$", line)
        self.assertIsNotNone(found, line)
        return player, found.group(1).decode()

    def test_a_solved_puzzle_opens_the_challenge_as_without_it(self):
        player, challenge = self.ask("127.0.0.2")
        with player:
            player.sendall(fano("pow", "solve", challenge))
            self.assertEqual(greeting(player), PROMPT)
            player.sendall(MESSAGE)
            reply = b""
            while chunk := player.recv(4096):
                reply += chunk
            self.assertEqual(reply, FLAG_REPLY)
        for options, said in [((), "flag received"), (("--wrong",), "wrong message rejected")]:
            result = healthcheck(self.service.port, *options)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn(said, result.stdout)

    def test_anything_but_the_solution_is_refused_and_the_challenge_never_starts(self):
        refusal = b"proof of work: no valid solution, goodbye\n"
        cases = [
            ("wrong", lambda challenge: b"1234abcd\n"),
            ("another challenge's", lambda challenge: fano(
                "pow", "solve", "fano-pow.1.00112233445566778899aabbccddeeff")),
            ("truncated", lambda challenge: fano("pow", "solve", challenge)[:-5] + b"\n"),
            ("garbage", lambda challenge: b"\x00\xff garbage\n"),
            ("empty", lambda challenge: b"\n"),
            ("oversized", lambda challenge: b"1" * 5000),
            ("missing", None),
            ("none in time", lambda challenge: b""),
        ]
        for index, (name, answer) in enumerate(cases):
            with self.subTest(name):
                player, challenge = self.ask("127.0.0.%d" % (10 + index))
                with player:
                    if answer is None:
                        player.shutdown(socket.SHUT_WR)
                    else:
                        player.sendall(answer(challenge))
                    began = time.monotonic()
                    self.assertEqual(greeting(player), refusal)
                    try:
                        closed = player.recv(64) == b""
                    except ConnectionResetError:  # unread bytes left make the close a reset
                        closed = True
                    self.assertTrue(closed, "the connection closes")
                    if name == "none in time":
                        self.assertGreaterEqual(time.monotonic() - began, 1.5)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            failed = [line for line in self.service.logged().splitlines()
                      if "outcome=pow-failed" in line and " pow=failed" in line]
            if len(failed) >= len(cases):
                break
            time.sleep(0.1)
        self.assertEqual(len(failed), len(cases), self.service.logged())
        self.assertIn("outcome=solved", self.service.logged())
        self.assertIn("pow=passed", self.service.logged())


class Burst(unittest.TestCase):
    def test_thousand_players_each_get_the_flag_or_the_busy_answer(self):
        service = Service()
        try:
            began = time.monotonic()
            replies = concurrently(1000, lambda i: (play(service.port, source=source(i // 4)),
                                                    time.monotonic() - began))
            answered = [reply for reply in replies if isinstance(reply, tuple)]
            flags = sum(1 for reply, _ in answered if reply == FLAG_REPLY)
            busy = sum(1 for reply, _ in answered if reply == BUSY)
            slowest = max((took for _, took in answered), default=0)
            print("1000 players at once: %d got the flag, %d the busy answer, the last after %.1fs"
                  % (flags, busy, slowest))
            others = [reply for reply in replies
                      if not isinstance(reply, tuple) or reply[0] not in (FLAG_REPLY, BUSY)]
            self.assertEqual(others, [])
            self.assertLess(slowest, 30)
            self.assertGreaterEqual(flags, 100)
        finally:
            service.stop()


class Lifecycle(unittest.TestCase):
    def assert_cleaned_up(self, service, user=USER):
        deadline = time.monotonic() + 10
        while (service.runtime_left() or user_processes(user)) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(service.runtime_left(), [], "the runtime copies are removed")
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode), "the host is left as it was")
        self.assertEqual(user_processes(user), [], "no session outlives the service")

    def test_listener_killed_ends_the_service_and_cleans_up(self):
        service = Service("--grace", "1")
        try:
            held = connect(service.port, "127.0.0.2")
            self.assertEqual(greeting(held), PROMPT)
            listener = [pid for pid, name in service.descendants().items() if name == "xinetd"]
            self.assertEqual(len(listener), 1)
            os.kill(listener[0], signal.SIGKILL)
            self.assertNotEqual(service.process.wait(timeout=20), 0)
            self.assertIn("the listener ended", service.logged())
            self.assert_cleaned_up(service)
            held.close()
        finally:
            service.stop()

    def hold_then_stop(self, service):
        """A session waiting at the prompt, then SIGTERM to the service's
        process group; the session's socket."""
        held = connect(service.port, "127.0.0.2")
        self.assertEqual(greeting(held), PROMPT)
        os.killpg(service.process.pid, signal.SIGTERM)
        return held

    def test_group_sigterm_gives_sessions_their_grace_then_cleans_up(self):
        service = Service("--grace", "2")
        try:
            began = time.monotonic()
            held = self.hold_then_stop(service)
            # The session still answers within its grace time.
            held.sendall(MESSAGE)
            reply = b""
            while chunk := held.recv(4096):
                reply += chunk
            self.assertEqual(reply, FLAG_REPLY)
            service.process.wait(timeout=30)
            print("stopped after %.1fs" % (time.monotonic() - began))
            self.assert_cleaned_up(service)
            held.close()
        finally:
            service.stop()

    def test_stop_kills_sessions_past_their_grace(self):
        service = Service("--grace", "1")
        try:
            began = time.monotonic()
            held = self.hold_then_stop(service)
            self.assertEqual(held.recv(64), b"", "the idle session is ended")
            service.process.wait(timeout=30)
            self.assertLess(time.monotonic() - began, 10)
            self.assert_cleaned_up(service)
            held.close()
        finally:
            service.stop()

    def test_refusals_before_the_banner(self):
        with tempfile.TemporaryDirectory() as empty_flag, socket.socket() as taken:
            for name in ("corpus.txt", "passage.txt"):
                shutil.copy(os.path.join(SAMPLE, name), empty_flag)
            open(os.path.join(empty_flag, "flag"), "w").close()
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            cases = [
                (["--port", "70000"], "not a TCP port (1 to 65535): 70000"),
                (["--port", "0"], "not a positive whole number: 0"),
                (["--idle", "soon"], "not a positive whole number: soon"),
                (["--dir", "/nonexistent"], "no deployment directory: /nonexistent"),
                (["--dir", empty_flag], "the flag %s/flag is empty" % empty_flag),
                (["--port", str(taken.getsockname()[1])], "cannot listen on 127.0.0.1:%d"
                 % taken.getsockname()[1]),
                (["--memory", "1000000"], "the sandbox or its limits keep the challenge"),
            ]
            for options, reason in cases:
                with self.subTest(options=options), tempfile.TemporaryDirectory() as tmp:
                    os.chmod(tmp, 0o755)
                    arguments = ["--dir", DEPLOYMENT, "--port", str(free_port())] + options
                    result = subprocess.run(
                        [os.path.join(ROOT, "deploy", "serve"), "--binary",
                         os.path.join(BUILD, "challenge"), "--fano", FANO, "--launch", LAUNCH, "--widen-backlog", WIDEN,
                         *arguments], capture_output=True, text=True, timeout=60,
                        env=dict(os.environ, TMPDIR=tmp))
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(reason, result.stderr)
                    self.assertNotIn("serving", result.stderr)
                    self.assertEqual(os.listdir(tmp), [])

    def test_binary_built_for_another_passage_is_refused(self):
        with tempfile.TemporaryDirectory() as deployment:
            for name in ("corpus.txt", "flag"):
                shutil.copy(os.path.join(SAMPLE, name), deployment)
            with open(os.path.join(deployment, "passage.txt"), "w") as passage:
                passage.write("Some other passage.\n")
            result = subprocess.run(
                [os.path.join(ROOT, "deploy", "serve"), "--dir", deployment, "--port",
                 str(free_port()), "--binary", os.path.join(BUILD, "challenge"), "--fano", FANO,
                 "--launch", LAUNCH, "--widen-backlog", WIDEN], capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 1)
            self.assertIn("does not open its gate", result.stderr)

    def test_check_only_builds_for_the_passage_and_stops(self):
        result = subprocess.run([os.path.join(ROOT, "deploy", "serve"), "--check-only"],
                                capture_output=True, text=True, timeout=600)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("ready to serve", result.stderr)


class TwoServices(unittest.TestCase):
    def test_one_full_service_leaves_another_users_service_healthy(self):
        full = Service("--max-connections", "2", user="fano-test-full")
        other = Service(user="fano-test-other")
        held = []
        try:
            held = [connect(full.port, source(i)) for i in range(2)]
            for connection in held:
                self.assertEqual(greeting(connection), PROMPT)
            self.assertEqual(play(full.port, source="127.0.0.9"), BUSY)
            # Once both sessions have settled.
            deadline = time.monotonic() + 5
            while len(user_processes("fano-test-full")) > 6 and time.monotonic() < deadline:
                time.sleep(0.1)
            per_session = len(user_processes("fano-test-full")) / 2
            print("processes per session as the service's user: %g" % per_session)
            self.assertLessEqual(per_session, 3)
            result = healthcheck(other.port)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        finally:
            for connection in held:
                connection.close()
            full.stop()
            other.stop()


class CtfdChallenge(unittest.TestCase):
    def test_challenge_file_names_the_service_the_flag_and_the_downloads(self):
        with tempfile.TemporaryDirectory() as out:
            subprocess.run([os.path.join(ROOT, "deploy", "ctfd-challenge"), "--dir", SAMPLE,
                            "--host", "challs.example.org", "--port", "31337", "--out", out,
                            "--pow"], check=True, capture_output=True)
            # Every value is written in JSON's string form, which YAML reads alike.
            fields, lists, current = {}, {}, None
            for line in read_file(os.path.join(out, "challenge.yml")).decode().splitlines():
                if line.startswith("  - "):
                    lists.setdefault(current, []).append(json.loads(line[4:]))
                else:
                    current, value = line.split(": ", 1) if ": " in line else (line[:-1], "")
                    fields[current] = value
            self.assertEqual(json.loads(fields["connection_info"]), "nc challs.example.org 31337")
            self.assertEqual(fields["type"], "standard")
            self.assertEqual(lists["flags"], [read_file(os.path.join(SAMPLE, "flag")).decode().strip()])
            self.assertEqual(lists["files"], ["dist/corpus.txt", "dist/pow.py"])
            self.assertEqual(read_file(os.path.join(out, "dist", "corpus.txt")),
                             read_file(os.path.join(SAMPLE, "corpus.txt")))
            passage = read_file(os.path.join(SAMPLE, "passage.txt")).decode().strip()
            for name in ("challenge.yml", "dist/corpus.txt"):
                self.assertNotIn(passage, read_file(os.path.join(out, name)).decode(errors="replace"))


def launch(stdin, *options, binary=None):
    """The launcher run directly, as the listener runs it; its log line."""
    with tempfile.NamedTemporaryFile() as log:
        subprocess.run([LAUNCH, "--dir", DEPLOYMENT, "--binary", binary or PROBE,
                        "--uid", subprocess.check_output(["id", "-u", USER], text=True).strip(),
                        "--gid", subprocess.check_output(["id", "-g", USER], text=True).strip(),
                        "--log", log.name, *options],
                       stdin=stdin, capture_output=True, timeout=60, check=True)
        return read_file(log.name).decode()


class Launcher(unittest.TestCase):
    """The sandbox and its limits, with the probe in place of the challenge."""

    @classmethod
    def setUpClass(cls):
        Service().stop()  # makes the service's user, if this machine has none yet

    def test_limits_end_the_session_with_their_outcome(self):
        cases = [
            (b"spin\n", ["--cpu", "1"], "cpu-limit"),
            (b"hog\n", [], "memory-limit"),
            (None, ["--idle", "1"], "idle"),
            (None, ["--wall", "1", "--idle", "5"], "wall"),
        ]
        for given, options, outcome in cases:
            with self.subTest(outcome=outcome):
                if given is None:
                    # A peer that stays connected and says nothing.
                    reader, writer = os.pipe()
                    try:
                        line = launch(reader, *options)
                    finally:
                        os.close(reader)
                        os.close(writer)
                else:
                    with tempfile.TemporaryFile() as stdin:
                        stdin.write(given)
                        stdin.seek(0)
                        line = launch(stdin, *options)
                self.assertRegex(line, r"^time=\S+ peer=local outcome=%s duration_ms=\d+ sent=0 pow=none\n$"
                                 % outcome)

    def test_probe_can_harm_nothing(self):
        with socket.socket() as listener, tempfile.TemporaryFile() as stdin, \
                tempfile.NamedTemporaryFile() as log:
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            stdin.write(b"%d %d\n" % (listener.getsockname()[1], os.getpid()))
            stdin.seek(0)
            before = sorted(os.listdir(DEPLOYMENT))
            result = subprocess.run(
                [LAUNCH, "--dir", DEPLOYMENT, "--binary", PROBE, "--procs", "20", "--log", log.name,
                 "--uid", subprocess.check_output(["id", "-u", USER], text=True).strip(),
                 "--gid", subprocess.check_output(["id", "-g", USER], text=True).strip()],
                stdin=stdin, capture_output=True, text=True, timeout=60)
            print(result.stdout)
            report = dict(line.split(": ", 1) for line in result.stdout.splitlines())
            self.assertEqual(report["uid"], subprocess.check_output(["id", "-u", USER],
                                                                    text=True).strip())
            for attempt in ("write corpus", "create in deployment", "create in root",
                            "connect to host", "signal host process", "read host passwd",
                            "allocate 256 MiB"):
                self.assertEqual(report[attempt], "denied", attempt)
            self.assertEqual(report["visible processes"], "0")
            self.assertLess(int(report["children at once"]), 20)
            self.assertEqual(sorted(os.listdir(DEPLOYMENT)), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
