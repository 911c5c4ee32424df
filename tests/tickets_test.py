#!/usr/bin/python3
"""Tickets and team flags end to end through fano-server: each team's solve
gets its own flag and fano maps it back to the team, every refused ticket
gets its line and no sandbox, the ticket and the proof of work are each read
through their line end, caps and turns go by team, a GZCTF token passes
as a ticket, a reply that holds the base flag is withheld, and the team key
is in no log line and no figure.

Run by CTest, as root, with BUILD_DIR set to the build tree (as
server_test.py, whose module set-up, Server and helpers it shares). Every
connection is to loopback; every wait is bounded; every process a test
starts is ended by its own id.
"""
import base64
import os
import re
import socket
import subprocess
import time
import unittest

import server_test
from loopback import (BUSY, FANO, PROMPT, SECONDS, connect, free_port, http_get_retrying,
                      read_file, read_line, read_to_end, wait_until, write_file)
from server_test import HOSTILE, PROBE, Server, solve_pow

TICKET_PLEASE = b"Ticket please:\n"
TICKET_LINE = re.compile(rb"^ticket: [^\n]*\n$")
GZCTF_SIGNER = """
import base64, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
key = Ed25519PrivateKey.from_private_bytes(bytes([int(sys.argv[1])]) * 32)
print(base64.b64encode(key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)).decode())
for team in sys.argv[2:]:
    signature = key.sign(b"GZCTF_TEAM_" + team.encode())
    print("%s:%s" % (team, base64.b64encode(signature).decode()))
"""

KEY = OTHER_KEY = FLAG = None
# The MAC of every ticket minted here: none may reach a log line.
MACS = set()


def setUpModule():
    global KEY, OTHER_KEY, FLAG
    server_test.setUpModule()
    KEY = os.path.join(server_test.WORK, "team.key")
    OTHER_KEY = os.path.join(server_test.WORK, "other.key")
    write_file(KEY, os.urandom(32), 0o600)
    write_file(OTHER_KEY, os.urandom(32), 0o600)
    FLAG = os.path.join(server_test.DEPLOYMENT, "flag")


def tearDownModule():
    server_test.tearDownModule()


def fano(*arguments, check=True):
    return subprocess.run([FANO, *arguments], capture_output=True, check=check, timeout=SECONDS)


def ticket(team, key=None, challenge="fano"):
    minted = fano("ticket", "--team-key", key or KEY, "--challenge", challenge,
                  team).stdout.rstrip(b"\n")
    MACS.add(minted.rsplit(b":", 1)[1].rstrip(b"}"))
    return minted


def team_reply(team):
    """What `fano reply` says a ticketed solve of `team` gets: the prompt,
    the team's flag and what follows it."""
    return fano("reply", "--solved-with", FLAG, "--team-key", KEY, "--team", team).stdout


def base_flag():
    return fano("flag", FLAG).stdout.rstrip(b"\n")


def gzctf_game(seed, teams):
    """A GZCTF game's public key (base64) and a token for each team."""
    lines = subprocess.run(["/usr/bin/python3", "-c", GZCTF_SIGNER, str(seed), *teams],
                           capture_output=True, check=True, timeout=SECONDS,
                           text=True).stdout.split()
    return lines[0], [line.encode() for line in lines[1:]]


def scrape(address):
    return http_get_retrying("http://%s/metrics" % address)


def figure(text, name):
    found = re.search(rb"^" + re.escape(name.encode()) + rb" (\d+)$", text, re.MULTILINE)
    return int(found.group(1)) if found else None


def ticketed(port, line, message, source="127.0.0.2", early=False):
    """A player who sends `line` (a ticket and its line end) and then
    `message` after the prompt, and closes its side: everything it got,
    and its address. `early`: the line goes before the service's first
    words, and the message right after it."""
    with connect(port, source) as player:
        name = player.getsockname()
        if early:
            player.sendall(line + message)
            player.shutdown(socket.SHUT_WR)
            return read_to_end(player), name
        greeting = read_line(player)
        if greeting != TICKET_PLEASE:
            return greeting + read_to_end(player), name
        player.sendall(line)
        if message is not None:
            prompt = read_line(player)
            if prompt != PROMPT:
                return greeting + prompt + read_to_end(player), name
            player.sendall(message)
            player.shutdown(socket.SHUT_WR)
            return greeting + prompt + read_to_end(player), name
        return greeting + read_to_end(player), name


