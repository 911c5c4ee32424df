#!/usr/bin/python3
"""fano-server's figures and its per-prefix cap for IPv6 peers.

  - /metrics after sessions of every kind of end: promtool accepts it, and
    its counts agree with what was played and with the log;
  - a real Prometheus (Debian's) scrapes it and answers queries on it;
  - a listener stalled once (--test-stall-ms) while players connect: the
    time to the prompt from the handshake and the accept queue's peak show
    the stall, and the alert rules fire on series made of those figures;
  - the figures' endpoint and the probes' listener hold no more connections
    than their caps;
  - inside a network namespace made for the purpose, with documentation
    addresses on its own loopback: --per-peer counts IPv6 peers by /64, and
    IPv4 peers apart from them.

Run by CTest with BUILD_DIR set to a build tree holding fano-server, fano and
challenge (built for the sample passage). Needs root: the listener runs as
root and its sandboxes as the service's user, made here if missing. Every
loop is bounded in count and time; every process started here is ended by
its id; the host's interfaces are never touched.
"""
import json
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.parse
import urllib.request

import yaml

from loopback import (BUILD, BUSY, CHALLENGE, FANO, PROMPT, ROOT, SAMPLE, SERVER, FanoServer,
                      connect, end_process, free_port, LISTENER_USER, make_user, read_file, read_line, read_to_end,
                      user_processes, wait_until)
import alerts_test

USER = "fano-challenge"
ALERT_RULES = os.path.join(ROOT, "deploy", "k8s", "metrics", "alerts.yaml")


def solving_message():
    return subprocess.run(
        [FANO, "encode", "--corpus", os.path.join(SAMPLE, "corpus.txt"), "--passage",
         os.path.join(SAMPLE, "passage.txt")], capture_output=True, check=True, timeout=60).stdout


class Server(FanoServer):
    """fano-server on the sample, its log in a file."""

    def __init__(self, workdir, *options):
        # The runtime copies go in `workdir`: the service's user must get through it.
        os.chmod(workdir, 0o755)
        super().__init__(
            [SERVER, "--dir", SAMPLE, "--flag", os.path.join(SAMPLE, "flag"), "--binary",
             CHALLENGE, "--check-passage", os.path.join(SAMPLE, "passage.txt"),
             "--runtime-parent", workdir, *options], USER, os.path.join(workdir, "server.log"),
            seconds=60)


