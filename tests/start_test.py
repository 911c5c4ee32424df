#!/usr/bin/python3
"""How fano-server starts and what its supervisor stands: the flag path read
as an untrusted file (at start and at rotation), every process started
with no descriptor but its own, a listener that stops reading its notices
or closes its socket to the supervisor, a spawner that dies at once again
and again, and --check-args refusing what
the start refuses.

Run by CTest, as root, with BUILD_DIR set to the build tree. The sandboxes
run as the suite's own user, made when missing and removed again if this
run made it. Every wait is bounded; every process a test starts is ended by
its own id.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from loopback import (BUSY, CHALLENGE, PROMPT, SAMPLE, SECONDS, SERVER, FanoServer, LISTENER_USER,
                      children_of, connect, fields, free_port, make_user, read_file, read_to_end,
                      service_work, wait_until, write_file)

USER = "fano-start"
FLAG = b"flag{the-flag-at-start}\n"
WORK = RUNTIME_PARENT = MESSAGE = None
MADE_USERS = []


def setUpModule():
    global WORK, RUNTIME_PARENT, MESSAGE
    if os.geteuid() != 0:
        raise unittest.SkipTest("run as root: the sandboxes take on the service's user")
    if make_user(USER):
        MADE_USERS.append(USER)
    make_user(LISTENER_USER)
    WORK, RUNTIME_PARENT = service_work("start-test-")
    MESSAGE = subprocess.run([os.path.join(os.path.dirname(SERVER), "fano"), "encode",
                              "--corpus", os.path.join(SAMPLE, "corpus.txt"),
                              "--passage", os.path.join(SAMPLE, "passage.txt")],
                             capture_output=True, check=True, timeout=SECONDS).stdout


def tearDownModule():
    if WORK:
        shutil.rmtree(WORK, ignore_errors=True)
    for user in MADE_USERS:
        subprocess.run(["userdel", user], capture_output=True)


def arguments(flag, port, *options):
    """fano-server's command for the sample with `flag`, on `port`; the
    options given replace the suite's defaults."""
    defaults = {"--warm": "1", "--max-sandboxes": "2"}
    command = [SERVER, "--binary", CHALLENGE, "--dir", SAMPLE, "--flag", flag, "--port", str(port),
               "--runtime-parent", RUNTIME_PARENT, "--user", USER]
    for option, value in defaults.items():
        if option not in options:
            command += [option, value]
    return command + list(options)


class Server(FanoServer):
    """fano-server on a free port with the sample's corpus and `flag`, its
    log in a file; up once it serves."""

    def __init__(self, flag, options=(), command=None):
        self.port = free_port()
        self.log_file = tempfile.NamedTemporaryFile(dir=WORK)
        super().__init__((command or []) + arguments(flag, self.port, *options), USER,
                         self.log_file.name)

    def close(self):
        super().close()
        self.log_file.close()


def uid_of(pid):
    for line in read_file("/proc/%d/status" % pid).decode().splitlines():
        if line.startswith("Uid:"):
            return int(line.split()[1])
    return None


def command_line(pid):
    """Process `pid`'s command line; empty once it is gone."""
    try:
        return read_file("/proc/%d/cmdline" % pid)
    except OSError:
        return b""


def descriptors(pid):
    """{fd: what it points at} of process `pid`."""
    held = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            held[int(fd)] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            pass
    return held


def service_processes(supervisor):
    """The supervisor's children by job: the listener (its own account),
    the spawner (the sandboxes' account, holding its socket to the
    listener) and the watchdog (the same account, holding nothing)."""
    listener_uid = int(subprocess.check_output(["id", "-u", LISTENER_USER], text=True))
    found = {}
    for child in children_of(supervisor):
        try:
            if uid_of(child) == listener_uid:
                found["listener"] = child
            elif any(fd > 2 for fd in descriptors(child)):
                found["spawner"] = child
            else:
                found["watchdog"] = child
        except OSError:
            continue
    return found


def the_spawner(server, other_than=None):
    """The spawner's id, once there is one that is not `other_than`."""
    return wait_until(lambda: [pid for job, pid in service_processes(server.process.pid).items()
                               if job == "spawner" and pid != other_than],
                      "a spawner", 40)[0]