class TicketedServer(Server):
    """fano-server with tickets (`--team-key` unless other options say
    otherwise) and figures; on its stop the key's bytes must be in no line
    of its log and no scrape taken with figures(), and no ticket's MAC in
    its log."""

    def __init__(self, options=(), binary=server_test.CHALLENGE, team_key=True):
        self.figures_at = "127.0.0.1:%d" % free_port()
        self.scrapes = []
        given = ["--team-key", KEY] if team_key else []
        super().__init__(binary=binary,
                         options=[*given, "--metrics", self.figures_at, *options])

    def figures(self):
        self.scrapes.append(scrape(self.figures_at))
        return self.scrapes[-1]

    def close(self):
        with self.events_on_failure():
            self.figures()
        log = read_file(self.log_file.name)
        super().close()
        key = read_file(KEY)
        for form in (key, key.hex().encode(), base64.b64encode(key), key[:16]):
            for text in [log, *self.scrapes]:
                if form in text:
                    raise AssertionError("the team key is in the log or the figures")
        for mac in MACS:
            if mac[:16] in log:
                raise AssertionError("a ticket's MAC is in the log")


class Options(unittest.TestCase):
    def test_key_files_and_names_are_checked_before_anything_starts(self):
        short = os.path.join(server_test.WORK, "short.key")
        write_file(short, b"k" * 31, 0o600)
        not_base64 = os.path.join(server_test.WORK, "not-base64.pub")
        write_file(not_base64, read_file(KEY))
        absent = os.path.join(server_test.WORK, "absent.key")
        cases = [
            ("a key too short", ["--team-key", short], short),
            ("no key file", ["--team-key", absent], absent),
            ("a directory", ["--team-key", server_test.WORK], server_test.WORK),
            ("a GZCTF key that is no key", ["--gzctf-key", not_base64], not_base64),
            ("a challenge's name with a space", ["--challenge", "a b"], "challenge's name"),
            ("a challenge's name too long", ["--challenge", "x" * 65], "challenge's name"),
            ("no team cap", ["--per-team", "0"], "--per-team"),
            ("no time for the ticket", ["--ticket-timeout", "0"], "--ticket-timeout"),
        ]
        base = [server_test.SERVER, "--dir", server_test.DEPLOYMENT, "--binary",
                server_test.CHALLENGE, "--flag", FLAG, "--user", server_test.USER,
                "--port", str(free_port()), "--runtime-parent", server_test.RUNTIME_PARENT]
        for name, options, named in cases:
            for mode in ("--check-only", "--check-args"):
                if mode == "--check-args" and named.startswith("/"):
                    continue  # --check-args reads no file
                with self.subTest(name, mode=mode):
                    result = subprocess.run([*base, mode, *options], capture_output=True,
                                            timeout=SECONDS)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                    self.assertIn(named.encode(), result.stderr)
                    self.assertNotIn(read_file(KEY)[:8], result.stderr)
        result = subprocess.run([*base, "--check-args", "--team-key", absent], timeout=SECONDS)
        self.assertEqual(result.returncode, 0, "--check-args: the file is the pod's")
        result = subprocess.run([*base, "--check-only", "--team-key", KEY, "--challenge", "x.y-z_1"],
                                capture_output=True, timeout=SECONDS)
        self.assertEqual(result.returncode, 0, result.stderr)


