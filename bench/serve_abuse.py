#!/usr/bin/python3
"""fano-server against a hostile crowd and short faults.

    bench/serve_abuse.py BUILD_DIR [SCENARIO...]

BUILD_DIR as for bench/serve_load.py, whose service and players this uses;
runs as root. SCENARIO is any of faults, flood, pow, crowd, stall,
powpeers, teams, ticketrate (default: all). Prints figures; nothing here
judges them.

  - faults: 16 players from 16 addresses playing back to back while the
    runtime copy of the corpus is unreadable for 0.5 s and for 5 s, while
    the runtime directory is deleted, and while the runtime directory's
    disk (a tmpfs with size=, in a private mount namespace) is full and
    the flag is rotated; for each, the time from the fault's end to the
    first flag, and the longest time without one.
  - flood: 300 addresses with 8 connections each sending wrong messages
    back to back for 60 s, while one-message players arrive in waves of 20
    every 10 s: what each of them got, their time to the prompt, the
    listening socket's accept queue (its deepest, sampled every 20 ms) and
    the kernel's ListenOverflows, and the flood's share of the judgements.
  - pow: wrong proof-of-work answers at up to 2,000 a second from 50
    addresses at difficulty 1000, beside the probes' time to the prompt
    before and during.
  - crowd: 400 players from 400 addresses each playing again at once for
    10 s at --max-sandboxes 64 --per-peer 64 --max-connections 8000, and
    300 at --max-sandboxes 128 and at 512: the processes' deaths, the
    sessions killed or ended as sandbox errors, the flags and busy lines.
  - stall: ten runs at --max-sandboxes 256 --warm 64 of 200 one-message
    players over 4 s, the first with the listener stalled for 1 s
    (--test-stall-ms 1000, GET /test-stall 1.5 s in): the same figures.
  - powpeers: wrong proof-of-work answers through a named balancer
    (--proxy-from 127.0.0.1, PROXY v2 headers naming each player) from
    1,000 and then from 100,000 addresses: the listener's CPU time per
    failure at each.
  - teams: at --max-sandboxes 4, a crowd of 50 connections playing back
    to back beside five one-message players one after another: with
    tickets, the crowd one team's from 50 addresses and the lone player
    another team's; with tickets, the two teams behind one address; and
    without tickets, the crowd's 50 addresses and the lone player's own.
    For each, the lone message's wait (its log line's wait_ms) and its
    time from the message to the close, and what the crowd was served.
  - ticketrate: serve_load's sustained rate on the sample (64 players from
    64 addresses, 5 s) with tickets off and on, alternately, three rounds:
    each rate and the ratio on to off, each round's and the medians'.

The crowd is this process, on the same cores as the service: what it
measures includes its own share of the machine. Every loop is bounded in
count and time; all traffic stays on 127.0.0.0/8.
"""
import asyncio
import json
import os
import random
import shutil
import sys
import subprocess
import tempfile
import threading
import time
import urllib.request

SCENARIOS = ["faults", "flood", "pow", "crowd", "stall", "powpeers", "teams", "ticketrate"]
if any(arg in ("-h", "--help") for arg in sys.argv[1:]):
    print(__doc__)
    sys.exit(0)
CHOSEN = sys.argv[2:] or SCENARIOS
if set(CHOSEN) - set(SCENARIOS):
    sys.exit("serve_abuse: no scenario %s; the scenarios are %s"
             % (", ".join(sorted(set(CHOSEN) - set(SCENARIOS))), ", ".join(SCENARIOS)))
# serve_load reads its own arguments when imported: it gets BUILD_DIR alone.
del sys.argv[2:]
from serve_load import (BUILD, BUSY, LISTENER_USER, PATIENCE, PROMPT, SAMPLE,  # noqa: E402
                        USER, Deployment, Server, address, connect, cpu_seconds,
                        english_deployment, finish,
                        in_background,
                        make_user, ms, outcomes, percentile,
                        conntrack_room, raise_open_files, spread, sustained_rate, ticketed,
                        user_processes,
                        wait_until)
from loopback import fields  # noqa: E402
from loopback import read_line  # noqa: E402  (on the path serve_load set)

TICKET_PLEASE = b"Ticket please:\n"


