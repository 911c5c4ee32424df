#!/usr/bin/python3
"""fano-server under load, beside bubblewrap alone.

    bench/serve_load.py BUILD_DIR [SECONDS]

BUILD_DIR holds fano-server, fano, challenge (built for the sample passage)
and seccomp_dump. Runs as root: the listener does, and its sandboxes run as
the service's user. Serves the sample on loopback, a new listener for each
scenario (its options printed with it, defaults unless shown), and prints
figures; nothing here judges them. SECONDS (default 10) is how long each
sustained rate runs.

Scenarios:
  - one player at a time, pool warm: time to the prompt and to the judged
    reply, beside a bare run of the challenge on the same message;
  - 10,000 idle connections from 2,500 addresses while 100 players solve,
    and the listener's resident memory;
  - 4000 connections that close at once, then 100 players;
  - a burst of 1000 players;
  - judged messages per second beside bubblewrap's own rate, running the
    listener's bubblewrap command with nothing around it;
  - a flood of 3000 refused connections from one address.

The players are this process, on the same 2 cores as the listener and its
sandboxes: what they measure includes their own share of the machine. Every
loop is bounded in count and time; all traffic stays on 127.0.0.0/8.
"""
import asyncio
import ctypes
import multiprocessing
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The helpers the service's tests use too.
sys.path.insert(0, os.path.join(ROOT, "tests"))
from loopback import (BUSY, PROMPT, FanoServer, connect, free_port, make_user, user_processes,
                      wait_until)

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build")
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
SAMPLE = os.path.join(ROOT, "deploy", "sample")
SERVER = os.path.join(BUILD, "fano-server")
CHALLENGE = os.path.join(BUILD, "challenge")
USER = "fano-challenge"
with open(os.path.join(SAMPLE, "flag"), "rb") as flag_file:
    FLAG_REPLY = flag_file.read() + b"\n"
MESSAGE = subprocess.run(
    [os.path.join(BUILD, "fano"), "encode", "--corpus", os.path.join(SAMPLE, "corpus.txt"),
     "--passage", os.path.join(SAMPLE, "passage.txt")], capture_output=True, check=True).stdout
# The listener's default --max-sandboxes, which bubblewrap alone matches.
SANDBOXES = 32
# No single wait here lasts longer.
PATIENCE = 120
# prctl's option that makes orphaned descendants come to this process.
PR_SET_CHILD_SUBREAPER = 36


def percentile(values, fraction):
    """Nearest rank: the value below which `fraction` of them lie."""
    ordered = sorted(values)
    return ordered[max(0, min(len(ordered) - 1, round(fraction * len(ordered)) - 1))]


def ms(seconds):
    return "%.1f ms" % (seconds * 1000)


def spread(values):
    if not values:
        return "none (n=0)"
    return "p50 %s, p99 %s (n=%d)" % (ms(percentile(values, 0.5)), ms(percentile(values, 0.99)),
                                      len(values))


