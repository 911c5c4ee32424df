#!/usr/bin/python3
"""The TCP service end to end: fano-server run directly on free loopback
ports, players from several loopback addresses (127.0.0.2 and on stand in
for other teams), the bare challenge on a pipe as the reference for what a
player must get, and deploy/serve with deploy/healthcheck.

Run by CTest, as root, with BUILD_DIR set to the build tree that holds
challenge (built for the sample's passage), fano, fano-server, hostile and
sandbox_probe. The sandboxes run as the suite's own user, made when missing
and removed again if this run made it. Random deployments come from a seed
that is printed; FANO_TEST_SEED replays one. Every loop is bounded in count
and time; every process a test starts is ended by its own id.
"""
import contextlib
import fcntl
import hashlib
import os
import random
import re
import select
import shutil
import signal
import socket
import string
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from loopback import (BROKEN, BUILD, BUSY, CHALLENGE, FANO, HEALTHCHECK, PROMPT, ROOT, SAMPLE, SECONDS,
                      SERVE, SERVER, FanoServer, check_logfmt, children_of, connect, end_process,
                      fields, free_port, http_get_retrying, LISTENER_USER, make_user, read_file,
                      read_line, read_to_end, service_work, user_processes, wait_until, write_file)

HOSTILE = os.path.join(BUILD, "hostile")
PROBE = os.path.join(BUILD, "sandbox_probe")
# Where the differential cases build a challenge for each random passage.
PASSAGE_BUILD = os.path.join(BUILD, "server-test-passages")

# The suite's own service user, and a throwaway one that already runs a
# process; both removed at the end when this run made them.
USER = "fano-e2e"
BUSY_USER = "fano-e2e-busy"
# An ordinary user who starts the service without root; removed at the end
# when this run made it. Every process of its is one the suite started.
OPERATOR = "fano-e2e-operator"
# An account whose group BUSY_USER is a member of.
SHARED_USER = "fano-e2e-shared"

POW_REFUSED = b"proof of work: no valid solution, goodbye\n"
POW_TOO_SLOW = b"proof of work: too slow: %s s allowed\n"
POW_CHALLENGE = re.compile(rb"fano-pow\.[0-9]+\.[0-9a-f]{32}")

CONNECTION_LINE = re.compile(
    r"^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z peer=(\S+) outcome=([a-z0-9-]+) "
    r"duration_ms=\d+ sent=\d+ pow=(none|passed|failed)( wait_ms=\d+)?( judge_ms=\d+)? "
    r"listener=(players|probe)( detail=\S.*)?$")
EVENT_LINE = re.compile(r'^time=\S+Z event=[a-z-]+( [a-z_]+=("(?:[^"\\]|\\.)*"|[^\s"]+))*$')


def digest_of(reply):
    """The detail logged for a reply that is not the flag: its length and
    digest, never a byte of it, since it may hold the flag."""
    return "the reply is not the flag: %d bytes, sha256 %s" % (
        len(reply), hashlib.sha256(reply).hexdigest()[:12])


def not_the_flag(got):
    """The detail logged for what a player got after the prompt."""
    return digest_of(got[len(PROMPT):])


def fano(*arguments, plain=None):
    return subprocess.run([FANO, *arguments], input=plain, capture_output=True, check=True,
                          timeout=SECONDS).stdout


def processes_by_state(user):
    """The ids of `user`'s processes: those alive, and the zombies that wait
    to be reaped."""
    live, zombies = [], []
    for pid in user_processes(user):
        try:
            state = read_file("/proc/%d/stat" % pid).rsplit(b")", 1)[1].split()[0]
        except OSError:
            continue
        (zombies if state == b"Z" else live).append(pid)
    return live, zombies


def live_processes(user):
    return processes_by_state(user)[0]


# Set up once for the module, removed by tearDownModule.
WORK = RUNTIME_PARENT = DEPLOYMENT = MESSAGE = WRONG = FLAG_REPLY = None
MADE_USERS = []


def setUpModule():
    global WORK, RUNTIME_PARENT, DEPLOYMENT, MESSAGE, WRONG, FLAG_REPLY
    if os.geteuid() != 0:
        raise unittest.SkipTest("run as root: the sandboxes take on the service's user")
    if make_user(USER):
        MADE_USERS.append(USER)
    make_user(LISTENER_USER)
    WORK, RUNTIME_PARENT = service_work("server-test-")
    DEPLOYMENT = os.path.join(WORK, "sample")
    shutil.copytree(SAMPLE, DEPLOYMENT)
    MESSAGE = fano("encode", "--corpus", os.path.join(SAMPLE, "corpus.txt"),
                   "--passage", os.path.join(SAMPLE, "passage.txt"))
    WRONG = fano("encode", "--corpus", os.path.join(SAMPLE, "corpus.txt"),
                 plain=wrong_passage(read_file(os.path.join(SAMPLE, "passage.txt"))))
    FLAG_REPLY = fano("reply", "--solved-with", os.path.join(SAMPLE, "flag"))[len(PROMPT):]


def tearDownModule():
    if WORK:
        shutil.rmtree(WORK, ignore_errors=True)
    for user in MADE_USERS:
        subprocess.run(["userdel", user], capture_output=True)


def wrong_passage(passage_file):
    """The passage with its first character changed: whatever follows it in
    a message, the first decoded symbol already differs."""
    passage = passage_file.rstrip(b"\r\n")
    return (b"!" if passage[:1] != b"!" else b"?") + passage[1:]


class Server(FanoServer):
    """fano-server on a free port (or `port`), its log in a file (or on
    `stderr`), the runtime directory under the suite's parent, run through
    `wrapper` when given (a command that runs it as its child). Waits for the
    banner unless `stderr` is given. Use as a context manager, or stop()."""

    DEFAULTS = {"--warm": "2", "--max-sandboxes": "8", "--user": USER}

    def __init__(self, binary=CHALLENGE, deployment=None, options=(), flag=None, port=None,
                 stderr=None, wrapper=(), tmpdir=None, nofile=None):
        """`tmpdir`: the runtime directory's parent comes from TMPDIR, set
        to it, rather than from --runtime-parent. `nofile`: its open-files
        limit, soft and hard (prlimit runs it in its own place)."""
        self.port = port or free_port()
        self.deployment = deployment or DEPLOYMENT
        self.runtime_parent = tmpdir or RUNTIME_PARENT
        given = dict(zip(options[::2], options[1::2]))
        arguments = [SERVER, "--binary", binary, "--dir", self.deployment,
                     "--flag", flag or os.path.join(self.deployment, "flag"),
                     "--port", str(self.port)]
        if not tmpdir:
            arguments += ["--runtime-parent", RUNTIME_PARENT]
        for option, value in self.DEFAULTS.items():
            if option not in given:
                arguments += [option, value]
        arguments += list(options)
        self.user = given.get("--user", USER)
        self.log_file = None if stderr is not None else tempfile.NamedTemporaryFile(dir=WORK)
        self.wrapped = bool(wrapper)
        limit = ["prlimit", "--nofile=%d" % nofile, "--"] if nofile else []
        super().__init__([*limit, *wrapper, *arguments], self.user,
                         self.log_file.name if self.log_file else None, stderr,
                         env=dict(os.environ, TMPDIR=tmpdir) if tmpdir else None)

    @property
    def runtime_dir(self):
        return os.path.join(self.runtime_parent, "fano-serve-%d" % self.port)

    def service_pid(self):
        """fano-server's own id: the process started, or the wrapper's child."""
        if not self.wrapped:
            return self.process.pid
        children = "/proc/%d/task/%d/children" % (self.process.pid, self.process.pid)
        try:
            found = read_file(children).split()
        except OSError:
            return None
        return int(found[0]) if found else None

    def close(self):
        super().close()
        if self.log_file:
            self.log_file.close()


def reset(player):
    """Closes with a reset rather than a goodbye."""
    player.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    player.close()


def play(port, message, source="127.0.0.1"):
    """One player who sends `message` after the prompt and closes its side;
    everything it got, and its address as the log names it."""
    with connect(port, source) as player:
        name = player.getsockname()
        greeting = read_line(player)
        if greeting != PROMPT:
            return greeting + read_to_end(player), name
        player.sendall(message)
        player.shutdown(socket.SHUT_WR)
        return greeting + read_to_end(player), name


def connect_or_none(port, source):
    try:
        return connect(port, source)
    except ConnectionRefusedError:
        return None


def refuses_connections(port):
    """A reset is a refusal too: the listening socket closed while this
    connection waited in its queue."""
    try:
        connect(port).close()
    except (ConnectionRefusedError, ConnectionResetError):
        return True
    return False


def solve_pow(greeting):
    found = POW_CHALLENGE.search(greeting)
    if not found:
        raise AssertionError("no proof of work in %r" % greeting)
    return fano("pow", "solve", found.group().decode())


def healthcheck(port, *options):
    return subprocess.run(["/usr/bin/python3", HEALTHCHECK, "--port", str(port), "--fano", FANO,
                           *options], capture_output=True, text=True, timeout=60)


def deployment_dir(corpus, flag, passage=None):
    """A deployment directory of its own under the suite's work directory."""
    path = tempfile.mkdtemp(dir=WORK, prefix="deployment-")
    os.chmod(path, 0o755)
    write_file(os.path.join(path, "corpus.txt"), corpus)
    write_file(os.path.join(path, "flag"), flag)
    if passage is not None:
        write_file(os.path.join(path, "passage.txt"), passage + b"\n")
    return path


class WellFormedLog(unittest.TestCase):
    """Every line the service writes is a banner line, one connection's line
    in the documented shape, or an event."""

    def assert_well_formed(self, server, flag_reply=None):
        for line in server.lines():
            if line.startswith("serve: "):
                continue
            self.assertTrue(CONNECTION_LINE.match(line) or EVENT_LINE.match(line),
                            "a line of neither shape: %r" % line)
        flag = (flag_reply or FLAG_REPLY).decode().strip()
        self.assertNotIn(flag, server.log(), "the flag is never logged")


# --- 1. What a player gets is what the bare challenge writes --------------

def random_corpus(chooser, kind):
    """A corpus of one of the kinds that shape a code table differently."""
    if kind == "any bytes":
        return bytes(chooser.randrange(256) for _ in range(chooser.randrange(500, 5000)))
    if kind == "few bytes":
        return bytes(chooser.randrange(256) if chooser.randrange(3) == 0 else chooser.randrange(4)
                     for _ in range(chooser.randrange(500, 5000)))
    if kind == "geometric":
        return b"".join(bytes([chooser.randrange(256)]) * (1 << (step % 12))
                        for step in range(30))
    if kind == "mixed utf-8":
        pieces = [chooser.choice(["\u4e2d", chr(chooser.randrange(32, 0x250))])
                  for _ in range(chooser.randrange(500, 3000))]
        return "".join(pieces).encode()
    if kind == "english-like":
        words = ["the", "sea", "ship", "light", "count", "steps", "wind", "Ada", "fog", "cape"]
        return " ".join(chooser.choice(words) for _ in range(chooser.randrange(200, 2000))).encode()
    raise ValueError(kind)


CORPUS_KINDS = ["any bytes", "few bytes", "geometric", "mixed utf-8", "english-like"]


def printable(chooser, length):
    return "".join(chooser.choice(string.ascii_letters + string.digits + string.punctuation + " ")
                   for _ in range(length)).encode()


def encoded(corpus_path, passage):
    return fano("encode", "--corpus", corpus_path, plain=passage)


def first_cut_character(message):
    """The offset just past the lead byte of the first two-byte character
    that is not the message's last: a message cut there loses at least one
    whole character's bits, so it can never decode to the passage."""
    for offset, byte in enumerate(message[:-3]):
        if byte >= 0xC2:
            return offset + 1
    return None


def passage_filling(chooser, corpus_path, limit=500, tries=30):
    """A random printable passage whose message is exactly `limit` bytes,
    or None: the longest prefix of a long random text that fits, when it
    fits exactly."""
    for _ in range(tries):
        text = printable(chooser, 4000)
        low, high = 1, len(text)
        if len(encoded(corpus_path, text)) <= limit:
            continue
        while low < high:
            middle = (low + high + 1) // 2
            if len(encoded(corpus_path, text[:middle])) <= limit:
                low = middle
            else:
                high = middle - 1
        if len(encoded(corpus_path, text[:low])) == limit:
            return text[:low]
    return None


def build_challenge(passage, name):
    """The challenge built for `passage`, copied to the work directory."""
    os.makedirs(PASSAGE_BUILD, exist_ok=True)
    passage_file = os.path.join(PASSAGE_BUILD, "passage.txt")
    write_file(passage_file, passage + b"\n")
    subprocess.run(["cmake", "-S", ROOT, "-B", PASSAGE_BUILD, "-DCHALLENGE_TESTS=OFF",
                    "-DCHALLENGE_PASSAGE_FILE=" + passage_file], check=True, capture_output=True,
                   timeout=300)
    subprocess.run(["cmake", "--build", PASSAGE_BUILD, "--target", "challenge",
                    "-j%d" % (os.cpu_count() or 1)], check=True, capture_output=True, timeout=600)
    binary = os.path.join(WORK, name)
    shutil.copy(os.path.join(PASSAGE_BUILD, "challenge"), binary)
    return binary


class Deployment:
    """A random deployment: corpus, passage, flag, the binary for the
    passage, and the messages the cases are made of."""

    def __init__(self, kind, corpus, passage, binary, chooser):
        self.kind = kind
        self.passage = passage
        self.binary = binary
        flag = b"flag{" + printable(chooser, 20).replace(b"}", b"_") + b"}\n"
        self.path = deployment_dir(corpus, flag, passage)
        self.flag_reply = flag + b"\n"
        corpus_path = os.path.join(self.path, "corpus.txt")
        self.right = encoded(corpus_path, passage)
        self.wrong = encoded(corpus_path, wrong_passage(passage))
        self.filler = bytes(chooser.choices(string.ascii_letters.encode(), k=1 << 20))

    def fills_the_read(self):
        """Whether the right message is all the challenge decodes: then
        anything after it is ignored. A message of 468 bytes or fewer
        followed by filler always decodes to more symbols (no code is longer
        than 255 bits)."""
        return len(self.right) == 500

    def describe(self):
        return "%s corpus, passage of %d bytes, message of %d bytes" % (
            self.kind, len(self.passage), len(self.right))


