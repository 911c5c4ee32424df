#!/usr/bin/python3
"""Team tickets from CTFd to a solve and back, end to end: deploy/ctfd/tickets
writes two teams' tickets into the fake CTFd's team field; each team reads
its own from GET /api/v1/teams/me, as a player would, and solves through a
real fano-server started with --team-key on loopback; team B submits team
A's flag to the fake CTFd, and deploy/ctfd/auditor, run with a pass counter
and an injected clock, reverts it within one period and writes one incident
line naming both teams, while team A's own solve stands.

Run by CTest, as root (the sandboxes take on the suite's own user, made when
missing and removed again if this run made it), with BUILD_DIR set to a
build with challenge (for the sample's passage), fano and fano-server. Every
wait is bounded; the one service started is ended by its own id.
"""
import os
import socket
import subprocess
import unittest

import requests

from ctfd_test import FIELD, Clock, Event
from loopback import (CHALLENGE, FANO, LISTENER_USER, PROMPT, SAMPLE, SECONDS, SERVER, FanoServer,
                      connect, free_port, make_user, read_line, read_to_end, service_work)

# The suite's own service user.
USER = "fano-e2e-ctfd"
TICKET_REQUEST = b"Ticket please:\n"
MADE_USERS = []
WORK = RUNTIME_PARENT = None


def setUpModule():
    global WORK, RUNTIME_PARENT
    if os.geteuid() != 0:
        raise unittest.SkipTest("run as root: the sandboxes take on the service's user")
    if make_user(USER):
        MADE_USERS.append(USER)
    make_user(LISTENER_USER)
    WORK, RUNTIME_PARENT = service_work("ctfd-e2e-")


def tearDownModule():
    if WORK:
        subprocess.run(["rm", "-rf", WORK], check=False)
    for user in MADE_USERS:
        subprocess.run(["userdel", user], capture_output=True, check=False)


class Player:
    """A team's member as a script plays: its CTFd token for the API, and
    the service's port."""

    def __init__(self, ctfd, token, port, source):
        self.ctfd, self.token, self.port, self.source = ctfd, token, port, source

    def api(self, method, path, body=None):
        # CTFd reads a token only on a JSON request.
        answer = requests.request(method, self.ctfd.url + path, json=body, timeout=SECONDS,
                                  allow_redirects=False,
                                  headers={"Authorization": "Token " + self.token,
                                           "Content-Type": "application/json"})
        assert answer.status_code == 200, (path, answer.status_code)
        return answer.json()["data"]

    def ticket(self):
        """The ticket in its team's page, where the description says it is."""
        fields = self.api("GET", "/api/v1/teams/me")["fields"]
        return next(entry["value"] for entry in fields if entry["name"] == FIELD)

    def solve(self, ticket, message):
        """The ticket's line, then the message after the prompt; all it got."""
        with connect(self.port, self.source) as connection:
            first = read_line(connection)
            if first != TICKET_REQUEST:
                return first + read_to_end(connection)
            connection.sendall(ticket.encode() + b"\n")
            prompt = read_line(connection)
            if prompt != PROMPT:
                return first + prompt + read_to_end(connection)
            connection.sendall(message)
            connection.shutdown(socket.SHUT_WR)
            return first + prompt + read_to_end(connection)

    def submit(self, challenge_id, flag):
        return self.api("POST", "/api/v1/challenges/attempt",
                        {"challenge_id": challenge_id, "submission": flag})["status"]


def message():
    return subprocess.run([FANO, "encode", "--corpus", os.path.join(SAMPLE, "corpus.txt"),
                           "--passage", os.path.join(SAMPLE, "passage.txt")],
                          capture_output=True, check=True, timeout=SECONDS).stdout


class SharedFlagCaught(unittest.TestCase):
    def serve(self, event):
        port = free_port()
        server = FanoServer(
            [SERVER, "--dir", SAMPLE, "--flag", event.flag, "--binary", CHALLENGE,
             "--check-passage", os.path.join(SAMPLE, "passage.txt"), "--runtime-parent",
             RUNTIME_PARENT, "--port", str(port), "--user", USER, "--warm", "1",
             "--max-sandboxes", "2", "--team-key", event.key],
            USER, os.path.join(WORK, "server-%d.log" % port), seconds=60)
        self.addCleanup(server.close)
        return server, port

    def test_team_b_submits_team_as_flag_and_the_auditor_reverts_it_within_a_period(self):
        event = Event(self)
        (team_a, _, token_a), (team_b, _, token_b) = event.teams(2)
        event.challenge = event.ctfd.add_challenge(("regex", event.regex(), "case_sensitive"))
        status, lines = event.tickets()
        self.assertEqual(status, 0, lines.all())
        server, port = self.serve(event)
        # Two teams from two addresses.
        a = Player(event.ctfd, token_a, port, "127.0.0.1")
        b = Player(event.ctfd, token_b, port, "127.0.0.2")
        sent = message()
        got = {team: player.solve(player.ticket(), sent) for team, player in ((team_a, a), (team_b, b))}
        flags = {team: event.team_flag(team) for team in (team_a, team_b)}
        for team, reply in got.items():
            with self.subTest(team=team):
                self.assertTrue(reply.startswith(TICKET_REQUEST + PROMPT), reply[:80])
                self.assertIn(flags[team].encode(), reply)
                self.assertNotIn(b"flag{now}", reply)
        self.assertNotEqual(flags[team_a], flags[team_b])

        self.assertEqual(a.submit(event.challenge, flags[team_a]), "correct")
        (own,) = event.ctfd.solves(event.challenge)
        shared = []

        def b_shares_as_flag(_now):
            if not shared:
                self.assertEqual(b.submit(event.challenge, flags[team_a]), "correct")
                shared.append(max(event.ctfd.submissions))

        clock = Clock(on_sleep=b_shares_as_flag)
        status, lines = event.audit(clock=clock, passes=2)
        self.assertEqual(status, 0, lines.all())
        # B's solve came during the first period and was gone by the end of
        # the next pass.
        self.assertEqual(clock.sleeps, [15.0])
        (incident,) = lines.events("incident")
        self.assertEqual({key: incident.get(key) for key in (
            "submission", "team", "names", "kind", "outcome")},
            {"submission": str(shared[0]), "team": str(team_b), "names": str(team_a),
             "kind": "shared", "outcome": "reverted"})
        self.assertEqual(event.ctfd.solves(event.challenge), [own])
        self.assertNotIn(shared[0], event.ctfd.submissions)
        for secret in (*flags.values(), a.ticket(), b.ticket()):
            self.assertNotIn(secret, lines.out.getvalue())
            self.assertNotIn(secret, server.log())
        server.wait_for_sessions(2)
        solves = [line for line in server.sessions() if line["outcome"] == "solved"]
        self.assertEqual(sorted(line.get("team") for line in solves), sorted([str(team_a), str(team_b)]))


if __name__ == "__main__":
    unittest.main()
