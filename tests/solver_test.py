#!/usr/bin/python3
"""The intended solution, solution/solve.py: its codec against `fano
encode`, and the whole way from an operator's deployment to the flag: a
challenge built for a corpus and passage the repository does not hold (a
licence text of the machine), handed out by deploy/ctfd-challenge, served by
deploy/serve, and solved from dist/ and the address alone, with symbols and
stripped, with a proof of work and without.

Run by CTest with BUILD_DIR set to a build tree that holds fano and
fano-server; it builds its own challenges in BUILD_DIR/solver-test-build.
The service runs only as root (skipped otherwise), its sandboxes as the
suite's own user, made when missing and removed again if this run made it.
Random corpora come from a seed that is printed; FANO_TEST_SEED replays it.
Every loop is bounded in count and time; every process a test starts is
ended by its own id.
"""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import yaml

import described_play
from loopback import (BUILD, CTFD, FANO, ROOT, SECONDS, SERVE, SERVER, FanoServer, free_port,
                      LISTENER_USER, make_user, read_file, write_file)

SOLVE = os.path.join(ROOT, "solution", "solve.py")
# The challenges this suite builds, for passages of its own.
CHALLENGE_BUILD = os.path.join(BUILD, "solver-test-build")
# A corpus the repository does not hold, and a passage taken from it.
LICENCE = "/usr/share/common-licenses/MPL-2.0"
PASSAGE = b"The licenses granted in Section 2.1 with respect to any Contribution"
USER = "fano-e2e-solver"

sys.path.insert(0, os.path.join(ROOT, "solution"))
import solve  # noqa: E402  (found beside the repository's tests only through the path above)


def fano_encode(corpus_path, plaintext):
    return subprocess.run([FANO, "encode", "--corpus", corpus_path], input=plaintext,
                          capture_output=True, check=True, timeout=SECONDS).stdout


def random_corpora(rng):
    """(name, bytes) of corpora that stress counting and splitting."""
    text = "".join(rng.choice("etaoin shrdlu\n") for _ in range(rng.randrange(1, 3000)))
    utf8 = "".join(chr(rng.choice([rng.randrange(0x20, 0x7F), rng.randrange(0xA0, 0x800),
                                   rng.randrange(0x800, 0xD800), rng.randrange(0x10000, 0x110000)]))
                   for _ in range(rng.randrange(1, 800)))
    broken = bytearray(utf8.encode())
    for _ in range(rng.randrange(1, 40)):
        broken.insert(rng.randrange(len(broken) + 1), rng.randrange(0x80, 0x100))
    return [
        ("empty", b""),
        ("one symbol once", bytes([rng.randrange(256)])),
        ("only NUL bytes", b"\0" * rng.randrange(1, 5000)),
        ("only 0xFF bytes", b"\xff" * rng.randrange(1, 5000)),
        ("one symbol many times", bytes([rng.randrange(256)]) * rng.randrange(2, 5000)),
        ("every byte value once", bytes(range(256))),
        ("random bytes", rng.randbytes(rng.randrange(1, 4000))),
        ("skewed letters", text.encode()),
        ("well-formed UTF-8 of every length", utf8.encode()),
        ("UTF-8 with stray bytes", bytes(broken)),
        ("counts with ties", bytes(range(rng.randrange(1, 256))) * rng.randrange(1, 9)),
    ]


def random_plaintexts(rng):
    return [
        ("empty", b""),
        ("every byte value", bytes(range(256))),
        ("random bytes", rng.randbytes(rng.randrange(1, 600))),
        ("one byte", bytes([rng.randrange(256)])),
        ("printable text", bytes(rng.randrange(0x20, 0x7F) for _ in range(rng.randrange(1, 300)))),
    ]


class CodecAgreesWithFano(unittest.TestCase):
    def test_random_corpora_and_plaintexts(self):
        seed = int(os.environ.get("FANO_TEST_SEED", random.randrange(1 << 32)))
        print("\ncodec cases from seed %d (replay with FANO_TEST_SEED=%d)" % (seed, seed))
        rng = random.Random(seed)
        with tempfile.TemporaryDirectory(prefix="solver-test-") as place:
            corpus_path = os.path.join(place, "corpus.txt")
            for round_number in range(3):
                for corpus_name, corpus in random_corpora(rng):
                    write_file(corpus_path, corpus)
                    code = solve.codes(solve.counts(corpus))
                    for plain_name, plain in random_plaintexts(rng):
                        with self.subTest(round=round_number, corpus=corpus_name,
                                          plaintext=plain_name):
                            self.assertEqual(solve.encode(code, plain),
                                             fano_encode(corpus_path, plain),
                                             "seed %d (FANO_TEST_SEED=%d)" % (seed, seed))