def differential_deployments(chooser):
    """Two passages, each built once: one whose message fills the 500 bytes
    the challenge decodes, one short; the short one's binary also serves a
    second corpus, since the corpus is not in the binary. Corpus kinds are
    tried in a random order until each deployment has one it fits."""
    kinds = chooser.sample(CORPUS_KINDS, len(CORPUS_KINDS))
    corpus_path = os.path.join(tempfile.mkdtemp(dir=WORK, prefix="corpus-"), "corpus.txt")

    def usable(passage, most):
        message = encoded(corpus_path, passage)
        return len(message) <= most and first_cut_character(message) is not None

    def corpora(tries):
        for attempt in range(tries):
            kind = kinds[attempt % len(kinds)]
            corpus = random_corpus(chooser, kind)
            write_file(corpus_path, corpus)
            yield kind, corpus

    full = None
    for kind, corpus in corpora(len(kinds)):
        passage = passage_filling(chooser, corpus_path)
        if passage and usable(passage, 500):
            full = Deployment(kind, corpus, passage, build_challenge(passage, "challenge-full"),
                              chooser)
            break
    short = printable(chooser, chooser.randrange(5, 120))
    shorts = []
    for kind, corpus in corpora(40):
        if usable(short, 468):
            binary = shorts[0].binary if shorts else build_challenge(short, "challenge-short")
            shorts.append(Deployment(kind, corpus, short, binary, chooser))
            if len(shorts) == 2:
                break
    if not full or len(shorts) != 2:
        raise AssertionError("no usable random deployments of every sort: %s"
                             % [d.describe() for d in [full, *shorts] if d])
    return [full, *shorts]