def address(index, first=1):
    """The index-th address of 127.first.0.0/16, from 127.first.0.1 up."""
    index += 1
    return "127.%d.%d.%d" % (first, index // 256, index % 256)


def raise_open_files(wanted):
    """The soft limit to the hard one, and the hard one to `wanted` when
    lower and allowed: 10,000 connections need as many descriptors on both
    sides, and the listener, started from here, inherits the limit."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(hard, wanted), max(hard, wanted)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def service_uid():
    return int(subprocess.check_output(["id", "-u", USER], text=True))


def forks_so_far():
    """Processes the whole machine has started since boot."""
    with open("/proc/stat") as stat:
        for line in stat:
            if line.startswith("processes "):
                return int(line.split()[1])
    return 0


class Server(FanoServer):
    """fano-server on the sample, its log in a file, its figures on a port.
    It runs in a session of its own, as a service does, so that it shares
    no scheduling group with the players here."""

    def __init__(self, workdir, *options):
        self.port = free_port()
        self.metrics = "127.0.0.1:%d" % free_port()
        self.options = options
        super().__init__(
            [SERVER, "--dir", SAMPLE, "--flag", os.path.join(SAMPLE, "flag"), "--binary",
             CHALLENGE, "--check-passage", os.path.join(SAMPLE, "passage.txt"),
             "--runtime-parent", workdir, "--port", str(self.port), "--metrics", self.metrics,
             *options], USER, os.path.join(workdir, "server-%d.log" % self.port),
            seconds=PATIENCE, new_session=True)
        self.pid = self.process.pid
        self.warm()

    def describe(self):
        return "fano-server " + (" ".join(self.options) or "(defaults)")

    def figures(self):
        with urllib.request.urlopen("http://%s/metrics" % self.metrics, timeout=10) as answer:
            text = answer.read().decode()
        return {match[1]: float(match[2])
                for match in re.finditer(r"^(\S+) (\S+)$", text, re.MULTILINE)}

    def warm(self):
        """Waits until the pool is full again (--warm, 16 by default)."""
        wanted = 16
        for option, value in zip(self.options, self.options[1:]):
            if option == "--warm":
                wanted = int(value)
        wait_until(lambda: self.figures()["fano_sandboxes_warm"] >= wanted, "a warm pool",
                   PATIENCE)

    def resident_kib(self):
        with open("/proc/%d/status" % self.pid) as status:
            return int(re.search(r"^VmRSS:\s+(\d+) kB", status.read(), re.MULTILINE)[1])


async def read_answer(reader):
    """The prompt or the busy line, whichever comes; b"" on a close."""
    received = b""
    while received not in (PROMPT, BUSY) and len(received) < len(BUSY):
        chunk = await reader.read(len(BUSY) - len(received))
        if not chunk:
            break
        received += chunk
    return received


async def play(port, source):
    """One player solving, timed from the connect: a dict with the outcome
    ("flag", "busy", "reset" or what else came), and the times to the
    prompt, to the last byte of the reply and to the close."""
    began = time.perf_counter()
    result = {"outcome": "reset"}
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port,
                                                       local_addr=(source, 0))
    except ConnectionError:
        return result
    try:
        answer = await read_answer(reader)
        result["prompt"] = time.perf_counter() - began
        if answer != PROMPT:
            result["outcome"] = "busy" if answer == BUSY else "said %r" % answer
            return result
        sent = time.perf_counter()
        writer.write(MESSAGE)
        reply = b""
        while not reply.endswith(FLAG_REPLY) and reply != BUSY:
            chunk = await reader.read(4096)
            if not chunk:
                break
            reply += chunk
        result["reply"] = time.perf_counter() - sent
        result["flag"] = time.perf_counter() - began
        result["outcome"] = {FLAG_REPLY: "flag", BUSY: "busy"}.get(reply, "said %r" % reply[:60])
        while await reader.read(4096):
            pass
        result["close"] = time.perf_counter() - sent
    except ConnectionError:
        result["outcome"] = "reset"
    finally:
        writer.close()
    return result


async def players(port, count, at_once, first=200, stop=None):
    """`count` players, `at_once` of them at a time, each from an address of
    127.first.0.0/16; stops early once `stop` is set."""
    results = []
    gate = asyncio.Semaphore(at_once)

    async def one(index):
        async with gate:
            if stop is not None and stop.is_set():
                return
            results.append(await asyncio.wait_for(play(port, address(index % 250, first)),
                                                  PATIENCE))

    await asyncio.gather(*(one(index) for index in range(count)))
    return results


def outcomes(results):
    counts = {}
    for result in results:
        counts[result["outcome"]] = counts.get(result["outcome"], 0) + 1
    return ", ".join("%s %d" % pair for pair in sorted(counts.items()))


def flag_times(results):
    return [result["flag"] for result in results if result["outcome"] == "flag"]


def times(results, key):
    """The times to `key` ("prompt", "reply", "close") of those that got there."""
    return [result[key] for result in results if key in result]


def bare_challenge_seconds(workdir):
    """One run of the challenge binary on the message, as a subprocess."""
    message = os.path.join(workdir, "message")
    with open(message, "rb") as given:
        began = time.perf_counter()
        subprocess.run([CHALLENGE], stdin=given, stdout=subprocess.DEVNULL, cwd=SAMPLE,
                       check=True)
        return time.perf_counter() - began


def one_at_a_time(workdir, rounds=100):
    server = Server(workdir)
    try:
        results = []
        for index in range(rounds):
            results.append(asyncio.run(play(server.port, address(index % 250, 200))))
            server.warm()
        bare = [bare_challenge_seconds(workdir) for _ in range(rounds)]
    finally:
        server.stop()
    print("one player at a time, pool warm (%s), medians of %d:" % (server.describe(), rounds))
    print("  connect -> prompt's last byte          %s" % ms(
        statistics.median(times(results, "prompt"))))
    print("  message -> reply's last byte (judged)  %s" % ms(
        statistics.median(times(results, "reply"))))
    print("  message -> close                       %s" % ms(
        statistics.median(times(results, "close"))))
    print("  the challenge binary alone, same message, as a subprocess  %s" % ms(
        statistics.median(bare)))
    print("  outcomes: " + outcomes(results))


def hold_idle(port, addresses, each):
    """Connections that never send, `each` from every address; each has
    its prompt waiting unread."""
    held = []
    for index in range(addresses):
        for _ in range(each):
            held.append(connect(port, address(index, 1), seconds=PATIENCE))
    return held


def idle_connections(workdir, idle=10000, addresses=2500):
    # --max-connections above the default 4096, and an idle limit that
    # outlasts the scenario.
    server = Server(workdir, "--max-connections", "12000", "--idle", "600")
    held = []
    try:
        before_kib = server.resident_kib()
        alone = asyncio.run(players(server.port, 100, 10))
        began = time.perf_counter()
        held = hold_idle(server.port, addresses, idle // addresses)
        wait_until(lambda: server.figures()["fano_connections_open"] >= idle,
                   "%d connections open" % idle, PATIENCE)
        opened = time.perf_counter() - began
        held_kib = server.resident_kib()
        beside = asyncio.run(players(server.port, 100, 10))
        still_open = server.figures()["fano_connections_open"]
    finally:
        for connection in held:
            connection.close()
        server.stop()
    print("%d idle connections from %d addresses (%s):" % (idle, addresses, server.describe()))
    print("  opened and prompted in %.1f s; %d open while the players played"
          % (opened, still_open))
    print("  100 players, 10 at a time, time to the flag: alone %s; beside the idle ones %s"
          % (spread(flag_times(alone)), spread(flag_times(beside))))
    print("  outcomes beside the idle ones: " + outcomes(beside))
    print("  the listener's resident memory: %d KiB, %d KiB with the idle connections"
          " (%.2f KiB each)" % (before_kib, held_kib, (held_kib - before_kib) / idle))


def connect_and_close(port, count, addresses):
    for index in range(count):
        connect(port, address(index % addresses, 2)).close()


def log_seconds(time_field):
    """A log line's time, in seconds of its day."""
    clock = re.match(r"\S+T(\d+):(\d+):([\d.]+)Z", time_field)
    return int(clock[1]) * 3600 + int(clock[2]) * 60 + float(clock[3])


def dead_connections(workdir, dead=4000, addresses=250):
    server = Server(workdir)
    try:
        alone = asyncio.run(players(server.port, 100, 100))
        server.wait_for_sessions(100)
        server.warm()
        forks = forks_so_far()
        began = time.perf_counter()
        connect_and_close(server.port, dead, addresses)
        results = asyncio.run(players(server.port, 100, 100))
        server.wait_for_sessions(dead + 200)
        forks = forks_so_far() - forks
        took = time.perf_counter() - began
        sessions = server.sessions()
        closed_early = server.figures()[
            'fano_sessions_total{listener="players",outcome="closed-early"}']
        judged = sum("judge_ms" in session for session in sessions)
        dead_times = [log_seconds(session["time"]) for session in sessions
                      if session["peer"].startswith("127.2.")]
        through = dead_times[-1] - dead_times[0]
    finally:
        server.stop()
    print("%d connections that close at once, from %d addresses, then 100 players at once (%s):"
          % (dead, addresses, server.describe()))
    print("  players' time to the prompt: %s; to the flag: %s"
          % (spread(times(results, "prompt")), spread(flag_times(results))))
    print("  the same 100 players before the dead connections: to the prompt %s; to the flag %s"
          % (spread(times(alone, "prompt")), spread(flag_times(alone))))
    print("  outcomes: %s; the listener went through the %d in %.1f s; all done in %.1f s"
          % (outcomes(results), dead, through, took))
    print("  closed-early sessions counted: %d; judged messages in all: %d; processes started"
          " on the whole machine from the first dead connection on: %d, for the 100 players'"
          " sandboxes" % (closed_early, judged, forks))


def timed_play(workdir, playing):
    """Runs playing(port), a coroutine, against a listener of its own: its
    results, the seconds it took, and the listener."""
    server = Server(workdir)
    try:
        began = time.perf_counter()
        results = asyncio.run(playing(server.port))
        took = time.perf_counter() - began
    finally:
        server.stop()
    return results, took, server


def burst(workdir, count=1000):
    results, took, server = timed_play(workdir, lambda port: players(port, count, count))
    print("a burst of %d players at once from 250 addresses (%s):" % (count, server.describe()))
    print("  outcomes: %s; the last answer after %.1f s; time to the flag %s"
          % (outcomes(results), took, spread(flag_times(results))))


async def sustained_players(port, clients, seconds):
    deadline = time.monotonic() + seconds
    results = []

    async def client(index):
        while time.monotonic() < deadline:
            results.append(await asyncio.wait_for(play(port, address(index, 200)), PATIENCE))

    await asyncio.gather(*(client(index) for index in range(clients)))
    return results


def sandbox_copies(workdir):
    """The binary, the corpus and the flag as the listener's runtime
    directory holds them: root's, readable by the service's group."""
    runtime = os.path.join(workdir, "bare-runtime")
    os.makedirs(runtime)
    os.chmod(runtime, 0o750)
    gid = int(subprocess.check_output(["id", "-g", USER], text=True))
    os.chown(runtime, 0, gid)
    for name, source, mode in [("challenge", CHALLENGE, 0o750),
                               ("corpus.txt", os.path.join(SAMPLE, "corpus.txt"), 0o640),
                               ("flag", os.path.join(SAMPLE, "flag"), 0o640)]:
        shutil.copyfile(source, os.path.join(runtime, name))
        os.chown(os.path.join(runtime, name), 0, gid)
        os.chmod(os.path.join(runtime, name), mode)
    return runtime


def bubblewrap_argv(runtime):
    """The listener's bubblewrap command (bubblewrap_command in
    server/service.cpp), as the service's user through setpriv."""
    uid = service_uid()
    gid = int(subprocess.check_output(["id", "-g", USER], text=True))
    return ["/usr/bin/setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups",
            "/usr/bin/bwrap", "--unshare-all", "--unshare-user", "--disable-userns",
            "--die-with-parent", "--new-session", "--clearenv", "--seccomp", "3", "--ro-bind",
            runtime + "/challenge", "/challenge", "--dir", "/srv", "--ro-bind",
            runtime + "/corpus.txt", "/srv/corpus.txt", "--ro-bind", runtime + "/flag",
            "/srv/flag", "--chdir", "/srv", "--remount-ro", "/", "/challenge"]


def spawn_sandbox(argv, seccomp, message, output):
    """One sandbox judging the message: the seccomp program opened on
    descriptor 3, in a session of its own, as the listener starts them."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, message, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, output, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0),
               (os.POSIX_SPAWN_OPEN, 3, seccomp, os.O_RDONLY, 0)]
    return os.posix_spawn(argv[0], argv, {}, file_actions=actions, setsid=True)


def child_subreaper(on):
    """While on, processes that the sandboxes leave behind (bubblewrap may
    end before its own child) come to this one to be reaped, as they come
    to the listener, instead of to the host's init."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, int(on), 0, 0, 0) != 0:
        sys.exit("serve_load: cannot become a subreaper")


def bubblewrap_rate(workdir, seconds, at_once):
    """Sandboxes per second that bubblewrap alone completes, `at_once` of
    them running at any time, and how many failed."""
    runtime = sandbox_copies(workdir)
    argv = bubblewrap_argv(runtime)
    seccomp = os.path.join(workdir, "seccomp.bpf")
    with open(seccomp, "wb") as program:
        program.write(subprocess.run([os.path.join(BUILD, "seccomp_dump"), "challenge"],
                                     capture_output=True, check=True).stdout)
    message = os.path.join(workdir, "message")
    output = os.path.join(workdir, "bare-output")
    child_subreaper(True)
    try:
        _, status = os.waitpid(spawn_sandbox(argv, seccomp, message, output), 0)
        if os.waitstatus_to_exitcode(status) != 0 or \
                open(output, "rb").read() != PROMPT + FLAG_REPLY:
            sys.exit("serve_load: bubblewrap alone does not give the flag")
        running = set()
        done = failed = 0
        began = time.monotonic()
        deadline = began + seconds
        while running or time.monotonic() < deadline:
            while len(running) < at_once and time.monotonic() < deadline:
                running.add(spawn_sandbox(argv, seccomp, message, os.devnull))
            # Any child: a sandbox that ended, or one's leftover process.
            pid, status = os.waitpid(-1, 0)
            if pid in running:
                running.remove(pid)
                if os.waitstatus_to_exitcode(status) == 0:
                    done += 1
                else:
                    failed += 1
        took = time.monotonic() - began
        # The last leftovers, so that the service's user owns nothing.
        while True:
            try:
                os.waitpid(-1, 0)
            except ChildProcessError:
                break
    finally:
        child_subreaper(False)
    return done / took, failed


def sustained_rate(workdir, seconds, clients):
    """Judged messages that got the flag per second, the outcomes, and the
    players' times to the prompt."""
    results, took, server = timed_play(
        workdir, lambda port: sustained_players(port, clients, seconds))
    served = sum(r["outcome"] == "flag" for r in results) / took
    return served, results, server


def sustained(workdir, seconds, clients=64):
    served, results, server = sustained_rate(workdir, seconds, clients)
    wait_until(lambda: not user_processes(USER), "no process of %s left" % USER, PATIENCE)
    bare, failed = bubblewrap_rate(workdir, seconds, SANDBOXES)
    print("sustained for %.0f s, %d players from %d addresses, each playing again at once (%s):"
          % (seconds, clients, clients, server.describe()))
    print("  judged messages that got the flag: %.1f per second; outcomes: %s; time to the"
          " prompt %s" % (served, outcomes(results), spread(times(results, "prompt"))))
    print("  bubblewrap alone, the listener's command, %d at a time: %.1f sandboxes per second"
          " (%d failed)" % (SANDBOXES, bare, failed))
    print("  ratio, listener / bubblewrap alone: %.2f" % (served / bare))


def flood(port, count, source, at_once, finished):
    """`count` connections from `source`, `at_once` open at a time: those
    past the per-peer cap are answered with the busy line and closed at once
    by the listener; those under it get the prompt and are held to the end."""
    held = []
    pending = []
    try:
        for _ in range(count):
            pending.append(connect(port, source, seconds=PATIENCE))
            if len(pending) >= at_once:
                settle(pending, held)
        settle(pending, held)
    finally:
        for connection in held + pending:
            connection.close()
        finished.set()


def settle(pending, held):
    for attempt in pending:
        if attempt.recv(len(BUSY)).startswith(PROMPT):
            held.append(attempt)
        else:
            attempt.close()
    pending.clear()


def refusal_flood(workdir, count=3000):
    server = Server(workdir)
    try:
        before = asyncio.run(players(server.port, 100, 10))
        finished = multiprocessing.Event()
        flooder = multiprocessing.Process(
            target=flood, args=(server.port, count, "127.0.0.99", 64, finished))
        began = time.perf_counter()
        flooder.start()
        during = asyncio.run(players(server.port, 1000, 10, stop=finished))
        flooder.join(PATIENCE)
        took = time.perf_counter() - began
        server.wait_for_sessions(count + len(before) + len(during))
        sessions = server.sessions()
        from_flood = [session["outcome"] for session in sessions
                      if session["peer"].startswith("127.0.0.99:")]
        dropped = server.figures()["fano_log_lines_dropped_total"]
    finally:
        server.stop()
    print("a flood of %d connections from one address, 64 open at a time (%s):"
          % (count, server.describe()))
    print("  its lines: %d of %d (%d refused-per-peer, %d held under the cap); lines dropped: %d;"
          " the flood took %.1f s" % (len(from_flood), count, from_flood.count("refused-per-peer"),
                                     len(from_flood) - from_flood.count("refused-per-peer"),
                                     dropped, took))
    print("  other players, 10 at a time, time to the flag: before %s; during %s"
          % (spread(flag_times(before)), spread(flag_times(during))))
    print("  outcomes during: " + outcomes(during))


def main():
    if os.geteuid() != 0:
        sys.exit("serve_load: run as root: the listener does")
    make_user(USER)
    if raise_open_files(12000) < 11000:
        sys.exit("serve_load: 10,000 connections need an open-files limit above 11000")
    workdir = tempfile.mkdtemp(prefix="serve-load-")
    # The runtime copies go here: the service's user must get through it.
    os.chmod(workdir, 0o755)
    with open(os.path.join(workdir, "message"), "wb") as message:
        message.write(MESSAGE)
    try:
        one_at_a_time(workdir)
        idle_connections(workdir)
        dead_connections(workdir)
        burst(workdir)
        sustained(workdir, SECONDS)
        refusal_flood(workdir)
    except AssertionError as gave_up:
        # A wait that ran out, or a listener that did not start.
        sys.exit("serve_load: %s" % gave_up)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