def build_challenge(passage_file, strip, copy_to):
    """A Release challenge for `passage_file`, with or without symbols,
    copied to `copy_to`. One build tree: a change of passage or of stripping
    rebuilds only what depends on it."""
    subprocess.run(["cmake", "-S", ROOT, "-B", CHALLENGE_BUILD, "-DCMAKE_BUILD_TYPE=Release",
                    "-DCHALLENGE_TESTS=OFF", "-DCHALLENGE_STRIP=" + ("ON" if strip else "OFF"),
                    "-DCHALLENGE_PASSAGE_FILE=" + passage_file],
                   check=True, capture_output=True, timeout=600)
    subprocess.run(["cmake", "--build", CHALLENGE_BUILD, "--target", "challenge", "-j2"],
                   check=True, capture_output=True, timeout=1800)
    shutil.copy2(os.path.join(CHALLENGE_BUILD, "challenge"), copy_to)
    return copy_to


def licence_lines_passage(length):
    """A passage of at least `length` characters from the licence's text,
    one line of printable ASCII: too long for any message to carry."""
    words = read_file(LICENCE).decode("ascii", errors="ignore").split()
    return " ".join(words)[:length].strip().encode()


WORK = None
MADE_USERS = []
BINARIES = {}


def setUpModule():
    global WORK
    WORK = tempfile.mkdtemp(prefix="solver-test-")
    # The service's user reaches the runtime copies through it.
    os.chmod(WORK, 0o755)
    deployment = os.path.join(WORK, "event")
    os.makedirs(deployment)
    shutil.copyfile(LICENCE, os.path.join(deployment, "corpus.txt"))
    write_file(os.path.join(deployment, "passage.txt"), PASSAGE + b"\n")
    write_file(os.path.join(deployment, "flag"), b"flag{read-the-code-%s}\n"
               % os.urandom(6).hex().encode())
    too_long = os.path.join(WORK, "too-long-passage.txt")
    write_file(too_long, licence_lines_passage(1500) + b"\n")
    for name, passage, strip in [("symbols", "event/passage.txt", False),
                                 ("stripped", "event/passage.txt", True),
                                 ("too-long", "too-long-passage.txt", False),
                                 ("too-long-stripped", "too-long-passage.txt", True)]:
        BINARIES[name] = build_challenge(os.path.join(WORK, passage), strip,
                                         os.path.join(WORK, "challenge-" + name))


def tearDownModule():
    if WORK:
        shutil.rmtree(WORK, ignore_errors=True)
    for user in MADE_USERS:
        subprocess.run(["userdel", user], capture_output=True)


def deployment():
    return os.path.join(WORK, "event")


def fano(*arguments, plain=None):
    return subprocess.run([FANO, *arguments], input=plain, capture_output=True, check=True,
                          timeout=SECONDS).stdout


def ctfd_challenge(out, binary, *options):
    result = subprocess.run([CTFD, "--dir", deployment(), "--binary", binary, "--fano", FANO,
                             "--host", "127.0.0.1", "--out", out, *options],
                            capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        raise AssertionError(result.stdout + result.stderr)
    return os.path.join(out, "dist")


def solver(dist, port, *options):
    return subprocess.run([sys.executable, SOLVE, *options, dist, "127.0.0.1", str(port)],
                          capture_output=True, timeout=900)


class Served(FanoServer):
    """deploy/serve with `binary` on a free port, once it listens (serve
    becomes the listener, so its id is the listener's)."""

    def __init__(self, binary, *options):
        self.port = free_port()
        super().__init__(
            [SERVE, "--dir", deployment(), "--binary", binary, "--fano", FANO, "--server", SERVER,
             "--user", USER, "--runtime-parent", WORK, "--port", str(self.port), "--warm", "2",
             *options], USER, os.path.join(WORK, "serve-%d.log" % self.port), seconds=120)


class Handout(unittest.TestCase):
    def test_the_binaries_hold_no_path_of_the_build(self):
        for name, binary in BINARIES.items():
            with self.subTest(name):
                data = read_file(binary)
                for path in (ROOT, CHALLENGE_BUILD, WORK):
                    self.assertNotIn(path.encode(), data)

    def test_strip_leaves_no_symbol_table(self):
        cases = [("symbols", True), ("stripped", False)]
        for name, has_symbols in cases:
            with self.subTest(name):
                elf = solve.Elf(read_file(BINARIES[name]))
                self.assertEqual(any(solve.symbol_candidates(elf)), has_symbols)

    def test_dist_holds_the_served_binary(self):
        for name in ("symbols", "stripped"):
            with self.subTest(name):
                dist = ctfd_challenge(os.path.join(WORK, "ctfd-" + name), BINARIES[name])
                self.assertEqual(read_file(os.path.join(dist, "challenge")),
                                 read_file(BINARIES[name]))
                self.assertEqual(sorted(os.listdir(dist)),
                                 ["NOTICE.txt", "challenge", "corpus.txt"])

    def test_serve_strips_only_what_it_builds(self):
        # The service runs the bytes handed out: a given binary is served as
        # it is, never stripped behind the operator's back.
        result = subprocess.run([SERVE, "--strip", "--binary", BINARIES["symbols"]],
                                capture_output=True, text=True, timeout=SECONDS)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "serve: --strip builds the challenge; a --binary is "
                                        "served as it is (give one or the other)\n")