def metric_samples(text):
    """{(name, ((label, value), ...)): value} of a scrape."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = re.match(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$", line)
        if not match:
            raise AssertionError("not a sample line: " + line)
        labels = tuple(sorted(re.findall(r'([a-zA-Z_]+)="([^"]*)"', match[2] or "")))
        samples[(match[1], labels)] = float(match[3])
    return samples


def http_get(url):
    with urllib.request.urlopen(url, timeout=10) as response:
        return response.status, response.read().decode()


# The sessions played against one listener (--per-peer 1, --idle 1), each
# from its own address: what the player does, and how the session ends.
SESSIONS = [
    ("solved", "127.0.0.2", "solve"),
    ("answered", "127.0.0.3", "say hello"),
    ("closed-early", "127.0.0.4", "close at once"),
    ("idle", "127.0.0.5", "wait for the idle limit"),
    ("refused-per-peer", "127.0.0.6", "connect twice, the first held"),
]
EXPECTED_OUTCOMES = {"solved": 1, "answered": 1, "closed-early": 2, "idle": 1,
                     "refused-per-peer": 1}
WARM = 2


class ServedFigures(unittest.TestCase):
    """A class's one service (cls.server, its work directory cls.workdir),
    players on cls.port, its figures on cls.metrics."""

    @classmethod
    def prepare(cls, prefix):
        """The accounts, the work directory and the ports, before the
        service starts."""
        make_user(USER)
        make_user(LISTENER_USER)
        cls.workdir = tempfile.mkdtemp(prefix=prefix)
        cls.port = free_port()
        cls.metrics = "127.0.0.1:%d" % free_port()

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "server"):
            cls.server.stop()
        shutil.rmtree(cls.workdir, ignore_errors=True)

    @classmethod
    def scrape(cls, path="/metrics"):
        return http_get("http://%s%s" % (cls.metrics, path))[1]


@unittest.skipUnless(os.geteuid() == 0, "the listener runs as root")
class Figures(ServedFigures):
    """/metrics after the SESSIONS, read by promtool and by Prometheus."""

    @classmethod
    def setUpClass(cls):
        cls.prepare("metrics-test-")
        try:
            cls.server = Server(cls.workdir, "--port", str(cls.port), "--metrics", cls.metrics,
                                "--per-peer", "1", "--idle", "1", "--warm", str(WARM),
                                "--max-sandboxes", "4")
            cls.replies = {name: cls.play(source, action) for name, source, action in SESSIONS}
            cls.server.wait_for_sessions(sum(EXPECTED_OUTCOMES.values()))
            # The gauges settle once the used sandboxes are replaced.
            wait_until(lambda: metric_samples(cls.scrape()).get(("fano_sandboxes_warm", ()))
                       == WARM, "the warm pool to refill")
            cls.text = cls.scrape()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def play(cls, source, action):
        """What the player received, start to end."""
        with connect(cls.port, source) as player:
            if action == "close at once":
                return b""
            received = read_line(player)
            if action == "connect twice, the first held":
                with connect(cls.port, source) as second:
                    return read_to_end(second)
            if action == "solve":
                player.sendall(solving_message())
            elif action == "say hello":
                player.sendall(b"hello\n")
            return received + read_to_end(player)

    def test_players_got_what_their_session_ends_with(self):
        flag = read_file(os.path.join(SAMPLE, "flag"))
        expected = {"solved": PROMPT + flag + b"\n", "answered": PROMPT, "closed-early": b"",
                    "idle": PROMPT, "refused-per-peer": BUSY}
        for name, _, _ in SESSIONS:
            with self.subTest(session=name):
                self.assertEqual(self.replies[name], expected[name])

    def test_promtool_accepts_the_scrape(self):
        checked = subprocess.run(["promtool", "check", "metrics"], input=self.text,
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr + self.text)

    def test_sessions_counted_by_outcome_as_logged(self):
        samples = metric_samples(self.text)
        counted = {dict(labels)["outcome"]: value for (name, labels), value in samples.items()
                   if name == "fano_sessions_total"}
        logged = {}
        for session in self.server.sessions():
            logged[session["outcome"]] = logged.get(session["outcome"], 0) + 1
        self.assertEqual(counted, EXPECTED_OUTCOMES)
        self.assertEqual(logged, EXPECTED_OUTCOMES)
        self.assertEqual({dict(labels)["listener"] for (name, labels) in samples
                          if name == "fano_sessions_total"}, {"players"})

    def test_histograms_count_every_prompt_and_judgement(self):
        samples = metric_samples(self.text)
        # A prompt is counted once it went out whole; a refusal never sends one.
        prompts = sum(1 for session in self.server.sessions()
                      if session["outcome"] != "refused-per-peer"
                      and int(session["sent"]) >= len(PROMPT))
        judged = sum(1 for session in self.server.sessions() if "judge_ms" in session)
        # No proof of work here: the first words are the prompt.
        for name, count in [("fano_prompt_seconds", prompts),
                            ("fano_prompt_from_handshake_seconds", prompts),
                            ("fano_judgement_seconds", judged)]:
            with self.subTest(histogram=name):
                buckets = sorted((float(dict(labels)["le"]), value)
                                 for (sample, labels), value in samples.items()
                                 if sample == name + "_bucket")
                self.assertGreaterEqual(len(buckets), 2)
                self.assertEqual(buckets[-1], (math.inf, count))
                self.assertEqual(samples[(name + "_count", ())], count)
                self.assertGreater(samples[(name + "_sum", ())], 0)
                counts = [value for _, value in buckets]
                self.assertEqual(counts, sorted(counts), "buckets must be cumulative")
        self.assertEqual(judged, 2)

    def test_gauges_show_the_settled_service(self):
        samples = metric_samples(self.text)
        settled = {"fano_connections_open": 0, "fano_messages_waiting": 0,
                   "fano_sandboxes_warm": WARM, "fano_sandboxes_running": 0,
                   "fano_log_lines_dropped_total": 0, "fano_flag_refused_total": 0,
                   "fano_flag_mounted_refused": 0, "fano_sandboxes_broken": 0,
                   "fano_metrics_connections_refused_total": 0}
        for name, value in settled.items():
            with self.subTest(gauge=name):
                self.assertEqual(samples[(name, ())], value)

    def test_the_alert_rules_name_only_figures_served(self):
        served = {name for name, _ in metric_samples(self.text)}
        with open(ALERT_RULES) as file:
            named = set(re.findall(r"\bfano_\w+", file.read()))
        self.assertTrue(named)
        self.assertEqual(named - served, set())

    def test_other_paths_are_not_found(self):
        with self.assertRaises(urllib.error.HTTPError) as answer:
            self.scrape("/nothing")
        self.assertEqual(answer.exception.code, 404)

    def test_prometheus_scrapes_and_queries_the_figures(self):
        prometheus = Prometheus(self.workdir, self.metrics)
        try:
            solved = wait_until(lambda: prometheus.query('fano_sessions_total{outcome="solved"}'),
                                "Prometheus to have the solved count", 60)
            self.assertEqual(solved[0]["metric"]["listener"], "players")
            self.assertEqual(solved[0]["value"][1], "1")
            types = {"fano_sessions_total": "counter", "fano_prompt_seconds": "histogram",
                     "fano_judgement_seconds": "histogram", "fano_connections_open": "gauge",
                     "fano_messages_waiting": "gauge", "fano_sandboxes_warm": "gauge",
                     "fano_sandboxes_running": "gauge", "fano_flag_refused_total": "counter",
                     "fano_flag_mounted_refused": "gauge", "fano_sandboxes_broken": "gauge",
                     "fano_prompt_from_handshake_seconds": "histogram",
                     "fano_accept_queue_depth": "gauge", "fano_accept_queue_limit": "gauge",
                     "fano_accept_queue_peak": "gauge", "fano_listen_overflows_total": "counter",
                     "fano_listen_drops_total": "counter",
                     "fano_metrics_connections_refused_total": "counter"}
            metadata = prometheus.api("metadata")
            for name, kind in types.items():
                with self.subTest(metric=name):
                    self.assertEqual([entry["type"] for entry in metadata.get(name, [])], [kind])
            for name in ["fano_prompt_seconds", "fano_prompt_from_handshake_seconds",
                         "fano_judgement_seconds"]:
                with self.subTest(quantile=name):
                    median = prometheus.query("histogram_quantile(0.5, %s_bucket)" % name)
                    self.assertTrue(math.isfinite(float(median[0]["value"][1])), median)
            self.assertEqual(prometheus.query("fano_sandboxes_warm")[0]["value"][1], str(WARM))
        finally:
            prometheus.stop()


# The stall the listener is made to take once, and the players who connect
# during it: more than half its accept queue's limit (--backlog).
STALL_MS = 200
STALLED_PLAYERS = 20
BACKLOG = 32
# The service's caps on connections to its figures and to its probes'
# listener (listener.cpp).
MOST_SCRAPES = 16
MOST_PROBES = 16
# Held connections past the caps.
PAST_THE_CAP = 8


def histogram(samples, name):
    """{upper bound: count} of histogram `name` in a scrape."""
    return {float(dict(labels)["le"]): value for (sample, labels), value in samples.items()
            if sample == name + "_bucket"}


def over(buckets, bound):
    """How many of the histogram's observations are over `bound`, a bucket's."""
    return buckets[math.inf] - buckets[bound]


def closed_by_peer(connection):
    """Whether the other end has closed `connection` (without waiting)."""
    try:
        return connection.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True


@unittest.skipUnless(os.geteuid() == 0, "the listener runs as root")
def listeners_of(supervisor):
    """The listener this test's service started: another service on the
    machine may run one under the same account."""
    def parent(pid):
        with open("/proc/%d/stat" % pid) as stat:
            return int(stat.read().rsplit(")", 1)[1].split()[1])
    return [pid for pid in user_processes(LISTENER_USER) if parent(pid) == supervisor]


class Stall(ServedFigures):
    """A service with --backlog BACKLOG and --test-stall-ms STALL_MS whose
    listener stalls once while STALLED_PLAYERS connect; its figures' endpoint
    and probes' listener held past their caps."""

    @classmethod
    def setUpClass(cls):
        cls.prepare("metrics-test-stall-")
        cls.probe_port = free_port()
        try:
            cls.server = Server(cls.workdir, "--port", str(cls.port), "--metrics", cls.metrics,
                                "--probe-bind", "127.0.0.1:%d" % cls.probe_port,
                                "--backlog", str(BACKLOG), "--test-stall-ms", str(STALL_MS),
                                "--warm", "1", "--max-sandboxes", "2")
            cls.before = metric_samples(cls.scrape())
            cls.prompts = cls.connect_during_a_stall()
            cls.after = metric_samples(cls.scrape())
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def connect_during_a_stall(cls):
        """What each player read first. The answer to /test-stall comes
        just before the listener blocks: every player here connects while
        it is blocked, and waits in the accept queue."""
        cls.scrape("/test-stall")
        players = []
        try:
            for index in range(STALLED_PLAYERS):
                players.append(connect(cls.port, "127.0.4.%d" % (1 + index)))
            return [read_line(player) for player in players]
        finally:
            for player in players:
                player.close()

    def players_queue(self, name, samples):
        return samples[(name, (("address", "127.0.0.1:%d" % self.port),
                               ("listener", "players")))]

    def test_every_stalled_player_got_the_prompt(self):
        self.assertEqual(self.prompts, [PROMPT] * STALLED_PLAYERS)

    def test_the_time_from_the_handshake_shows_the_stall(self):
        since = histogram(self.after, "fano_prompt_from_handshake_seconds")
        accepted = histogram(self.after, "fano_prompt_seconds")
        print("\nprompts over 0.1 s of %d: from the handshake %d, from the accept %d" % (
            STALLED_PLAYERS, over(since, 0.1), over(accepted, 0.1)), file=sys.stderr)
        self.assertEqual(since[math.inf], STALLED_PLAYERS)
        self.assertEqual(accepted[math.inf], STALLED_PLAYERS)
        # The first player connected as the stall began: its handshake was
        # done a stall's length before its accept.
        self.assertGreaterEqual(over(since, 0.1), 1)
        self.assertGreaterEqual(over(since, 0.1), over(accepted, 0.1))

    def test_the_accept_queue_peak_shows_the_stall_drained_since(self):
        limit = self.players_queue("fano_accept_queue_limit", self.after)
        peak = self.players_queue("fano_accept_queue_peak", self.after)
        print("\naccept queue peak %d of %d" % (peak, limit), file=sys.stderr)
        self.assertEqual(limit, BACKLOG)
        self.assertEqual(self.players_queue("fano_accept_queue_peak", self.before), 0)
        self.assertGreater(peak, BACKLOG / 2)
        self.assertEqual(self.players_queue("fano_accept_queue_depth", self.after), 0)
        self.assertIn(("fano_listen_overflows_total", ()), self.after)

    def test_the_alert_rules_fire_on_series_of_the_stall(self):
        """Series made of the figures scraped: the accept queue's, held for
        two minutes; the histogram's, a stall like this one every 15 s."""
        queue = {"listener": "players", "address": "127.0.0.1:%d" % self.port}

        def queue_series(samples):
            return alerts_test.accept_queue(
                "%dx12" % self.players_queue("fano_accept_queue_peak", samples),
                "%dx12" % self.players_queue("fano_accept_queue_limit", samples), queue)

        def repeated(samples):
            buckets = histogram(samples, "fano_prompt_from_handshake_seconds")
            return alerts_test.first_words({
                "+Inf" if math.isinf(bound) else "%g" % bound: "0+%dx20" % count
                for bound, count in buckets.items()})

        cases = [
            ("the stalled queue", "FanoAcceptQueueHalfFull", queue_series(self.after), "105s",
             queue),
            ("the queue before", "FanoAcceptQueueHalfFull", queue_series(self.before), "105s",
             False),
            ("the stall again and again", "FanoPromptLatency", repeated(self.after), "4m",
             True),
        ]
        with tempfile.TemporaryDirectory() as workdir:
            path = os.path.join(workdir, "stall_test.yaml")
            with open(path, "w") as file:
                yaml.safe_dump(alerts_test.rules_test(cases), file)
            tested = alerts_test.promtool("test", "rules", path)
            self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)

    def test_held_figures_connections_stay_within_the_cap(self):
        (listener,) = listeners_of(self.server.service_pid())
        descriptors = lambda: len(os.listdir("/proc/%d/fd" % listener))
        idle = descriptors()
        refused = self.after[("fano_metrics_connections_refused_total", ())]
        host, port = self.metrics.rsplit(":", 1)
        address = (host, int(port))
        held = []
        try:
            for _ in range(MOST_SCRAPES + PAST_THE_CAP):
                held.append(socket.create_connection(address, timeout=10))
            wait_until(lambda: sum(map(closed_by_peer, held)) >= PAST_THE_CAP,
                       "the connections past the cap to be closed")
            self.assertLessEqual(descriptors(), idle + MOST_SCRAPES)
        finally:
            for connection in held:
                connection.close()

        def scraped():
            try:
                return metric_samples(self.scrape())
            except (urllib.error.URLError, ConnectionError):
                return None

        samples = wait_until(scraped, "a scrape once the held connections are gone")
        self.assertEqual(samples[("fano_metrics_connections_refused_total", ())],
                         refused + PAST_THE_CAP)

    def test_probes_past_their_cap_get_the_busy_line(self):
        probes = []
        try:
            for _ in range(MOST_PROBES + PAST_THE_CAP):
                probes.append(connect(self.probe_port))
            answers = [read_line(probe) for probe in probes]
        finally:
            for probe in probes:
                probe.close()
        self.assertEqual(answers, [PROMPT] * MOST_PROBES + [BUSY] * PAST_THE_CAP)