async def one_message(port, source, message, seconds=PATIENCE, ticket=None):
    """Connects from `source`, sends `ticket` (a line) when asked for it
    and `message` after the prompt, and reads to the close: (what came
    after the prompt, or the first answer when it was not the prompt; the
    time to the prompt or None)."""
    began = time.perf_counter()
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0)), seconds)
    except (OSError, asyncio.TimeoutError):
        return b"(no connection)", None
    try:
        if ticket is not None:
            answer = await asyncio.wait_for(reader.readline(), seconds)
            if answer != TICKET_PLEASE:
                return answer + await asyncio.wait_for(reader.read(), seconds), None
            writer.write(ticket)
        answer = await asyncio.wait_for(reader.readexactly(len(PROMPT)), seconds)
        prompt = time.perf_counter() - began
        if answer != PROMPT:
            return answer + await asyncio.wait_for(reader.read(), seconds), None
        writer.write(message)
        return await asyncio.wait_for(reader.read(), seconds), prompt
    except asyncio.IncompleteReadError as cut:
        return cut.partial, None
    except (OSError, asyncio.TimeoutError):
        return b"(reset or silent)", None
    finally:
        writer.close()


def kind(reply, flag_reply):
    if reply == flag_reply:
        return "flag"
    if reply == b"":
        return "wrong-message reply"
    if reply == BUSY:
        return "busy"
    return "other: %r" % reply[:40]


# --- faults ---------------------------------------------------------------


async def loop_players(server, sources, stop, flags):
    """Each source plays again at once until `stop`; the time of each reply
    that carried a flag goes into `flags` with the reply."""

    async def player(source):
        while not stop.is_set():
            reply, _ = await one_message(server.port, source, server.deployment.message, 10)
            if b"flag" in reply:
                flags.append((time.monotonic(), reply))
            elif reply in (BUSY, b"(no connection)", b"(reset or silent)"):
                await asyncio.sleep(0.05)

    await asyncio.gather(*(player(source) for source in sources))


def under_load(server, fault, seconds=20):
    """Runs `fault(server)` in a thread 3 s into 16 players' play; it returns
    the time its fault ended. The time from then to the first flag after
    it (that holds `wanted`, when the fault says one), and the longest gap
    between flags."""
    flags = []
    ended = {}

    async def run():
        stop = asyncio.Event()
        play = asyncio.ensure_future(
            loop_players(server, [address(index, 7) for index in range(16)], stop, flags))
        await asyncio.sleep(3)
        ended["at"], ended["wanted"] = await asyncio.get_running_loop().run_in_executor(
            None, fault, server)
        await asyncio.sleep(seconds)
        stop.set()
        await play

    asyncio.run(run())
    after = [at for at, reply in flags
             if at >= ended["at"] and (ended["wanted"] is None or ended["wanted"] in reply)]
    moments = sorted(at for at, _ in flags)
    gaps = [later - earlier for earlier, later in zip(moments, moments[1:])]
    return (after[0] - ended["at"] if after else None), (max(gaps) if gaps else None), len(flags)


def corpus_unreadable(seconds):
    def fault(server):
        corpus = os.path.join(server.runtime_dir, "srv", "corpus.txt")
        mode = os.stat(corpus).st_mode & 0o7777
        os.chmod(corpus, 0)
        time.sleep(seconds)
        os.chmod(corpus, mode)
        return time.monotonic(), None
    return fault


def runtime_dir_deleted(server):
    shutil.rmtree(server.runtime_dir)
    return time.monotonic(), None


def disk_full_and_flag_rotated(server):
    """Fills the tmpfs the runtime directory is on (seen through the
    service's own root), rotates the flag, waits 3 s, frees the space."""
    filler = "/proc/%d/root%s/filler" % (server.pid, server.runtime_parent)
    with open(filler, "wb") as fill:
        try:
            while True:
                fill.write(b"\0" * 65536)
                fill.flush()
        except OSError:
            pass
    rotated = b"flag{rotated-while-the-disk-was-full}"
    with open(os.path.join(server.deployment.path, "flag.new"), "wb") as flag:
        flag.write(rotated + b"\n")
    os.rename(os.path.join(server.deployment.path, "flag.new"),
              os.path.join(server.deployment.path, "flag"))
    time.sleep(3)
    os.unlink(filler)
    return time.monotonic(), rotated


