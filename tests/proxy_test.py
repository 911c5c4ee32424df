#!/usr/bin/python3
"""Players behind a load balancer: Debian's HAProxy in front of fano-server
on loopback, sending PROXY headers (v2 with send-proxy-v2, v1 with
send-proxy) from 127.0.0.1, the one source --proxy-from names. Players from
127.0.0.10 to 127.0.0.19 are capped, served and logged by their own
addresses; a header from any other source, or none from the named one, is
refused with a line.

Run by CTest, as root, with BUILD_DIR set, beside tests/server_test.py,
whose service, deployment and users it shares. HAProxy runs in the
foreground with a configuration of its own and is ended by its id; every
wait is bounded.
"""
import concurrent.futures
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import unittest

import server_test as base
from loopback import (BUSY, PROMPT, SECONDS, SERVER, connect, end_process, fields, free_port,
                      read_line, read_to_end, wait_until)

BALANCER = "127.0.0.1"
# Ten teams, each its own address.
TEAMS = ["127.0.0.%d" % host for host in range(10, 20)]
PER_PEER = 4
V2_SIGNATURE = b"\r\n\r\n\0\r\nQUIT\n"

HAPROXY_CONFIG = """global
    maxconn 256
defaults
    mode tcp
    timeout connect 5s
    timeout client 60s
    timeout server 60s
frontend players_v2
    bind 127.0.0.1:{v2}
    default_backend fano_v2
backend fano_v2
    server fano 127.0.0.1:{service} send-proxy-v2
frontend players_v1
    bind 127.0.0.1:{v1}
    default_backend fano_v1
backend fano_v1
    server fano 127.0.0.1:{service} send-proxy
"""


def setUpModule():
    if shutil.which("haproxy") is None:
        raise RuntimeError("haproxy is needed (scripts/install-deps installs it)")
    base.setUpModule()


def tearDownModule():
    base.tearDownModule()


def v2_header(source, port):
    """A v2 PROXY header naming the player source:port (IPv4, or IPv6 when
    it holds a colon)."""
    family, code, service = ((socket.AF_INET6, b"\x21\x21", "::1") if ":" in source
                             else (socket.AF_INET, b"\x21\x11", "127.0.0.1"))
    body = (socket.inet_pton(family, source) + socket.inet_pton(family, service) +
            struct.pack("!HH", port, 1337))
    return V2_SIGNATURE + code + struct.pack("!H", len(body)) + body


