#!/usr/bin/python3
"""The operator's scripts: deploy/healthcheck against small services on
loopback ports (one runs the real challenge per connection), and
deploy/ctfd-challenge's files read back with a YAML parser and checked against
ctfcli's documented format (ctfd_format.py), and deploy/build-image with a
stand-in podman.

Run by CTest with BUILD_DIR set to a build tree that holds `fano` and
`challenge` (built for the sample passage). Needs no root. Every loop is
bounded in count and time; every process a test starts is ended by its id.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

import yaml

import ctfd_format
import described_play
from loopback import (BROKEN, BUILD, BUSY, CHALLENGE, CTFD, FANO, HEALTHCHECK, ROOT, SAMPLE, SECONDS,
                      free_port, help_entries, read_file, read_line, read_to_end, write_file)
from team_fano import TEAM_FANO, run_team_fano

# Where the operator's scripts look for fano: copied beside them, as the image does.
FANO_TOOL = os.path.join(ROOT, "deploy", "fano_tool.py")
# What the CTFd tools share, ctfd-challenge included (the ticket field's name).
CTFD_API = os.path.join(ROOT, "deploy", "ctfd", "ctfd_api.py")
PASSAGE_TEXT = read_file(os.path.join(SAMPLE, "passage.txt")).decode().strip()
# The service's first words with tickets on, and the team id the
# healthcheck mints its own ticket for.
TICKET_PLEASE = b"Ticket please:\n"
HEALTHCHECK_TEAM = "fano-healthcheck"
POW_LINE = (b'proof of work (difficulty 1): run "python3 pow.py solve fano-pow.1.%s" '
            b"(pow.py comes with this challenge) and send the line it prints\n" % (b"7" * 32))


def run(command, *arguments, cwd=None):
    """A script run as an operator would; output as text, 80 columns."""
    return subprocess.run([command, *arguments], capture_output=True, text=True, cwd=cwd,
                          timeout=60, env=dict(os.environ, COLUMNS="80"))


def said(result):
    return result.stdout + result.stderr


class FakeService:
    """A loopback listener that gives each connection to `handle`, one at a
    time, and keeps what each client sent. Stops on stop() or after a bounded
    number of connections."""

    def __init__(self, handle, connections=4):
        self.handle = handle
        self.received = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, args=(connections,))
        self.thread.start()

    def _serve(self, connections):
        served = 0
        while served < connections and not self.stopping.is_set():
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            served += 1
            with connection:
                connection.settimeout(SECONDS)
                self.received.append(self.handle(connection))

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=SECONDS)
        self.listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


def until_closed(connection):
    """What the client sends until it closes; bounded by the socket's timeout."""
    return read_to_end(connection, reset=b"", timed_out=b"")


def greets(*pieces):
    """A handler that sends `pieces` as separate writes, then only listens."""
    def handle(connection):
        for piece in pieces:
            connection.sendall(piece)
        return until_closed(connection)
    return handle


def closes_at_once(connection):
    return b""