def faults(workdir, sample):
    print("faults under load, 16 players from 16 addresses playing back to back:")
    print("  %-58s %-22s %-18s %s" % ("fault", "fault's end -> flag", "longest without",
                                      "flags"))
    table = [("the corpus's runtime copy unreadable for 0.5 s", corpus_unreadable(0.5), {}),
             ("the corpus's runtime copy unreadable for 5 s", corpus_unreadable(5), {}),
             ("the runtime directory deleted", runtime_dir_deleted, {})]
    mount_point = os.path.join(workdir, "small-disk")
    os.mkdir(mount_point, 0o755)
    table.append(("the runtime disk full (tmpfs size=4m), the flag rotated meanwhile; "
                  "-> the new flag", disk_full_and_flag_rotated,
                  {"runtime_parent": mount_point,
                   "wrapper": ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                               'mount -t tmpfs -o size=4m,mode=0755 tmpfs "$0" && exec "$@"',
                               mount_point]}))
    for name, fault, how in table:
        # 16 players from 16 addresses play some 7,000 times a second for
        # 23 s; a tracking table that fills drops SYNs, and the gaps it makes
        # would pass for the fault's.
        conntrack_room(23 * 10_000)
        deployment = own_deployment(workdir, sample)
        server = Server(workdir, "--warm", "4", deployment=deployment, **how)
        try:
            to_flag, gap, count = under_load(server, fault)
            events = sorted({line.split(" event=")[1].split()[0] for line in server.lines()
                             if " event=" in line})
        finally:
            server.stop()
        wait_until(lambda: not user_processes(USER), "no process of %s left" % USER, PATIENCE)
        print("  %-58s %-22s %-18s %d" % (name, ms(to_flag) if to_flag is not None else "never",
                                          ms(gap) if gap is not None else "-", count))
        print("    events: " + ", ".join(events))


def own_deployment(workdir, sample):
    """A copy of the sample whose flag may be rotated."""
    path = tempfile.mkdtemp(dir=workdir, prefix="deployment-")
    os.chmod(path, 0o755)
    for name in ("corpus.txt", "flag", "passage.txt"):
        shutil.copyfile(os.path.join(sample.path, name), os.path.join(path, name))
    return Deployment(sample.name, path)


# --- the judge flood ------------------------------------------------------


def listen_queue(port):
    """The listening socket's accept queue on `port` (IPv4), from
    /proc/net/tcp, whose receive queue column holds it for a listener."""
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and fields[1].endswith(":%04X" % port):
                return int(fields[4].split(":")[1], 16)
    return 0


def listen_overflows():
    with open("/proc/net/netstat") as netstat:
        lines = [line.split() for line in netstat if line.startswith("TcpExt:")]
    return int(dict(zip(lines[0], lines[1]))["ListenOverflows"])


def watch_queue(port, stop, deepest):
    while not stop.is_set():
        deepest[0] = max(deepest[0], listen_queue(port))
        stop.wait(0.02)


async def judge_crowd(port, wrong, seconds, addresses, each):
    """`each` connections from each of `addresses` sending `wrong` back to
    back for `seconds`: what they got, counted."""
    deadline = time.monotonic() + seconds
    counts = {}

    async def flooder(source):
        while time.monotonic() < deadline:
            reply, _ = await one_message(port, source, wrong, 10)
            what = {b"": "judged", BUSY: "busy"}.get(reply, "other")
            counts[what] = counts.get(what, 0) + 1
            if what != "judged":
                # Not a pause for the service: one for this process, whose
                # share of the cores is the crowd's.
                await asyncio.sleep(0.01)

    await asyncio.gather(*(flooder(address(index, 5))
                           for index in range(addresses) for _ in range(each)))
    return counts


async def waves_of_players(server, seconds, waves, wave_size):
    players = []
    for wave in range(waves):
        await asyncio.sleep(seconds / (waves + 1))
        players += await asyncio.gather(*(
            one_message(server.port, address(wave * wave_size + index, 6),
                        server.deployment.message) for index in range(wave_size)))
    return players


