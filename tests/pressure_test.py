"""fano-server under pressure on its own channels and its log (loopback,
bounded; runs as root):

  - a listener stalled for a second (--test-stall-ms, GET /test-stall) while
    a crowd of one-message players arrives at --max-sandboxes 256 --warm 64:
    neither the spawner nor the listener dies, no judgement ends killed or
    as a sandbox error, and every player gets the flag or the busy line;
  - one address connecting and closing in a loop past --per-peer: its
    refusals take a bounded number of log bytes a second, and every one is
    still counted.

Reuses tests/server_test.py's service and players; every wait is bounded.
"""
import asyncio
import os
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_test as base  # noqa: E402
from loopback import BUSY, PROMPT, connect, fields, free_port, read_line, wait_until  # noqa: E402

# The crowd: this many one-message players, each from an address of its
# own, arriving over SECONDS seconds; the stall STALL_MS long, STALL_AT
# seconds in.
PLAYERS = 400
SECONDS = 4
STALL_MS = 1000
STALL_AT = 1.5


def setUpModule():
    base.setUpModule()


def tearDownModule():
    base.tearDownModule()


async def one_message(port, source, message, patience=30):
    """What came after the prompt (or the first answer when it was not the
    prompt), reading to the close."""
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0)), patience)
    except (OSError, asyncio.TimeoutError):
        return b"(no connection)"
    try:
        answer = await asyncio.wait_for(reader.readexactly(len(PROMPT)), patience)
        if answer != PROMPT:
            return answer + await asyncio.wait_for(reader.read(), patience)
        writer.write(message)
        return await asyncio.wait_for(reader.read(), patience)
    except asyncio.IncompleteReadError as cut:
        return cut.partial
    except (OSError, asyncio.TimeoutError):
        return b"(reset or silent)"
    finally:
        writer.close()


async def crowd(port, metrics, message):
    """PLAYERS players spread over SECONDS, and one stall STALL_AT in."""

    async def player(index):
        await asyncio.sleep(SECONDS * index / PLAYERS)
        source = "127.1.%d.%d" % (index // 250, 1 + index % 250)
        return await one_message(port, source, message)

    async def stall():
        await asyncio.sleep(STALL_AT)
        await asyncio.get_running_loop().run_in_executor(None, scrape, metrics, "/test-stall")

    results = await asyncio.gather(*(player(index) for index in range(PLAYERS)), stall())
    return results[:PLAYERS]


def scrape(address, path):
    with urllib.request.urlopen("http://%s%s" % (address, path), timeout=30) as answer:
        return answer.read()


class ListenerStall(unittest.TestCase):
    def test_a_stalled_listener_costs_no_judgement_and_no_process(self):
        metrics = "127.0.0.1:%d" % free_port()
        with base.Server(options=["--max-sandboxes", "256", "--warm", "64", "--per-peer", "64",
                                  "--metrics", metrics, "--test-stall-ms", str(STALL_MS)]) as server:
            replies = asyncio.run(crowd(server.port, metrics, base.MESSAGE))
            server.wait_for_sessions(PLAYERS)
            events = [fields(line)["event"] for line in server.lines() if " event=" in line]
            outcomes = [session["outcome"] for session in server.sessions()]
        kinds = {}
        for reply in replies:
            kind = ("flag" if reply == base.FLAG_REPLY else "busy" if reply == BUSY
                    else "other: %r" % reply[:40])
            kinds[kind] = kinds.get(kind, 0) + 1
        print("a %d ms stall among %d players: %s" % (STALL_MS, PLAYERS, kinds))
        for death in ("spawner-died", "listener-died", "spawner-lost"):
            self.assertNotIn(death, events)
        for outcome in ("killed", "sandbox-error"):
            self.assertNotIn(outcome, outcomes)
        self.assertEqual(set(kinds) - {"flag", "busy"}, set(), "the flag or the busy line")
        self.assertGreater(kinds.get("flag", 0), 0)


class RefusalFlood(unittest.TestCase):
    def test_one_address_looping_past_its_cap_takes_bounded_log_bytes(self):
        flood = 3000
        metrics = "127.0.0.1:%d" % free_port()
        with base.Server(options=["--per-peer", "1", "--idle", "120",
                                  "--metrics", metrics]) as server:
            held = connect(server.port, "127.0.0.3")
            self.assertEqual(read_line(held), PROMPT)
            size_before = len(server.log())
            began = time.monotonic()
            for _ in range(flood):
                connect(server.port, "127.0.0.3").close()
            took = time.monotonic() - began
            # Served in order: once this player is, every refusal before it
            # has been logged or counted.
            self.assertEqual(base.play(server.port, base.MESSAGE, "127.0.0.4")[0],
                             PROMPT + base.FLAG_REPLY)
            wait_until(lambda: figure(metrics, "refused-per-peer") >= flood, "every refusal counted")
            held.close()
            server.stop()
            lines = server.lines()
            written = len(server.log()) - size_before
        refusals = [fields(line) for line in lines if " outcome=refused-per-peer " in line]
        own = [line for line in refusals if "event" not in line]
        aggregated = sum(int(line["count"]) for line in refusals if "event" in line)
        per_second = written / max(took, 1.0)
        print("%d refusals from one address in %.1f s: %d lines of their own, %d aggregated,"
              " %.0f log bytes a second" % (flood, took, len(own), aggregated, per_second))
        self.assertEqual(len(own) + aggregated, flood, "every refusal said or counted")
        # One line of its own and one aggregated line per 10 s period.
        self.assertLessEqual(len(own), 2 + took / 10)
        self.assertLess(per_second, 2000)


def figure(metrics, outcome):
    """fano_connections_total of `outcome` on the players' listener."""
    text = scrape(metrics, "/metrics").decode()
    for line in text.splitlines():
        if (line.startswith('fano_sessions_total{listener="players",')
                and 'outcome="%s"' % outcome in line):
            return float(line.rsplit(" ", 1)[1])
    return 0


if __name__ == "__main__":
    unittest.main(verbosity=2)