def run_challenge(connection, deployment):
    """The real challenge on the connection, in `deployment`, as the
    listener runs it. A socket with a timeout is non-blocking underneath,
    which the challenge's one read must not see."""
    connection.setblocking(True)
    process = subprocess.Popen([CHALLENGE], stdin=connection.fileno(),
                               stdout=connection.fileno(), cwd=deployment)
    try:
        process.wait(timeout=SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    return b""


def challenge_in(deployment):
    return lambda connection: run_challenge(connection, deployment)


def answers_anything(connection):
    """A broken service: the flag for whatever comes after the prompt."""
    connection.sendall(b"Say something:\n")
    message = connection.recv(4096)
    connection.sendall(b"flag{broken}\n")
    return message


def answers_nothing(connection):
    """A service built for another passage: the prompt, then nothing for the
    sample's message."""
    connection.sendall(b"Say something:\n")
    return connection.recv(4096)


def pow_then(deployment):
    """A handler: a proof of work in the service's new wording, checked
    against `fano pow solve`, then the challenge in `deployment`; what the
    client answered."""
    def handle(connection):
        connection.sendall(POW_LINE)
        answer = read_line(connection)
        if not answer.endswith(b"\n"):
            return answer
        token = re.search(rb"fano-pow\.\d+\.[0-9a-f]+", POW_LINE).group().decode()
        if answer == subprocess.run([FANO, "pow", "solve", token], capture_output=True,
                                    check=True, timeout=SECONDS).stdout:
            run_challenge(connection, deployment)
        return answer
    return handle


pow_then_challenge = pow_then(SAMPLE)


def ticket_then(ticket, rest):
    """The service with tickets on: `Ticket please:`, one line that must be
    the ticket, then `rest` (the proof of work, or the challenge)."""
    def handle(connection):
        connection.sendall(TICKET_PLEASE)
        line = read_line(connection)
        if line == ticket + b"\n":
            rest(connection)
        return line
    return handle


class IsolatedHealthcheck:
    """deploy/healthcheck copied into an empty tree: no sample, no fano
    unless placed there, as in a fresh image."""

    def __init__(self, fano_places=()):
        self.root = tempfile.mkdtemp(prefix="operator-test-")
        os.makedirs(os.path.join(self.root, "deploy"))
        self.script = os.path.join(self.root, "deploy", "healthcheck")
        shutil.copy2(HEALTHCHECK, self.script)
        for beside in (FANO_TOOL, POW_PY):
            shutil.copy2(beside, os.path.join(self.root, "deploy"))
        for place in fano_places:
            os.makedirs(os.path.join(self.root, place))
            os.symlink(os.path.abspath(FANO), os.path.join(self.root, place, "fano"))

    def __enter__(self):
        return self

    def __exit__(self, *_):
        shutil.rmtree(self.root)


class HelpIsComplete(unittest.TestCase):
    CASES = [
        ("healthcheck", HEALTHCHECK, ["--host", "--port", "--dir", "--corpus", "--passage",
                                      "--flag", "--sample", "--fano", "--team-key", "--challenge",
                                      "--timeout", "--wrong", "--alive"]),
        ("ctfd-challenge", CTFD, ["--dir", "--sample", "--flag", "--previous-flag", "--passage",
                                  "--binary",
                                  "--no-binary", "--fano", "--host", "--port", "--out",
                                  "--name", "--category", "--value", "--author", "--attribution",
                                  "--description", "--hint", "--tags", "--pow", "--tickets",
                                  "--challenge", "--ticket-field"]),
    ]

    def test_every_option_has_a_description_and_its_default(self):
        for name, script, options in self.CASES:
            with self.subTest(name):
                result = run(script, "--help")
                self.assertEqual(result.returncode, 0, said(result))
                entries = help_entries(result.stdout)
                self.assertEqual(sorted(entries), sorted(["-h", *options]))
                for option in options:
                    self.assertRegex(entries[option], r"\w.*\(default: [^)]+\)$|no default\)$",
                                     option)

    def test_the_summary_is_a_whole_sentence(self):
        for name, script, _ in self.CASES:
            with self.subTest(name):
                paragraphs = run(script, "--help").stdout.split("\n\n")
                self.assertRegex(" ".join(paragraphs[1].split()), r"^[A-Z].*\.$")


class HealthcheckRefuses(unittest.TestCase):
    CASES = [
        ("no deployment named", [], r"no deployment named: give --dir"),
        ("a port alone is no deployment", ["--port", "1337"], r"no deployment named"),
        ("sample and dir together", ["--sample", "--dir", SAMPLE], r"two deployments"),
        ("dir that is not a directory", ["--dir", os.path.join(SAMPLE, "missing")],
         r"--dir .*missing is not a directory"),
        ("corpus without passage", ["--corpus", os.path.join(SAMPLE, "corpus.txt")],
         r"give --passage and --flag"),
        ("no flag for a right message", ["--corpus", os.path.join(SAMPLE, "corpus.txt"),
                                         "--passage", os.path.join(SAMPLE, "passage.txt")],
         r"give --flag"),
        ("alive with wrong", ["--alive", "--wrong"], r"--alive sends nothing"),
        ("port zero", ["--sample", "--port", "0"], r"--port must be 1 to 65535"),
        ("port past 65535", ["--alive", "--port", "65536"], r"--port must be 1 to 65535"),
        ("no time to answer", ["--sample", "--timeout", "0"], r"--timeout must be more than 0"),
        ("fano that is not there", ["--sample", "--fano", os.path.join(SAMPLE, "missing")],
         r"--fano .*missing is not an executable file"),
        ("a challenge's name without a team key", ["--sample", "--challenge", "other"],
         r"--challenge names the challenge for tickets: give --team-key FILE with it"),
        ("alive with a team key", ["--alive", "--team-key", os.path.join(SAMPLE, "flag")],
         r"--alive sends nothing, so --team-key means nothing with it"),
        ("a team key that is not a file",
         ["--sample", "--team-key", os.path.join(SAMPLE, "missing")],
         r"--team-key .*missing is not a file"),
    ]

    def test_refusals_say_why_in_one_line_and_exit_2(self):
        for name, arguments, reason in self.CASES:
            with self.subTest(name):
                result = run(HEALTHCHECK, *arguments)
                self.assertEqual(result.returncode, 2, said(result))
                self.assertRegex(result.stderr.splitlines()[-1], "^healthcheck: error: .*" + reason)
                self.assertEqual(result.stdout, "")

    def test_no_fano_found_names_where_it_looked(self):
        with IsolatedHealthcheck() as tree:
            result = run(tree.script, "--dir", SAMPLE)
        self.assertEqual(result.returncode, 2, said(result))
        self.assertIn("no fano found at %s nor %s" % (
            os.path.join(tree.root, "build-serve", "fano"), os.path.join(tree.root, "build", "fano")),
            result.stderr)


class HealthcheckFindsFano(unittest.TestCase):
    CASES = [
        ("serve's build first", ["build-serve", "build"], "build-serve"),
        ("the usual build tree next, as in the image", ["build"], "build"),
    ]

    def test_it_runs_the_first_present_and_says_which(self):
        for name, places, chosen in self.CASES:
            with self.subTest(name), IsolatedHealthcheck(places) as tree:
                result = run(tree.script, "--dir", SAMPLE, "--port", str(free_port()),
                             "--timeout", "2")
                self.assertEqual(result.returncode, 1, said(result))
                self.assertRegex(result.stdout, r"^healthcheck: failed: cannot connect")
                self.assertTrue(result.stdout.rstrip().endswith(
                    "fano " + os.path.join(tree.root, chosen, "fano")), result.stdout)


class HealthcheckAlive(unittest.TestCase):
    """--alive against fake services, from a tree with neither a deployment
    nor fano: it needs neither."""

    PROMPT = None

    @classmethod
    def setUpClass(cls):
        # The challenge's own prompt, as the operator tool prints it.
        cls.PROMPT = subprocess.run([FANO, "reply"], capture_output=True, check=True).stdout

    def cases(self):
        return [
            ("the prompt", greets(self.PROMPT), 0, r"alive \(prompt\)"),
            ("the prompt in two writes", greets(self.PROMPT[:4], self.PROMPT[4:]), 0,
             r"alive \(prompt\)"),
            ("the busy line", greets(BUSY), 0, r"alive \(busy\)"),
            ("the broken line: nothing can be judged", greets(BROKEN), 1,
             r"failed: the service cannot judge \(b'broken: no sandbox can judge a message now'\)"),
            ("a proof of work", greets(POW_LINE), 0, r"alive \(proof of work\)"),
            ("the ticket's question", greets(TICKET_PLEASE), 0, r"alive \(ticket asked\)"),
            ("nothing", greets(), 1, r"failed: no answer within 1s"),
            ("a close without a word", closes_at_once, 1, r"failed: closed without a word"),
            ("a stranger's line", greets(b"220 mail ready\n"), 1,
             r"failed: unexpected first line b'220 mail ready\\n'"),
            ("half a prompt, then silence", greets(b"Say some"), 1,
             r"failed: no answer within 1s \(got b'Say some'\)"),
        ]

    def test_passes_on_a_greeting_and_never_sends_a_message(self):
        with IsolatedHealthcheck() as tree:
            for name, handle, status, line in self.cases():
                with self.subTest(name), FakeService(handle, connections=1) as service:
                    result = run(tree.script, "--alive", "--port", str(service.port),
                                 "--timeout", "1")
                    service.stop()
                    self.assertEqual(result.returncode, status, said(result))
                    self.assertRegex(result.stdout,
                                     r"^healthcheck: %s.*; service 127\.0\.0\.1:%d\n$"
                                     % (line, service.port))
                    self.assertEqual(service.received, [b""])

    def test_nobody_listening_fails(self):
        result = run(HEALTHCHECK, "--alive", "--port", str(free_port()), "--timeout", "2")
        self.assertEqual(result.returncode, 1, said(result))
        self.assertRegex(result.stdout, r"^healthcheck: failed: cannot connect")


def healthcheck_against(test, handle, arguments, status, line):
    """The healthcheck against one stand-in service, checked for its status,
    its one line and no flag in it; its run, and what the service received."""
    with FakeService(handle, connections=1) as service:
        result = run(HEALTHCHECK, *arguments, "--fano", FANO, "--port", str(service.port),
                     "--timeout", "10")
        service.stop()
    test.assertEqual(result.returncode, status, said(result))
    test.assertRegex(result.stdout, r"^healthcheck: %s" % line)
    test.assertEqual(len(result.stdout.splitlines()), 1, result.stdout)
    test.assertNotIn("flag{", said(result))
    return result, service.received


class HealthcheckPlays(unittest.TestCase):
    """The whole exchange against the real challenge, run per connection."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="operator-test-")
        # The sample's corpus with another flag: a right message gets a
        # flag that is not the one the healthcheck expects.
        cls.other = os.path.join(cls.scratch, "other")
        os.makedirs(cls.other)
        shutil.copy(os.path.join(SAMPLE, "corpus.txt"), cls.other)
        write_file(os.path.join(cls.other, "flag"), b"flag{some-other-deployment}\n")
        cls.flag_copy = os.path.join(cls.scratch, "flag-copy")
        shutil.copy(os.path.join(SAMPLE, "flag"), cls.flag_copy)
        # A service whose own flag is broken: two lines.
        cls.broken = os.path.join(cls.scratch, "broken")
        os.makedirs(cls.broken)
        shutil.copy(os.path.join(SAMPLE, "corpus.txt"), cls.broken)
        write_file(os.path.join(cls.broken, "flag"), b"flag{one}\nflag{two}\n")
        # Mounted flags the flag rule refuses, as a bad rotation leaves them.
        cls.refused = {}
        for name, flag in [("empty", b""), ("blank", b" \t\n"), ("cr", b"flag{cr}\r\n"),
                           ("lines", b"flag{one}\nflag{two}\n")]:
            cls.refused[name] = os.path.join(cls.scratch, "refused-" + name)
            write_file(cls.refused[name], flag)
        cls.refused["absent"] = os.path.join(cls.scratch, "refused-absent")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def cases(self):
        sample_flag = os.path.join(SAMPLE, "flag")
        corpus, passage = os.path.join(SAMPLE, "corpus.txt"), os.path.join(SAMPLE, "passage.txt")
        return [
            ("the flag arrives", challenge_in(SAMPLE), ["--sample"], 0,
             r"ok \(flag received\); service 127\.0\.0\.1:\d+, deployment %s \(the sample\), "
             r"flag %s, fano %s$" % (re.escape(SAMPLE), re.escape(sample_flag), re.escape(FANO))),
            ("a proof of work in the new wording is solved first", pow_then_challenge,
             ["--sample"], 0, r"ok \(flag received\)"),
            ("a wrong message gets nothing", challenge_in(SAMPLE), ["--sample", "--wrong"], 0,
             r"ok \(wrong message rejected\); .*flag not needed \(--wrong\)"),
            ("a flag file overrides DIR/flag", challenge_in(SAMPLE),
             ["--dir", SAMPLE, "--flag", self.flag_copy], 0,
             r"ok \(flag received\); .*deployment %s, flag %s,"
             % (re.escape(SAMPLE), re.escape(self.flag_copy))),
            ("files named one by one", challenge_in(SAMPLE),
             ["--corpus", corpus, "--passage", passage, "--flag", sample_flag], 0,
             r"ok \(flag received\); service [^,]+, corpus %s, passage %s, flag %s,"
             % (re.escape(corpus), re.escape(passage), re.escape(sample_flag))),
            ("another deployment served: nothing follows the message", answers_nothing,
             ["--sample"], 1,
             r"failed: expected 37 bytes \(sha256 [0-9a-f]{12}\) after the prompt, got nothing: "
             r"the message made from this deployment is wrong there; is the service serving "
             r"another deployment \(another passage or corpus\)\?; service "),
            ("another flag served", challenge_in(self.other), ["--sample"], 1,
             r"failed: expected 37 bytes \(sha256 [0-9a-f]{12}\) after the prompt, "
             r"got 29 bytes \(sha256 [0-9a-f]{12}\)"),
            *[("a refused mounted flag (%s), and the service's own flag served" % name,
               challenge_in(SAMPLE), ["--sample", "--flag", self.refused[name]], 0,
               r"ok \(previous flag served: the mounted flag is refused, so the service keeps "
               r"the flag it had, 37 bytes \(sha256 [0-9a-f]{12}\), until a good one is "
               r"mounted; fano flag says: %s.*\); .*flag %s,"
               % (reason % re.escape(self.refused[name]), re.escape(self.refused[name])))
              for name, reason in [
                  ("empty", "the flag in %s is empty"),
                  ("blank", "the flag in %s is only whitespace"),
                  ("cr", "the flag in %s holds a carriage return at offset 8"),
                  ("lines", "the flag in %s is more than one line"),
                  ("absent", "cannot open flag %s")]],
            ("a refused mounted flag, and no well-formed flag served", challenge_in(self.broken),
             ["--sample", "--flag", self.refused["empty"]], 1,
             r"failed: the mounted flag is refused \(the flag in %s is empty\), and the service "
             r"hands out no well-formed flag either \(got 21 bytes"
             % re.escape(self.refused["empty"])),
            ("a busy service", greets(BUSY), ["--sample"], 1, r"failed: the service is busy"),
            ("a service that cannot judge", greets(BROKEN), ["--sample"], 1,
             r"failed: the service cannot judge"),
            ("a service that answers any message with a flag", answers_anything,
             ["--sample", "--wrong"], 1,
             r"failed: expected nothing after the prompt, got 13 bytes"),
        ]

    def test_passes_only_on_the_expected_reply_and_never_prints_a_flag(self):
        for name, handle, arguments, status, line in self.cases():
            with self.subTest(name):
                healthcheck_against(self, handle, arguments, status, line)


class HealthcheckTickets(unittest.TestCase):
    """With --team-key, against a stand-in for a service with tickets on:
    the ticket the healthcheck mints for its own team goes first, and only
    that team's flag passes."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="operator-test-")
        cls.key = os.path.join(cls.scratch, "team.key")
        write_file(cls.key, os.urandom(32))
        cls.short_key = os.path.join(cls.scratch, "short.key")
        write_file(cls.short_key, os.urandom(16))
        cls.ticket = run_team_fano("ticket", "--team-key", cls.key,
                                   HEALTHCHECK_TEAM).strip().encode()
        # The sample served as a service with team flags serves it: the
        # flag file's text replaced by a team's flag, its line end kept.
        cls.served = {}
        for team in (HEALTHCHECK_TEAM, "team-7"):
            cls.served[team] = os.path.join(cls.scratch, team)
            os.makedirs(cls.served[team])
            shutil.copy(os.path.join(SAMPLE, "corpus.txt"), cls.served[team])
            write_file(os.path.join(cls.served[team], "flag"), run_team_fano(
                "team-flag", "--team-key", cls.key, "--flag", os.path.join(SAMPLE, "flag"),
                team).encode())
        cls.empty_flag = os.path.join(cls.scratch, "empty-flag")
        write_file(cls.empty_flag, b"")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def cases(self):
        own = self.served[HEALTHCHECK_TEAM]
        with_key = ["--sample", "--team-key", self.key]
        return [
            ("its own team's flag arrives", ticket_then(self.ticket, challenge_in(own)), with_key,
             0, r"ok \(flag of team fano-healthcheck received\); service [^,]+, deployment %s "
             r"\(the sample\), flag \S+, team key %s \(challenge fano, team fano-healthcheck\), "
             r"fano " % (re.escape(SAMPLE), re.escape(self.key))),
            ("the ticket, then a proof of work", ticket_then(self.ticket, pow_then(own)),
             with_key, 0, r"ok \(flag of team fano-healthcheck received\)"),
            ("a wrong message gets nothing", ticket_then(self.ticket, challenge_in(own)),
             with_key + ["--wrong"], 0, r"ok \(wrong message rejected\)"),
            ("another team's flag", ticket_then(self.ticket, challenge_in(self.served["team-7"])),
             with_key, 1, r"failed: expected \d+ bytes \(sha256 [0-9a-f]{12}\) after the prompt, "
             r"got \d+ bytes"),
            ("the base flag, as from a service without team flags",
             ticket_then(self.ticket, challenge_in(SAMPLE)), with_key, 1,
             r"failed: expected \d+ bytes \(sha256 [0-9a-f]{12}\) after the prompt, got 37 bytes"),
            ("the ticket refused", greets(TICKET_PLEASE, b"ticket: forged; send your ticket\n"),
             with_key, 1, r"failed: the service refuses the healthcheck's ticket "
             r"\(b'ticket: forged; send your ticket'\): is --team-key the service's key"),
            ("busy once the ticket is taken", greets(TICKET_PLEASE, BUSY), with_key, 1,
             r"failed: the service is busy"),
            ("a ticket asked, and no key to mint one", ticket_then(self.ticket, challenge_in(own)),
             ["--sample"], 1, r"failed: the service asks for a ticket first "
             r"\(b'Ticket please:'\): give --team-key FILE, and the healthcheck mints its own "
             r"for the team id fano-healthcheck"),
            ("a key, and a service that asks for no ticket", challenge_in(SAMPLE), with_key, 1,
             r"failed: --team-key is given, but the service asks for no ticket \(its first "
             r"line: b'Say something:\\n'\)"),
            ("a key fano refuses", ticket_then(self.ticket, challenge_in(own)),
             ["--sample", "--team-key", self.short_key], 1,
             r"failed: fano reply failed: fano: the team key \S+ is 16 bytes"),
            ("a refused mounted flag, and the team's flag still served",
             ticket_then(self.ticket, challenge_in(own)), with_key + ["--flag", self.empty_flag],
             0, r"ok \(previous flag served: the mounted flag is refused"),
            ("a refused mounted flag, and a flag of no team served",
             ticket_then(self.ticket, challenge_in(SAMPLE)),
             with_key + ["--flag", self.empty_flag], 1,
             r"failed: the mounted flag is refused \(.*\), and the flag the service hands out "
             r"names no team fano-healthcheck"),
        ]

    def test_its_own_ticket_first_and_only_its_own_teams_flag(self):
        key = read_file(self.key)
        for name, handle, arguments, status, line in self.cases():
            with self.subTest(name):
                result, received = healthcheck_against(self, handle, arguments, status, line)
                for secret in ("ticket{", key.hex()):
                    self.assertNotIn(secret, said(result))
                # Nothing but its own ticket, or nothing at all, answers the question
                # (no connection at all when fano refuses the key first).
                if handle.__qualname__.startswith("ticket_then"):
                    self.assertIn(received, [[self.ticket + b"\n"], [b""], []])


POW_PY = os.path.join(ROOT, "deploy", "pow.py")


class PowPlay(unittest.TestCase):
    """pow.py play, the players' script, against stand-ins: the ticket when
    asked, before the proof of work; a clear failure when one is asked and
    none is given."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="operator-test-")
        cls.ticket = b"ticket{team-1:abcdefghijklmnopqrstuvwxyz234567}"
        cls.ticket_file = os.path.join(cls.scratch, "ticket")
        write_file(cls.ticket_file, b"  " + cls.ticket + b" \r\n")
        cls.two_lines = os.path.join(cls.scratch, "two-lines")
        write_file(cls.two_lines, cls.ticket + b"\n" + cls.ticket + b"\n")
        cls.message = os.path.join(cls.scratch, "message")
        write_file(cls.message, subprocess.run(
            [FANO, "encode", "--corpus", os.path.join(SAMPLE, "corpus.txt"), "--passage",
             os.path.join(SAMPLE, "passage.txt")], capture_output=True, check=True,
            timeout=SECONDS).stdout)
        cls.flag = read_file(os.path.join(SAMPLE, "flag")).strip()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def cases(self):
        by_file = ["--ticket-file", self.ticket_file]
        by_option = ["--ticket", self.ticket.decode()]
        return [
            ("a ticket on the command line", ticket_then(self.ticket, challenge_in(SAMPLE)),
             by_option, 0, None),
            ("a ticket file, spaces and CR LF around it",
             ticket_then(self.ticket, challenge_in(SAMPLE)), by_file, 0, None),
            ("the ticket, then a proof of work", ticket_then(self.ticket, pow_then_challenge),
             by_file, 0, r"^pow\.py: solving fano-pow\.1\.7+$"),
            ("no ticket asked, none given", challenge_in(SAMPLE), [], 0, None),
            ("no ticket asked, one given: not sent", challenge_in(SAMPLE), by_file, 0,
             r"^pow\.py: the service asks for no ticket; none sent$"),
            ("a ticket asked, none given", ticket_then(self.ticket, challenge_in(SAMPLE)), [], 1,
             r"^pow\.py: the service asks for your team's ticket first \(Ticket please:\): "
             r"give --ticket TICKET or --ticket-file FILE$"),
            ("the ticket refused", greets(TICKET_PLEASE, b"ticket: forged; send yours\n"),
             by_file, 1, r"^pow\.py: the service refuses the ticket \(ticket: forged; send "
             r"yours\)$"),
            ("a ticket file of two lines", ticket_then(self.ticket, challenge_in(SAMPLE)),
             ["--ticket-file", self.two_lines], 1,
             r"^pow\.py: the ticket file \S+ must hold one line, your team's ticket$"),
            ("an empty ticket", ticket_then(self.ticket, challenge_in(SAMPLE)),
             ["--ticket", " "], 1, r"^pow\.py: --ticket must hold one line, your team's ticket$"),
        ]

    def test_the_ticket_goes_first_and_is_never_printed(self):
        for name, handle, arguments, status, line in self.cases():
            with self.subTest(name), FakeService(handle, connections=1) as service:
                result = subprocess.run(
                    [sys.executable, POW_PY, "play", *arguments, "127.0.0.1", str(service.port),
                     self.message], capture_output=True, timeout=SECONDS)
                service.stop()
                self.assertEqual(result.returncode, status, result.stderr)
                if status == 0:
                    self.assertIn(self.flag, result.stdout)
                if line:
                    self.assertRegex(result.stderr.decode().strip(), line)
                self.assertNotIn(self.ticket, result.stdout + result.stderr)

    def test_the_ticket_options_exclude_each_other(self):
        result = subprocess.run([sys.executable, POW_PY, "play", "--ticket", "t", "--ticket-file",
                                 self.ticket_file, "127.0.0.1", "1"], capture_output=True,
                                text=True, timeout=SECONDS)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("not allowed with argument", result.stderr)


def skip_unless_static():
    """ctfd-challenge hands out only a static challenge, which a build under
    the sanitizers does not make."""
    if subprocess.run(["ldd", CHALLENGE], capture_output=True).returncode == 0:
        raise unittest.SkipTest("this build's challenge is dynamically linked (sanitizers), "
                                "and ctfd-challenge hands out only a static one")


class WritesChallenge(unittest.TestCase):
    """ctfd-challenge run into a scratch OUT, read back."""
    HOST, PORT = "challs.example.org", 31337

    @classmethod
    def setUpClass(cls):
        skip_unless_static()

    def setUp(self):
        self.out = os.path.join(tempfile.mkdtemp(prefix="operator-test-"), "out")
        self.addCleanup(shutil.rmtree, os.path.dirname(self.out))

    def write(self, *arguments):
        """ctfd-challenge with this build's fano and, unless told otherwise,
        its challenge (built for the sample's passage) handed out."""
        given = [] if "--no-binary" in arguments or "--binary" in arguments else [
            "--binary", CHALLENGE]
        result = run(CTFD, "--host", self.HOST, "--port", str(self.PORT), "--out", self.out,
                     "--fano", FANO, *given, *arguments)
        self.assertEqual(result.returncode, 0, said(result))
        return result

    def challenge(self):
        with open(os.path.join(self.out, "challenge.yml"), encoding="utf-8") as written:
            return yaml.safe_load(written)


class CtfdChallenge(WritesChallenge):

    def test_the_file_reads_back_as_written(self):
        opening = "Speak the code."
        result = self.write("--sample", "--pow", "--author", "Our team", "--attribution",
                            "Written by [us](https://example.org)", "--description", opening,
                            "--tags", "crypto, compression", "--name", "Fano 2", "--value", "300")
        challenge = self.challenge()
        expected = {
            "name": "Fano 2", "author": "Our team", "category": "crypto",
            "attribution": "Written by [us](https://example.org)", "value": 300,
            "type": "standard", "connection_info": "nc challs.example.org 31337",
            "flags": [read_file(os.path.join(SAMPLE, "flag")).decode().strip()],
            "tags": ["crypto", "compression"],
            "files": ["dist/corpus.txt", "dist/challenge", "dist/NOTICE.txt", "dist/pow.py"],
        }
        self.assertEqual({key: challenge[key] for key in expected}, expected)
        self.assertTrue(challenge["description"].startswith(opening + "\n\n"))
        self.assertEqual(read_file(os.path.join(self.out, "dist", "corpus.txt")),
                         read_file(os.path.join(SAMPLE, "corpus.txt")))
        self.assertEqual(read_file(os.path.join(self.out, "dist", "pow.py")),
                         read_file(os.path.join(ROOT, "deploy", "pow.py")))
        self.assertEqual(sorted(os.listdir(self.out)), ["challenge.yml", "dist"])
        self.assertEqual(sorted(os.listdir(os.path.join(self.out, "dist"))),
                         ["NOTICE.txt", "challenge", "corpus.txt", "pow.py"])
        self.assertIn("from deployment %s (the sample), flag %s"
                      % (SAMPLE, os.path.join(SAMPLE, "flag")), result.stdout)
        self.assertNotIn("flag{", said(result))

    def test_dist_holds_the_served_binary_players_can_run(self):
        self.write("--sample")
        handed_out = os.path.join(self.out, "dist", "challenge")
        self.assertEqual(read_file(handed_out), read_file(CHALLENGE))
        self.assertTrue(os.access(handed_out, os.X_OK))
        for path in (ROOT, BUILD):
            self.assertNotIn(path.encode(), read_file(handed_out))
        notice = " ".join(read_file(os.path.join(self.out, "dist", "NOTICE.txt")).decode().split())
        for words in ("GNU C Library", "LGPL-2.1-or-later", "Runtime Library Exception",
                      "GNU LESSER GENERAL PUBLIC LICENSE"):
            self.assertTrue(words in notice, words)

    def test_the_flag_is_what_fano_flag_prints(self):
        cases = [
            ("one trailing line feed dropped", b"flag{plain}\n", "flag{plain}"),
            ("spaces kept", b" flag{spaced} \n", " flag{spaced} "),
            ("no line feed at all", b"flag{bare}", "flag{bare}"),
        ]
        scratch = os.path.dirname(self.out)
        for name, contents, flag in cases:
            with self.subTest(name):
                flag_file = os.path.join(scratch, "flag")
                write_file(flag_file, contents)
                self.write("--sample", "--flag", flag_file)
                self.assertEqual(self.challenge()["flags"], [flag])

    def test_previous_flags_stay_accepted_through_a_rotation(self):
        scratch = os.path.dirname(self.out)
        paths = {}
        for name, contents in (("new", b"flag{new}\n"), ("old", b"flag{old}\n"),
                               ("older", b"flag{older}")):
            paths[name] = os.path.join(scratch, name)
            write_file(paths[name], contents)
        cases = [
            ("the new flag first, then the old", ["--previous-flag", paths["old"]],
             ["flag{new}", "flag{old}"]),
            ("several, in the order given", ["--previous-flag", paths["old"], "--previous-flag",
                                             paths["older"]], ["flag{new}", "flag{old}",
                                                               "flag{older}"]),
            ("a previous flag equal to the new one listed once",
             ["--previous-flag", paths["new"]], ["flag{new}"]),
            ("the window closed by a run without it", [], ["flag{new}"]),
        ]
        for name, arguments, flags in cases:
            with self.subTest(name):
                self.write("--sample", "--flag", paths["new"], *arguments)
                self.assertEqual(self.challenge()["flags"], flags)

    def test_the_description_says_how_to_send_and_solve(self):
        cases = [
            ("no proof of work", [], [r"one write", r"no line end",
                                      r"`nc challs\.example\.org 31337 < message`",
                                      r"Attached: `challenge`", r"a file `flag` of your own"],
             [r"proof of work", r"pow\.py"]),
            ("a hint", ["--hint", "Mind the order."], [r"\n\nHint: Mind the order\.\n\n"], []),
            ("no binary", ["--no-binary", "--hint", PASSAGE_TEXT],
             [r"Attached: `corpus\.txt`"], [r"`challenge`"]),
            ("a proof of work", ["--pow"],
             [r"one write", r"no line end", r"proof of work comes first",
              r"`python3 pow\.py solve fano-pow\.D\.X`",
              r"`python3 pow\.py play challs\.example\.org 31337 message`"], [r"At difficulty"]),
            ("a proof of work of a given difficulty", ["--pow", "100"],
             [r"proof of work comes first", r"At difficulty 100 it takes `pow\.py` about 0\.6 s",
              r"AMD EPYC"], []),
        ]
        for name, arguments, present, absent in cases:
            with self.subTest(name):
                self.write("--sample", *arguments)
                text = self.challenge()["description"]
                self.assertTrue(text.startswith("Our service only listens"), text)
                for pattern in present:
                    self.assertRegex(text, pattern)
                for pattern in absent:
                    self.assertNotRegex(text, pattern)

    def test_awkward_text_survives_the_round_trip(self):
        cases = [
            ("quotes, colons and a comment sign", 'He said: "#1 \\o/" \'yes\''),
            ("line ends and tabs", "one\ntwo\r\n\tthree"),
            ("letters past ASCII", "Fanø — 符号 🙂"),
            ("characters YAML folds or refuses raw", "a\x85b\u2028c\x7fd\x9fe"),
        ]
        for name, text in cases:
            with self.subTest(name):
                self.write("--sample", "--author", text, "--name", text, "--description", text)
                challenge = self.challenge()
                self.assertEqual(challenge["author"], text)
                self.assertEqual(challenge["name"], text)
                self.assertTrue(challenge["description"].startswith(text.strip() + "\n\n"))

    def test_what_it_writes_is_in_ctfclis_format_and_holds_no_solution(self):
        for name, arguments in [("plain", []), ("with a proof of work", ["--pow"]),
                                ("every field", ["--pow", "--author", "a", "--attribution", "b",
                                                 "--tags", "x,y", "--description", "d"]),
                                ("a rotation's two flags", ["--previous-flag",
                                                            os.path.join(SAMPLE, "flag")])]:
            with self.subTest(name):
                self.write("--sample", *arguments)
                self.assertEqual(ctfd_format.problems(os.path.join(self.out, "challenge.yml")),
                                 [])
                self.assertNotIn("solve.py", self.challenge()["description"])
                self.assertFalse(any(name.startswith("solve") or name.endswith(".md")
                                     for name in os.listdir(os.path.join(self.out, "dist"))))

    def test_a_rerun_without_pow_removes_only_its_own_stale_files(self):
        self.write("--sample", "--pow")
        notes = os.path.join(self.out, "dist", "notes.txt")
        write_file(notes, b"the operator's own\n")
        result = self.write("--sample")
        self.assertEqual(self.challenge()["files"],
                         ["dist/corpus.txt", "dist/challenge", "dist/NOTICE.txt"])
        self.assertFalse(os.path.exists(os.path.join(self.out, "dist", "pow.py")))
        self.assertIn("removed %s" % os.path.join(self.out, "dist", "pow.py"), result.stdout)
        self.assertEqual(read_file(notes), b"the operator's own\n")

    def test_a_pow_py_it_did_not_write_is_kept(self):
        os.makedirs(os.path.join(self.out, "dist"))
        theirs = os.path.join(self.out, "dist", "pow.py")
        write_file(theirs, b"# someone's own\n")
        result = self.write("--sample")
        self.assertEqual(read_file(theirs), b"# someone's own\n")
        self.assertNotIn("removed", result.stdout)


class CtfdChallengeTickets(WritesChallenge):
    """ctfd-challenge --tickets, with the fano that has the team commands
    (or their stand-in)."""
    def write(self, *arguments):
        return super().write("--fano", TEAM_FANO, "--tickets", *arguments)

    def test_the_flags_are_team_flag_patterns_for_each_base_flag(self):
        scratch = os.path.dirname(self.out)
        key = os.path.join(scratch, "team.key")
        write_file(key, os.urandom(32))
        new, old = os.path.join(scratch, "new"), os.path.join(scratch, "old")
        write_file(new, b"flag{new}\n")
        write_file(old, b"old-style\n")
        self.write("--sample", "--flag", new, "--previous-flag", old, "--previous-flag", new)
        flags = self.challenge()["flags"]
        self.assertEqual(flags, [{"type": "regex", "content": run_team_fano(
            "team-flag", "--flag", path, "--regex").strip()} for path in (new, old)])
        for index, path in enumerate((new, old)):
            team_flag = run_team_fano("team-flag", "--team-key", key, "--flag", path,
                                      "team-7").strip()
            self.assertTrue(re.fullmatch(flags[index]["content"], team_flag), team_flag)
            self.assertFalse(re.fullmatch(flags[index]["content"], team_flag + "x"))
        text = read_file(os.path.join(self.out, "challenge.yml"))
        self.assertNotIn(b"flag{new}", text)
        self.assertNotIn(b"ticket{team", text)

    def test_the_description_says_where_the_ticket_is(self):
        cases = [
            ("the default field", [], r'the field "Ticket for fano"'),
            ("the challenge's name", ["--challenge", "other"], r'the field "Ticket for other"'),
            ("a field of its own", ["--ticket-field", "Our ticket"], r'the field "Our ticket"'),
        ]
        for name, arguments, field in cases:
            with self.subTest(name):
                self.write("--sample", *arguments)
                text = self.challenge()["description"]
                for pattern in (field, r"GET /api/v1/teams/me", r"`Ticket please:` and a line end",
                                r"`Say something:` and a line end", r"```python\n"):
                    self.assertRegex(text, pattern)

    def test_what_it_writes_is_in_ctfclis_format(self):
        for arguments in ([], ["--pow"]):
            with self.subTest(arguments):
                self.write("--sample", *arguments)
                self.assertEqual(ctfd_format.problems(os.path.join(self.out, "challenge.yml")),
                                 [])

    def test_the_described_exchanges_win_the_flag(self):
        """The nc line (no proof of work) and the pwntools snippet (with and
        without) from the description, run as written against a service
        that asks for the ticket first."""
        scratch = os.path.dirname(self.out)
        key = os.path.join(scratch, "team.key")
        write_file(key, os.urandom(32))
        ticket = run_team_fano("ticket", "--team-key", key, "team-1").strip().encode()
        message = subprocess.run([FANO, "encode", "--corpus", os.path.join(SAMPLE, "corpus.txt"),
                                  "--passage", os.path.join(SAMPLE, "passage.txt")],
                                 capture_output=True, check=True, timeout=SECONDS).stdout
        flag = read_file(os.path.join(SAMPLE, "flag")).strip()
        for name, arguments, pattern, command, with_pow in described_play.WAYS:
            rest = pow_then_challenge if with_pow else challenge_in(SAMPLE)
            with self.subTest(name), FakeService(ticket_then(ticket, rest), 1) as service:
                self.write("--sample", "--host", "127.0.0.1", "--port", str(service.port),
                           *arguments)
                played = described_play.play(self.challenge()["description"], pattern, command,
                                             ticket, message)
                self.assertEqual(played.returncode, 0, played.stderr)
                self.assertIn(flag, played.stdout)


class CtfdChallengeRefuses(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_unless_static()

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="operator-test-")
        self.addCleanup(shutil.rmtree, self.scratch)
        self.out = os.path.join(self.scratch, "out")

    def deployment(self, flag, corpus=None, passage=None):
        path = os.path.join(self.scratch, "deployment")
        os.makedirs(path, exist_ok=True)
        write_file(os.path.join(path, "corpus.txt"),
                   corpus if corpus is not None else read_file(os.path.join(SAMPLE, "corpus.txt")))
        if flag is not None:
            write_file(os.path.join(path, "flag"), flag)
        if passage is not None:
            write_file(os.path.join(path, "passage.txt"), passage)
        return path

    def file(self, name, contents):
        path = os.path.join(self.scratch, name)
        write_file(path, contents)
        return path

    def cases(self):
        return [
            ("no deployment named, so never the sample's flag", lambda: [],
             r"no deployment named: give --dir DIR, or --sample"),
            ("sample and dir together", lambda: ["--sample", "--dir", SAMPLE], r"two deployments"),
            ("dir that is not a directory", lambda: ["--dir", os.path.join(self.scratch, "none")],
             r"is not a directory"),
            ("no flag file", lambda: ["--dir", self.deployment(None)],
             r"cannot open flag .*flag: No such file"),
            ("an empty flag", lambda: ["--dir", self.deployment(b"\n")], r"flag in .* is empty"),
            ("a proof of work of no difficulty", lambda: ["--sample", "--pow", "0"],
             r"--pow's difficulty must be at least 1"),
            ("a previous flag the flag rule refuses",
             lambda: ["--sample", "--previous-flag", self.file("old-flag", b"flag{a}\r\n")],
             r"the flag in .*old-flag holds a carriage return"),
            ("a flag with a carriage return", lambda: ["--dir", self.deployment(b"flag{a}\r\n")],
             r"flag in .* holds a carriage return"),
            ("a flag of two lines", lambda: ["--dir", self.deployment(b"flag{a}\nflag{b}\n")],
             r"more than one line"),
            ("a corpus that holds the flag",
             lambda: ["--dir", self.deployment(b"flag{x}\n", corpus=b"abc flag{x} abc")],
             r"holds the flag"),
            ("an empty tag", lambda: ["--sample", "--tags", "crypto,,web"], r"--tags has an empty tag"),
            ("an empty description", lambda: ["--sample", "--description", " "],
             r"--description must not be empty"),
            ("port zero", lambda: ["--sample", "--port", "0"], r"--port must be 1 to 65535"),
            ("a ticket option without --tickets", lambda: ["--sample", "--challenge", "x"],
             r"--challenge and --ticket-field need --tickets"),
            ("a challenge's name out of its alphabet",
             lambda: ["--sample", "--tickets", "--challenge", "a b"], r"--challenge must be 1 to 64"),
            ("no word on the binary", lambda: ["--sample", "--no-binary", "--binary", CHALLENGE],
             r"say what players get: --binary PATH .* or --no-binary"),
            ("no fano where it is said to be",
             lambda: ["--sample", "--fano", os.path.join(self.scratch, "none")],
             r"--fano .*none is not an executable file"),
            # What players get must let them learn the passage.
            ("no binary, and the passage in no text", lambda: ["--sample", "--no-binary"],
             r"with --no-binary players can learn the passage only from the description, and "
             r"it does not hold the passage in .*passage\.txt"),
            ("no binary, and no passage to look for",
             lambda: ["--dir", self.deployment(b"flag{x}\n"), "--no-binary", "--description",
                      PASSAGE_TEXT], r"no passage at .*passage\.txt: give --passage FILE"),
            ("a binary, and no passage to check it with",
             lambda: ["--dir", self.deployment(b"flag{x}\n")],
             r"no passage at .*: give --passage FILE \(the binary is checked to open"),
            ("a binary built for another passage",
             lambda: ["--dir", self.deployment(b"flag{x}\n", passage=b"Another passage.\n")],
             r"--binary .* does not open the gate for the passage in .*passage\.txt"),
            ("a binary that holds a path of this machine",
             lambda: ["--sample", "--binary", self.copy_of_challenge(ROOT.encode())],
             r"--binary .* holds the path %s of this machine" % re.escape(ROOT)),
            ("a binary that holds the flag",
             lambda: ["--sample", "--binary",
                      self.copy_of_challenge(read_file(os.path.join(SAMPLE, "flag")).strip())],
             r"--binary .* holds the flag"),
            ("a dynamically linked binary", lambda: ["--sample", "--binary", "/bin/true"],
             r"--binary /bin/true is dynamically linked"),
            ("a binary that is no program",
             lambda: ["--sample", "--binary", os.path.join(SAMPLE, "corpus.txt")],
             r"is not a 64-bit little-endian ELF program"),
        ]

    def test_no_fano_found_names_where_it_looked(self):
        tree = os.path.join(self.scratch, "tree")
        os.makedirs(os.path.join(tree, "deploy"))
        script = os.path.join(tree, "deploy", "ctfd-challenge")
        shutil.copy2(CTFD, script)
        shutil.copy2(FANO_TOOL, os.path.join(tree, "deploy"))
        os.makedirs(os.path.join(tree, "deploy", "ctfd"))
        shutil.copy2(CTFD_API, os.path.join(tree, "deploy", "ctfd"))
        result = run(script, "--host", "h", "--out", self.out, "--dir",
                     self.deployment(b"flag{x}\n"), "--binary", CHALLENGE)
        self.assertEqual(result.returncode, 1, said(result))
        self.assertEqual(result.stderr, "ctfd-challenge: no fano found at %s nor %s; build it or "
                         "give --fano\n" % (os.path.join(tree, "build-serve", "fano"),
                                             os.path.join(tree, "build", "fano")))
        self.assertFalse(os.path.exists(self.out))

    def copy_of_challenge(self, tail):
        """The sample's challenge with `tail` appended: still an ELF program."""
        path = os.path.join(self.scratch, "challenge-copy")
        write_file(path, read_file(CHALLENGE) + tail, mode=0o755)
        return path

    def test_no_binary_is_written_when_the_description_holds_the_passage(self):
        cases = [
            ("in the opening text", ["--description", "Say: " + PASSAGE_TEXT]),
            ("in the hint", ["--hint", "say `%s`" % PASSAGE_TEXT]),
        ]
        for name, arguments in cases:
            with self.subTest(name):
                result = run(CTFD, "--host", "h", "--out", self.out, "--fano", FANO, "--sample",
                             "--no-binary", *arguments)
                self.assertEqual(result.returncode, 0, said(result))
                self.assertEqual(sorted(os.listdir(os.path.join(self.out, "dist"))),
                                 ["corpus.txt"])

    def test_refusals_say_why_and_write_nothing(self):
        for name, arguments, reason in self.cases():
            with self.subTest(name):
                given = arguments()
                if "--binary" not in given and "--no-binary" not in given:
                    given += ["--binary", CHALLENGE]
                result = run(CTFD, "--host", "h", "--out", self.out, "--fano", FANO, *given)
                self.assertNotEqual(result.returncode, 0, said(result))
                self.assertRegex(result.stderr.splitlines()[-1], r"^ctfd-challenge: .*" + reason)
                self.assertFalse(os.path.exists(self.out))

    def test_a_challenge_yml_it_did_not_write_is_left_alone(self):
        os.makedirs(self.out)
        theirs = os.path.join(self.out, "challenge.yml")
        write_file(theirs, b"name: theirs\n")
        result = run(CTFD, "--host", "h", "--out", self.out, "--sample", "--fano", FANO,
                     "--binary", CHALLENGE)
        self.assertEqual(result.returncode, 1, said(result))
        self.assertRegex(result.stderr, r"was not written by ctfd-challenge")
        self.assertEqual(read_file(theirs), b"name: theirs\n")
        self.assertEqual(os.listdir(self.out), ["challenge.yml"])


class CtfdFormatCheck(unittest.TestCase):
    """The format check itself: a good file passes, and each broken copy is
    refused for its own fault."""

    GOOD = {"name": "Fano", "author": "", "category": "crypto", "description": "d",
            "value": 500, "type": "standard", "connection_info": "nc h 1337",
            "flags": ["flag{a}", {"type": "static", "content": "flag{b}"},
                      {"type": "regex", "content": r"flag\{c:[a-z]+\}"}],
            "tags": ["crypto"], "files": ["dist/corpus.txt"], "state": "visible",
            "version": "0.1"}
    CASES = [
        ("no name", lambda c: c.pop("name"), r"^missing name$"),
        ("no type", lambda c: c.pop("type"), r"^missing type$"),
        ("a misspelt key", lambda c: c.update(conection_info="x"), r"^unknown key conection_info$"),
        ("value as text", lambda c: c.update(value="500"), r"^value: not of its type"),
        ("value as a boolean", lambda c: c.update(value=True), r"^value: not of its type"),
        ("an unknown type", lambda c: c.update(type="plain"), r"^type: not of its type"),
        ("an empty flag", lambda c: c.update(flags=[""]), r"^flags: not of its type"),
        ("a flag of no known type", lambda c: c.update(flags=[{"type": "glob", "content": "x"}]),
         r"^flags: not of its type"),
        ("a regex flag Python's re cannot compile",
         lambda c: c.update(flags=[{"type": "regex", "content": "flag\\{[a-z"}]),
         r"^flags: not of its type"),
        ("tags as one string", lambda c: c.update(tags="a,b"), r"^tags: not of its type"),
        ("a file that is not there", lambda c: c.update(files=["dist/absent"]),
         r"^files: no dist/absent beside challenge.yml$"),
        ("an absolute file", lambda c: c.update(files=[os.path.join(SAMPLE, "corpus.txt")]),
         r"^files: no /"),
        ("an unknown state", lambda c: c.update(state="shown"), r"^state: not of its type"),
    ]

    def setUp(self):
        self.base = tempfile.mkdtemp()
        os.makedirs(os.path.join(self.base, "dist"))
        write_file(os.path.join(self.base, "dist", "corpus.txt"), b"c")

    def tearDown(self):
        shutil.rmtree(self.base)

    def test_a_good_file_passes_and_each_fault_is_named(self):
        self.assertEqual(ctfd_format.problems_of(dict(self.GOOD), self.base), [])
        for name, spoil, problem in self.CASES:
            with self.subTest(name):
                challenge = dict(self.GOOD)
                spoil(challenge)
                found = ctfd_format.problems_of(challenge, self.base)
                self.assertEqual(len(found), 1, found)
                self.assertRegex(found[0], problem)


BUILD_IMAGE = os.path.join(ROOT, "deploy", "build-image")
# A stand-in podman: records its arguments and what the staged deployment
# held while it ran.
FAKE_PODMAN = """#!/bin/sh
echo "$@" > "$RECORD/arguments"
for argument in "$@"; do
    case "$argument" in DEPLOYMENT=*) ls -A "$FANO_ROOT/${argument#DEPLOYMENT=}" > "$RECORD/staged"
        cat "$FANO_ROOT/${argument#DEPLOYMENT=}"/* > "$RECORD/bytes" ;; esac
done
exit "${FAKE_STATUS:-0}"
"""


class BuildImage(unittest.TestCase):
    """deploy/build-image with a stand-in podman: the deployment's public
    files alone are staged in the checkout, and removed whatever the end."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp()
        self.record = os.path.join(self.scratch, "record")
        os.makedirs(self.record)
        bin_dir = os.path.join(self.scratch, "bin")
        os.makedirs(bin_dir)
        write_file(os.path.join(bin_dir, "podman"), FAKE_PODMAN.encode())
        os.chmod(os.path.join(bin_dir, "podman"), 0o755)
        self.env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"], RECORD=self.record,
                        FANO_ROOT=ROOT)
        self.deployment = os.path.join(self.scratch, "mydeploy")
        os.makedirs(self.deployment)
        for name, data in [("corpus.txt", b"corpus\n"), ("passage.txt", b"passage\n"),
                           ("flag", b"flag{never-staged}\n")]:
            write_file(os.path.join(self.deployment, name), data)

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def build(self, *arguments, status=0):
        return subprocess.run([BUILD_IMAGE, *arguments], capture_output=True, text=True,
                              timeout=60, env=dict(self.env, FAKE_STATUS=str(status)))

    def staging_left(self):
        return [name for name in os.listdir(ROOT) if name.startswith(".image-deployment.")]

    def test_stages_corpus_and_passage_only_and_removes_them(self):
        for name, arguments, strip in [("with symbols", [], "STRIP=0"),
                                       ("stripped", ["--strip"], "STRIP=1")]:
            with self.subTest(name):
                result = self.build("--dir", self.deployment, "--tag", "fano-mine", *arguments)
                self.assertEqual(result.returncode, 0, said(result))
                self.assertEqual(read_file(os.path.join(self.record, "staged")).split(),
                                 [b"corpus.txt", b"passage.txt"])
                self.assertEqual(read_file(os.path.join(self.record, "bytes")),
                                 b"corpus\npassage\n")
                called = read_file(os.path.join(self.record, "arguments")).decode().split()
                self.assertIn(strip, called)
                self.assertEqual(called[-3:], ["-t", "fano-mine", ROOT])
                self.assertEqual(self.staging_left(), [])

    def test_refusals_and_a_failed_build_leave_nothing(self):
        os.remove(os.path.join(self.deployment, "passage.txt"))
        for name, arguments, status, line in [
                ("no passage", ["--dir", self.deployment], 0, r"has no passage.txt$"),
                ("no directory", ["--dir", os.path.join(self.scratch, "absent")], 0,
                 r"no deployment directory"),
                ("the build fails", ["--dir", SAMPLE], 3, r"podman build failed \(status 3\)$")]:
            with self.subTest(name):
                result = self.build(*arguments, "--tag", "t", status=status)
                self.assertEqual(result.returncode, 1, said(result))
                self.assertRegex(result.stderr.splitlines()[-1], r"^build-image: .*" + line)
                self.assertEqual(self.staging_left(), [])


if __name__ == "__main__":
    unittest.main()