def flood(workdir, sample, seconds=60, addresses=300, each=8, waves=6, wave_size=20):
    wrong = b"\x00" * 40  # decodes to anything but the passage
    server = Server(workdir, deployment=sample)
    stop = threading.Event()
    deepest = [0]
    watcher = threading.Thread(target=watch_queue, args=(server.port, stop, deepest))
    try:
        overflows = listen_overflows()
        watcher.start()
        crowd = in_background(judge_crowd, server.port, wrong, seconds, addresses, each)
        players = asyncio.run(waves_of_players(server, seconds, waves, wave_size))
        counts = finish(crowd)
        overflows = listen_overflows() - overflows
    finally:
        stop.set()
        watcher.join()
        server.stop()
    got = {}
    for reply, _ in players:
        what = kind(reply, server_flag_reply(sample))
        got[what] = got.get(what, 0) + 1
    prompts = [prompt for _, prompt in players if prompt is not None]
    judged = counts.get("judged", 0)
    print("a judge flood: %d addresses x %d connections sending wrong messages back to back for"
          " %d s; one-message players in %d waves of %d (%s):"
          % (addresses, each, seconds, waves, wave_size, server.describe()))
    print("  one-message players got: %s" % ", ".join("%s %d" % pair
                                                       for pair in sorted(got.items())))
    print("  their time to the prompt: %s" % spread(prompts))
    print("  accept queue: deepest seen %d; ListenOverflows during the flood: %d"
          % (deepest[0], overflows))
    print("  the flood: %s; judged %.1f a second; its share of all judged messages %.3f"
          % (", ".join("%s %d" % pair for pair in sorted(counts.items())), judged / seconds,
             judged / max(1, judged + got.get("flag", 0) + got.get("wrong-message reply", 0))))


def server_flag_reply(deployment):
    with open(os.path.join(deployment.path, "flag"), "rb") as flag:
        return flag.read() + b"\n"


# --- proof-of-work failures -----------------------------------------------


def probe_prompts(port, count, pause):
    """Times to the prompt of `count` probes, one after another, with
    blocking sockets in this process (the crowd runs in another, so that
    its event loop is not in the figure)."""
    found = []
    for _ in range(count):
        began = time.perf_counter()
        with connect(port) as probe:
            if read_line(probe) != PROMPT:
                continue
            found.append(time.perf_counter() - began)
        time.sleep(pause)
    return found


async def wrong_answers(port, rate, addresses, seconds):
    """Wrong but well-formed answers (a number below the prime) at up to
    `rate` connections a second, spread over `addresses`: the rate reached
    and what the connections got."""
    deadline = time.monotonic() + seconds
    answer = (format(random.getrandbits(1270), "x") + "\n").encode()
    counts = {}

    def count(what):
        counts[what] = counts.get(what, 0) + 1

    async def one(source):
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0)), 10)
        except (OSError, asyncio.TimeoutError):
            count("no connection")
            return
        try:
            first = await asyncio.wait_for(reader.readline(), 10)
            if first == BUSY:
                count("barred")
                return
            writer.write(answer)
            await asyncio.wait_for(reader.read(), 10)
            count("checked")
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            count("reset")
        finally:
            writer.close()

    started = 0
    pending = set()
    began = time.monotonic()
    while time.monotonic() < deadline:
        due = int((time.monotonic() - began) * rate)
        while started < due and len(pending) < 500:
            pending.add(asyncio.ensure_future(one(address(started % addresses, 8))))
            started += 1
        pending = {task for task in pending if not task.done()}
        await asyncio.sleep(0.005)
    await asyncio.gather(*pending)
    return started / (time.monotonic() - began), counts