def bare_challenge(deployment, writes, close_input=True, pause=0.3):
    """What the challenge writes on a pipe in the deployment's directory:
    the prompt is read first, then each write goes in with a pause between."""
    process = subprocess.Popen([deployment.binary], cwd=deployment.path, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        received = b""
        deadline = time.monotonic() + SECONDS
        while len(received) < len(PROMPT) and time.monotonic() < deadline:
            if select.select([process.stdout], [], [], 1)[0]:
                chunk = os.read(process.stdout.fileno(), len(PROMPT) - len(received))
                if not chunk:
                    break
                received += chunk
        for index, data in enumerate(writes):
            if index:
                time.sleep(pause)
            try:
                view = memoryview(data)
                while view:
                    view = view[os.write(process.stdin.fileno(), view):]
            except BrokenPipeError:
                break
        if close_input:
            process.stdin.close()
        while time.monotonic() < deadline:
            if select.select([process.stdout], [], [], 1)[0]:
                chunk = os.read(process.stdout.fileno(), 65536)
                if not chunk:
                    break
                received += chunk
        process.wait(timeout=SECONDS)
        return received
    finally:
        if not process.stdin.closed:
            process.stdin.close()
        process.stdout.close()
        end_process(process)


def served(port, writes, close_input=True, with_answer=False, pause=0.3, source="127.0.0.2"):
    """What a player of a service with a proof of work gets after the proof
    of work line: the answer goes alone, or with the first write in the same
    write; then the writes with a pause between. Its address, and the
    length of the proof of work line, too."""
    with connect(port, source) as player:
        name = player.getsockname()
        request = read_line(player)
        answer = solve_pow(request)
        if with_answer:
            player.sendall(answer + writes[0])
            writes = writes[1:]
        else:
            player.sendall(answer)
        received = read_line(player)
        for index, data in enumerate(writes):
            if index or with_answer:
                time.sleep(pause)
            player.sendall(data)
        if close_input:
            player.shutdown(socket.SHUT_WR)
        return received + read_to_end(player), name, len(request)


# The cases: (name, the writes from the deployment, how they are sent,
# expected reply, expected outcome). "flag" stands for the prompt, the flag
# file and a line end; "prompt" for the prompt alone. "full" is the flag when
# the right message fills the 500 bytes the challenge decodes, else the
# prompt (the filler then decodes to more symbols); its outcome follows the
# reply, solved or answered.
DIFFERENTIAL_CASES = [
    ("the right message gets the flag",
     lambda d: [d.right], {}, "flag", "solved"),
    ("a wrong message gets the prompt only",
     lambda d: [d.wrong], {}, "prompt", "answered"),
    ("3000 bytes: only the first 500 are decoded",
     lambda d: [(d.right + d.filler)[:3000]], {}, "full", None),
    ("6000 bytes: 4096 are read, the rest drained, the reply arrives whole",
     lambda d: [(d.right + d.filler)[:6000]], {}, "full", None),
    ("a megabyte: the reply arrives whole, no reset",
     lambda d: [d.right + d.filler], {}, "full", None),
    ("a wrong message padded past 4096 bytes gets the prompt only",
     lambda d: [(d.wrong + d.filler)[:6000]], {}, "prompt", "answered"),
    ("cut inside a two-byte character gets the prompt only",
     lambda d: [d.right[:first_cut_character(d.right)]], {}, "prompt", "answered"),
    ("nothing: the player closes after the prompt",
     lambda d: [], {}, "prompt", "closed-early"),
    ("two writes, half the message first: only the first counts",
     lambda d: [d.right[:len(d.right) // 2], d.right[len(d.right) // 2:]], {}, "prompt",
     "answered"),
    ("two writes, the message first and filler after: only the first counts",
     lambda d: [d.right, d.filler[:100]], {}, "flag", "solved"),
    ("the message in the same write as the proof-of-work answer",
     lambda d: [d.right], {"with_answer": True}, "flag", "solved"),
    ("the player keeps its side open after the message",
     lambda d: [d.right], {"close_input": False}, "flag", "solved"),
]


class ServedAsTheBareChallenge(WellFormedLog):
    @classmethod
    def setUpClass(cls):
        seed = int(os.environ.get("FANO_TEST_SEED", random.randrange(1 << 32)))
        print("\ndifferential deployments from seed %d (replay with FANO_TEST_SEED=%d)"
              % (seed, seed))
        began = time.monotonic()
        cls.deployments = differential_deployments(random.Random(seed))
        print("made and built in %.1fs: %s" % (time.monotonic() - began,
                                                "; ".join(d.describe() for d in cls.deployments)))

    def expected(self, deployment, kind):
        if kind == "full":
            kind = "flag" if deployment.fills_the_read() else "prompt"
        return PROMPT + deployment.flag_reply if kind == "flag" else PROMPT

    def test_each_case_gets_the_bare_challenges_bytes(self):
        for deployment in self.deployments:
            with Server(deployment.binary, deployment.path,
                        ["--pow", "1", "--check-passage",
                         os.path.join(deployment.path, "passage.txt")]) as server:
                for name, writes, how, reply, outcome in DIFFERENTIAL_CASES:
                    with self.subTest(deployment=deployment.describe(), case=name):
                        expected = self.expected(deployment, reply)
                        sent = writes(deployment)
                        got, player, request = served(server.port, sent, **how)
                        bare = bare_challenge(deployment, sent,
                                              close_input=how.get("close_input", True))
                        self.assertEqual(bare, expected, "the bare challenge")
                        self.assertEqual(got, bare, "the service against the bare challenge")
                        if outcome is None:
                            outcome = "solved" if expected != PROMPT else "answered"
                        line = server.line_of(player)
                        self.assertEqual((line["outcome"], line["pow"], int(line["sent"])),
                                         (outcome, "passed", request + len(got)))
                server.stop()
                self.assert_well_formed(server, deployment.flag_reply)


# --- 2. Each outcome is one log line ---------------------------------------

def flag_pattern():
    return re.escape(PROMPT + FLAG_REPLY)


def sends(message, source="127.0.0.2"):
    return lambda test, server: play(server.port, message, source)


def says_nothing(test, server):
    with connect(server.port, "127.0.0.2") as player:
        return read_line(player) + read_to_end(player), player.getsockname()


def closes_after_the_prompt(test, server):
    with connect(server.port, "127.0.0.2") as player:
        greeting = read_line(player)
        player.shutdown(socket.SHUT_WR)
        return greeting + read_to_end(player), player.getsockname()


def arrives_while_one_is_held(test, server):
    with connect(server.port, "127.0.0.2") as held:
        test.assertEqual(read_line(held), PROMPT)
        with connect(server.port, "127.0.0.3") as player:
            return read_to_end(player), player.getsockname()


def third_from_one_address(test, server):
    held = [connect(server.port, "127.0.0.4") for _ in range(2)]
    try:
        for connection in held:
            test.assertEqual(read_line(connection), PROMPT)
        with connect(server.port, "127.0.0.4") as player:
            refused = read_to_end(player), player.getsockname()
        test.assertEqual(play(server.port, MESSAGE, "127.0.0.5")[0], PROMPT + FLAG_REPLY,
                         "another address is served meanwhile")
        return refused
    finally:
        for connection in held:
            connection.close()


def queued_behind_a_sleeper(test, server):
    """The only sandbox judges a slow message; the next message waits in
    the queue past --queue-wait."""
    with connect(server.port, "127.0.0.2") as sleeper:
        test.assertEqual(read_line(sleeper), PROMPT)
        sleeper.sendall(b"sleep 1.5")
        sleeper.shutdown(socket.SHUT_WR)
        refused = play(server.port, b"sleep 0", "127.0.0.3")
        test.assertEqual(read_to_end(sleeper), FLAG_REPLY, "the slow judgement still ends well")
    return refused


def answers_the_proof_of_work_wrongly(test, server):
    with connect(server.port, "127.0.0.2") as player:
        request = read_line(player)
        player.sendall(b"1234abcd\n")
        return request + read_to_end(player), player.getsockname()


def leaves_before_the_reply(test, server):
    """The judgement takes half a second; the player resets after a tenth."""
    player = connect(server.port, "127.0.0.2")
    name = player.getsockname()
    greeting = read_line(player)
    player.sendall(b"sleep 0.5")
    time.sleep(0.1)
    reset(player)
    return greeting, name


def proc_stat(pid):
    """The state and the parent's id of process `pid`, from /proc."""
    after_name = read_file("/proc/%d/stat" % pid).rsplit(b")", 1)[1].split()
    return after_name[0], int(after_name[1])


def cpu_ticks(pid):
    """The user and system CPU time of process `pid`, in clock ticks."""
    after_name = read_file("/proc/%d/stat" % pid).rsplit(b")", 1)[1].split()
    return int(after_name[11]) + int(after_name[12])


def judging_challenge():
    """The id of the challenge process that judges a spinning message, or
    None: it runs and has used CPU for a while (a warm one waits in its
    read, and a new one reads the corpus only for a moment)."""
    for pid in live_processes(USER):
        try:
            judging = (read_file("/proc/%d/cmdline" % pid).startswith(b"/challenge\0")
                       and proc_stat(pid)[0] == b"R" and cpu_ticks(pid) >= 20)
        except OSError:
            continue
        if judging:
            return pid
    return None


def killed_from_outside(generations):
    """The player's message keeps the sandbox busy; then SIGKILL, sent as
    an operator would, to the challenge (0) or to the bubblewrap that is
    `generations` above it."""
    def scenario(test, server):
        with connect(server.port, "127.0.0.2") as player:
            name = player.getsockname()
            greeting = read_line(player)
            player.sendall(b"sleep 8")
            player.shutdown(socket.SHUT_WR)
            pid = wait_until(judging_challenge, "the judging challenge")
            for _ in range(generations):
                pid = proc_stat(pid)[1]
            os.kill(pid, signal.SIGKILL)
            return greeting + read_to_end(player), name
    return scenario


POW_REQUEST = rb"proof of work \(difficulty 1\): [^\n]*fano-pow\.1\.[0-9a-f]{32}[^\n]*\n"
SLOW = ["--max-sandboxes", "1", "--warm", "1", "--queue-wait", "0.5", "--cpu", "10"]

# (name, binary, options, what the player does, outcome, what the player
# gets as a pattern[, the line's detail]). Rows with the same binary and
# options share a service.
OUTCOME_CASES = [
    ("the right message is solved", CHALLENGE, [], lambda t, s: play(s.port, MESSAGE),
     "solved", flag_pattern),
    ("a wrong message is answered", CHALLENGE, [], lambda t, s: play(s.port, WRONG), "answered",
     lambda: re.escape(PROMPT)),
    ("a player who closes after the prompt closed early", CHALLENGE, [],
     closes_after_the_prompt, "closed-early", lambda: re.escape(PROMPT)),
    ("silence past --idle is idle", CHALLENGE, ["--idle", "1"], says_nothing, "idle",
     lambda: re.escape(PROMPT)),
    ("one past --max-connections is busy", CHALLENGE, ["--max-connections", "1"],
     arrives_while_one_is_held, "busy", lambda: re.escape(BUSY)),
    ("one past --per-peer is refused-per-peer", CHALLENGE, ["--per-peer", "2"],
     third_from_one_address, "refused-per-peer", lambda: re.escape(BUSY)),
    ("a wrong proof of work is pow-failed", CHALLENGE, ["--pow", "1", "--pow-timeout", "1"],
     answers_the_proof_of_work_wrongly, "pow-failed",
     lambda: POW_REQUEST + re.escape(POW_REFUSED)),
    ("no proof of work in time is pow-timeout, and says how long was allowed", CHALLENGE,
     ["--pow", "1", "--pow-timeout", "1"], says_nothing, "pow-timeout",
     lambda: POW_REQUEST + re.escape(POW_TOO_SLOW % b"1")),
    ("a fraction of a second allowed is said as given", CHALLENGE,
     ["--pow", "1", "--pow-timeout", "1.5"], says_nothing, "pow-timeout",
     lambda: POW_REQUEST + re.escape(POW_TOO_SLOW % b"1.5")),
    ("a message that waits past --queue-wait is busy", PROBE, SLOW, queued_behind_a_sleeper,
     "busy", lambda: re.escape(PROMPT + BUSY)),
    ("a judgement past --wall is wall", PROBE, ["--wall", "1", "--cpu", "10"],
     sends(b"sleep 5"), "wall", lambda: re.escape(PROMPT)),
    ("CPU past --cpu is cpu-limit", PROBE, ["--cpu", "1"], sends(b"spin"), "cpu-limit",
     lambda: re.escape(PROMPT)),
    ("CPU past --cpu with SIGXCPU ignored is cpu-limit at the hard limit", PROBE, ["--cpu", "1"],
     sends(b"spin stubborn"), "cpu-limit", lambda: re.escape(PROMPT)),
    ("a challenge killed from outside is killed, not cpu-limit", PROBE, SLOW,
     killed_from_outside(0), "killed", lambda: re.escape(PROMPT)),
    ("a bubblewrap killed from outside is killed, not cpu-limit", PROBE, SLOW,
     killed_from_outside(2), "killed", lambda: re.escape(PROMPT)),
    ("memory past --memory is memory-limit", PROBE, ["--cpu", "1"], sends(b"hog"),
     "memory-limit", lambda: re.escape(PROMPT)),
    ("a reply that is not the flag is a sandbox error, not solved", HOSTILE, [],
     sends(b"none"), "sandbox-error", lambda: re.escape(PROMPT + b"none: allowed\n")),
    ("a reply that holds the flag is logged by its length and digest alone", HOSTILE, [],
     sends(b"flag-and-more"), "sandbox-error",
     lambda: re.escape(PROMPT + FLAG_REPLY + b"more\n"), lambda: digest_of(FLAG_REPLY + b"more\n")),
    ("a flag that never reached the player is not solved", PROBE, ["--cpu", "1"],
     leaves_before_the_reply, "closed-early", lambda: re.escape(PROMPT)),
]


class EachOutcome(WellFormedLog):
    def test_each_outcome_is_one_line(self):
        groups = {}
        for case in OUTCOME_CASES:
            groups.setdefault((case[1], tuple(case[2])), []).append(case)
        for (binary, options), cases in groups.items():
            with Server(binary, options=list(options)) as server:
                players = []
                for name, _, _, scenario, outcome, reply, *detail in cases:
                    with self.subTest(name):
                        got, player = scenario(self, server)
                        self.assertRegex(got, b"^" + reply() + b"$")
                        line = server.line_of(player)
                        self.assertEqual(line["outcome"], outcome, line)
                        if detail:
                            self.assertEqual(line["detail"], detail[0](), line)
                        self.assertEqual(int(line["sent"]), len(got), line)
                        if outcome == "sandbox-error":
                            self.assertEqual(line["detail"], not_the_flag(got), line)
                        players.append(player)
                self.assertEqual(server.stop(), 0)
                flag = FLAG_REPLY.rstrip(b"\n").decode()
                self.assertFalse([l for l in server.lines() if flag in l], "the flag is logged")
                for player in players:
                    peer = " peer=%s:%d " % player
                    self.assertEqual(len([l for l in server.lines() if peer in l]), 1,
                                     "exactly one line for %s:%d" % player)
                self.assert_well_formed(server)

    def test_forbidden_calls_end_only_their_own_sandbox(self):
        """Five hostile players and one who solves, all at once."""
        attempts = [b"fork", b"clone3", b"unshare", b"socket", b"ptrace"]
        with Server(HOSTILE, options=["--warm", "6"]) as server:
            results = {}
            start = threading.Barrier(len(attempts) + 1)

            def one(message, source):
                start.wait(timeout=SECONDS)
                results[message] = play(server.port, message, source)

            threads = [threading.Thread(target=one, args=(message, "127.0.0.%d" % (2 + index)))
                       for index, message in enumerate(attempts + [b"flag"])]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(timeout=SECONDS)
            for message in attempts + [b"flag"]:
                with self.subTest(message.decode()):
                    got, player = results[message]
                    solved = message == b"flag"
                    self.assertEqual(got, PROMPT + FLAG_REPLY if solved else PROMPT)
                    self.assertEqual(server.line_of(player)["outcome"],
                                     "solved" if solved else "forbidden-syscall")
            server.stop()
            self.assert_well_formed(server)

    def test_the_probe_reaches_nothing_of_the_host(self):
        with socket.socket() as host_port, Server(PROBE, options=["--cpu", "1"]) as server:
            host_port.bind(("127.0.0.1", 0))
            host_port.listen()
            host_port.setblocking(False)
            bystander = subprocess.Popen(["sleep", "60"])
            try:
                hidden = ["/etc/passwd", os.path.join(DEPLOYMENT, "flag"),
                          os.path.join(server.runtime_dir, "srv", "flag"), FANO, "/proc/1/environ"]
                cases = [
                    ("host files are not in its root",
                     b"read " + " ".join(hidden).encode(), "sandbox-error",
                     PROMPT + b"".join(b"read %s: denied errno=ENOENT\n" % path.encode()
                                       for path in hidden)),
                    ("opening its corpus for writing is killed", b"write /srv/corpus.txt",
                     "forbidden-syscall", PROMPT),
                    ("a socket to a host port is killed",
                     b"connect %d" % host_port.getsockname()[1], "forbidden-syscall", PROMPT),
                    ("a signal to a host process is killed", b"signal %d" % bystander.pid,
                     "forbidden-syscall", PROMPT),
                ]
                for name, message, outcome, reply in cases:
                    with self.subTest(name):
                        got, player = play(server.port, message)
                        self.assertEqual(got, reply)
                        line = server.line_of(player)
                        self.assertEqual(line["outcome"], outcome)
                        if outcome == "sandbox-error":
                            self.assertEqual(line["detail"], not_the_flag(got), line)
                with self.assertRaises(BlockingIOError, msg="no connection reached the host"):
                    host_port.accept()
                self.assertIsNone(bystander.poll(), "the host process lives on")
                self.assertEqual(read_file(os.path.join(DEPLOYMENT, "corpus.txt")),
                                 read_file(os.path.join(SAMPLE, "corpus.txt")))
            finally:
                end_process(bystander)

    def test_a_peer_that_resets_at_once_is_logged_by_address_and_starts_no_sandbox(self):
        with Server(options=["--warm", "1"]) as server:
            wait_until(lambda: len(live_processes(USER)) > 0, "the warm sandbox")
            before = sorted(live_processes(USER))
            players = []
            for _ in range(5):
                player = connect(server.port, "127.0.0.7")
                players.append(player.getsockname())
                reset(player)
            for player in players:
                line = server.line_of(player)
                self.assertEqual(line["peer"], "127.0.0.7:%d" % player[1])
                self.assertEqual(line["outcome"], "closed-early")
                self.assertNotIn("wait_ms", line)
            self.assertEqual(sorted(live_processes(USER)), before, "the warm sandbox is unused")

    def test_an_unreadable_corpus_breaks_the_pool_without_a_spin_and_recovers(self):
        probe_port, figures = free_port(), "127.0.0.1:%d" % free_port()
        with Server(options=["--warm", "2", "--max-sandboxes", "4", "--probe-bind",
                             "127.0.0.1:%d" % probe_port, "--metrics", figures]) as server:
            self.assertEqual(scrape(figures)["fano_sandboxes_broken"], 0)
            corpus = os.path.join(server.runtime_dir, "srv", "corpus.txt")
            os.chmod(corpus, 0)
            try:
                # Ready sandboxes read the corpus before: they still serve.
                # Their replacements cannot, and three failures break the pool.
                self.assertEqual(play(server.port, MESSAGE)[0], PROMPT + FLAG_REPLY)
                wait_until(lambda: server.events("sandboxes-broken"), "event=sandboxes-broken")
                got, player = play(server.port, MESSAGE, "127.0.0.3")
                self.assertEqual(got, BUSY)
                line = server.line_of(player)
                self.assertEqual((line["outcome"], int(line["sent"])), ("sandbox-error", len(BUSY)))
                self.assertEqual(scrape(figures)["fano_sandboxes_broken"], 1)
                # Liveness fails: the probes' listener tells a broken pool
                # from a full one.
                alive = healthcheck(probe_port, "--alive")
                self.assertEqual(alive.returncode, 1, alive.stdout + alive.stderr)
                self.assertIn("failed: the service cannot judge", alive.stdout)
                with connect(probe_port) as probe:
                    self.assertEqual(read_to_end(probe), BROKEN)
                    line = server.line_of(probe.getsockname())
                self.assertEqual((line["listener"], line["outcome"], int(line["sent"])),
                                 ("probe", "sandbox-error", len(BROKEN)))
                time.sleep(2.5)
                failed = len(server.events("sandbox-start-failed"))
                print("sandbox starts that failed, up to 2.5s after the pool broke: %d" % failed)
                self.assertLessEqual(failed, 5, "a broken pool retries after a growing pause")
            finally:
                os.chmod(corpus, 0o640)
            wait_until(lambda: server.events("sandboxes-recovered"), "event=sandboxes-recovered")
            # The spawner logs the recovery as it tells the listener, which
            # may read it a moment later.
            wait_until(lambda: scrape(figures)["fano_sandboxes_broken"] == 0,
                       "the listener told of the recovery")
            self.assertEqual(play(server.port, MESSAGE, "127.0.0.4")[0], PROMPT + FLAG_REPLY)
            alive = healthcheck(probe_port, "--alive")
            self.assertEqual(alive.returncode, 0, alive.stdout + alive.stderr)
            server.stop()
            self.assert_well_formed(server)


def status_of(pid):
    """/proc/PID/status as a dict of its fields."""
    fields = {}
    for line in read_file("/proc/%d/status" % pid).decode().splitlines():
        name, _, value = line.partition(":")
        fields[name] = value.strip()
    return fields


def service_processes(server):
    """The supervisor's long-lived children by name: the listener (its own
    account) and the spawner (the one whose children are bubblewraps)."""
    supervisor = server.service_pid()
    listener_uid = int(subprocess.check_output(["id", "-u", LISTENER_USER], text=True))
    found = {}
    for child in children_of(supervisor):
        status = status_of(child)
        if int(status["Uid"].split()[0]) == listener_uid:
            found["listener"] = child
        elif any(read_file("/proc/%d/cmdline" % grandchild).startswith(b"/usr/bin/bwrap\0")
                 for grandchild in children_of(child)):
            found["spawner"] = child
    return found


def running(pid):
    """Whether process `pid` is alive (a zombie waiting to be reaped is not)."""
    try:
        return proc_stat(pid)[0] != b"Z"
    except OSError:
        return False


def a_slot_init():
    """The id of a slot's init, PID 1 of its sandbox."""
    for pid in live_processes(USER):
        try:
            if read_file("/proc/%d/cmdline" % pid).startswith(b"/init\0"):
                return pid
        except OSError:
            continue
    return None


class Processes(WellFormedLog):
    """The service as three processes: what each holds, and what the
    others do when one is killed."""

    def test_the_listener_holds_no_privilege_and_the_spawner_no_capability(self):
        with Server() as server:
            found = wait_until(lambda: len(service_processes(server)) == 2 and
                               service_processes(server), "the listener and the spawner")
            listener = status_of(found["listener"])
            self.assertNotIn("0", listener["Uid"].split() + listener["Gid"].split(), listener)
            for name in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
                self.assertEqual(int(listener[name], 16), 0, name)
            self.assertEqual(listener["NoNewPrivs"], "1")
            self.assertEqual(listener["Seccomp"], "2")
            spawner = status_of(found["spawner"])
            sandbox_uid = subprocess.check_output(["id", "-u", USER], text=True).strip()
            self.assertEqual(set(spawner["Uid"].split()), {sandbox_uid})
            for name in ("CapPrm", "CapEff", "CapAmb"):
                self.assertEqual(int(spawner[name], 16), 0, name)
            self.assertEqual(spawner["NoNewPrivs"], "1")
            self.assertEqual(play(server.port, MESSAGE)[0], PROMPT + FLAG_REPLY)

    def test_a_listener_that_runs_a_program_is_killed_and_the_service_stops(self):
        server = Server(options=["--test-exec-after-start"], stderr=subprocess.PIPE)
        try:
            status = server.process.wait(timeout=SECONDS)
            log = server.process.stderr.read().decode()
        finally:
            server.close()
            server.process.stderr.close()
        self.assertNotEqual(status, 0)
        self.assertIn("event=listener-died signal=%d" % signal.SIGSYS, log)
        wait_until(lambda: not live_processes(USER), "no sandbox left", 10)
        self.assertFalse(os.path.exists(server.runtime_dir))

    def test_killing_a_spawner_a_slot_or_a_challenge_costs_only_the_moment(self):
        cases = [
            ("the spawner", lambda server: service_processes(server)["spawner"],
             ["spawner-died", "spawner-restarted"]),
            ("a slot's init", lambda server: a_slot_init(), []),
        ]
        for name, target, events in cases:
            with self.subTest(name), Server() as server:
                wait_until(lambda: len(service_processes(server)) == 2, "both processes")
                wait_until(a_slot_init, "a slot")
                os.kill(target(server), signal.SIGKILL)
                wait_until(lambda: play(server.port, MESSAGE, "127.0.0.5")[0] ==
                           PROMPT + FLAG_REPLY, "a player solves again", 10, pause=0.2)
                for event in events:
                    self.assertTrue(server.events(event), event)
                server.stop()
                self.assert_well_formed(server)

    def test_a_killed_supervisor_leaves_neither_listener_nor_sandbox(self):
        server = Server()
        try:
            found = wait_until(lambda: len(service_processes(server)) == 2 and
                               service_processes(server), "the listener and the spawner")
            os.kill(server.service_pid(), signal.SIGKILL)
            server.process.wait(timeout=SECONDS)
            wait_until(lambda: not any(running(pid) for pid in found.values()),
                       "the listener and the spawner gone", 10)
            wait_until(lambda: not live_processes(USER), "no sandbox left", 10)
            wait_until(lambda: refuses_connections(server.port), "the port closed", 10)
        finally:
            server.close()

    def test_a_killed_listener_stops_the_service_and_leaves_no_sandbox(self):
        with Server() as server:
            found = wait_until(lambda: len(service_processes(server)) == 2 and
                               service_processes(server), "the listener and the spawner")
            os.kill(found["listener"], signal.SIGKILL)
            self.assertEqual(server.process.wait(timeout=SECONDS), 1)
            self.assertIn("event=listener-died signal=%d" % signal.SIGKILL, server.log())
            wait_until(lambda: not live_processes(USER), "no sandbox left", 10)
            self.assertFalse(os.path.exists(server.runtime_dir))


NO_CAPABILITY = ["--inh-caps=-all", "--bounding-set=-all"]
CAP_NET_BIND_SERVICE = 1 << 10
# An ambient capability the operator's start may carry (to bind a low
# port); it must reach neither the listener nor the sandboxes.
BIND_SERVICE = ["--inh-caps=-all,+net_bind_service", "--ambient-caps=+net_bind_service",
                "--bounding-set=-all,+net_bind_service"]
CAPABILITY_SETS = ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb")


class OperatorsServer(FanoServer):
    """fano-server started by OPERATOR through setpriv (which becomes it),
    with `capabilities` as setpriv's options, on a free port; its
    deployment and runtime parent are OPERATOR's own."""

    def __init__(self, home, capabilities=NO_CAPABILITY, options=(), flag=None, env=None):
        """`env`: its environment, and the runtime directory's parent is
        its default rather than --runtime-parent."""
        self.port = free_port()
        parent = env["XDG_RUNTIME_DIR"] if env else os.path.join(home, "run")
        self.runtime_dir = os.path.join(parent, "fano-serve-%d" % self.port)
        self.log_file = tempfile.NamedTemporaryFile(dir=WORK)
        deployment = os.path.join(home, "sample")
        super().__init__(operator_command(capabilities, [
            SERVER, "--binary", CHALLENGE, "--dir", deployment,
            "--flag", flag or os.path.join(deployment, "flag"), "--port", str(self.port),
            *([] if env else ["--runtime-parent", parent]), "--warm", "2",
            "--max-sandboxes", "8", *options]), OPERATOR, self.log_file.name, env=env)

    def close(self):
        super().close()
        self.log_file.close()


def operator_command(capabilities, command):
    return ["setpriv", "--reuid", OPERATOR, "--regid", OPERATOR, "--clear-groups",
            *capabilities, *command]


def operators_home():
    """A directory of OPERATOR's own with a copy of the sample deployment
    and an empty runtime parent."""
    home = os.path.join(WORK, "operator")
    if not os.path.isdir(home):
        shutil.copytree(SAMPLE, os.path.join(home, "sample"))
        os.mkdir(os.path.join(home, "run"))
        shutil.chown(home, OPERATOR, OPERATOR)
        for parent, names, files in os.walk(home):
            for name in names + files:
                shutil.chown(os.path.join(parent, name), OPERATOR, OPERATOR)
        os.chmod(home, 0o700)
    return home


def operators_processes(supervisor):
    """The supervisor's children by name, once both are there: the spawner
    (whose children are bubblewraps) and the listener."""
    found = {}
    for child in children_of(supervisor):
        try:
            bubblewraps = [grandchild for grandchild in children_of(child)
                           if read_file("/proc/%d/cmdline" % grandchild)
                           .startswith(b"/usr/bin/bwrap\0")]
        except OSError:
            return None
        found["spawner" if bubblewraps else "listener"] = child
        if bubblewraps:
            found["bubblewrap"] = bubblewraps[0]
    return found if len(found) == 3 else None


class WithoutRoot(WellFormedLog):
    """The service started by an ordinary user: no account switches, no
    privilege anywhere, and nothing it started outlives it."""

    @classmethod
    def setUpClass(cls):
        if make_user(OPERATOR):
            MADE_USERS.append(OPERATOR)
        cls.uid = subprocess.check_output(["id", "-u", OPERATOR], text=True).strip()
        cls.home = operators_home()

    def test_a_player_solves_and_no_process_holds_a_privilege(self):
        # (name, setpriv's options, the supervisor's ambient set)
        cases = [
            ("started with no capability", NO_CAPABILITY, 0),
            ("started with CAP_NET_BIND_SERVICE", BIND_SERVICE, CAP_NET_BIND_SERVICE),
        ]
        for name, capabilities, ambient in cases:
            with self.subTest(name), OperatorsServer(self.home, capabilities) as server:
                found = wait_until(lambda: operators_processes(server.service_pid()),
                                   "the listener, the spawner and a bubblewrap")
                self.assertEqual(play(server.port, MESSAGE)[0], PROMPT + FLAG_REPLY)
                supervisor = status_of(server.service_pid())
                self.assertEqual(int(supervisor["CapAmb"], 16), ambient)
                for process in ("listener", "spawner", "bubblewrap"):
                    status = status_of(found[process])
                    self.assertEqual(set(status["Uid"].split()), {self.uid}, process)
                    for capability_set in CAPABILITY_SETS:
                        held = int(status[capability_set], 16)
                        # Without CAP_SETPCAP no one can shrink the
                        # bounding set; with no_new_privs it grants nothing.
                        self.assertEqual(held & ~(ambient if capability_set == "CapBnd" else 0),
                                         0, "%s %s" % (process, capability_set))
                    self.assertEqual(status["NoNewPrivs"], "1", process)
                listener = status_of(found["listener"])
                self.assertEqual(listener["Seccomp"], "2")
                self.assertEqual(listener["Gid"].split()[0], supervisor["Gid"].split()[0])
                paths = [server.runtime_dir]
                for parent, names, files in os.walk(server.runtime_dir):
                    paths += [os.path.join(parent, entry) for entry in names + files]
                for path in paths:
                    found_path = os.lstat(path)
                    self.assertEqual(str(found_path.st_uid), self.uid, path)
                    self.assertEqual(found_path.st_mode & 0o077, 0,
                                     "%s: mode %o" % (path, found_path.st_mode))
                server.stop()
                self.assert_well_formed(server)

    def test_nothing_it_started_outlives_the_supervisor(self):
        # (name, the signal, its exit status, whether every process is gone
        # when the supervisor is: it waits for what it started)
        cases = [
            ("SIGTERM", signal.SIGTERM, 0, True),
            ("SIGKILL", signal.SIGKILL, -signal.SIGKILL, False),
        ]
        for name, how, status, at_once in cases:
            with self.subTest(name):
                server = OperatorsServer(self.home)
                try:
                    wait_until(lambda: operators_processes(server.service_pid()),
                               "the listener, the spawner and a bubblewrap")
                    self.assertTrue(live_processes(OPERATOR))
                    os.kill(server.service_pid(), how)
                    self.assertEqual(server.process.wait(timeout=SECONDS), status)
                    if at_once:
                        self.assertEqual(live_processes(OPERATOR), [])
                    wait_until(lambda: not live_processes(OPERATOR), "no process left", 10)
                    wait_until(lambda: refuses_connections(server.port), "the port closed", 10)
                finally:
                    server.close()

    def test_the_runtime_directory_is_under_the_users_own_by_default(self):
        xdg = os.path.join(self.home, "xdg")
        os.makedirs(xdg, mode=0o700, exist_ok=True)
        shutil.chown(xdg, OPERATOR, OPERATOR)
        with OperatorsServer(self.home, env={"PATH": os.environ["PATH"], "TMPDIR": WORK,
                                             "XDG_RUNTIME_DIR": xdg}) as server:
            self.assertEqual(play(server.port, MESSAGE)[0], PROMPT + FLAG_REPLY)
            self.assertEqual(os.stat(server.runtime_dir).st_mode & 0o7777, 0o700)
        self.assertFalse(os.path.exists(server.runtime_dir))

    def test_a_killed_spawner_is_replaced_and_its_slots_end(self):
        with OperatorsServer(self.home) as server:
            found = wait_until(lambda: operators_processes(server.service_pid()),
                               "the listener, the spawner and a bubblewrap")
            slots = children_of(found["spawner"])
            os.kill(found["spawner"], signal.SIGKILL)
            wait_until(lambda: play(server.port, MESSAGE, "127.0.0.5")[0] ==
                       PROMPT + FLAG_REPLY, "a player solves again", 10, pause=0.2)
            for event in ("spawner-died", "spawner-restarted"):
                self.assertTrue(server.events(event), event)
            wait_until(lambda: not any(running(pid) for pid in slots), "the old slots gone", 10)
            server.stop()
            self.assertEqual(live_processes(OPERATOR), [])
            self.assert_well_formed(server)

    def test_a_rotated_flag_is_served_from_a_copy_of_the_users_alone(self):
        before, after = b"flag{before-the-rotation}\n", b"flag{after-the-rotation}\n"
        flag = self.operators_file(os.path.join(self.home, "rotating-flag"), before)
        with OperatorsServer(self.home, flag=flag) as server:
            for content in (before, after):
                self.operators_file(flag, content)
                served = PROMPT + content + b"\n"
                wait_until(lambda: play(server.port, MESSAGE)[0] == served,
                           "%r served" % content, 10, pause=0.1)
                copy = os.lstat(os.path.join(server.runtime_dir, "srv", "flag"))
                self.assertEqual(str(copy.st_uid), self.uid)
                self.assertEqual(copy.st_mode & 0o7777, 0o600)
            self.assertEqual(len(server.events("flag-changed")), 1)
            server.stop()
            self.assert_well_formed(server, after)

    def operators_file(self, path, content):
        """`content` put at `path` by rename, OPERATOR's, mode 0600."""
        write_file(path + ".new", content, 0o600)
        shutil.chown(path + ".new", OPERATOR, OPERATOR)
        os.rename(path + ".new", path)
        return path

    def test_refusals_before_the_banner(self):
        lowest = int(read_file("/proc/sys/net/ipv4/ip_unprivileged_port_start"))
        # (name, options, what the one line says)
        cases = [
            ("the sandboxes' user is another", ["--user", USER],
             "--user %s: started without root, every process runs as the starting user" % USER),
            ("the listener's user is another", ["--listener-user", LISTENER_USER],
             "--listener-user %s: started without root" % LISTENER_USER),
        ]
        if lowest > 1:
            cases.append(("a port below the unprivileged ones", ["--port", str(lowest - 1)],
                          "need root or CAP_NET_BIND_SERVICE"))
        deployment = os.path.join(self.home, "sample")
        for name, options, line in cases:
            with self.subTest(name):
                port = [] if "--port" in options else ["--port", str(free_port())]
                started = subprocess.run(operator_command(NO_CAPABILITY, [
                    SERVER, "--binary", CHALLENGE, "--dir", deployment,
                    "--flag", os.path.join(deployment, "flag"), *port,
                    "--runtime-parent", os.path.join(self.home, "run"), *options]),
                    capture_output=True, timeout=SECONDS, text=True)
                self.assertEqual(started.returncode, 1)
                self.assertEqual(len(started.stderr.splitlines()), 1, started.stderr)
                self.assertIn(line, started.stderr)
                self.assertEqual(live_processes(OPERATOR), [])


class Fairness(WellFormedLog):
    """Messages waiting for a sandbox take turns by peer."""

    def test_a_peers_first_message_goes_before_anothers_next(self):
        options = ["--max-sandboxes", "1", "--warm", "1", "--queue-wait", "20", "--cpu", "10"]
        with Server(PROBE, options=options) as server:
            with connect(server.port, "127.0.0.2") as sleeper:
                self.assertEqual(read_line(sleeper), PROMPT)
                sleeper.sendall(b"sleep 1.5")
                sleeper.shutdown(socket.SHUT_WR)
                time.sleep(0.3)  # the only sandbox judges it
                # Three from one address, then one from another, in that
                # order into the queue.
                players = []
                for source in ["127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.4"]:
                    player = connect(server.port, source)
                    self.assertEqual(read_line(player), PROMPT)
                    player.sendall(b"sleep 0")
                    player.shutdown(socket.SHUT_WR)
                    players.append(player)
                    time.sleep(0.1)
                for player in players:
                    read_to_end(player)
                    player.close()
                read_to_end(sleeper)
            server.wait_for_sessions(5)
            judged = [line["peer"].rsplit(":", 1)[0] for line in server.sessions()
                      if line["peer"].startswith(("127.0.0.3:", "127.0.0.4:"))]
            self.assertEqual(judged, ["127.0.0.3", "127.0.0.4", "127.0.0.3", "127.0.0.3"])
            server.stop()
            self.assert_well_formed(server)


# --- Faults: what the service does when one of its parts fails ---------------

def the_watchdog(server):
    """The watchdog: the supervisor's child of the sandboxes' account that
    is not the spawner (the spawner's children are bubblewraps)."""
    spawner = service_processes(server).get("spawner")
    uid = subprocess.check_output(["id", "-u", USER], text=True).strip()
    for child in children_of(server.service_pid()):
        try:
            if child != spawner and status_of(child)["Uid"].split()[0] == uid:
                return child
        except OSError:
            continue
    return None


def challenges():
    """The ids of the live challenge processes of the sandboxes' account."""
    found = []
    for pid in live_processes(USER):
        try:
            if read_file("/proc/%d/cmdline" % pid).startswith(b"/challenge\0"):
                found.append(pid)
        except OSError:
            continue
    return found


def gone(pids):
    return lambda: not set(pids) & set(live_processes(USER))


def cpu_seconds(pid):
    """User and system CPU time of process `pid`, all its threads."""
    after_name = read_file("/proc/%d/stat" % pid).rsplit(b")", 1)[1].split()
    return (int(after_name[11]) + int(after_name[12])) / os.sysconf("SC_CLK_TCK")


# Room for a few dozen connections: fano-server keeps 64 descriptors for
# itself and 3 for each sandbox.
OPEN_FILES = 128


def set_open_files(pid, soft):
    """Sets the listener's (process `pid`'s) soft open-files limit; its
    previous one. Done as the listener's own account: without
    CAP_SYS_RESOURCE, only a process's own account may change its limits."""
    as_listener = dict(user=LISTENER_USER, group=LISTENER_USER, extra_groups=[],
                       capture_output=True, text=True, check=True, timeout=SECONDS)
    before = subprocess.run(["prlimit", "--pid", str(pid), "--nofile", "--output", "SOFT",
                             "--noheadings"], **as_listener).stdout
    subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%d:" % soft], **as_listener)
    return int(before)


def filled_descriptor_table(pid, port):
    """Connections to `port` (the figures': they are held without a word
    until their request comes, whatever the pool's state) that fill
    process `pid`'s descriptor table whole: its open-files limit lowered to
    just past its highest descriptor, then each free number below taken by
    a connection it accepts. Then no descriptor is left, at any number. The
    previous soft limit and the connections."""
    taken = {int(fd) for fd in os.listdir("/proc/%d/fd" % pid)}
    limit = max(taken) + 1
    soft = set_open_files(pid, limit)
    held = []
    try:
        for _ in range(limit - len(taken)):
            held.append(connect(port))
        wait_until(lambda: len(os.listdir("/proc/%d/fd" % pid)) == limit,
                   "every free descriptor taken")
    except BaseException:
        set_open_files(pid, soft)
        for connection in held:
            connection.close()
        raise
    return soft, held


def held_prompts(port, count, source_prefix="127.0.3."):
    """`count` connections that have read something: the prompt or the busy line."""
    held = []
    try:
        for index in range(count):
            held.append(connect(port, source_prefix + str(1 + index % 250)))
        return held, [read_line(connection) for connection in held]
    except BaseException:
        for connection in held:
            connection.close()
        raise


def spares_that_died(count):
    """`count` sleepers take every sandbox; as many messages behind them
    give up at --queue-wait, so the sandboxes granted for them once the
    sleepers are done wait in the listener unused. Their challenges are then
    killed from outside, and the spawner prepares new ones."""
    def scenario(test, server):
        sleepers = [connect(server.port, "127.0.0.%d" % (2 + index)) for index in range(count)]
        try:
            for sleeper in sleepers:
                test.assertEqual(read_line(sleeper), PROMPT)
                sleeper.sendall(b"sleep 1.5")
                sleeper.shutdown(socket.SHUT_WR)
            behind = [connect(server.port, "127.0.0.%d" % (12 + index)) for index in range(count)]
            try:
                for player in behind:
                    test.assertEqual(read_line(player), PROMPT)
                    player.sendall(b"sleep 0")
                    player.shutdown(socket.SHUT_WR)
                for player in behind:
                    test.assertEqual(read_to_end(player), BUSY,
                                     "a message behind the sleepers gives up")
            finally:
                for player in behind:
                    player.close()
            for sleeper in sleepers:
                test.assertEqual(read_to_end(sleeper), FLAG_REPLY)
        finally:
            for sleeper in sleepers:
                sleeper.close()
        wait_until(lambda: scrape(server.metrics)["fano_sandboxes_warm"] == count,
                   "%d sandboxes granted for no one" % count)
        unused = challenges()
        test.assertEqual(len(unused), count, "only the unused sandboxes' challenges run")
        for pid in unused:
            os.kill(pid, signal.SIGKILL)
        wait_until(gone(unused), "the killed challenges gone")
        wait_until(lambda: scrape(server.metrics)["fano_sandboxes_warm"] == 2 * count,
                   "the spawner's new challenges ready beside the dead ones")
    return scenario


def lent_slot_killed(test, server):
    """The slot's init (its PID 1) is killed while its challenge judges."""
    killed_from_outside(1)(test, server)


class Faults(WellFormedLog):
    """A part of the service that fails or runs out: what players get, what
    is logged, and that the service goes on."""

    def test_a_killed_watchdog_is_replaced_and_the_new_one_ends_every_sandbox(self):
        # (name, how the service is then ended)
        cases = [("the service stopped", signal.SIGTERM),
                 ("the supervisor killed", signal.SIGKILL)]
        for name, how in cases:
            with self.subTest(name), Server() as server:
                wait_until(lambda: len(service_processes(server)) == 2, "the spawner's slots")
                first = wait_until(lambda: the_watchdog(server), "the watchdog")
                os.kill(first, signal.SIGKILL)
                wait_until(lambda: server.events("watchdog-restarted"), "event=watchdog-restarted")
                second = wait_until(lambda: the_watchdog(server) not in (None, first) and
                                    the_watchdog(server), "a new watchdog")
                self.assertEqual(status_of(second)["Uid"].split()[0],
                                 subprocess.check_output(["id", "-u", USER], text=True).strip())
                self.assertEqual(play(server.port, MESSAGE)[0], PROMPT + FLAG_REPLY)
                server.stop(how)
                wait_until(lambda: not live_processes(USER), "no process of %s left" % USER, 10)
                if how == signal.SIGTERM:
                    self.assert_well_formed(server)

    def test_a_message_whose_sandbox_failed_unjudged_goes_to_another_once(self):
        """A sandbox that fails before its challenge wrote anything (its
        challenge already dead when the message is written) never judged the
        message: the message goes to another sandbox once, and a second such
        failure gives the busy line. A slot ended from outside while its
        challenge judges is `killed`, as a killed challenge is, and the
        message is not judged again."""
        # Messages behind a sleeper give up before it is done.
        give_up = ["--cpu", "10", "--queue-wait", "0.5"]
        # (name, options, what happens first, what the next player gets, its outcome)
        cases = [
            ("one dead sandbox: judged by the next",
             ["--max-sandboxes", "1", "--warm", "1", *give_up],
             spares_that_died(1), PROMPT + FLAG_REPLY, "solved"),
            ("two dead sandboxes in a row: the busy line",
             ["--max-sandboxes", "2", "--warm", "2", *give_up],
             spares_that_died(2), PROMPT + BUSY, "sandbox-error"),
            ("a slot killed while it judges: killed, and the next player is served",
             ["--max-sandboxes", "1", "--warm", "1", "--cpu", "10"], lent_slot_killed,
             PROMPT + FLAG_REPLY, "solved"),
        ]
        for name, options, before, reply, outcome in cases:
            with self.subTest(name):
                metrics = "127.0.0.1:%d" % free_port()
                with Server(PROBE, options=options + ["--metrics", metrics]) as server:
                    server.metrics = metrics
                    before(self, server)
                    got, player = play(server.port, b"sleep 0", "127.0.0.20")
                    self.assertEqual(got, reply)
                    self.assertEqual(server.line_of(player)["outcome"], outcome)
                    self.assertEqual(server.stop(), 0)
                    self.assert_well_formed(server)
                    if before is lent_slot_killed:
                        killed = [line for line in server.sessions()
                                  if line["peer"].startswith("127.0.0.2:")]
                        self.assertEqual([line["outcome"] for line in killed], ["killed"])

    def test_a_challenge_that_never_writes_its_prompt_fails_its_start_in_time(self):
        """The probe holds its prompt while the flag says so: rotated to
        that, every new sandbox's start times out, the pool breaks, and it
        recovers once the flag is rotated back."""
        held = b"flag{hold-the-prompt}"
        secret = KubeletSecret(read_file(os.path.join(DEPLOYMENT, "flag")))
        with Server(PROBE, flag=secret.path,
                    options=["--max-sandboxes", "1", "--warm", "1", "--cpu", "10",
                             "--start-timeout", "0.5"]) as server:
            secret.rotate(held)
            wait_until(lambda: server.events("flag-changed"), "event=flag-changed")
            # The ready challenge has written its prompt: it is still judged.
            self.assertEqual(play(server.port, b"sleep 0")[0], PROMPT + held + b"\n")
            failed = wait_until(lambda: server.events("sandbox-start-failed"),
                                "event=sandbox-start-failed")
            self.assertEqual(fields(failed[0])["detail"],
                             "no prompt within --start-timeout (500 ms)")
            wait_until(lambda: server.events("sandboxes-broken"), "event=sandboxes-broken")
            got, player = play(server.port, b"sleep 0", "127.0.0.3")
            self.assertEqual(got, BUSY)
            self.assertEqual(server.line_of(player)["outcome"], "sandbox-error")
            secret.rotate(read_file(os.path.join(DEPLOYMENT, "flag")))
            wait_until(lambda: server.events("sandboxes-recovered"), "event=sandboxes-recovered")
            self.assertEqual(play(server.port, b"sleep 0", "127.0.0.4")[0], PROMPT + FLAG_REPLY)
            self.assertEqual(server.stop(), 0)
            self.assert_well_formed(server)

    def test_a_full_queue_refuses_at_once_while_the_queued_message_waits(self):
        metrics = "127.0.0.1:%d" % free_port()
        options = ["--max-sandboxes", "1", "--warm", "1", "--queue", "1", "--queue-wait", "20",
                   "--cpu", "10", "--metrics", metrics]
        with Server(PROBE, options=options) as server:
            with connect(server.port, "127.0.0.2") as sleeper, \
                    connect(server.port, "127.0.0.3") as queued:
                self.assertEqual(read_line(sleeper), PROMPT)
                sleeper.sendall(b"sleep 2")
                sleeper.shutdown(socket.SHUT_WR)
                wait_until(lambda: scrape(metrics)["fano_sandboxes_running"] == 1,
                           "the sleeper judged")
                self.assertEqual(read_line(queued), PROMPT)
                queued.sendall(b"sleep 0")
                queued.shutdown(socket.SHUT_WR)
                wait_until(lambda: scrape(metrics)["fano_messages_waiting"] == 1,
                           "the second message queued")
                got, refused = play(server.port, b"sleep 0", "127.0.0.4")
                self.assertEqual(got, PROMPT + BUSY)
                self.assertEqual(read_to_end(queued), FLAG_REPLY, "the queued message is judged")
                self.assertEqual(read_to_end(sleeper), FLAG_REPLY)
                queued_name, sleeper_name = queued.getsockname(), sleeper.getsockname()
            line = server.line_of(refused)
            self.assertEqual((line["outcome"], line["wait_ms"]), ("busy", "0"))
            self.assertEqual(server.line_of(queued_name)["outcome"], "solved")
            order = [line["peer"] for line in server.sessions()]
            self.assertLess(order.index("%s:%d" % refused), order.index("%s:%d" % sleeper_name),
                            "refused while the sleeper still judged")
            self.assertEqual(server.stop(), 0)
            self.assert_well_formed(server)

    def test_out_of_descriptors_the_listener_neither_spins_nor_stops_serving(self):
        """Under a low open-files limit, connections past what fits get the
        busy line. Once no descriptor is left, accepting fails (EMFILE) on
        every listening socket, the players', the probes' and the figures':
        the listener pauses rather than spins, and each serves again once
        there is room. A new spawner's socket handed over then still gets
        through: the listener keeps room for what records bring."""
        probe = "127.0.0.1:%d" % free_port()
        metrics = "127.0.0.1:%d" % free_port()
        with Server(options=["--max-sandboxes", "1", "--warm", "1", "--per-peer", "1000",
                             "--max-connections", "100000", "--probe-bind", probe,
                             "--metrics", metrics], nofile=OPEN_FILES) as server:
            fits = int(re.search(r"serve: connections (\d+) \(open files %d\)" % OPEN_FILES,
                                 server.log()).group(1))
            listener = wait_until(lambda: service_processes(server).get("listener"),
                                  "the listener")
            port = lambda address: int(address.rsplit(":", 1)[1])
            with self.subTest("past what fits: the busy line"), server.events_on_failure():
                held, greetings = held_prompts(server.port, fits + 5)
                try:
                    self.assertEqual(greetings, [PROMPT] * fits + [BUSY] * 5)
                finally:
                    for connection in held:
                        connection.close()
                wait_until(lambda: scrape(metrics)["fano_connections_open"] == 0,
                           "the held connections closed")
                self.assertEqual(play(server.port, MESSAGE)[0], PROMPT + FLAG_REPLY)
            with self.subTest("accepting fails: a pause, then served"), \
                    server.events_on_failure():
                # The listener's descriptor table filled whole: accepting
                # fails (EMFILE) on the players', the probes' and the
                # figures' listening sockets alike. (Held scrapes and probes
                # no longer get it there: each has a cap.)
                soft, filling = filled_descriptor_table(listener, port(metrics))
                waiting = []
                try:
                    waiting = [connect(server.port, "127.0.0.5"), connect(port(probe)),
                               connect(port(metrics))]
                    waiting[-1].sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
                    began, cpu = time.monotonic(), cpu_seconds(listener)
                    time.sleep(2)
                    share = (cpu_seconds(listener) - cpu) / (time.monotonic() - began)
                    print("listener's CPU while accepting fails: %.0f%% of one core"
                          % (100 * share))
                    # Paused, it retries ten times a second and takes next
                    # to nothing; spinning, it takes what the core gives it
                    # (half of one here with other work beside it).
                    self.assertLess(share, 0.2, "the listener spins")
                finally:
                    set_open_files(listener, soft)
                    for connection in filling:
                        connection.close()
                try:
                    player, prober, scraper = waiting
                    for connection in [player, prober]:
                        self.assertEqual(read_line(connection), PROMPT)
                    player.sendall(MESSAGE)
                    player.shutdown(socket.SHUT_WR)
                    self.assertEqual(read_to_end(player), FLAG_REPLY)
                    self.assertTrue(read_to_end(scraper).startswith(b"HTTP/1.1 200 OK\r\n"))
                finally:
                    for connection in waiting:
                        connection.close()
            with self.subTest("a new spawner handed over while the table is full"), \
                    server.events_on_failure():
                # A spawner that dies within a second of the last waits a
                # second for its successor: time to fill the table the lost
                # spawner's socket left room in, before the supervisor hands
                # the next one over.
                for death in range(2):
                    connected = len(server.events("spawner-connected"))
                    lost = len(server.events("spawner-lost"))
                    os.kill(wait_until(lambda: service_processes(server).get("spawner"),
                                       "a spawner"), signal.SIGKILL)
                    wait_until(lambda: len(server.events("spawner-lost")) > lost,
                               "the listener to let the dead spawner go")
                    if death == 0:
                        wait_until(lambda: len(server.events("spawner-connected")) > connected,
                                   "the first successor")
                soft, held = filled_descriptor_table(listener, port(metrics))
                try:
                    wait_until(lambda: len(server.events("spawner-connected")) > connected,
                               "the second successor, handed to a full table")
                finally:
                    set_open_files(listener, soft)
                    for connection in held:
                        connection.close()
                self.assertEqual(play(server.port, MESSAGE)[0], PROMPT + FLAG_REPLY)
            self.assertEqual(server.stop(), 0)
            self.assert_well_formed(server)


class ManyPlayers(unittest.TestCase):
    def test_hundred_players_at_once_from_25_addresses_each_get_the_flag(self):
        with Server(options=["--warm", "8", "--max-sandboxes", "16",
                             "--queue-wait", str(SECONDS)]) as server:
            replies = [None] * 100
            start = threading.Barrier(100)

            def one(index):
                start.wait(timeout=SECONDS)
                try:
                    replies[index] = play(server.port, MESSAGE, "127.0.1.%d" % (1 + index % 25))[0]
                except OSError as error:
                    replies[index] = repr(error).encode()

            began = time.monotonic()
            threads = [threading.Thread(target=one, args=(index,)) for index in range(100)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(timeout=2 * SECONDS)
            print("100 players at once: all answered in %.2fs" % (time.monotonic() - began))
            self.assertEqual([reply for reply in replies if reply != PROMPT + FLAG_REPLY], [])
            server.stop()
            self.assertEqual(len([line for line in server.connection_lines()
                                  if " outcome=solved " in line]), 100)

    def test_fifty_idle_connections_leave_the_healthcheck_passing(self):
        with Server() as server:
            idle = [connect(server.port, "127.0.2.%d" % (1 + index % 13)) for index in range(50)]
            try:
                for connection in idle:
                    self.assertEqual(read_line(connection), PROMPT)
                result = healthcheck(server.port, "--dir", DEPLOYMENT)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            finally:
                for connection in idle:
                    connection.close()


class AsAContainersFirstProcess(unittest.TestCase):
    def test_what_its_sandboxes_leave_behind_is_reaped(self):
        """In a container the service is PID 1, so the processes that its
        sandboxes leave behind come to it to be reaped. Unreaped, they count
        against the user's process limit (4 x --max-sandboxes + 16) until
        every start fails."""
        sessions = 40
        with Server(options=["--warm", "1", "--max-sandboxes", "2"],
                    wrapper=["unshare", "--pid", "--fork", "--mount-proc"]) as server:
            replies = [play(server.port, MESSAGE)[0] for _ in range(sessions)]
            zombies = len(processes_by_state(USER)[1])
            print("after %d sessions: %d zombies of %s" % (sessions, zombies, USER))
            self.assertEqual([reply for reply in replies if reply != PROMPT + FLAG_REPLY], [])
            self.assertLessEqual(zombies, 8, "what the sandboxes leave is reaped")


# --- 3. Start, stop and crash ------------------------------------------------

class Lifecycle(WellFormedLog):
    def test_a_stop_signal_gives_judgements_their_grace_and_ends_the_rest(self):
        # (name, signal, --grace, the judged message, its outcome, what its
        # player gets)
        cases = [
            ("SIGTERM: a judgement within the grace ends well", signal.SIGTERM, "5",
             b"sleep 1", "solved", PROMPT + FLAG_REPLY),
            ("SIGINT: a judgement within the grace ends well", signal.SIGINT, "5",
             b"sleep 1", "solved", PROMPT + FLAG_REPLY),
            ("SIGTERM: a judgement past the grace is ended", signal.SIGTERM, "1",
             b"sleep 8", "stopped", PROMPT),
        ]
        for name, how, grace, message, outcome, reply in cases:
            with self.subTest(name), Server(PROBE, options=SLOW[:4] + [
                    "--grace", grace, "--cpu", "10", "--wall", "20"]) as server:
                judged = connect(server.port, "127.0.0.2")
                self.assertEqual(read_line(judged), PROMPT)
                judged.sendall(message)
                # The only sandbox is busy: this message waits for one.
                queued, queued_reply = connect(server.port, "127.0.0.3"), b""
                self.assertEqual(read_line(queued), PROMPT)
                queued.sendall(b"sleep 0")
                at_prompt = connect(server.port, "127.0.0.4")
                self.assertEqual(read_line(at_prompt), PROMPT)
                time.sleep(0.2)  # the second message has reached the queue
                server.signal(how)
                wait_until(lambda: refuses_connections(server.port), "no longer accepting", 5)
                self.assertEqual(read_to_end(at_prompt), b"")
                queued_reply = read_to_end(queued)
                self.assertEqual(read_to_end(judged), reply[len(PROMPT):])
                self.assertEqual(server.process.wait(timeout=SECONDS), 0)
                for player, expected in [(judged, outcome), (queued, "stopped"),
                                         (at_prompt, "stopped")]:
                    self.assertEqual(server.line_of(player.getsockname())["outcome"], expected)
                    player.close()
                self.assertEqual(queued_reply, b"", "the waiting message gets no reply")
                self.assertFalse(os.path.exists(server.runtime_dir), "the runtime copies go")
                wait_until(lambda: not live_processes(USER), "no sandbox outlives the service", 5)
                self.assert_well_formed(server)

    def test_every_way_out_ends_with_its_line_and_the_stop_within_grace_and_two_seconds(self):
        """A stop that waits on a player, a sandbox or the log's reader never
        finishes on its own: each case ends within --grace plus the two
        seconds the supervisor allows past it (and a second of this
        machine's slack)."""
        grace = 1
        bound = grace + 2 + 1

        def reply_past_its_cap(server):
            got, player = play(server.port, b"flood")
            self.assertTrue(got.startswith(PROMPT))
            self.assertLess(len(got), 4 << 20, "the reply is cut")
            line = server.line_of(player)
            self.assertEqual(line["outcome"], "sandbox-error")
            self.assertEqual(line["detail"], "the reply passed 1048576 bytes")

        def log_reader_stalled(server):
            def solves():
                try:
                    return play(server.port, b"flag")[0] == PROMPT + FLAG_REPLY
                except ConnectionRefusedError:
                    return False
            wait_until(solves, "a player served while nobody reads the log")

        # (name, what happens before the stop, whether the log is read)
        cases = [
            ("a reply over 1 MiB", reply_past_its_cap, True),
            ("a log reader that has stalled", log_reader_stalled, False),
        ]
        for name, before, read in cases:
            with self.subTest(name):
                reader, writer = os.pipe()
                try:
                    if not read:
                        # A small pipe, full before the service writes a byte.
                        fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, 4096)
                        os.set_blocking(writer, False)
                        with contextlib.suppress(BlockingIOError):
                            while True:
                                os.write(writer, b"#" * 4096)
                        os.set_blocking(writer, True)
                    server = Server(HOSTILE, options=["--grace", str(grace)],
                                    stderr=None if read else writer)
                    with server:
                        before(server)
                        started = time.monotonic()
                        server.signal(signal.SIGTERM)
                        server.process.wait(timeout=bound + SECONDS)
                        took = time.monotonic() - started
                        print("%s: stopped in %.2fs" % (name, took))
                        self.assertLess(took, bound)
                        self.assertEqual(server.process.returncode, 0)
                        if read:
                            self.assert_well_formed(server)
                finally:
                    os.close(reader)
                    os.close(writer)

    def test_a_killed_service_leaves_no_sandbox_nor_a_readable_flag_and_the_next_start_cleans(
            self):
        """Whoever may write to the runtime directory's parent, the copies
        in it are root's and the service group's alone."""
        # (name, TMPDIR's mode and owner; None: --runtime-parent, root's, 0755)
        cases = [
            ("under --runtime-parent", None),
            ("under TMPDIR, a sticky directory anyone may write to, as /tmp", (0o1777, "root")),
            ("under TMPDIR, a directory anyone may write to, as Kubernetes makes an emptyDir",
             (0o777, "root")),
            ("under TMPDIR, a directory of another account's", (0o755, "nobody")),
        ]
        for name, parent in cases:
            tmpdir = None
            if parent:
                tmpdir = tempfile.mkdtemp(dir=WORK, prefix="tmpdir-")
                os.chmod(tmpdir, parent[0])
                shutil.chown(tmpdir, parent[1])
            with self.subTest(name), Server(PROBE, options=["--cpu", "10"],
                                            tmpdir=tmpdir) as server:
                judged = connect(server.port, "127.0.0.2")
                self.assertEqual(read_line(judged), PROMPT)
                judged.sendall(b"sleep 5")
                time.sleep(0.3)  # the judgement under way, the pool refilled
                self.assertEqual(server.stop(signal.SIGKILL), -signal.SIGKILL)
                began = time.monotonic()
                wait_until(lambda: not live_processes(USER), "no sandbox left after kill -9", 10)
                print("sandboxes gone %.2fs after kill -9" % (time.monotonic() - began))
                judged.close()
                left = server.runtime_dir
                self.assertTrue(os.path.exists(os.path.join(left, "pid")),
                                "a dead service leaves its runtime directory")
                self.assert_only_root_and_the_service_read(left)
                write_file(os.path.join(left, "left-behind"), b"")
                with Server(PROBE, port=server.port, tmpdir=tmpdir) as again:
                    self.assertEqual(play(again.port, b"sleep 0")[0], PROMPT + FLAG_REPLY)
                    self.assertFalse(os.path.exists(os.path.join(left, "left-behind")),
                                     "the next start removes what the dead one left")
                    self.assertEqual(read_file(os.path.join(left, "pid")).strip(),
                                     str(again.process.pid).encode())

    def test_a_removed_runtime_directory_is_put_back_or_the_service_stops(self):
        def removed(path):
            shutil.rmtree(path)

        def replaced_by_a_file(path):
            shutil.rmtree(path)
            write_file(path, b"")

        # (name, what is done to the directory, whether the service keeps
        # serving)
        cases = [("removed", removed, True), ("replaced by a file", replaced_by_a_file, False)]
        for name, damage, serves in cases:
            with self.subTest(name), Server(options=["--fresh-namespaces"]) as server:
                damage(server.runtime_dir)
                if serves:
                    wait_until(lambda: server.events("runtime-dir-restored"), "restored", 10)
                    self.assert_only_root_and_the_service_read(server.runtime_dir)
                    self.assertEqual(play(server.port, MESSAGE)[0], PROMPT + FLAG_REPLY)
                    self.assertEqual(server.stop(), 0)
                else:
                    self.assertEqual(server.process.wait(timeout=SECONDS), 1)
                    self.assertTrue(server.events("runtime-dir-lost"))
                self.assert_well_formed(server)

    def assert_only_root_and_the_service_read(self, directory):
        """The directory and every file in it: root's, in the service's
        group, nothing for others, and the flag's copy unreadable to any
        other account."""
        group = int(subprocess.check_output(["id", "-g", USER], text=True))
        paths = [directory]
        for parent, names, files in os.walk(directory):
            paths += [os.path.join(parent, name) for name in names + files]
        for path in paths:
            found = os.lstat(path)
            self.assertEqual((found.st_uid, found.st_gid), (0, group), path)
            self.assertEqual(found.st_mode & 0o027, 0, "%s: mode %o" % (path, found.st_mode))
        flag = os.path.join(directory, "srv", "flag")
        for account, group_name, readable in [(USER, USER, True), ("nobody", "nogroup", False),
                                              (LISTENER_USER, LISTENER_USER, False)]:
            read = subprocess.run(["setpriv", "--reuid", account, "--regid", group_name,
                                   "--clear-groups", "cat", flag],
                                  capture_output=True, timeout=SECONDS)
            self.assertEqual(read.returncode == 0, readable, "%s reads %s" % (account, flag))
            if readable:
                self.assertEqual(read.stdout + b"\n", FLAG_REPLY)

    def test_refusals_before_the_banner(self):
        flags = os.path.join(WORK, "refusal-flags")
        os.makedirs(flags, exist_ok=True)
        write_file(os.path.join(flags, "empty"), b"")
        write_file(os.path.join(flags, "blank"), b" \t\r\n\n")
        write_file(os.path.join(flags, "cr"), b"flag{windows}\r\n")
        write_file(os.path.join(flags, "lines"), b"flag{one}\nflag{two}\n")
        # The probe writes no prompt while its flag says this.
        write_file(os.path.join(flags, "held"), b"flag{hold-the-prompt}\n")
        made = make_user(BUSY_USER)
        made_shared = make_user(SHARED_USER)
        subprocess.run(["usermod", "--append", "--groups", SHARED_USER, BUSY_USER], check=True)
        other = None
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            in_use = taken.getsockname()[1]
            try:
                other = subprocess.Popen(["setpriv", "--reuid", BUSY_USER, "--regid", BUSY_USER,
                                          "--clear-groups", "sleep", "60"])
                wait_until(lambda: user_processes(BUSY_USER), "a process of %s" % BUSY_USER)
                # (name, options, what the one line says)
                cases = [
                    ("an unknown option", ["--bogus"], "--bogus"),
                    ("a bind address that is none", ["--bind", "127.0.0.300"],
                     "not an IP address: 127.0.0.300"),
                    ("a port in use", ["--port", str(in_use)],
                     "cannot listen on 127.0.0.1:%d: " % in_use),
                    ("an empty flag", ["--flag", os.path.join(flags, "empty")],
                     "the flag in %s is empty" % os.path.join(flags, "empty")),
                    ("a flag of white space", ["--flag", os.path.join(flags, "blank")],
                     "is only whitespace"),
                    ("a flag with a carriage return", ["--flag", os.path.join(flags, "cr")],
                     "holds a carriage return"),
                    ("a flag of two lines", ["--flag", os.path.join(flags, "lines")],
                     "is more than one line"),
                    ("a user whose group another account is in", ["--user", SHARED_USER],
                     "the group of %s is shared with %s" % (SHARED_USER, BUSY_USER)),
                    ("a public address that is no HOST:PORT",
                     ["--public-address", "challs.example.org"], "not HOST:PORT"),
                    ("root as the user", ["--user", "root"], "--user may not be root"),
                    ("nobody as the user", ["--user", "nobody"], "--user nobody is shared"),
                    ("a user that runs processes", ["--user", BUSY_USER],
                     "the user %s already runs processes" % BUSY_USER),
                    ("more warm sandboxes than sandboxes", ["--warm", "5", "--max-sandboxes", "2"],
                     "--warm is more than --max-sandboxes"),
                    ("a probe address off loopback", ["--probe-bind", "0.0.0.0:%d" % free_port()],
                     "--probe-bind must be a loopback address"),
                    ("a binary that is not there", ["--binary", os.path.join(WORK, "absent")],
                     "absent"),
                    ("an address space the challenge cannot start in", ["--memory", "1048576"],
                     "a sandboxed challenge did not write the prompt"),
                    ("a challenge that never writes its prompt",
                     ["--binary", PROBE, "--flag", os.path.join(flags, "held"),
                      "--start-timeout", "0.5"],
                     "a sandboxed challenge did not write the prompt: no prompt within "
                     "--start-timeout (500 ms)"),
                    ("no time to start in", ["--start-timeout", "0"], "--start-timeout"),
                ]
                for name, options, reason in cases:
                    with self.subTest(name):
                        self.assert_refused(options, reason)
            finally:
                if other:
                    end_process(other)
                wait_until(lambda: not user_processes(BUSY_USER), "%s's process gone" % BUSY_USER)
                subprocess.run(["gpasswd", "--delete", BUSY_USER, SHARED_USER],
                               capture_output=True, check=True)
                if made_shared:
                    subprocess.run(["userdel", SHARED_USER], check=True)
                if made:
                    subprocess.run(["userdel", BUSY_USER], check=True)

    def assert_refused(self, options, reason):
        given = dict(zip(options[::2], options[1::2]))
        defaults = {"--dir": DEPLOYMENT, "--flag": os.path.join(DEPLOYMENT, "flag"),
                    "--binary": CHALLENGE, "--runtime-parent": RUNTIME_PARENT,
                    "--port": str(free_port()), "--user": USER}
        port = given.get("--port", defaults["--port"])
        arguments = [SERVER]
        for option, value in defaults.items():
            if option not in given:
                arguments += [option, value]
        wait_until(lambda: not user_processes(USER), "no process of %s left" % USER)
        result = subprocess.run(arguments + options, capture_output=True, text=True,
                                timeout=SECONDS)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout, "")
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, "one line: %r" % result.stderr)
        self.assertTrue(lines[0].startswith("fano-server: "), lines[0])
        self.assertIn(reason, lines[0])
        parent = given.get("--runtime-parent", RUNTIME_PARENT)
        self.assertFalse(os.path.exists(os.path.join(parent, "fano-serve-" + port)),
                         "no runtime directory is left")


class AfterTheReply(WellFormedLog):
    DRAIN = 2.0  # the listener's fixed drain time, in seconds

    def test_a_player_that_trickles_bytes_after_its_reply_is_closed_at_the_drain_time(self):
        """What a player sends past its message is read and dropped for the
        drain time from the reply's end, not for as long as it keeps
        sending: a trickle never holds a connection (and its peer's room)
        past it."""
        with Server() as server:
            with connect(server.port, "127.0.0.2") as player:
                name = player.getsockname()
                self.assertEqual(read_line(player), PROMPT)
                player.sendall(MESSAGE)
                self.assertEqual(read_to_end(player), FLAG_REPLY)
                replied = time.monotonic()
                peer = " peer=%s:%d " % name
                logged = None
                while logged is None and time.monotonic() - replied < 4 * self.DRAIN:
                    try:
                        player.send(b"x")
                    except OSError:
                        pass  # closed by the service: its line follows
                    time.sleep(0.2)
                    if any(peer in line for line in server.lines()):
                        logged = time.monotonic() - replied
            self.assertIsNotNone(logged, "still open %.0f s after the reply" % (4 * self.DRAIN))
            self.assertLess(logged, self.DRAIN + 1.5)
            self.assertEqual(server.line_of(name)["outcome"], "solved")
            self.assert_well_formed(server)


# --- 4. The log never slows the service --------------------------------------

class UnreadLog(unittest.TestCase):
    def test_a_refusal_flood_with_an_unread_log_never_holds_up_a_player(self):
        flood = 3000
        reader, writer = os.pipe()
        try:
            server = Server(options=["--per-peer", "1", "--idle", "120"], stderr=writer)
        finally:
            os.close(writer)
        received = []
        drain = threading.Thread(target=lambda: received.extend(iter(
            lambda: os.read(reader, 65536), b"")))
        try:
            # The listening socket takes connections before the banner; the
            # prompt comes once the service serves.
            held = wait_until(lambda: connect_or_none(server.port, "127.0.0.3"), "the listener")
            self.assertEqual(read_line(held), PROMPT)
            halfway = threading.Event()
            refused = []

            def refusals():
                for index in range(flood):
                    connect(server.port, "127.0.0.3").close()
                    refused.append(index)
                    if index == flood // 3:
                        halfway.set()

            flooding = threading.Thread(target=refusals)
            flooding.start()
            self.assertTrue(halfway.wait(timeout=SECONDS), "the flood is under way")
            began = time.monotonic()
            got = play(server.port, MESSAGE, "127.0.0.4")[0]
            took = time.monotonic() - began
            flooding.join(timeout=120)
            self.assertFalse(flooding.is_alive(), "the flood ends")
            self.assertEqual(got, PROMPT + FLAG_REPLY)
            print("a player during a flood of %d refusals got the flag in %.3fs" % (flood, took))
            # Connections are accepted in order: once this one is served,
            # every refusal before it has been logged or dropped.
            self.assertEqual(play(server.port, MESSAGE, "127.0.0.5")[0], PROMPT + FLAG_REPLY)
            held.close()
        finally:
            drain.start()
            server.stop()
            drain.join(timeout=SECONDS)
            os.close(reader)
        written = b"".join(received)
        check_logfmt([], written)
        lines = written.decode().split("\n")
        # One peer's refusals: a line of its own for the first of each
        # period, the rest counted in one aggregated line.
        own = [line for line in lines
               if " outcome=refused-per-peer " in line and " event=" not in line]
        aggregated = sum(int(fields(line)["count"]) for line in lines
                         if " event=refusals-aggregated " in line)
        refusals_logged = len(own) + aggregated
        dropped = sum(int(fields(line)["lines"]) for line in lines if " event=log-dropped " in line)
        print("log: %d refusal lines and %d aggregated, %d lines dropped and counted"
              % (len(own), aggregated, dropped))
        self.assertEqual(len(refused), flood)
        if dropped:
            self.assertLess(refusals_logged, flood)
            self.assertGreaterEqual(refusals_logged + dropped, flood)
        else:
            self.assertEqual(refusals_logged, flood, "no line is lost")
            self.assertEqual(len([line for line in lines
                                  if " outcome=" in line and " event=" not in line]),
                             len(own) + 3, "one line each, the players' and the held one's too")
            self.assertLess(len(own), flood / 10, "the refusals are aggregated")


# --- 5. The probe listener ----------------------------------------------------

class ProbeListener(WellFormedLog):
    def test_probes_skip_the_proof_of_work_and_the_per_peer_cap(self):
        probe_port = free_port()
        with Server(options=["--pow", "1", "--per-peer", "1",
                             "--probe-bind", "127.0.0.1:%d" % probe_port]) as server:
            with connect(server.port) as player:
                # 127.0.0.1's one connection on the players' side.
                self.assertRegex(read_line(player), POW_REQUEST)
                got, probe = play(probe_port, MESSAGE)
                self.assertEqual(got, PROMPT + FLAG_REPLY)
                line = server.line_of(probe)
                self.assertEqual((line["listener"], line["pow"], line["outcome"]),
                                 ("probe", "none", "solved"))
                cases = [
                    ("--alive passes on the probe port", probe_port, ["--alive"],
                     "alive (prompt)"),
                    ("the full healthcheck passes on the probe port", probe_port,
                     ["--dir", DEPLOYMENT], "ok (flag received)"),
                    ("--wrong passes on the probe port", probe_port,
                     ["--dir", DEPLOYMENT, "--wrong"], "ok (wrong message rejected)"),
                ]
                for name, port, options, said in cases:
                    with self.subTest(name):
                        result = healthcheck(port, *options)
                        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                        self.assertIn(said, result.stdout)
            result = healthcheck(server.port, "--dir", DEPLOYMENT)
            self.assertEqual(result.returncode, 0, "the players' port, proof of work solved: " +
                             result.stdout + result.stderr)
            server.stop()
            probes = [fields(line) for line in server.connection_lines()
                      if " listener=probe" in line]
            self.assertEqual(len(probes), 4)
            self.assertEqual({line["pow"] for line in probes}, {"none"})
            self.assert_well_formed(server)


# --- 6. A rotated flag ------------------------------------------------------

class KubeletSecret:
    """A flag mounted as kubelet mounts a secret: FLAG -> ..data/flag,
    ..data -> a dated directory, swapped for another by one rename."""

    def __init__(self, flag):
        self.directory = tempfile.mkdtemp(dir=WORK, prefix="secret-")
        os.chmod(self.directory, 0o755)
        self.versions = 0
        self.current = self.version(flag)
        os.symlink(self.current, os.path.join(self.directory, "..data"))
        os.symlink("..data/flag", self.path)

    @property
    def path(self):
        return os.path.join(self.directory, "flag")

    def version(self, flag):
        """A new dated directory holding `flag` (no flag file when None)."""
        self.versions += 1
        name = "..2026_01_01_00_%02d_00.%d" % (self.versions, self.versions)
        os.mkdir(os.path.join(self.directory, name))
        if flag is not None:
            write_file(os.path.join(self.directory, name, "flag"), flag)
        return name

    def rotate(self, flag):
        name = self.version(flag)
        os.symlink(name, os.path.join(self.directory, "..data_tmp"))
        os.rename(os.path.join(self.directory, "..data_tmp"),
                  os.path.join(self.directory, "..data"))
        shutil.rmtree(os.path.join(self.directory, self.current))
        self.current = name


def scrape(address):
    """The figures at http://ADDRESS/metrics: {name: value} of the unlabelled samples."""
    text = http_get_retrying("http://%s/metrics" % address).decode()
    return {name: float(value) for name, value in
            re.findall(r"^([a-z_]+) (\S+)$", text, re.MULTILINE)}


class FlagRotation(WellFormedLog):
    def test_a_swapped_secret_is_served_within_ten_seconds(self):
        before, after = b"flag{before-the-rotation}\n", b"flag{after-the-rotation}\n"
        secret = KubeletSecret(before)
        with Server(flag=secret.path) as server:
            self.assertEqual(play(server.port, MESSAGE)[0], PROMPT + before + b"\n")
            secret.rotate(after)
            began = time.monotonic()
            seen = []

            def new_flag_served():
                seen.append(play(server.port, MESSAGE)[0])
                return seen[-1] == PROMPT + after + b"\n"

            wait_until(new_flag_served, "the new flag served", 10, pause=0.1)
            print("the new flag was served %.2fs after the swap, after %d sessions"
                  % (time.monotonic() - began, len(seen)))
            self.assertEqual([got for got in seen
                              if got not in (PROMPT + before + b"\n", PROMPT + after + b"\n")], [])
            for _ in range(3):
                self.assertEqual(play(server.port, MESSAGE)[0], PROMPT + after + b"\n")
            self.assertEqual(len(server.events("flag-changed")), 1)
            server.stop()
            self.assertEqual({fields(line)["outcome"] for line in server.connection_lines()},
                             {"solved"})
            self.assertNotIn("flag{", server.log())

    def test_a_refused_flag_is_logged_counted_and_never_served(self):
        """A rotation to a flag the flag rule refuses keeps the old flag
        served, and readiness passing with a word about it; putting the
        served flag back ends the refusal."""
        old, new = b"flag{served-all-along}\n", b"flag{the-good-rotation}\n"
        secret = KubeletSecret(old)
        figures = "127.0.0.1:%d" % free_port()
        # (name, the rotated flag or None for no file, the reason logged, the
        # reason the healthcheck gives, from `fano flag`)
        cases = [
            ("an empty flag", b"", "is empty", "is empty"),
            ("a flag of white space", b" \t\n", "is only whitespace", "is only whitespace"),
            ("a flag with a carriage return", b"flag{rotated-on-windows}\r\n",
             "holds a carriage return", "holds a carriage return"),
            ("a flag of two lines", b"flag{one}\nflag{two}\n", "is more than one line",
             "is more than one line"),
            ("no flag file at all", None, "cannot read " + secret.path,
             "cannot open flag " + secret.path),
        ]
        with Server(flag=secret.path, options=["--metrics", figures]) as server:
            for count, (name, flag, reason, said) in enumerate(cases, start=1):
                with self.subTest(name):
                    secret.rotate(flag)
                    refused = wait_until(lambda: server.events("flag-refused")[count - 1:],
                                         "the refusal logged", 10)
                    logged = fields(refused[0])["reason"]
                    if flag is None:
                        self.assertIn(reason, logged)
                    else:
                        self.assertTrue(logged.startswith("the flag in %s %s" % (secret.path,
                                                                                  reason)), logged)
                    self.assertEqual(fields(refused[0])["generation"], "0")
                    self.assertEqual(play(server.port, MESSAGE)[0], PROMPT + old + b"\n")
                    self.assertEqual(scrape(figures)["fano_flag_refused_total"], count)
                    self.assertEqual(scrape(figures)["fano_flag_mounted_refused"], 1)
                    checked = healthcheck(server.port, "--dir", DEPLOYMENT, "--flag", secret.path)
                    self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
                    self.assertRegex(checked.stdout, r"^healthcheck: ok \(previous flag served: "
                                     r"the mounted flag is refused, .*; fano flag says: .*%s"
                                     % re.escape(said))
            # The same refused content again, in a new dated directory: no
            # new line, however often the listener looks.
            secret.rotate(cases[-1][1])
            time.sleep(2.5)  # two looks at the flag file
            self.assertEqual(len(server.events("flag-refused")), len(cases))
            # The flag served put back: the refusal ends, and the figure says so.
            secret.rotate(old)
            restored = wait_until(lambda: server.events("flag-restored"), "the refusal's end", 10)
            self.assertEqual(fields(restored[0])["generation"], "0")
            wait_until(lambda: scrape(figures)["fano_flag_mounted_refused"] == 0,
                       "the gauge back to 0", 10, pause=0.2)
            self.assertEqual(play(server.port, MESSAGE)[0], PROMPT + old + b"\n")
            secret.rotate(new)
            wait_until(lambda: play(server.port, MESSAGE)[0] == PROMPT + new + b"\n",
                       "the good flag served", 10, pause=0.2)
            self.assertEqual(scrape(figures)["fano_flag_mounted_refused"], 0)
            self.assertEqual(scrape(figures)["fano_flag_refused_total"], len(cases))
            checked = healthcheck(server.port, "--dir", DEPLOYMENT, "--flag", secret.path)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
            self.assertIn("ok (flag received)", checked.stdout)
            server.stop()
            self.assertEqual([fields(line)["generation"] for line in server.events("flag-changed")],
                             ["1"])
            self.assert_well_formed(server, old + b"\n")
            self.assertNotIn("flag{", server.log(), "no flag, served or refused, is logged")


# --- 7. deploy/serve -----------------------------------------------------------

def serve_command(*options):
    """deploy/serve with this build's programs: it builds nothing."""
    return [SERVE, "--binary", CHALLENGE, "--fano", FANO, "--server", SERVER, "--user", USER,
            "--runtime-parent", RUNTIME_PARENT, *options]


def team_key_file(name="team.key", data=None):
    """A team key in the suite's scratch directory: 32 random bytes, or `data`."""
    path = os.path.join(WORK, name)
    write_file(path, os.urandom(32) if data is None else data, 0o600)
    return path


def ticketed_reply(key):
    """What a solve of the team the banner's solve line mints for gets after
    the prompt."""
    return fano("reply", "--solved-with", os.path.join(SAMPLE, "flag"), "--team-key", key,
                "--team", "fano-healthcheck")[len(PROMPT):]


class DeployServe(unittest.TestCase):
    def test_check_only_passes_on_the_sample(self):
        wait_until(lambda: not user_processes(USER), "no process of %s left" % USER)
        result = subprocess.run(serve_command("--check-only", "--port", str(free_port())),
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("serve: the challenge is ready to serve", result.stderr)
        self.assertNotIn("serve: serving", result.stderr)

    def test_its_own_release_build_leaves_its_two_lines_alone(self):
        """Given no programs, serve builds the challenge for the passage
        itself, in Release as the image does: the operator sees serve's own
        lines and nothing of the compiler's."""
        wait_until(lambda: not user_processes(USER), "no process of %s left" % USER)
        result = subprocess.run([SERVE, "--check-only", "--port", str(free_port()), "--user", USER,
                                 "--runtime-parent", RUNTIME_PARENT],
                                capture_output=True, text=True, timeout=900)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 2, result.stderr)
        self.assertTrue(lines[0].startswith("serve: building the challenge for %s in "
                                            % os.path.join(SAMPLE, "passage.txt")), lines[0])
        self.assertEqual(lines[1], "serve: the challenge is ready to serve " + SAMPLE)
        self.assertEqual(result.stdout, "")

    def test_refusals_before_the_banner(self):
        no_passage = deployment_dir(read_file(os.path.join(SAMPLE, "corpus.txt")),
                                    read_file(os.path.join(SAMPLE, "flag")))
        other_passage = deployment_dir(read_file(os.path.join(SAMPLE, "corpus.txt")),
                                       read_file(os.path.join(SAMPLE, "flag")),
                                       b"Some other passage.")
        absent = os.path.join(WORK, "absent")
        # (name, options, what the one line says)
        cases = [
            ("no deployment directory", ["--dir", absent],
             "serve: no deployment directory: " + absent),
            ("a deployment without its passage", ["--dir", no_passage],
             "serve: the deployment %s has no passage.txt" % no_passage),
            ("a binary built for another passage", ["--dir", other_passage],
             "fano-server: the sandboxed challenge does not hand out the flag for the passage "
             "of %s/passage.txt" % other_passage),
            ("a listener option out of range", ["--pow", "1001"],
             "fano-server: --pow: Value 1001 not in range"),
            ("a team key that is not there", ["--team-key", absent],
             "serve: no such key file: " + absent),
            ("a team key that is the flag",
             ["--team-key", team_key_file("flag-copy.key",
                                          read_file(os.path.join(SAMPLE, "flag")))],
             "serve: the team key %s holds the same bytes as the flag %s"
             % (os.path.join(WORK, "flag-copy.key"), os.path.join(SAMPLE, "flag"))),
            # --name=VALUE is serve's to read as well: the same refusals.
            ("no deployment directory, as --dir=PATH", ["--dir=" + absent],
             "serve: no deployment directory: " + absent),
            ("a team key that is the flag, as --team-key=FILE",
             ["--team-key=" + os.path.join(WORK, "flag-copy.key")],
             "serve: the team key %s holds the same bytes as the flag %s"
             % (os.path.join(WORK, "flag-copy.key"), os.path.join(SAMPLE, "flag"))),
            ("a team key too short", ["--team-key", team_key_file("short.key", b"k" * 16)],
             "is 16 bytes"),
            ("a challenge's name fano-server refuses",
             ["--team-key", team_key_file(), "--challenge", "no spaces"], "--challenge"),
        ]
        for name, options, reason in cases:
            with self.subTest(name):
                port = free_port()
                wait_until(lambda: not user_processes(USER), "no process of %s left" % USER)
                result = subprocess.run(serve_command("--port", str(port), *options),
                                        capture_output=True, text=True, timeout=120)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(RUNTIME_PARENT,
                                                             "fano-serve-%d" % port)))

    def test_the_banners_solve_line_gets_the_flag_and_leaves_no_file(self):
        key = team_key_file()
        # (name, options beside --port, the host players are told to dial,
        # what a solve gets after the prompt)
        cases = [
            ("the bound address, without a proof of work", [], "127.0.0.1", FLAG_REPLY),
            ("the public address, through a proof of work",
             ["--pow", "1", "--public-address", "localhost:{port}"], "localhost", FLAG_REPLY),
            ("a ticket, without a proof of work", ["--team-key", key], "127.0.0.1",
             ticketed_reply(key)),
            ("a ticket, then a proof of work", ["--team-key", key, "--pow", "1"], "127.0.0.1",
             ticketed_reply(key)),
        ]
        for name, options, host, reply in cases:
            with self.subTest(name):
                port = free_port()
                options = [option.format(port=port) for option in options]
                wait_until(lambda: not user_processes(USER), "no process of %s left" % USER)
                with tempfile.NamedTemporaryFile(dir=WORK) as log:
                    serve = subprocess.Popen(serve_command("--port", str(port), *options),
                                             stdin=subprocess.DEVNULL, stdout=log, stderr=log)
                    try:
                        play_line = "serve: play it:  nc %s %d\n" % (host, port)
                        wait_until(lambda: play_line.encode() in read_file(log.name)
                                   or serve.poll() is not None, "the banner and how to play", 120)
                        banner = read_file(log.name).decode()
                        self.assertIsNone(serve.poll(), banner)
                        if "--public-address" in options:
                            self.assertIn("; players dial localhost:%d\n" % port, banner)
                        solve = re.search(r"^serve: solve it: (.*)$", banner, re.MULTILINE)[1]
                        player = tempfile.mkdtemp(dir=WORK, prefix="player-")
                        ran = subprocess.run(["sh", "-c", solve], cwd=player, capture_output=True,
                                             timeout=60)
                        self.assertEqual(ran.returncode, 0, ran.stderr)
                        self.assertTrue(ran.stdout.endswith(PROMPT + reply), ran.stdout)
                        self.assertEqual(os.listdir(player), [], "the solve line leaves no file")
                    finally:
                        self.assertEqual(end_process(serve), 0, read_file(log.name).decode())
                    self.assertNotIn(read_file(key), read_file(log.name))
                    self.assertNotIn(b"ticket{", read_file(log.name))

    def test_in_a_container_the_banner_names_no_path_of_it(self):
        """The image's entrypoint gives --in-container: the lines serve adds
        name the operator's files by words, not by the container's paths."""
        key = team_key_file()
        solve = ("fano encode --corpus DEPLOYMENT/corpus.txt --passage DEPLOYMENT/passage.txt")
        # (name, options beside --port, the solve line, the words explained)
        cases = [
            ("tickets off", [], solve + " | nc -N 127.0.0.1 {port}",
             "fano: the operator tool; DEPLOYMENT: the deployment directory the image was "
             "built from"),
            ("tickets and a proof of work", ["--team-key", key, "--pow", "1"],
             solve + " | python3 pow.py play --ticket $(fano ticket --team-key TEAM_KEY "
             "--challenge fano fano-healthcheck) 127.0.0.1 {port}",
             "fano: the operator tool; DEPLOYMENT: the deployment directory the image was "
             "built from; TEAM_KEY: the team key file; pow.py: the one players download"),
        ]
        for name, options, solve_line, words in cases:
            with self.subTest(name):
                port = free_port()
                wait_until(lambda: not user_processes(USER), "no process of %s left" % USER)
                with tempfile.NamedTemporaryFile(dir=WORK) as log:
                    serve = subprocess.Popen(
                        serve_command("--in-container", "--port", str(port), *options),
                        stdin=subprocess.DEVNULL, stdout=log, stderr=log)
                    try:
                        wait_until(lambda: b"serve: solve it: " in read_file(log.name)
                                   or serve.poll() is not None, "the banner", 120)
                        wait_until(lambda: b"serve: (fano: " in read_file(log.name)
                                   or serve.poll() is not None, "the banner's last line", 30)
                        banner = read_file(log.name).decode()
                        self.assertIsNone(serve.poll(), banner)
                    finally:
                        self.assertEqual(end_process(serve), 0, read_file(log.name).decode())
                ours = [line for line in banner.splitlines()
                        if re.match(r"serve: (play it|solve it|\()", line)]
                self.assertEqual(ours, ["serve: play it:  nc 127.0.0.1 %d" % port,
                                        "serve: solve it: " + solve_line.format(port=port),
                                        "serve: (%s)" % words])

    def test_a_served_sample_passes_the_healthcheck(self):
        key = team_key_file()
        with_key = ["--sample", "--team-key", key]
        # (serve's options, [(name, the healthcheck's options, its status,
        # what it says)])
        services = [
            ([], [
                ("the right message gets the flag", ["--sample"], 0, "ok (flag received)"),
                ("a wrong message gets nothing", ["--sample", "--wrong"], 0,
                 "ok (wrong message rejected)"),
                ("the service greets", ["--alive"], 0, "alive (prompt)"),
            ]),
            (["--team-key", key], [
                ("its own ticket gets its own team's flag", with_key, 0,
                 "ok (flag of team fano-healthcheck received)"),
                ("a wrong message gets nothing", with_key + ["--wrong"], 0,
                 "ok (wrong message rejected)"),
                ("the service greets", ["--alive"], 0, "alive (ticket asked)"),
                ("no key: the ticket asked is a failure at once", ["--sample"], 1,
                 "failed: the service asks for a ticket first"),
                ("another challenge's ticket is refused", with_key + ["--challenge", "other"], 1,
                 "ticket: that ticket is not valid for this challenge"),
            ]),
        ]
        for serve_options, cases in services:
            port = free_port()
            wait_until(lambda: not user_processes(USER), "no process of %s left" % USER)
            with tempfile.NamedTemporaryFile(dir=WORK) as log:
                serve = subprocess.Popen(serve_command("--port", str(port), *serve_options),
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=log)
                try:
                    play_line = b"serve: play it:  nc 127.0.0.1 %d\n" % port
                    wait_until(lambda: play_line in read_file(log.name)
                               or serve.poll() is not None, "the banner and how to play", 120)
                    self.assertIsNone(serve.poll(), read_file(log.name).decode())
                    for name, options, status, said in cases:
                        with self.subTest(name, serve=serve_options[:1]):
                            result = healthcheck(port, *options)
                            self.assertEqual(result.returncode, status,
                                             result.stdout + result.stderr)
                            self.assertIn(said, result.stdout)
                finally:
                    self.assertEqual(end_process(serve), 0, read_file(log.name).decode())
                self.assertNotIn(read_file(key), read_file(log.name))
            self.assertFalse(os.path.exists(os.path.join(RUNTIME_PARENT, "fano-serve-%d" % port)))

if __name__ == "__main__":
    unittest.main(verbosity=2)