class HAProxy:
    """HAProxy in the foreground in front of `service_port`: a v2 and a v1
    frontend on free loopback ports. Use as a context manager."""

    def __init__(self, service_port):
        self.v2, self.v1 = free_port(), free_port()
        self.directory = tempfile.mkdtemp(prefix="proxy-test-")
        config = os.path.join(self.directory, "haproxy.cfg")
        with open(config, "w", encoding="utf-8") as file:
            file.write(HAPROXY_CONFIG.format(v2=self.v2, v1=self.v1, service=service_port))
        self.log = open(os.path.join(self.directory, "haproxy.log"), "wb")
        self.process = subprocess.Popen(["haproxy", "-db", "-f", config], stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=self.log)
        try:
            for port in (self.v2, self.v1):
                wait_until(lambda port=port: self.listens(port), "haproxy on port %d" % port)
        except BaseException:
            self.close()
            raise

    def listens(self, port):
        """Asked of the kernel: a connection to try would reach the service
        as a player of its own."""
        if self.process.poll() is not None:
            raise AssertionError("haproxy ended: " + self.output())
        listening = subprocess.run(["ss", "-Hltn", "sport = :%d" % port], capture_output=True,
                                   text=True, timeout=SECONDS, check=True)
        return listening.stdout.strip() != ""

    def output(self):
        self.log.flush()
        with open(self.log.name, "rb") as file:
            return file.read().decode(errors="replace")

    def close(self):
        end_process(self.process)
        self.log.close()
        shutil.rmtree(self.directory, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()


def served():
    return base.Server(options=["--proxy-from", BALANCER, "--per-peer", str(PER_PEER),
                                "--max-sandboxes", "8", "--queue", "64", "--queue-wait", "60"])


class BehindHAProxy(base.WellFormedLog):
    def test_forty_players_from_ten_addresses_are_served_and_logged_as_themselves(self):
        players = len(TEAMS) * PER_PEER
        with served() as server, HAProxy(server.port) as haproxy:
            # Every player holds its connection until all have the prompt:
            # forty at once through one balancer's address, each team at
            # its cap.
            greeted = threading.Barrier(players, timeout=SECONDS)

            def player(index):
                with connect(haproxy.v2, TEAMS[index % len(TEAMS)]) as connection:
                    name = connection.getsockname()
                    greeting = read_line(connection)
                    greeted.wait()
                    connection.sendall(base.MESSAGE)
                    connection.shutdown(socket.SHUT_WR)
                    return greeting + read_to_end(connection), name

            with concurrent.futures.ThreadPoolExecutor(players) as pool:
                results = list(pool.map(player, range(players)))
            for got, name in results:
                with self.subTest(player=name):
                    self.assertEqual(got, PROMPT + base.FLAG_REPLY)
                    line = server.line_of(name)
                    self.assertEqual((line["outcome"], line["listener"]), ("solved", "players"))
            server.stop()
            self.assert_well_formed(server)
            peers = {fields(line)["peer"].rsplit(":", 1)[0] for line in server.connection_lines()}
            self.assertEqual(peers, set(TEAMS), "no line names the balancer")

    def test_a_fifth_connection_from_one_team_is_refused_by_its_cap(self):
        team = TEAMS[0]
        with served() as server, HAProxy(server.port) as haproxy:
            held = [connect(haproxy.v2, team) for _ in range(PER_PEER)]
            try:
                for connection in held:
                    self.assertEqual(read_line(connection), PROMPT)
                with connect(haproxy.v2, team) as fifth:
                    name = fifth.getsockname()
                    self.assertEqual(read_to_end(fifth), BUSY)
                self.assertEqual(server.line_of(name)["outcome"], "refused-per-peer")
                # Another team still has its own room.
                got, other = base.play(haproxy.v2, base.MESSAGE, TEAMS[1])
                self.assertEqual(got, PROMPT + base.FLAG_REPLY)
                self.assertEqual(server.line_of(other)["outcome"], "solved")
            finally:
                for connection in held:
                    connection.close()
            server.stop()
            self.assert_well_formed(server)

    def test_a_v1_header_names_the_player_too(self):
        with served() as server, HAProxy(server.port) as haproxy:
            for team in TEAMS[:3]:
                with self.subTest(team=team):
                    got, name = base.play(haproxy.v1, base.MESSAGE, team)
                    self.assertEqual(got, PROMPT + base.FLAG_REPLY)
                    self.assertEqual(server.line_of(name)["outcome"], "solved")
            server.stop()
            self.assert_well_formed(server)


# (case, source, to the probes' listener, bytes sent at once, what the
# sender gets, the line's detail). Sent straight to the service, as an
# impostor or a misconfigured balancer would.
REFUSED = [
    ("a v2 header from an unnamed source", "127.0.0.2", False,
     lambda: v2_header("127.0.0.99", 4000) + base.MESSAGE, PROMPT,
     "a PROXY header from a source not named by --proxy-from"),
    ("a v1 header from an unnamed source", "127.0.0.2", False,
     lambda: b"PROXY TCP4 127.0.0.99 127.0.0.1 4000 1337\r\n" + base.MESSAGE, PROMPT,
     "a PROXY header from a source not named by --proxy-from"),
    ("no header from the named source", BALANCER, False, lambda: base.MESSAGE, b"",
     "no PROXY header"),
    ("a malformed header from the named source", BALANCER, False,
     lambda: b"PROXY TCP4 127.0.0.99 127.0.0.1 4000\r\n" + base.MESSAGE, b"",
     "a v1 PROXY line without its four fields"),
    ("a header to the probes' listener", BALANCER, True,
     lambda: v2_header("127.0.0.99", 4000) + base.MESSAGE, PROMPT,
     "a PROXY header from a source not named by --proxy-from"),
]


# (case, the header, the player it names). Sent by the named source straight
# to the service in one write with the message, as a balancer may: the
# header's bytes are taken and not one of the message's.
ACCEPTED = [
    ("v2", lambda: v2_header("127.0.0.98", 4001), ("127.0.0.98", 4001)),
    ("v1", lambda: b"PROXY TCP4 127.0.0.97 127.0.0.1 4002 1337\r\n", ("127.0.0.97", 4002)),
    # As a dual-stack balancer names an IPv4 player.
    ("v2, IPv4-mapped", lambda: v2_header("::ffff:127.0.0.96", 4003), ("127.0.0.96", 4003)),
]


class StraightToTheService(base.WellFormedLog):
    def test_a_header_and_the_message_in_one_write_leave_the_message_whole(self):
        with base.Server(options=["--proxy-from", BALANCER]) as server:
            for case, header, player in ACCEPTED:
                with self.subTest(case), connect(server.port, BALANCER) as sender:
                    sender.sendall(header() + base.MESSAGE)
                    sender.shutdown(socket.SHUT_WR)
                    self.assertEqual(read_to_end(sender), PROMPT + base.FLAG_REPLY)
                    self.assertEqual(server.line_of(player)["outcome"], "solved")
            server.stop()
            self.assert_well_formed(server)

    def test_each_refusal_is_a_line_and_no_judgement(self):
        probe_port = free_port()
        with base.Server(options=["--proxy-from", BALANCER, "--probe-bind",
                                  "127.0.0.1:%d" % probe_port]) as server:
            for case, source, probe, sent, received, detail in REFUSED:
                with self.subTest(case), connect(probe_port if probe else server.port,
                                                 source) as sender:
                    name = sender.getsockname()
                    sender.sendall(sent())
                    self.assertEqual(read_to_end(sender), received)
                    line = server.line_of(name)
                    self.assertEqual((line["outcome"], line["detail"], line["listener"]),
                                     ("proxy-refused", detail, "probe" if probe else "players"))
            server.stop()
            self.assert_well_formed(server)
            self.assertNotIn("judge_ms", server.log(), "no sandbox judged a refused header")


# (value, what the one line says).
BAD_SOURCES = [
    ("balancer.example", "not an IPv4 or IPv6 address or prefix: balancer.example"),
    ("10.0.0.1/8", "bits set past the prefix length: 10.0.0.1/8"),
    ("10.0.0.0/33", "a prefix length from 0 to 32 must follow the slash: 10.0.0.0/33"),
    ("2001:db8::/129", "a prefix length from 0 to 128 must follow the slash: 2001:db8::/129"),
]


class ProxySources(unittest.TestCase):
    def test_a_bad_value_stops_the_service_in_one_line(self):
        for value, said in BAD_SOURCES:
            with self.subTest(value):
                result = subprocess.run([SERVER, "--check-args", "--proxy-from", value],
                                        capture_output=True, text=True, timeout=SECONDS)
                self.assertEqual(result.returncode, 1)
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertIn(said, lines[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