def check_cost():
    """What one check of a wrong answer at difficulty 1000 costs, CPU
    seconds, from bench/pow_bench."""
    report = subprocess.run([os.path.join(BUILD, "pow_bench"), "--benchmark_format=json",
                             "--benchmark_filter=PowVerify/1000$"], capture_output=True,
                            text=True, check=True).stdout
    found = json.loads(report)["benchmarks"][0]
    return found["cpu_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[found["time_unit"]]


def pow_failures(workdir, sample, seconds=20):
    server = Server(workdir, "--pow", "1000", deployment=sample, probe=True)
    try:
        quiet = probe_prompts(server.probe_port, 100, 0.02)
        attack = in_background(wrong_answers, server.port, 2000, 50, seconds)
        time.sleep(2)
        during = probe_prompts(server.probe_port, 100, 0.02)
        rate, counts = finish(attack)
    finally:
        server.stop()
    print("wrong proof-of-work answers at difficulty 1000, 2000 a second asked from 50 addresses"
          " for %d s (%s):" % (seconds, server.describe()))
    print("  connections made: %.0f a second; %s" % (
        rate, ", ".join("%s %d" % pair for pair in sorted(counts.items()))))
    print("  probes' time to the prompt: quiet %s; during %s (p50 %.2f x quiet)" % (
        spread(quiet), spread(during), percentile(during, 0.5) / percentile(quiet, 0.5)))
    cost = check_cost()
    print("  one check of a wrong answer at difficulty 1000: %s of CPU, %.0f checks a second on"
          " one core (it was 0.73 ms, 1370 a second)" % (ms(cost), 1 / cost))


# --- crowds and stalls past the defaults -------------------------------------


def casualties(server):
    """What the log says went wrong: deaths of the service's processes,
    spawners lost, sessions killed or ended as sandbox errors."""
    lines = server.lines()
    events = [fields(line).get("event") for line in lines if " event=" in line]
    outcomes = [fields(line).get("outcome") for line in lines
                if " outcome=" in line and " event=" not in line]
    return {"spawner-died": events.count("spawner-died"),
            "listener-died": events.count("listener-died"),
            "spawner-lost": events.count("spawner-lost"),
            "killed": outcomes.count("killed"), "sandbox-error": outcomes.count("sandbox-error")}


def tally(replies, flag_reply):
    counts = {}
    for reply in replies:
        what = kind(reply, flag_reply)
        counts[what] = counts.get(what, 0) + 1
    return counts


def show(title, server, replies, flag_reply):
    found = casualties(server)
    got = tally(replies, flag_reply)
    others = {what: count for what, count in got.items() if what not in ("flag", "busy")}
    print("  %s: deaths %d (spawner %d, listener %d), spawner lost %d, killed %d,"
          " sandbox-error %d; flags %d, busy %d, other %d%s" % (
              title, found["spawner-died"] + found["listener-died"], found["spawner-died"],
              found["listener-died"], found["spawner-lost"], found["killed"],
              found["sandbox-error"], got.get("flag", 0), got.get("busy", 0),
              sum(others.values()), " %s" % others if others else ""))


async def looping_crowd(server, players, seconds):
    """`players` addresses, each playing again at once for `seconds`: every
    reply."""
    replies = []
    deadline = time.monotonic() + seconds

    async def player(source):
        while time.monotonic() < deadline:
            reply, _ = await one_message(server.port, source, server.deployment.message, 20)
            replies.append(reply)

    await asyncio.gather(*(player(address(index, 9)) for index in range(players)))
    return replies


def crowd(workdir, sample):
    print("players each playing again at once for 10 s, from an address each:")
    for players, sandboxes in ((400, 64), (300, 128), (300, 512)):
        server = Server(workdir, "--max-sandboxes", str(sandboxes), "--per-peer", "64",
                        "--max-connections", "8000", deployment=sample)
        try:
            replies = asyncio.run(looping_crowd(server, players, 10))
            time.sleep(1)
            show("%d players, --max-sandboxes %d" % (players, sandboxes), server, replies,
                 server_flag_reply(sample))
        finally:
            server.stop()


async def arriving_players(server, players, seconds, stall_at=None):
    """`players` one-message players spread over `seconds`, and a stall of
    the listener `stall_at` seconds in: every reply."""

    async def player(index):
        await asyncio.sleep(seconds * index / players)
        reply, _ = await one_message(server.port, address(index, 10), server.deployment.message,
                                     20)
        return reply

    async def stall():
        if stall_at is not None:
            await asyncio.sleep(stall_at)
            await asyncio.get_running_loop().run_in_executor(None, scrape_stall, server)

    return (await asyncio.gather(*(player(index) for index in range(players)), stall()))[:-1]


def scrape_stall(server):
    with urllib.request.urlopen("http://%s/test-stall" % server.metrics, timeout=30) as answer:
        answer.read()


def stall(workdir, sample, runs=10):
    print("200 one-message players over 4 s at --max-sandboxes 256 --warm 64, %d runs:" % runs)
    for run in range(runs):
        server = Server(workdir, "--max-sandboxes", "256", "--warm", "64",
                        "--test-stall-ms", "1000", deployment=sample)
        try:
            replies = asyncio.run(arriving_players(server, 200, 4, 1.5 if run == 0 else None))
            time.sleep(1)
            show("run %d%s" % (run + 1, ", a 1 s stall 1.5 s in" if run == 0 else ""), server,
                 replies, server_flag_reply(sample))
        finally:
            server.stop()


# --- proof-of-work failures from many peers behind a balancer ---------------


def proxy_v2(source_index, port):
    """A PROXY v2 header naming 10.X.Y.Z (from `source_index`) as the player."""
    source = bytes([10, (source_index >> 16) & 255, (source_index >> 8) & 255,
                    source_index & 255])
    return (b"\r\n\r\n\x00\r\nQUIT\n" + bytes([0x21, 0x11, 0, 12]) + source +
            bytes([127, 0, 0, 1]) + (40000 + source_index % 20000).to_bytes(2, "big") +
            port.to_bytes(2, "big"))


async def failures_through_balancer(port, first, count, peers, at_once=200):
    """`count` wrong answers, the i-th from peer (first + i) % peers: how
    many were refused as wrong."""
    answer = b"0\n"
    refused = 0
    gate = asyncio.Semaphore(at_once)

    async def one(index):
        nonlocal refused
        async with gate:
            try:
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection("127.0.0.1", port), 10)
            except (OSError, asyncio.TimeoutError):
                return
            try:
                writer.write(proxy_v2((first + index) % peers, port))
                if await asyncio.wait_for(reader.readline(), 10) == BUSY:
                    return
                writer.write(answer)
                await asyncio.wait_for(reader.read(), 10)
                refused += 1
            except (OSError, asyncio.TimeoutError):
                pass
            finally:
                writer.close()

    await asyncio.gather(*(one(index) for index in range(count)))
    return refused