class TeamFlags(unittest.TestCase):
    def test_each_team_gets_its_own_flag_from_one_address_and_from_two(self):
        with TicketedServer() as server:
            base = base_flag()
            plays = [("red", "127.0.0.2"), ("blue", "127.0.0.2"), ("blue", "127.0.0.3")]
            for team, source in plays:
                with self.subTest(team=team, source=source):
                    got, player = ticketed(server.port, ticket(team) + b"\n",
                                           server_test.MESSAGE, source)
                    self.assertEqual(got, TICKET_PLEASE + team_reply(team),
                                     "what fano reply --team shows, byte for byte")
                    self.assertNotIn(base + b"\n", got)
                    flag = got[len(TICKET_PLEASE) + len(PROMPT):].rstrip(b"\n").decode()
                    checked = fano("team-flag", "--team-key", KEY, "--flag", FLAG, "--check",
                                   flag)
                    self.assertEqual(checked.stdout, team.encode() + b"\n")
                    line = server.line_of(player)
                    self.assertEqual((line["outcome"], line["team"]), ("solved", team))
                    self.assertNotIn("claimed", line)
            self.assertEqual(figure(server.figures(), "fano_team_flags_total"), len(plays))

    def test_the_ticket_and_the_proof_of_work_are_each_read_through_their_line_end(self):
        with TicketedServer(options=["--pow", "1"]) as server:
            with connect(server.port, "127.0.0.4") as player:
                # The ticket before the service's first words.
                player.sendall(ticket("red") + b"\r\n")
                self.assertEqual(read_line(player), TICKET_PLEASE)
                request = read_line(player)
                # The answer and the message in one write.
                player.sendall(solve_pow(request) + server_test.MESSAGE)
                player.shutdown(socket.SHUT_WR)
                self.assertEqual(read_to_end(player), team_reply("red"))
                line = server.line_of(player.getsockname())
            self.assertEqual((line["outcome"], line["pow"], line["team"]),
                             ("solved", "passed", "red"))
            got, player = ticketed(server.port, b"  " + ticket("blue") + b"\t\n",
                                   server_test.MESSAGE, "127.0.0.4", early=True)
            self.assertTrue(got.startswith(TICKET_PLEASE + b"proof of work"), got)
            self.assertEqual(server.line_of(player)["outcome"], "pow-failed",
                             "the message is no answer: the ticket took its line alone")

    def test_a_reply_holding_the_base_flag_is_withheld(self):
        with TicketedServer(binary=HOSTILE) as server:
            got, player = ticketed(server.port, ticket("red") + b"\n", b"flag-and-more")
            self.assertEqual(got, TICKET_PLEASE + PROMPT)
            line = server.line_of(player)
            self.assertIn("withheld", line["detail"])
            self.assertEqual(line["team"], "red")
            got, player = ticketed(server.port, ticket("red") + b"\n", b"flag")
            self.assertEqual(got, TICKET_PLEASE + team_reply("red"))
            figures = server.figures()
            self.assertEqual(figure(figures, "fano_replies_withheld_total"), 1)
            self.assertEqual(figure(figures, "fano_team_flags_total"), 1)


    def test_the_key_is_in_no_sandboxs_reach(self):
        with TicketedServer(binary=PROBE) as server:
            served = os.path.join(server.runtime_dir, "srv")
            # Everything its root holds: the init, the challenge and the
            # runtime directory's copies (no /proc, no other file).
            paths = ["/init", "/challenge"] + ["/srv/" + name for name in os.listdir(served)]
            for name, needle, found in [("the key", read_file(KEY), []),
                                        ("the flag, which it must reach", read_file(FLAG),
                                         ["/srv/flag"])]:
                with self.subTest(name):
                    message = b" ".join([b"search", needle.hex().encode(),
                                         *(path.encode() for path in paths)])
                    got, _ = ticketed(server.port, ticket("red") + b"\n", message)
                    expected = b"search environment: not found\n" + b"".join(
                        b"search %s: %s\n" % (path.encode(),
                                              b"found" if path in found else b"not found")
                        for path in paths)
                    self.assertEqual(got, TICKET_PLEASE + PROMPT + expected)


class Refusals(unittest.TestCase):
    def test_each_wrong_ticket_gets_its_line_and_no_sandbox(self):
        red = ticket("red")
        forged = red[:-2] + (b"a" if red[-2:-1] != b"a" else b"b") + b"}"
        cases = [
            ("forged", forged + b"\n", "forged", "red"),
            ("another challenge's", ticket("red", challenge="other") + b"\n", "forged", "red"),
            ("another key's", ticket("red", key=OTHER_KEY) + b"\n", "forged", "red"),
            ("truncated", red[:-5] + b"\n", "malformed", "red"),
            ("garbage", b"hello\n", "malformed", None),
            ("a team id made to forge a field", b'ticket{x team=red "\\:' + red[-33:] + b"\n",
             "malformed", 'x team=red "\\'),
            ("the message as the ticket", server_test.MESSAGE[:200] + b"\n", "malformed", None),
            ("an over-long line", b"x" * 300 + b"\n", "over-long", None),
            ("closed before a line end", b"ticket{red", "malformed", None),
            ("none at all", None, "late", None),
        ]
        with TicketedServer(options=["--ticket-timeout", "1"]) as server:
            before = server.figures()
            for index, (name, line, reason, claimed) in enumerate(cases):
                with self.subTest(name):
                    source = "127.0.1.%d" % (index + 1)
                    with connect(server.port, source) as player:
                        self.assertEqual(read_line(player), TICKET_PLEASE)
                        if line is not None:
                            player.sendall(line)
                            if not line.endswith(b"\n"):
                                player.shutdown(socket.SHUT_WR)
                        got = read_to_end(player)
                        logged = server.line_of(player.getsockname())
                    self.assertRegex(got, TICKET_LINE)
                    self.assertIn(b"ticket{TEAM:MAC}", got, "what to send")
                    self.assertEqual(logged["outcome"], "ticket-refused")
                    self.assertEqual(logged["reason"], reason)
                    self.assertEqual(logged.get("claimed"), claimed)
                    self.assertNotIn("team", logged)
                    self.assertNotIn("wait_ms", logged, "no sandbox")
                    self.assertEqual(logged["pow"], "none")
                    if reason == "late":
                        self.assertIn(b"ticket: no whole line came within 1 s;", got)
            after = server.figures()
            self.assertIn("serve: mint tickets with: fano ticket --team-key FILE", server.log())
            for reason in ("forged", "malformed", "over-long", "late"):
                name = 'fano_tickets_refused_total{reason="%s"}' % reason
                self.assertEqual(figure(after, name) - figure(before, name),
                                 sum(case[2] == reason for case in cases), reason)
            self.assertEqual(figure(after, "fano_sandboxes_running"), 0)
            self.assertNotIn(b"fano_judgement_seconds_count 1", after, "nothing was judged")

    def test_a_flood_of_wrong_tickets_bars_the_address(self):
        with TicketedServer() as server:
            for _ in range(8):
                got, _ = ticketed(server.port, b"nope\n", None, "127.0.2.1")
                self.assertRegex(got[len(TICKET_PLEASE):], TICKET_LINE)
            got, player = ticketed(server.port, ticket("red") + b"\n", server_test.MESSAGE,
                                   "127.0.2.1")
            self.assertEqual(got, BUSY)
            self.assertEqual(server.line_of(player)["outcome"], "refused-ticket-failures")
            got, _ = ticketed(server.port, ticket("red") + b"\n", server_test.MESSAGE,
                              "127.0.2.2")
            self.assertEqual(got, TICKET_PLEASE + team_reply("red"), "only that address")