def need_the_service():
    """Skips a class unless run as root; makes the service's users."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("run as root: the sandboxes take on the service's user")
    if make_user(USER):
        MADE_USERS.append(USER)
    make_user(LISTENER_USER)


class SolvesTheServedDeployment(unittest.TestCase):
    """The solver gets the flag from deploy/serve, given dist/ and the
    address alone."""

    @classmethod
    def setUpClass(cls):
        need_the_service()
        cls.flag = subprocess.run([FANO, "flag", os.path.join(deployment(), "flag")],
                                  capture_output=True, check=True).stdout

    def test_with_symbols_and_stripped_with_and_without_pow(self):
        cases = [
            ("symbols kept, no proof of work", "symbols", [], []),
            ("stripped, no proof of work", "stripped", [], []),
            ("symbols kept, a proof of work", "symbols", ["--pow"], ["--pow", "3"]),
            ("stripped, a proof of work", "stripped", ["--pow"], ["--pow", "3"]),
        ]
        for name, binary, handout_options, serve_options in cases:
            with self.subTest(name):
                out = os.path.join(WORK, "ctfd-play-" + binary + "".join(handout_options))
                dist = ctfd_challenge(out, BINARIES[binary], *handout_options)
                with Served(BINARIES[binary], *serve_options) as served:
                    result = solver(dist, served.port)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(result.stdout, self.flag + b"\n")
                self.assertIn(b"opened the local gate", result.stderr)

    def test_a_handout_for_another_binary_fails_at_the_service(self):
        # dist/ holds a challenge that opens for its own passage only: the
        # service's binary, built for the deployment's, stays shut.
        dist = os.path.join(WORK, "dist-other")
        os.makedirs(dist)
        shutil.copy2(os.path.join(deployment(), "corpus.txt"), dist)
        other = os.path.join(WORK, "other-passage.txt")
        write_file(other, b"Another passage entirely, of another event\n")
        build_challenge(other, False, os.path.join(dist, "challenge"))
        with Served(BINARIES["symbols"]) as served:
            result = solver(dist, served.port)
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        self.assertEqual(result.stdout, b"")
        self.assertRegex(result.stderr.decode().splitlines()[-1],
                         r"^solve: the service sent nothing for the message that opens the "
                         r"handed-out binary")


class SolvesWithATicket(unittest.TestCase):
    """The service with tickets on: the solver, from the handout and a
    ticket minted for a team, gets that team's own flag, which `fano
    team-flag --check` maps back to it; the description's nc line and
    pwntools snippet win it too, as written."""

    @classmethod
    def setUpClass(cls):
        need_the_service()
        cls.key = os.path.join(WORK, "team.key")
        write_file(cls.key, os.urandom(32), 0o600)
        cls.flag_file = os.path.join(deployment(), "flag")
        cls.ticket_file = os.path.join(WORK, "ticket-of-team-1")
        write_file(cls.ticket_file, fano("ticket", "--team-key", cls.key, "team-1"))

    def team_of(self, flag):
        """The team `fano team-flag --check` says the flag is of."""
        return fano("team-flag", "--team-key", self.key, "--flag", self.flag_file, "--check", "-",
                    plain=flag + b"\n").decode().strip()

    def test_the_handout_and_a_ticket_get_the_teams_flag(self):
        base = fano("flag", self.flag_file)
        for name, serve_options in [("no proof of work", []), ("a proof of work", ["--pow", "3"])]:
            with self.subTest(name):
                out = os.path.join(WORK, "ctfd-tickets" + "".join(serve_options[:1]))
                dist = ctfd_challenge(out, BINARIES["stripped"], "--tickets",
                                      *(["--pow"] if serve_options else []))
                with Served(BINARIES["stripped"], "--team-key", self.key,
                            *serve_options) as served:
                    result = solver(dist, served.port, "--ticket-file", self.ticket_file)
                    log = served.log()
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                flag = result.stdout.rstrip(b"\n")
                self.assertEqual(self.team_of(flag), "valid team-1")
                self.assertNotIn(base, result.stdout)
                self.assertNotIn(read_file(self.ticket_file).strip(), result.stdout + result.stderr)
                self.assertNotIn(read_file(self.key).decode(errors="replace"), log)

    def test_without_a_ticket_it_says_one_is_asked(self):
        dist = ctfd_challenge(os.path.join(WORK, "ctfd-no-ticket"), BINARIES["symbols"],
                              "--tickets")
        with Served(BINARIES["symbols"], "--team-key", self.key, "--ticket-timeout", "600") \
                as served:
            result = solver(dist, served.port)
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr.decode().splitlines()[-1],
                         "solve: the service asks for a ticket first ('Ticket please:'): give "
                         "--ticket TICKET or --ticket-file FILE, your team's")

    def test_the_descriptions_ways_win_the_teams_flag(self):
        ticket = read_file(self.ticket_file).strip()
        message = fano("encode", "--corpus", os.path.join(deployment(), "corpus.txt"),
                       "--passage", os.path.join(deployment(), "passage.txt"))
        for name, arguments, pattern, command, with_pow in described_play.WAYS:
            with self.subTest(name):
                out = os.path.join(WORK, "ctfd-described-" + name.replace(" ", "-"))
                with Served(BINARIES["symbols"], "--team-key", self.key,
                            *(["--pow", "3"] if with_pow else [])) as served:
                    ctfd_challenge(out, BINARIES["symbols"], "--tickets", "--port",
                                   str(served.port), *arguments)
                    with open(os.path.join(out, "challenge.yml")) as written:
                        description = yaml.safe_load(written)["description"]
                    played = described_play.play(description, pattern, command, ticket, message)
                self.assertEqual(played.returncode, 0, played.stderr.decode())
                flags = re.findall(rb"\S*:team-1:[a-z2-7]+\}", played.stdout)
                self.assertEqual(len(flags), 1, played.stdout)
                self.assertEqual(self.team_of(flags[0]), "valid team-1")


class FailsClearly(unittest.TestCase):
    """Nothing in the binary opens its gate: the passage built in is too
    long for any message the challenge reads. No service is reached."""

    def test_one_line_and_status_1(self):
        cases = [
            ("symbols kept: the passage symbol is tried alone", "too-long",
             r"^solve: the symbol \S+ \(\d+ bytes at 0x[0-9a-f]+\) does not open the "
             r"challenge's gate"),
            ("stripped: every printable run is tried", "too-long-stripped",
             r"^solve: nothing in the challenge opens its gate .*none of the \d+ prefixes of "
             r"printable runs whose message fits in 500 bytes"),
        ]
        for name, binary, line in cases:
            with self.subTest(name):
                dist = os.path.join(WORK, "dist-" + binary)
                os.makedirs(dist)
                shutil.copy2(BINARIES[binary], os.path.join(dist, "challenge"))
                shutil.copy2(os.path.join(deployment(), "corpus.txt"), dist)
                result = solver(dist, free_port())
                self.assertEqual(result.returncode, 1, result.stderr.decode())
                self.assertEqual(result.stdout, b"")
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr.decode())
                self.assertRegex(result.stderr.decode(), line)

    def test_a_ticket_that_cannot_be_sent(self):
        missing = os.path.join(WORK, "no-ticket")
        two_lines = os.path.join(WORK, "two-ticket-lines")
        write_file(two_lines, b"ticket{a:b}\nticket{c:d}\n")
        cases = [
            ("a ticket file that is not there", ["--ticket-file", missing],
             "solve: the ticket file %s: No such file or directory" % missing),
            ("a ticket file of two lines", ["--ticket-file", two_lines],
             "solve: the ticket must be one line"),
            ("an empty ticket", ["--ticket", " "], "solve: the ticket must be one line"),
        ]
        for name, options, line in cases:
            with self.subTest(name):
                result = solver(WORK, free_port(), *options)
                self.assertEqual(result.returncode, 1, result.stderr.decode())
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr.decode(), line + "\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