def cost_per_failure(server, listener, first, count, peers):
    before = cpu_seconds(listener)
    refused = asyncio.run(failures_through_balancer(server.port, first, count, peers))
    return (cpu_seconds(listener) - before) / max(refused, 1), refused


def powpeers(workdir, sample):
    server = Server(workdir, "--pow", "1", "--proxy-from", "127.0.0.1",
                    "--max-connections", "8000", deployment=sample)
    try:
        listener = server.processes()["listener"]
        few, few_refused = cost_per_failure(server, listener, 0, 5000, 1000)
        # 100,000 peers fail once each; then the cost of 5,000 more failures
        # among them, with every one of them remembered.
        asyncio.run(failures_through_balancer(server.port, 1000, 100000, 1 << 24))
        many, many_refused = cost_per_failure(server, listener, 1000, 5000, 100000)
    finally:
        server.stop()
    print("wrong proof-of-work answers through a named balancer (PROXY v2), difficulty 1:")
    print("  listener CPU per failure: %.0f us among 1,000 peers (%d failures), %.0f us among"
          " 100,000 peers (%d failures)" % (few * 1e6, few_refused, many * 1e6, many_refused))


# --- turns by team ------------------------------------------------------------


def team_tickets(workdir, teams):
    """A team key made here and a ticket line for each of `teams`, with the
    reply a solve of each gets (after the prompt)."""
    key = os.path.join(workdir, "teams.key")
    with open(key, "wb") as file:
        file.write(os.urandom(32))
    fano = os.path.join(BUILD, "fano")
    lines = subprocess.run([fano, "ticket", "--team-key", key, *teams], capture_output=True,
                           check=True).stdout.splitlines(keepends=True)
    replies = [subprocess.run([fano, "reply", "--solved-with", os.path.join(SAMPLE, "flag"),
                               "--team-key", key, "--team", team], capture_output=True,
                              check=True).stdout[len(PROMPT):] for team in teams]
    return key, dict(zip(teams, zip(lines, replies)))