class Prometheus:
    """Debian's Prometheus on a free loopback port, scraping `target` every
    second, its data in a directory of its own."""

    def __init__(self, workdir, target):
        home = os.path.join(workdir, "prometheus")
        os.makedirs(home)
        config = os.path.join(home, "prometheus.yml")
        with open(config, "w") as file:
            file.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                       "scrape_configs:\n  - job_name: fano\n"
                       "    static_configs:\n      - targets: ['%s']\n" % target)
        self.address = "127.0.0.1:%d" % free_port()
        self.log_path = os.path.join(home, "prometheus.log")
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                ["prometheus", "--config.file=" + config,
                 "--storage.tsdb.path=" + os.path.join(home, "data"),
                 "--web.listen-address=" + self.address], stdout=log, stderr=log, cwd=home)
        try:
            wait_until(self.ready, "Prometheus to be ready", 60)
        except BaseException:
            self.stop()
            raise

    def ready(self):
        if self.process.poll() is not None:
            raise AssertionError("Prometheus ended:\n" + read_file(self.log_path).decode())
        try:
            return http_get("http://%s/-/ready" % self.address)[0] == 200
        except (urllib.error.URLError, ConnectionError):
            return False

    def api(self, path, **query):
        url = "http://%s/api/v1/%s?%s" % (self.address, path, urllib.parse.urlencode(query))
        answer = json.loads(http_get(url)[1])
        if answer["status"] != "success":
            raise AssertionError("Prometheus says: %s" % answer)
        return answer["data"]

    def query(self, expression):
        return self.api("query", query=expression)["result"]

    def stop(self):
        end_process(self.process)