def play(port):
    """One player who sends the sample's message; what it got."""
    with connect(port) as player:
        player.sendall(MESSAGE)
        player.shutdown(1)
        return read_to_end(player)


def refused_start(test, flag, reason):
    """fano-server started on `flag` stops with status 1 and one line
    naming `reason`."""
    result = subprocess.run(arguments(flag, free_port()), capture_output=True, text=True,
                            timeout=SECONDS)
    test.assertEqual(result.returncode, 1, result.stderr)
    lines = result.stderr.splitlines()
    test.assertEqual(len(lines), 1, "one line: %r" % result.stderr)
    test.assertTrue(lines[0].startswith("fano-server: cannot read %s: " % flag), lines[0])
    test.assertIn(reason, lines[0])


class UntrustedFlagPath(unittest.TestCase):
    """The root supervisor reads the flag path as whatever it may be: only
    a regular file of a real file system, at most the flag's bound, opened
    without waiting; anything else is one line, never a crash or a hang."""

    def setUp(self):
        self.directory = tempfile.mkdtemp(dir=WORK, prefix="flags-")
        os.chmod(self.directory, 0o755)

    def tearDown(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def place(self, name, make):
        """The path of `name` in the test's directory, made by `make(path)`."""
        path = os.path.join(self.directory, name)
        make(path)
        return path

    def bad_flags(self):
        """(name, a path that is no flag file, what the line says)."""
        fifo = self.place("fifo", os.mkfifo)
        oversized = self.place("oversized", lambda path: write_file(path, b"f" * 4001 + b"\n"))
        loop = self.place("loop", lambda path: os.symlink("loop", path))
        # A mounted secret whose ..data points the wrong way: at the
        # directory that holds the flag, not at the flag.
        wrong_way = self.place("secret", os.mkdir)
        write_file(os.path.join(wrong_way, "flag"), FLAG)
        os.symlink(".", os.path.join(wrong_way, "..data"))
        os.symlink("..data", os.path.join(wrong_way, "mounted"))
        return [
            ("a directory", self.directory, "it is a directory, not a regular file"),
            ("a secret whose ..data points the wrong way", os.path.join(wrong_way, "mounted"),
             "it is a directory, not a regular file"),
            ("a FIFO", fifo, "it is a FIFO, not a regular file"),
            ("/dev/zero", "/dev/zero", "it is a character device, not a regular file"),
            ("an oversized file", oversized, "it is larger than 4000 bytes"),
            ("a loop of links", loop, "too many levels of symbolic links"),
            ("a file of /proc", "/proc/self/environ", "it is a file of /proc or /sys"),
        ]

    def test_at_start_each_is_one_line_and_status_1(self):
        for name, path, reason in self.bad_flags():
            with self.subTest(name):
                refused_start(self, path, reason)

    def test_at_rotation_each_is_refused_the_old_flag_kept_and_a_stop_honoured(self):
        good = self.place("good", lambda path: write_file(path, FLAG))
        mounted = os.path.join(self.directory, "mounted")
        os.symlink(good, mounted)
        def point_at(path):
            os.symlink(path, mounted + ".new")
            os.rename(mounted + ".new", mounted)

        cases = self.bad_flags()
        with Server(mounted) as server:
            for count, (name, path, reason) in enumerate(cases, start=1):
                with self.subTest(name):
                    point_at(path)
                    refused = wait_until(lambda: server.events("flag-refused")[count - 1:],
                                         "the refusal logged", 10)
                    # The good flag again, looked at once: a refusal is
                    # logged once for each content, and two cases read alike.
                    point_at(good)
                    time.sleep(1.5)
                    logged = fields(refused[0])
                    self.assertEqual(logged["generation"], "0")
                    self.assertIn(reason, logged["reason"])
                    self.assertEqual(play(server.port), PROMPT + FLAG + b"\n")
            began = time.monotonic()
            self.assertEqual(server.stop(), 0)
            self.assertLess(time.monotonic() - began, 12 + 2)
            self.assertEqual(server.events("supervisor-died"), [])
            self.assertNotIn("flag{", server.log())


class CleanStart(unittest.TestCase):
    def test_no_process_keeps_what_its_starter_left_open(self):
        """Files open in whatever started the service, one for writing, at
        8, 10 and 251 and not close-on-exec, are open in none of its
        processes: supervisor, listener, spawner, watchdog, nor a sandbox's
        bubblewrap."""
        directory = tempfile.mkdtemp(dir=WORK, prefix="left-open-")
        os.chmod(directory, 0o755)
        paths = [os.path.join(directory, name) for name in ("read", "written", "far")]
        for path in paths:
            write_file(path, b"left open\n")
        flag = os.path.join(directory, "flag")
        write_file(flag, FLAG)
        # bash leaves descriptors its exec opens open across the next exec.
        holding = ["bash", "-c", 'exec 8<"$1" 10>"$2" 251<"$3"; shift 3; exec "$@"', "bash",
                   *paths]
        try:
            with Server(flag, command=holding) as server:
                self.assertEqual(play(server.port), PROMPT + FLAG + b"\n")
                supervisor = server.process.pid
                jobs = wait_until(lambda: (lambda found: found if len(found) == 3 else None)(
                    service_processes(supervisor)), "the listener, spawner and watchdog")
                bubblewraps = wait_until(lambda: [
                    child for child in children_of(jobs["spawner"])
                    if command_line(child).startswith(b"/usr/bin/bwrap\0")],
                    "a sandbox's bubblewrap")
                for name, pid in [("supervisor", supervisor), *jobs.items(),
                                  ("bubblewrap", bubblewraps[0])]:
                    with self.subTest(name):
                        held = descriptors(pid)
                        self.assertEqual([fd for fd, target in held.items()
                                          if target.startswith(directory)], [], held)
                        if name in ("supervisor", "watchdog"):
                            self.assertNotIn(251, held)
                self.assertIn("NoNewPrivs:\t1", read_file(
                    "/proc/%d/status" % jobs["watchdog"]).decode())
        finally:
            shutil.rmtree(directory, ignore_errors=True)


def one_line(test, result):
    """The one line a refused command wrote, after its status 1."""
    test.assertEqual(result.returncode, 1, result.stderr)
    lines = result.stderr.splitlines()
    test.assertEqual(len(lines), 1, "one line: %r" % result.stderr)
    return lines[0]


class CheckArgs(unittest.TestCase):
    """--check-args, which deploy/serve --check-args and validate rely on
    for a pod's arguments, refuses what the start refuses, in its words."""

    # (options, the line both say; None: both take them)
    CASES = [
        (["--bind", "0.0.0.0.0"], "fano-server: not an IP address: 0.0.0.0.0"),
        (["--bind", "not-an-ip"], "fano-server: not an IP address: not-an-ip"),
        (["--bind", "999.1.1.1"], "fano-server: not an IP address: 999.1.1.1"),
        (["--bind", "::zz"], "fano-server: not an IP address: ::zz"),
        (["--bind", "127.0.0.1", "--bind", "::1:"], "fano-server: not an IP address: ::1:"),
        (["--metrics", "garbage"], "fano-server: not ADDRESS:PORT: garbage"),
        (["--metrics", "127.0.0.1:0"], "fano-server: not ADDRESS:PORT: 127.0.0.1:0"),
        (["--metrics", "127.0.0.1:65536"], "fano-server: not ADDRESS:PORT: 127.0.0.1:65536"),
        (["--metrics", "[::1]"], "fano-server: not ADDRESS:PORT: [::1]"),
        (["--probe-bind", "0.0.0.0:1338"],
         "fano-server: --probe-bind must be a loopback address: 0.0.0.0:1338"),
        (["--probe-bind", "10.0.0.1:1338"],
         "fano-server: --probe-bind must be a loopback address: 10.0.0.1:1338"),
        (["--probe-bind", "localhost:1338"], "fano-server: not ADDRESS:PORT: localhost:1338"),
        (["--public-address", "challs.example.org"], "not HOST:PORT"),
        (["--proxy-from", "10.0.0.0/33"], "--proxy-from"),
        (["--bind", "::", "--metrics", "[::1]:9100", "--probe-bind", "[::1]:1338",
          "--public-address", "[2001:db8::1]:31337", "--proxy-from", "10.8.0.0/16"], None),
    ]

    def test_each_value_the_start_refuses_is_refused_by_check_args_alike(self):
        for options, said in self.CASES:
            with self.subTest(" ".join(options)):
                checked = subprocess.run([SERVER, "--check-args", *options], capture_output=True,
                                         text=True, timeout=SECONDS)
                if said is None:
                    self.assertEqual((checked.returncode, checked.stderr), (0, ""))
                    continue
                line = one_line(self, checked)
                self.assertIn(said, line)
                started = subprocess.run(arguments(os.path.join(SAMPLE, "flag"), free_port(),
                                                   *options),
                                         capture_output=True, text=True, timeout=SECONDS)
                self.assertEqual(one_line(self, started), line)

    def test_the_open_files_limit_counts_what_the_spawner_holds(self):
        """Nine descriptors a slot in the spawner (six, and three for a grant
        that waits to be told): 200 slots do not fit in 1024 open files, 100
        do."""
        limited = ["prlimit", "--nofile=1024", "--"]
        refused = subprocess.run(limited + arguments(os.path.join(SAMPLE, "flag"), free_port(),
                                                     "--max-sandboxes", "200"),
                                 capture_output=True, text=True, timeout=SECONDS)
        self.assertIn("the open-files limit (1024) leaves no room for connections and 200 "
                      "sandboxes", one_line(self, refused))
        with Server(os.path.join(SAMPLE, "flag"), options=["--max-sandboxes", "100"],
                    command=limited) as server:
            self.assertEqual(play(server.port), PROMPT + read_file(os.path.join(SAMPLE, "flag"))
                             + b"\n")


def point_at(link, path):
    """Makes `link` point at `path` by one rename, as a secret's swap does."""
    os.symlink(path, link + ".new")
    os.rename(link + ".new", link)


def socket_inodes(pid):
    """The inodes of process `pid`'s sockets, by descriptor."""
    found = {}
    for fd, target in descriptors(pid).items():
        if target.startswith("socket:["):
            found[fd] = target[len("socket:["):-1]
    return found


def channel_to(listener, supervisor):
    """The listener's descriptor for its socket to the supervisor: the one
    whose peer (as `ss` shows unnamed sockets, by inode) the supervisor
    holds."""
    theirs = set(socket_inodes(supervisor).values())
    listed = subprocess.run(["ss", "-x", "-a"], capture_output=True, text=True,
                            timeout=SECONDS).stdout
    peers = {}
    for line in listed.splitlines():
        columns = line.split()
        if len(columns) >= 8 and columns[5].isdigit() and columns[7].isdigit():
            peers[columns[5]] = columns[7]
    for fd, inode in socket_inodes(listener).items():
        if peers.get(inode) in theirs:
            return fd
    raise AssertionError("no socket of the listener's reaches the supervisor")


def cpu_ticks(pid):
    """User and system time of process `pid`, in clock ticks."""
    fields = read_file("/proc/%d/stat" % pid).decode().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


class Watching(unittest.TestCase):
    """What the supervisor does while it watches: it never waits on the
    listener, and a spawner that keeps dying costs a start in a while."""

    def setUp(self):
        self.directory = tempfile.mkdtemp(dir=WORK, prefix="watching-")
        os.chmod(self.directory, 0o755)
        self.flags = {}
        for name in ("first", "second", "third"):
            self.flags[name] = os.path.join(self.directory, name)
            write_file(self.flags[name], b"flag{the-%s-flag}\n" % name.encode())
        self.mounted = os.path.join(self.directory, "flag")
        os.symlink(self.flags["first"], self.mounted)

    def tearDown(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def test_a_listener_that_reads_no_notice_for_5s_holds_up_nothing(self):
        """Stopped for 5 s, the listener misses a flag rotated twice and a
        spawner replaced; the supervisor goes on meanwhile, and the listener
        then gets the newest flag and the new spawner."""
        with Server(self.mounted) as server:
            jobs = service_processes(server.process.pid)
            os.kill(jobs["listener"], signal.SIGSTOP)
            try:
                began = time.monotonic()
                point_at(self.mounted, self.flags["second"])
                wait_until(lambda: server.events("flag-changed"), "the second flag taken", 10)
                os.kill(jobs["spawner"], signal.SIGKILL)
                wait_until(lambda: server.events("spawner-restarted"), "a new spawner", 10)
                point_at(self.mounted, self.flags["third"])
                wait_until(lambda: server.events("flag-changed")[1:], "the third flag taken", 10)
                self.assertLess(time.monotonic() - began, 5)
                time.sleep(5 - (time.monotonic() - began))
            finally:
                os.kill(jobs["listener"], signal.SIGCONT)
            self.assertEqual(play(server.port), PROMPT + read_file(self.flags["third"]) + b"\n")
            self.assertEqual(len(server.events("spawner-connected")), 1)
            self.assertEqual(server.stop(), 0)
            self.assertEqual(server.events("listener-stalled"), [])

    def test_a_stop_with_a_listener_stopped_for_5s_takes_grace_and_two_seconds(self):
        grace = 1
        with Server(self.mounted, options=["--grace", str(grace)]) as server:
            listener = service_processes(server.process.pid)["listener"]
            os.kill(listener, signal.SIGSTOP)
            point_at(self.mounted, self.flags["second"])
            time.sleep(5)
            began = time.monotonic()
            server.stop()
            took = time.monotonic() - began
            self.assertLess(took, grace + 2 + 1)
            print("the stop took %.2fs with the listener stopped" % took)
            self.assertEqual(len(server.events("listener-died")), 1)

    def test_a_listener_that_closes_its_channel_costs_the_supervisor_nothing(self):
        """A listener (one taken over, say) closes its socket to the
        supervisor and goes on serving: the supervisor does not spin on the
        closed socket, and a stop still ends everything."""
        with Server(self.mounted, options=["--grace", "1"]) as server:
            supervisor = server.process.pid
            listener = service_processes(supervisor)["listener"]
            fd = channel_to(listener, supervisor)
            # gdb makes the listener itself call close(), as its own code
            # could once taken over.
            closed = subprocess.run(["gdb", "-p", str(listener), "-batch", "-ex",
                                     "call (int)close(%d)" % fd], capture_output=True, text=True,
                                    timeout=60)
            self.assertIn("$1 = 0", closed.stdout, closed.stdout + closed.stderr)
            before = cpu_ticks(supervisor)
            time.sleep(2)
            spent = cpu_ticks(supervisor) - before
            self.assertLess(spent, os.sysconf("SC_CLK_TCK") // 4,
                            "the supervisor spent %d ticks in 2 s" % spent)
            self.assertEqual(play(server.port), PROMPT + read_file(self.flags["first"]) + b"\n")
            server.stop()
            self.assertFalse(os.path.exists("/proc/%d" % listener))

    def test_spawners_that_die_at_once_are_restarted_ever_later_and_each_death_logged(self):
        with Server(self.mounted) as server:
            # A spawner that served a while, then three that die at once.
            spawner = the_spawner(server)
            time.sleep(1.2)
            pauses = []
            for death in range(1, 5):
                os.kill(spawner, signal.SIGKILL)
                died = wait_until(lambda: server.events("spawner-died")[death - 1:],
                                  "death %d logged" % death, 10)
                logged = fields(died[0])
                self.assertEqual(logged["signal"], "9")
                pauses.append(int(logged["restart_in_ms"]))
                if death < 4:
                    spawner = the_spawner(server, other_than=spawner)
            self.assertEqual(pauses, [0, 1000, 2000, 4000])
            # Within the pause players get the busy line, never a bare close.
            self.assertIn(play(server.port), (BUSY, PROMPT + read_file(self.flags["first"]) + b"\n"))
            wait_until(lambda: len(server.events("spawner-restarted")) == 4, "the last restart",
                       10)
            spawner = the_spawner(server, other_than=spawner)
            time.sleep(1.2)
            os.kill(spawner, signal.SIGKILL)
            died = wait_until(lambda: server.events("spawner-died")[4:], "a healthy one's death",
                              10)
            self.assertEqual(fields(died[0])["restart_in_ms"], "0", "reset after a healthy run")
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