def team_crowd(workdir, port, sources, message, ticket, solved, seconds):
    """A connection from each of `sources` playing again at once for
    `seconds`, with `ticket` (or none), by bench/players (threads, which
    keep the queue fuller than this process's asyncio could): started, its
    files' paths given; read its counts with crowd_counts()."""
    paths = {}
    for name, data in (("message", message), ("solved", solved), ("ticket", ticket)):
        if data is not None:
            paths[name] = os.path.join(workdir, "crowd-" + name)
            with open(paths[name], "wb") as file:
                file.write(data)
    ticketing = ["--ticket", paths["ticket"]] if ticket is not None else []
    return subprocess.Popen([os.path.join(BUILD, "players"), *ticketing, str(port), str(seconds),
                             paths["message"], paths["solved"], *sources],
                            stdout=subprocess.PIPE, text=True)


def crowd_counts(crowd):
    """How many of the crowd's plays got the solve, the busy line, or
    anything else."""
    plays, _ = crowd.communicate(timeout=PATIENCE)
    got = [line.split()[0] for line in plays.splitlines()]
    return {"served": got.count("flag"), "busy": got.count("busy"),
            "other": len(got) - got.count("flag") - got.count("busy")}


async def timed_message(port, source, message, ticket):
    """One message, timed from its last byte sent to the close: (the
    reply, the seconds, the connection's own address and port)."""
    reader, writer = await asyncio.wait_for(
        asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0)), PATIENCE)
    try:
        if ticket is not None:
            greeting = await asyncio.wait_for(reader.readline(), PATIENCE)
            assert greeting == TICKET_PLEASE, "the lone player was greeted with %r" % greeting
            writer.write(ticket)
        prompt = await asyncio.wait_for(reader.readline(), PATIENCE)
        assert prompt == PROMPT, "the lone player got %r, not the prompt" % prompt
        writer.write(message)
        await writer.drain()
        sent = time.perf_counter()
        reply = await asyncio.wait_for(reader.read(), PATIENCE)
        return reply, time.perf_counter() - sent, writer.get_extra_info("sockname")[:2]
    finally:
        writer.close()


def lone_line(server, sockname, ticketed):
    """The fields of the lone player's last line from `sockname`: the
    crowd, behind the same address, may have had its port before."""
    peer = " peer=%s:%d " % sockname
    wanted = " team=lone " if ticketed else " outcome="
    found = wait_until(lambda: [line for line in server.lines() if peer in line and wanted in line],
                       "a log line for %s:%d" % sockname, PATIENCE)
    return fields(found[-1])


def lone_beside_crowd(workdir, server, crowd_sources, crowd_team, lone_source, lone_team,
                      seconds, lones=5):
    """The crowd for `seconds`; 2 s in, `lones` one-message players one
    after another, 0.5 s apart: each one's reply, its log line's wait_ms
    and its time to the close; and the crowd's counts."""
    message = server.deployment.message
    ticketed = lone_team[0] is not None
    crowd = team_crowd(workdir, server.port, crowd_sources, message, crowd_team[0],
                       crowd_team[1], seconds)
    time.sleep(2)
    lone = []
    for _ in range(lones):
        reply, wall, sockname = asyncio.run(timed_message(server.port, lone_source, message,
                                                          lone_team[0]))
        lone.append((reply == lone_team[1], int(lone_line(server, sockname, ticketed)["wait_ms"]),
                     wall))
        time.sleep(0.5)
    return lone, crowd_counts(crowd)