# Inside the namespace: the listener on one port at every IPv6 address (::)
# and at 127.0.0.1, --per-peer 2; every source address below is put on the
# namespace's loopback. Listening on both only works when the IPv6 socket
# takes no IPv4: were IPv4 peers mapped into it, they would all count in
# ::/64, the prefix of ::1. The steps run in order; a connection that got
# the prompt stays open until the end unless a later step closes it.
PREFIX_SERVER = "2001:db8:0:1::1"
PREFIX_ADDRESSES = [PREFIX_SERVER, "2001:db8:0:1::11", "2001:db8:0:1:ffff::1",
                    "2001:db8:0:1:8000::c", "2001:db8:0:1::12", "2001:db8::11"]
PREFIX_STEPS = [
    # (name, source, destination, what the service says)
    ("first of the /64", "2001:db8:0:1::11", PREFIX_SERVER, PROMPT),
    ("second, other low 64 bits", "2001:db8:0:1:ffff::1", PREFIX_SERVER, PROMPT),
    ("third of the /64 refused", "2001:db8:0:1:8000::c", PREFIX_SERVER, BUSY),
    ("the /64 one bit below served", "2001:db8::11", PREFIX_SERVER, PROMPT),
    ("::1 first", "::1", "::1", PROMPT),
    ("::1 second", "::1", "::1", PROMPT),
    ("::1 third refused", "::1", "::1", BUSY),
    ("IPv4 not lumped with ::/64", "127.0.0.1", "127.0.0.1", PROMPT),
    ("IPv4 again, within its own cap", "127.0.0.1", "127.0.0.1", PROMPT),
    ("close the first of the /64", "close", "first of the /64", b""),
    ("the /64 has room again", "2001:db8:0:1::12", PREFIX_SERVER, PROMPT),
]