class ByTeam(unittest.TestCase):
    def test_an_accepted_ticket_counts_against_its_team_not_its_address(self):
        with TicketedServer(options=["--per-peer", "1", "--per-team", "1"]) as server:
            with connect(server.port, "127.0.3.1") as holder:
                self.assertEqual(read_line(holder), TICKET_PLEASE)
                holder.sendall(ticket("red") + b"\n")
                self.assertEqual(read_line(holder), PROMPT, "red holds its one connection")
                got, player = ticketed(server.port, ticket("red") + b"\n", server_test.MESSAGE,
                                       "127.0.3.2")
                self.assertEqual(got, TICKET_PLEASE + BUSY, "red's second, from elsewhere")
                line = server.line_of(player)
                self.assertEqual((line["outcome"], line["team"]), ("refused-per-team", "red"))
                got, player = ticketed(server.port, ticket("blue") + b"\n",
                                       server_test.MESSAGE, "127.0.3.1")
                self.assertEqual(got, TICKET_PLEASE + team_reply("blue"),
                                 "blue behind red's address: red left the address's count")
                holder.sendall(server_test.MESSAGE)
                holder.shutdown(socket.SHUT_WR)
                self.assertEqual(read_to_end(holder), team_reply("red")[len(PROMPT):])

    def test_the_probes_listener_asks_no_ticket_and_serves_the_base_flag(self):
        probe = "127.0.0.1:%d" % free_port()
        with TicketedServer(options=["--probe-bind", probe]) as server:
            with connect(int(probe.rsplit(":", 1)[1])) as player:
                self.assertEqual(read_line(player), PROMPT)
                player.sendall(server_test.MESSAGE)
                player.shutdown(socket.SHUT_WR)
                self.assertEqual(PROMPT + read_to_end(player),
                                 fano("reply", "--solved-with", FLAG).stdout)
                line = server.line_of(player.getsockname())
            self.assertEqual((line["outcome"], line["listener"]), ("solved", "probe"))
            self.assertNotIn("team", line)


class Gzctf(unittest.TestCase):
    def test_a_gzctf_token_is_a_ticket_and_the_base_flag_is_served(self):
        public, (token,) = gzctf_game(5, ["42"])
        _, (foreign,) = gzctf_game(6, ["42"])
        path = os.path.join(server_test.WORK, "game.pub")
        write_file(path, public.encode() + b"\n")
        with TicketedServer(options=["--gzctf-key", path], team_key=False) as server:
            got, player = ticketed(server.port, token + b"\n", server_test.MESSAGE)
            self.assertEqual(got, TICKET_PLEASE + fano("reply", "--solved-with", FLAG).stdout)
            line = server.line_of(player)
            self.assertEqual((line["outcome"], line["team"]), ("solved", "42"))
            cases = [
                ("another game's key", foreign, "forged"),
                ("another team id", b"7" + token[2:], "forged"),
                ("a truncated signature", token[:-6], "malformed"),
                ("the event's own ticket without its key", ticket("red"), "malformed"),
            ]
            for name, sent, reason in cases:
                with self.subTest(name):
                    got, player = ticketed(server.port, sent + b"\n", None, "127.0.4.1")
                    self.assertRegex(got[len(TICKET_PLEASE):], TICKET_LINE)
                    self.assertIn(b"GZCTF team token", got)
                    self.assertEqual(server.line_of(player)["reason"], reason)


if __name__ == "__main__":
    unittest.main()
