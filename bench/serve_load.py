#!/usr/bin/python3
"""fano-server under load, beside the challenge run bare.

    bench/serve_load.py BUILD_DIR [SECONDS]

BUILD_DIR holds fano-server, fano-slot-init, fano, challenge (built for the
sample passage), players and logfmt_check. Runs as root: the service
starts that way, and its sandboxes run as the service's user. Serves the
sample on loopback, a new service for each scenario (its options printed
with it, defaults unless shown), and prints figures; nothing here judges
them. SECONDS (default 10) is how long each sustained rate runs.

Scenarios:
  - one player at a time, slots warm: time to the prompt and to the judged
    reply, alone and while 50 other players send messages back to back,
    beside a bare run of the challenge on the same message;
  - 10,000 idle connections from 2,500 addresses while 100 players solve,
    and the service's resident memory;
  - 4000 connections that close at once, then 100 players;
  - a burst of 1000 players;
  - judged messages per second with 64 players from 64 addresses, in
    reused slots (the default), with --fresh-namespaces and with tickets
    and team flags (each play sends its ticket first), beside the
    challenge run bare as fork and exec, two at a time; on the sample and
    on a 14 MB corpus of English text (the sample's, repeated);
  - a flood of 3000 refused connections from one address.

The players are this process (for the sustained rates, bench/players, a
lighter one), on the same 2 cores as the service and its sandboxes: what
they measure includes their own share of the machine. Every
loop is bounded in count and time; all traffic stays on 127.0.0.0/8.
"""
import asyncio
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
from loopback import (BUSY, PROMPT, FanoServer, connect, fields, free_port, make_user,
                      read_file, user_processes, wait_until)



def arguments(argv, usage):
    """BUILD_DIR and SECONDS from argv; --help prints usage, a bad value ends with one line."""
    if any(arg in ("-h", "--help") for arg in argv[1:]):
        print(usage)
        sys.exit(0)
    build = os.path.abspath(argv[1]) if len(argv) > 1 else os.path.join(ROOT, "build")
    if not os.path.isdir(build):
        sys.exit("%s: no build directory %s" % (os.path.basename(argv[0]), build))
    try:
        seconds = float(argv[2]) if len(argv) > 2 else 10.0
    except ValueError:
        seconds = 0
    if not 0 < seconds <= 3600:
        sys.exit("%s: SECONDS is a number of seconds up to 3600, not %s"
                 % (os.path.basename(argv[0]), argv[2]))
    return build, seconds


BUILD, SECONDS = arguments(sys.argv, __doc__)
SAMPLE = os.path.join(ROOT, "deploy", "sample")
SERVER = os.path.join(BUILD, "fano-server")
CHALLENGE = os.path.join(BUILD, "challenge")
USER = "fano-challenge"
LISTENER_USER = "fano-listener"
with open(os.path.join(SAMPLE, "flag"), "rb") as flag_file:
    FLAG_REPLY = flag_file.read() + b"\n"
# The size of the English corpus the sustained rates are also measured on.
ENGLISH_BYTES = 14_000_000
# No single wait here lasts longer.
PATIENCE = 120


class Deployment:
    """A directory with corpus.txt, flag and passage.txt, and the message
    that opens its gate (the passage encoded with its corpus's code)."""

    def __init__(self, name, path):
        self.name = name
        self.path = path
        self.message = subprocess.run(
            [os.path.join(BUILD, "fano"), "encode", "--corpus", os.path.join(path, "corpus.txt"),
             "--passage", os.path.join(path, "passage.txt")], capture_output=True,
            check=True).stdout
        self.message_file = None

    def corpus_bytes(self):
        return os.path.getsize(os.path.join(self.path, "corpus.txt"))

    def write_message(self, workdir):
        self.message_file = os.path.join(workdir, "message-" + self.name)
        with open(self.message_file, "wb") as message:
            message.write(self.message)