def teams(workdir, _sample, crowd_size=50, seconds=8):
    # On the 14 MB corpus a judgement takes long enough that 4 sandboxes
    # cannot keep up with the crowd: its messages wait, and turns matter.
    english = english_deployment(workdir)
    key, tickets = team_tickets(workdir, ["crowd", "lone"])
    unticketed = (None, server_flag_reply(english))
    many = [address(index, 11) for index in range(crowd_size)]
    one = address(0, 12)
    cases = [("tickets: the crowd one team's from %d addresses, the lone team's message from"
              " another" % crowd_size, True, many, tickets["crowd"], address(0, 13),
              tickets["lone"]),
             ("tickets: both teams behind one address, the crowd %d connections" % crowd_size,
              True, [one] * crowd_size, tickets["crowd"], one, tickets["lone"]),
             ("no tickets: the crowd from %d addresses (%d peers), the lone message from"
              " another" % (crowd_size, crowd_size), False, many, unticketed, address(0, 13),
              unticketed)]
    options = ("--max-sandboxes", "4", "--warm", "4", "--per-peer", "64")
    print("turns by team: a crowd of %d connections playing back to back for %d s, beside 5"
          " one-message players one after another from 2 s in; %s (corpus %d bytes),"
          " fano-server %s, with tickets --per-team 64:"
          % (crowd_size, seconds, english.name, english.corpus_bytes(), " ".join(options)))
    for title, ticketed, crowd_sources, crowd_team, lone_source, lone_team in cases:
        extra = ("--team-key", key, "--per-team", "64") if ticketed else ()
        server = Server(workdir, *options, *extra, deployment=english)
        try:
            lone, counts = lone_beside_crowd(workdir, server, crowd_sources, crowd_team,
                                             lone_source, lone_team, seconds)
        finally:
            server.stop()
        waits = [wait for _, wait, _ in lone]
        walls = [wall for _, _, wall in lone]
        print("  %s:" % title)
        print("    the lone messages in turn: wait_ms %s (median %d); message -> close, ms, %s"
              " (median %s); flags %d of %d"
              % (" ".join(str(wait) for wait in waits), sorted(waits)[len(waits) // 2],
                 " ".join("%.0f" % (wall * 1000) for wall in walls),
                 ms(sorted(walls)[len(walls) // 2]), sum(flag for flag, _, _ in lone),
                 len(lone)))
        print("    the crowd: served %d (%.0f a second), busy %d, other %d"
              % (counts["served"], counts["served"] / seconds, counts["busy"], counts["other"]))


def listener_cpu_each(server, results):
    """The listener's CPU time in microseconds for each play of a sustained
    rate."""
    return server.listener_cpu * 1e6 / max(1, len(results))


def ticket_rate(workdir, sample, rounds=3, seconds=5, clients=64):
    """Tickets off and on, alternately, so that the machine's drift falls
    on both alike."""
    sample.write_message(workdir)
    options, players, reply = ticketed(workdir, sample)
    print("judged messages a second that got the flag, %d players from %d addresses for %d s,"
          " tickets off and on alternately (on: fano-server %s, every player one team's):"
          % (clients, clients, seconds, " ".join(options)))
    ratios = []
    offs, ons = [], []
    for round_ in range(rounds):
        off, off_results, off_server = sustained_rate(workdir, sample, seconds, clients)
        on, on_results, on_server = sustained_rate(workdir, sample, seconds, clients, *options,
                                                   players=players, reply=reply)
        offs.append(off)
        ons.append(on)
        ratios.append(on / off)
        print("  round %d: off %.1f, on %.1f: %.3f (outcomes off: %s; on: %s); the listener's"
              " CPU per judged message: off %.1f us, on %.1f us"
              % (round_ + 1, off, on, on / off, outcomes(off_results), outcomes(on_results),
                 listener_cpu_each(off_server, off_results),
                 listener_cpu_each(on_server, on_results)))
    middle = rounds // 2
    print("  medians: off %.1f, on %.1f: %.3f; the rounds' ratios' median %.3f"
          % (sorted(offs)[middle], sorted(ons)[middle], sorted(ons)[middle] / sorted(offs)[middle],
             sorted(ratios)[middle]))


def main():
    if os.geteuid() != 0:
        sys.exit("serve_abuse: run as root: the service starts as root")
    make_user(USER)
    make_user(LISTENER_USER)
    raise_open_files(12000)
    workdir = tempfile.mkdtemp(prefix="serve-abuse-")
    os.chmod(workdir, 0o755)
    try:
        sample = Deployment("sample", SAMPLE)
        scenarios = {"faults": faults, "flood": flood, "pow": pow_failures, "crowd": crowd,
                     "stall": stall, "powpeers": powpeers, "teams": teams,
                     "ticketrate": ticket_rate}
        for name in CHOSEN:
            scenarios[name](workdir, sample)
    except AssertionError as gave_up:
        sys.exit("serve_abuse: %s" % gave_up)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