def inside_namespace(workdir):
    """Run by the test in a new network namespace (unshare -n): sets up its
    loopback, serves, plays PREFIX_STEPS and prints what each step saw as
    JSON; the listener's log stays in `workdir`."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for address in PREFIX_ADDRESSES:
        subprocess.run(["ip", "-6", "addr", "add", address + "/64", "dev", "lo", "nodad"],
                       check=True)
    port = 4000
    server = Server(workdir, "--bind", "::", "--bind", "127.0.0.1",
                    "--port", str(port), "--per-peer", "2", "--warm", "1", "--max-sandboxes", "2")
    # For the test to end it by its id, should this run be cut short.
    with open(os.path.join(workdir, "server.pid"), "w") as pid:
        pid.write(str(server.process.pid))
    held = {}
    steps = []
    try:
        for name, source, destination, _ in PREFIX_STEPS:
            if source == "close":
                player = held.pop(destination)
                player.close()
                closed = steps[[step["name"] for step in steps].index(destination)]
                server_sees = "[%s]:%d" % (closed["source"], closed["port"])
                wait_until(lambda: any(session["peer"] == server_sees
                                       for session in server.sessions()),
                           "the closed connection's line")
                steps.append({"name": name, "answer": ""})
                continue
            player = connect(port, source, destination)
            answer = read_line(player)
            steps.append({"name": name, "source": source, "port": player.getsockname()[1],
                          "answer": answer.decode()})
            if answer == PROMPT:
                held[name] = player
            else:
                player.close()
    finally:
        for player in held.values():
            player.close()
        try:
            server.wait_for_sessions(len([step for step in steps if "port" in step]))
        finally:
            server.stop()
    print(json.dumps(steps))


@unittest.skipUnless(os.geteuid() == 0, "network namespaces and the listener need root")
class Ipv6PerPrefix(unittest.TestCase):
    """--per-peer 2 counted by /64 for IPv6 peers, inside a namespace."""

    @classmethod
    def setUpClass(cls):
        make_user(USER)
        make_user(LISTENER_USER)
        cls.workdir = tempfile.mkdtemp(prefix="metrics-test-ns-")
        script = ("import sys; sys.path.insert(0, %r); import metrics_test; "
                  "metrics_test.inside_namespace(%r)" % (os.path.dirname(__file__), cls.workdir))
        helper = subprocess.Popen(["unshare", "--net", sys.executable, "-c", script],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  env=dict(os.environ, BUILD_DIR=BUILD))
        try:
            output, errors = helper.communicate(timeout=180)
        except subprocess.TimeoutExpired:
            helper.kill()
            helper.communicate()
            cls.end_listener()
            shutil.rmtree(cls.workdir, ignore_errors=True)
            raise
        cls.log = read_file(os.path.join(cls.workdir, "server.log")).decode() if os.path.exists(
            os.path.join(cls.workdir, "server.log")) else ""
        shutil.rmtree(cls.workdir, ignore_errors=True)
        if helper.returncode != 0:
            raise AssertionError("the namespace's run failed:\n" + errors + cls.log)
        cls.steps = {step["name"]: step for step in json.loads(output)}

    @classmethod
    def end_listener(cls):
        """The namespace's listener, by the id it left, when still running."""
        try:
            with open(os.path.join(cls.workdir, "server.pid")) as pid:
                os.kill(int(pid.read()), signal.SIGKILL)
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass

    def line_of(self, step):
        peer = "[%s]:%d" % (step["source"], step["port"]) if ":" in step["source"] else \
            "%s:%d" % (step["source"], step["port"])
        lines = [line for line in self.log.splitlines() if " peer=%s " % peer in line]
        self.assertEqual(len(lines), 1, "one line for %s in:\n%s" % (peer, self.log))
        return lines[0]

    def test_each_connection_gets_what_its_prefix_allows(self):
        for name, _, _, answer in PREFIX_STEPS:
            with self.subTest(step=name):
                self.assertEqual(self.steps[name]["answer"], answer.decode())

    def test_log_names_each_peer_by_its_own_address(self):
        for name, source, _, answer in PREFIX_STEPS:
            if source == "close":
                continue
            with self.subTest(step=name):
                outcome = "refused-per-peer" if answer == BUSY else "closed-early"
                self.assertIn(" outcome=%s " % outcome, self.line_of(self.steps[name]))

    def test_ipv6_peers_are_logged_in_brackets(self):
        line = self.line_of(self.steps["third of the /64 refused"])
        self.assertRegex(line, r" peer=\[2001:db8:0:1:8000::c\]:\d+ outcome=refused-per-peer ")


if __name__ == "__main__":
    unittest.main(verbosity=2)