def english_deployment(workdir):
    """The sample's corpus repeated to ENGLISH_BYTES, cut at a line end, with
    the sample's flag and passage: the challenge built for the sample's
    passage serves it."""
    path = os.path.join(workdir, "english")
    os.makedirs(path)
    with open(os.path.join(SAMPLE, "corpus.txt"), "rb") as sample:
        text = sample.read()
    corpus = (text * (ENGLISH_BYTES // len(text) + 1))[:ENGLISH_BYTES]
    with open(os.path.join(path, "corpus.txt"), "wb") as out:
        out.write(corpus[:corpus.rindex(b"\n") + 1])
    for name in ("flag", "passage.txt"):
        shutil.copyfile(os.path.join(SAMPLE, name), os.path.join(path, name))
    return Deployment("english", path)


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


def median_ms(values):
    return ms(statistics.median(values)) if values else "none (n=0)"


def address(index, first=1):
    """The index-th address of 127.first.0.0/16, from 127.first.0.1 up."""
    index += 1
    return "127.%d.%d.%d" % (first, index // 256, index % 256)


def raise_open_files(wanted):
    """The soft limit to the hard one, and the hard one to `wanted` when
    lower and allowed: 10,000 connections need as many descriptors on both
    sides, and the service, started from here, inherits the limit."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(hard, wanted), max(hard, wanted)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def uid_of(user):
    return int(subprocess.check_output(["id", "-u", user], text=True))


def forks_so_far():
    """Processes the whole machine has started since boot."""
    with open("/proc/stat") as stat:
        for line in stat:
            if line.startswith("processes "):
                return int(line.split()[1])
    return 0


def status_fields(pid):
    """/proc/PID/status as a dict of its fields; {} once the process is gone."""
    try:
        with open("/proc/%d/status" % pid) as status:
            return dict(line.rstrip("\n").split(":\t", 1) for line in status if ":\t" in line)
    except (FileNotFoundError, ProcessLookupError):
        return {}


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and status_fields(int(entry)).get("PPid") == str(pid):
            found.append(int(entry))
    return found


def cpu_seconds(pid):
    """A process's user and system CPU time so far."""
    with open("/proc/%d/stat" % pid) as stat:
        parts = stat.read().rsplit(")", 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")


def resident_kib(pid):
    return int(status_fields(pid).get("VmRSS", "0 kB").split()[0])


class Server(FanoServer):
    """fano-server on a deployment, its log in a file, its figures on a
    port. It runs in a session of its own, as a service does, so that it
    shares no scheduling group with the players here."""

    def __init__(self, workdir, *options, deployment, wrapper=(), probe=False,
                 runtime_parent=None):
        """`wrapper`: a command that runs fano-server in its own place (it
        must exec it, keeping the id). `probe`: a probes' listener too, on
        self.probe_port. The runtime directory goes under `runtime_parent`,
        by default `workdir`."""
        self.runtime_parent = runtime_parent or workdir
        self.port = free_port()
        self.probe_port = free_port() if probe else None
        probing = ["--probe-bind", "127.0.0.1:%d" % self.probe_port] if probe else []
        self.metrics = "127.0.0.1:%d" % free_port()
        self.options = options
        self.deployment = deployment
        super().__init__(
            [*wrapper, SERVER, *probing, "--dir", deployment.path, "--flag", os.path.join(deployment.path, "flag"),
             "--binary", CHALLENGE, "--check-passage",
             os.path.join(deployment.path, "passage.txt"), "--runtime-parent", self.runtime_parent,
             "--port", str(self.port), "--metrics", self.metrics, *options], USER,
            os.path.join(workdir, "server-%d.log" % self.port), seconds=PATIENCE,
            new_session=True)
        self.pid = self.process.pid
        self.warm()

    @property
    def runtime_dir(self):
        return os.path.join(self.runtime_parent, "fano-serve-%d" % self.port)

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

    def processes(self):
        """The service's own processes by job, their ids: the supervisor
        (started here), the listener (its child as the listener's user) and
        the spawner (its child as the sandboxes' user that has children, the
        slots; the watchdog has none)."""
        found = {"supervisor": self.pid}
        for child in children(self.pid):
            uid = int(status_fields(child).get("Uid", "-1").split()[0])
            if uid == uid_of(LISTENER_USER):
                found["listener"] = child
            elif uid == uid_of(USER) and children(child):
                found["spawner"] = child
        return found

    def resident(self):
        """Each process's resident memory in KiB, by job."""
        return {job: resident_kib(pid) for job, pid in self.processes().items()}


async def read_answer(reader):
    """The prompt or the busy line, whichever comes; b"" on a close."""
    received = b""
    while received not in (PROMPT, BUSY) and len(received) < len(BUSY):
        chunk = await reader.read(len(BUSY) - len(received))
        if not chunk:
            break
        received += chunk
    return received


async def play(port, source, message):
    """One player solving with `message`, timed from the connect: a dict
    with the outcome ("flag", "busy", "reset" or what else came), and the
    times to the prompt, to the last byte of the reply and to the close."""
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
        writer.write(message)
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


async def players(server, count, at_once, first=200, stop=None):
    """`count` players, `at_once` of them at a time, each from an address of
    127.first.0.0/16; stops early once `stop` is set."""
    results = []
    gate = asyncio.Semaphore(at_once)

    async def one(index):
        async with gate:
            if stop is not None and stop.is_set():
                return
            results.append(await asyncio.wait_for(
                play(server.port, address(index % 250, first), server.deployment.message),
                PATIENCE))

    await asyncio.gather(*(one(index) for index in range(count)))
    return results


async def back_to_back(server, sources, seconds, stop=None):
    """A player from each of `sources` playing again as soon as it has its
    answer, for `seconds` or until `stop` is set; every result."""
    deadline = time.monotonic() + seconds
    results = []

    async def player(source):
        while time.monotonic() < deadline and not (stop and stop.is_set()):
            results.append(await asyncio.wait_for(
                play(server.port, source, server.deployment.message), PATIENCE))

    await asyncio.gather(*(player(source) for source in sources))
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


class BareRun:
    """The challenge binary run bare on a deployment's message: fork and
    exec (posix_spawn), standard input from the message's file, output to a
    file checked after each run, in the deployment's directory. Each run is
    a session of its own, as each slot is, so that the kernel's scheduling
    by session (autogroup) weighs it as it weighs a slot when others share
    the machine. The working directory is this process's for as long as it
    lasts."""

    def __init__(self, deployment, workdir):
        self.deployment = deployment
        self.workdir = workdir
        self.home = os.getcwd()

    def __enter__(self):
        os.chdir(self.deployment.path)
        return self

    def __exit__(self, *_):
        os.chdir(self.home)

    def output(self, lane):
        return os.path.join(self.workdir, "bare-output-%d" % lane)

    def spawn(self, lane):
        actions = [(os.POSIX_SPAWN_OPEN, 0, self.deployment.message_file, os.O_RDONLY, 0),
                   (os.POSIX_SPAWN_OPEN, 1, self.output(lane),
                    os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
                   (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
        return os.posix_spawn(CHALLENGE, [CHALLENGE], {}, file_actions=actions, setsid=True)

    def judged(self, lane, status):
        """Whether the run on `lane` that ended with `status` gave the flag."""
        with open(self.output(lane), "rb") as output:
            return os.waitstatus_to_exitcode(status) == 0 and \
                output.read() == PROMPT + FLAG_REPLY

    def once(self):
        """The seconds one run takes, alone."""
        began = time.perf_counter()
        _, status = os.waitpid(self.spawn(0), 0)
        took = time.perf_counter() - began
        if not self.judged(0, status):
            sys.exit("serve_load: the challenge run bare does not give the flag")
        return took

    def rate(self, seconds, at_once=2):
        """Runs per second that gave the flag, `at_once` running at any
        time for `seconds`, and how many did not."""
        running = {}
        done = failed = 0
        began = time.monotonic()
        deadline = began + seconds
        while running or time.monotonic() < deadline:
            while len(running) < at_once and time.monotonic() < deadline:
                lane = min(set(range(at_once)) - set(running.values()))
                running[self.spawn(lane)] = lane
            pid, status = os.waitpid(-1, 0)
            if self.judged(running.pop(pid), status):
                done += 1
            else:
                failed += 1
        return done / (time.monotonic() - began), failed


def latency(workdir, deployment, rounds=100, others=50):
    server = Server(workdir, deployment=deployment)
    try:
        alone = []
        for index in range(rounds):
            alone.append(asyncio.run(play(server.port, address(index % 250, 200),
                                          deployment.message)))
            server.warm()
        beside = measured_beside(server, rounds, others)
        with BareRun(deployment, workdir) as bare:
            bare_times = [bare.once() for _ in range(rounds)]
    finally:
        server.stop()
    print("one player at a time, slots warm (%s), medians of %d:" % (server.describe(), rounds))
    print("                                          alone      while %d others play back to back"
          % others)
    for name, key in [("connect -> prompt's last byte", "prompt"),
                      ("message -> reply's last byte (judged)", "reply"),
                      ("message -> close", "close")]:
        print("  %-38s  %-9s  %s" % (name, median_ms(times(alone, key)),
                                      median_ms(times(beside["measured"], key))))
    print("  the challenge binary alone, same message, as a subprocess  %s"
          % median_ms(bare_times))
    print("  outcomes: alone %s; measured beside the others %s; the others %s (%.1f a second)"
          % (outcomes(alone), outcomes(beside["measured"]), outcomes(beside["others"]),
             sum(r["outcome"] == "flag" for r in beside["others"]) / beside["seconds"]))


def measured_beside(server, rounds, others):
    """`rounds` plays one after another from one address while `others`
    players from as many addresses play back to back until they are done.
    The others play from a process of their own, so that their event loop
    is not in the measured player's times."""
    began = time.monotonic()
    stop = multiprocessing.Event()
    crowd = in_background(back_to_back, server, [address(index, 201) for index in range(others)],
                          PATIENCE, stop)
    # The crowd's first round under way before anything is measured.
    time.sleep(0.5)
    measured = []
    for _ in range(rounds):
        if time.monotonic() - began > PATIENCE:
            break
        measured.append(asyncio.run(asyncio.wait_for(
            play(server.port, address(0, 202), server.deployment.message), PATIENCE)))
    stop.set()
    others_results = finish(crowd)
    return {"measured": measured, "others": others_results,
            "seconds": time.monotonic() - began}


def crowd_process(results, function, *arguments):
    """Runs the coroutine `function(*arguments)` in a process of its own (a
    fork: the arguments need not be picklable); its result arrives on
    `results`. It is a session of its own: with the kernel's autogroup
    scheduling, one of ours would share its cores' share with the measured
    players."""
    os.setsid()
    results.put(asyncio.run(function(*arguments)))


def in_background(function, *arguments):
    """Starts the crowd; join() it with finish(process)."""
    results = multiprocessing.Queue()
    process = multiprocessing.Process(target=crowd_process,
                                      args=(results, function, *arguments))
    process.start()
    return process, results


def finish(background):
    process, results = background
    result = results.get(timeout=PATIENCE * 2)
    process.join(PATIENCE)
    return result


def hold_idle(port, addresses, each):
    """Connections that never send, `each` from every address; each has
    its prompt waiting unread."""
    held = []
    for index in range(addresses):
        for _ in range(each):
            held.append(connect(port, address(index, 1), seconds=PATIENCE))
    return held


def kib_by_job(resident):
    return ", ".join("%s %d KiB" % pair for pair in resident.items())


def idle_connections(workdir, deployment, idle=10000, addresses=2500):
    # --max-connections above the default 4096, and an idle limit that
    # outlasts the scenario.
    server = Server(workdir, "--max-connections", "12000", "--idle", "600",
                    deployment=deployment)
    held = []
    try:
        before = server.resident()
        alone = asyncio.run(players(server, 100, 10))
        began = time.perf_counter()
        held = hold_idle(server.port, addresses, idle // addresses)
        wait_until(lambda: server.figures()["fano_connections_open"] >= idle,
                   "%d connections open" % idle, PATIENCE)
        opened = time.perf_counter() - began
        holding = server.resident()
        beside = asyncio.run(players(server, 100, 10))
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
    print("  resident memory: %s; with the idle connections %s" % (kib_by_job(before),
                                                                   kib_by_job(holding)))
    if "listener" in before and "listener" in holding:
        print("  the listener: %.2f KiB for each idle connection"
              % ((holding["listener"] - before["listener"]) / idle))


def connect_and_close(port, count, addresses):
    for index in range(count):
        connect(port, address(index % addresses, 2)).close()


def log_seconds(time_field):
    """A log line's time, in seconds of its day."""
    clock = re.match(r"\S+T(\d+):(\d+):([\d.]+)Z", time_field)
    return int(clock[1]) * 3600 + int(clock[2]) * 60 + float(clock[3])


def dead_connections(workdir, deployment, dead=4000, addresses=250):
    server = Server(workdir, deployment=deployment)
    try:
        alone = asyncio.run(players(server, 100, 100))
        server.wait_for_sessions(100)
        server.warm()
        forks = forks_so_far()
        began = time.perf_counter()
        connect_and_close(server.port, dead, addresses)
        results = asyncio.run(players(server, 100, 100))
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
          " judgements" % (closed_early, judged, forks))


def burst(workdir, deployment, count=1000):
    server = Server(workdir, deployment=deployment)
    try:
        began = time.perf_counter()
        results = asyncio.run(players(server, count, count))
        took = time.perf_counter() - began
    finally:
        server.stop()
    print("a burst of %d players at once from 250 addresses (%s):" % (count, server.describe()))
    print("  outcomes: %s; the last answer after %.1f s; time to the flag %s"
          % (outcomes(results), took, spread(flag_times(results))))


def ticketed(workdir, deployment, team="bench"):
    """The options that turn tickets on (a team key made here, and room for
    every player in one team), and the players' --ticket and the reply the
    team gets for a solve."""
    key = os.path.join(workdir, "team.key")
    with open(key, "wb") as file:
        file.write(os.urandom(32))
    fano = os.path.join(BUILD, "fano")
    ticket = subprocess.run([fano, "ticket", "--team-key", key, team], capture_output=True,
                            check=True).stdout
    reply = subprocess.run([fano, "reply", "--solved-with", os.path.join(deployment.path, "flag"),
                            "--team-key", key, "--team", team], capture_output=True,
                           check=True).stdout[len(PROMPT):]
    path = os.path.join(workdir, "ticket")
    with open(path, "wb") as file:
        file.write(ticket)
    return ("--team-key", key, "--per-team", "1024"), ("--ticket", path), reply


def conntrack_room(entries, seconds=300):
    """Waits, at most `seconds`, until the kernel's connection tracking
    (when loaded, as a container runtime loads it) has room for `entries`
    more: a full table drops new SYNs on loopback too, and a sustained
    rate's plays, each a connection remembered for 120 s after its close,
    fill it in a few runs. Returns the seconds waited."""
    paths = ["/proc/sys/net/netfilter/nf_conntrack_" + name for name in ("count", "max")]
    if not all(os.path.exists(path) for path in paths):
        return 0.0

    def room():
        count, most = (int(read_file(path)) for path in paths)
        return count + entries <= most

    began = time.monotonic()
    wait_until(room, "room for %d tracked connections" % entries, seconds, pause=1)
    return time.monotonic() - began


def sustained_rate(workdir, deployment, seconds, clients, *options, players=(), reply=FLAG_REPLY):
    """Judged messages that got the flag per second, with `clients` players
    from as many addresses of 127.0.0.0/24 each playing again at once; the
    results and the service. The players are bench/players, threads that
    cost the machine little, rather than this process's asyncio ones;
    `players`: its options, and `reply` what a solve gets."""
    # About 10,000 plays a second at most on this service.
    conntrack_room(int(seconds * 10_000))
    server = Server(workdir, *options, deployment=deployment)
    flag_reply = os.path.join(workdir, "flag-reply")
    with open(flag_reply, "wb") as file:
        file.write(reply)
    try:
        began = time.perf_counter()
        plays = subprocess.run(
            [os.path.join(BUILD, "players"), *players, str(server.port), str(seconds),
             deployment.message_file, flag_reply,
             *["127.0.0.%d" % (index + 2) for index in range(clients)]],
            capture_output=True, text=True, check=True, timeout=seconds + PATIENCE).stdout
        took = time.perf_counter() - began
        # The listener's CPU time since its start, nearly all of it the plays'.
        server.listener_cpu = cpu_seconds(server.processes()["listener"])
    finally:
        server.stop()
    wait_until(lambda: not user_processes(USER), "no process of %s left" % USER, PATIENCE)
    results = [player_result(line) for line in plays.splitlines()]
    return sum(r["outcome"] == "flag" for r in results) / took, results, server


def player_result(line):
    """A line of bench/players as play() gives its result."""
    outcome, prompt, flag = line.split()
    result = {"outcome": outcome}
    if prompt != "-":
        result["prompt"] = float(prompt)
    if flag != "-":
        result["flag"] = float(flag)
    return result


def bare_rate(deployment, workdir, seconds):
    with BareRun(deployment, workdir) as bare:
        return bare.rate(seconds)


def sustained(workdir, deployment, seconds, clients=64):
    """(a) before and after (b) and (c): the machine is shared, and its
    drift shows as a difference between the two."""
    before = bare_rate(deployment, workdir, seconds)
    rates = [sustained_rate(workdir, deployment, seconds, clients, *options)
             for options in [(), ("--fresh-namespaces",)]]
    options, players, reply = ticketed(workdir, deployment)
    rates.append(sustained_rate(workdir, deployment, seconds, clients, *options, players=players,
                                reply=reply))
    after = bare_rate(deployment, workdir, seconds)
    bare = (before[0] + after[0]) / 2
    print("sustained for %.0f s each, %d players from %d addresses, each playing again at once;"
          " %s (corpus %d bytes):" % (seconds, clients, clients, deployment.name,
                                      deployment.corpus_bytes()))
    print("  (a) the challenge run bare, fork and exec, 2 at a time: %.1f runs a second that gave"
          " the flag (%.1f before (b) and (c), %.1f after; %d did not)"
          % (bare, before[0], after[0], before[1] + after[1]))
    for label, (served, results, server) in zip("bcd", rates):
        print("  (%s) %s: %.1f judged messages a second that got the flag, %.2f of (a);"
              " outcomes: %s; time to the prompt %s"
              % (label, server.describe(), served, served / bare, outcomes(results),
                 spread(times(results, "prompt"))))
    print("  (d) with tickets and team flags, every player one team's: %.2f of (b)"
          % (rates[2][0] / rates[0][0]))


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


def logged_sessions(lines):
    """Sessions with a line of their own, and sessions counted in a peer's
    aggregated refusals."""
    own = [line for line in lines if " outcome=" in line and " event=" not in line]
    counted = sum(int(fields(line)["count"]) for line in lines
                  if " event=refusals-aggregated " in line)
    return len(own), counted


def refusal_flood(workdir, deployment, count=3000):
    server = Server(workdir, deployment=deployment)
    try:
        before = asyncio.run(players(server, 100, 10))
        finished = multiprocessing.Event()
        flooder = multiprocessing.Process(
            target=flood, args=(server.port, count, "127.0.0.99", 64, finished))
        began = time.perf_counter()
        flooder.start()
        during = asyncio.run(players(server, 1000, 10, stop=finished))
        flooder.join(PATIENCE)
        took = time.perf_counter() - began
        # A peer's refusals past the first of each 10 s period are counted
        # in one line at the period's end.
        wait_until(lambda: sum(logged_sessions(server.lines())) >= count + len(before) + len(during),
                   "every session logged or counted", PATIENCE)
        lines = server.lines()
        from_flood = [session["outcome"] for session in server.sessions()
                      if session["peer"].startswith("127.0.0.99:")]
        _, counted = logged_sessions(lines)
        dropped = server.figures()["fano_log_lines_dropped_total"]
        log_bytes = sum(len(line) + 1 for line in lines)
    finally:
        server.stop()
    print("a flood of %d connections from one address, 64 open at a time (%s):"
          % (count, server.describe()))
    print("  its sessions: %d of %d, %d with a line of their own (%d refused-per-peer, %d held"
          " under the cap) and %d counted in aggregated lines; lines dropped: %d; the flood took"
          " %.1f s; the whole log %d bytes" % (len(from_flood) + counted, count, len(from_flood),
                                               from_flood.count("refused-per-peer"),
                                               len(from_flood) - from_flood.count("refused-per-peer"),
                                               counted, dropped, took, log_bytes))
    print("  other players, 10 at a time, time to the flag: before %s; during %s"
          % (spread(flag_times(before)), spread(flag_times(during))))
    print("  outcomes during: " + outcomes(during))


def main():
    if os.geteuid() != 0:
        sys.exit("serve_load: run as root: the service starts as root")
    make_user(USER)
    make_user(LISTENER_USER)
    if raise_open_files(12000) < 11000:
        sys.exit("serve_load: 10,000 connections need an open-files limit above 11000")
    workdir = tempfile.mkdtemp(prefix="serve-load-")
    # The runtime copies go here: the service's users must get through it.
    os.chmod(workdir, 0o755)
    try:
        sample = Deployment("sample", SAMPLE)
        english = english_deployment(workdir)
        for deployment in (sample, english):
            deployment.write_message(workdir)
        latency(workdir, sample)
        idle_connections(workdir, sample)
        dead_connections(workdir, sample)
        burst(workdir, sample)
        for deployment in (sample, english):
            sustained(workdir, deployment, SECONDS)
        refusal_flood(workdir, sample)
    except AssertionError as gave_up:
        # A wait that ran out, or a service that did not start.
        sys.exit("serve_load: %s" % gave_up)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
