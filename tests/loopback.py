"""What the service's Python tests and its load benchmark share: where the
checkout and the build's programs are, free loopback ports, bounded waits, small files, the service user's processes, a
player's connection and reads, logfmt lines as go-logfmt reads them, the options of a script's
--help, and fano-server run with its log in a file, every line of which must read as logfmt.

Imported by tests/server_test.py, tests/metrics_test.py,
tests/operator_test.py, tests/solver_test.py, tests/ctfd_test.py, bench/serve_load.py and
bench/ctfd_audit.py. Every wait here is bounded in
time; every process is ended by its own id.
"""
import contextlib
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")))
SAMPLE = os.path.join(ROOT, "deploy", "sample")
FANO = os.path.join(BUILD, "fano")
SERVER = os.path.join(BUILD, "fano-server")
CHALLENGE = os.path.join(BUILD, "challenge")
SERVE = os.path.join(ROOT, "deploy", "serve")
HEALTHCHECK = os.path.join(ROOT, "deploy", "healthcheck")
CTFD = os.path.join(ROOT, "deploy", "ctfd-challenge")

PROMPT = b"Say something:\n"
BUSY = b"busy: too many connections, try again in a minute\n"
BROKEN = b"broken: no sandbox can judge a message now\n"
# What read_to_end adds where the peer reset the connection.
RESET = b"<connection reset>"
# The longest any one wait may take unless told otherwise.
SECONDS = 30

# A logfmt reader that is not ours (go-logfmt), built with the tests: every
# line of a log the tests read goes through it.
LOGFMT_CHECK = os.path.join(BUILD, "logfmt_check")


def read_file(path):
    with open(path, "rb") as file:
        return file.read()


def write_file(path, data, mode=0o644):
    with open(path, "wb") as file:
        file.write(data)
    os.chmod(path, mode)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def help_entries(text):
    """Each option of an argparse --help and its description, joined."""
    entries = {}
    current = None
    for line in text.splitlines():
        match = re.match(r"^  (-\S+?)[ ,]", line + " ")
        if match:
            current = match.group(1)
            entries[current] = line[len(match.group(0)):]
        elif current and line.startswith("      "):
            entries[current] += " " + line.strip()
        else:
            current = None
    return {option: " ".join(text.split()) for option, text in entries.items()}


def wait_until(condition, what, seconds=SECONDS, pause=0.05):
    """The first true value of condition(), polled for at most `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("not within %gs: %s" % (seconds, what))
        time.sleep(pause)


# The listener's own account, fano-server's default for --listener-user.
LISTENER_USER = "fano-listener"


def make_user(name):
    """Makes a system user of its own group; True when it was made now."""
    if subprocess.run(["id", "-u", name], capture_output=True).returncode == 0:
        return False
    subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                    "--shell", "/usr/sbin/nologin", "--user-group", name], check=True)
    return True


def service_work(prefix):
    """A scratch directory for a test module's services, and the runtime
    parent inside it: the service's users reach the runtime copies through
    both, so both are open to them."""
    work = tempfile.mkdtemp(prefix=prefix)
    os.chmod(work, 0o755)
    runtime_parent = os.path.join(work, "run")
    os.mkdir(runtime_parent, 0o755)
    return work, runtime_parent


def children_of(pid):
    """The ids of process `pid`'s children."""
    try:
        return [int(child) for child in
                read_file("/proc/%d/task/%d/children" % (pid, pid)).split()]
    except OSError:
        return []


def user_processes(user):
    """The ids of the processes running as `user`, from /proc."""
    try:
        uid = int(subprocess.check_output(["id", "-u", user], text=True))
    except subprocess.CalledProcessError:
        return []
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.stat("/proc/" + entry).st_uid == uid:
                    found.append(int(entry))
            except FileNotFoundError:
                pass
    return found


def end_process(process, how=signal.SIGTERM, seconds=SECONDS, send=None):
    """Ends a process started here: `how`, then SIGKILL when it is still
    there after `seconds`; its exit status. `send` signals it, for a process
    whose signals go elsewhere (a wrapper's child); else the process itself."""
    send = send or process.send_signal
    if process.poll() is None:
        send(how)
        try:
            process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            send(signal.SIGKILL)
    return process.wait(timeout=seconds)


def connect(port, source="127.0.0.1", host="127.0.0.1", seconds=SECONDS):
    """A player's connection from `source` to `host` (IPv4 or IPv6), each
    of its reads and writes bounded by `seconds`."""
    for attempt in range(3):
        player = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        try:
            player.settimeout(seconds)
            player.bind((source, 0))
            player.connect((host, port))
            return player
        except ConnectionRefusedError:
            # A service that restarts refuses for a moment: tried again, as
            # pow.py does.
            player.close()
            if attempt == 2:
                raise
            time.sleep(0.1)
        except OSError:
            player.close()
            raise


def http_get_retrying(url):
    """The body of a GET of `url`, a refused connect tried again as
    connect() does."""
    for attempt in range(3):
        try:
            with urllib.request.urlopen(url, timeout=SECONDS) as response:
                return response.read()
        except urllib.error.URLError as error:
            if not isinstance(error.reason, ConnectionRefusedError) or attempt == 2:
                raise
            time.sleep(0.1)


def read_line(connection):
    """Bytes up to and including the first line end, or to the close."""
    received = b""
    while not received.endswith(b"\n") and len(received) < 4096:
        chunk = connection.recv(1)
        if not chunk:
            break
        received += chunk
    return received


def read_to_end(connection, reset=RESET, timed_out=None):
    """Everything until the peer closes; `reset` marks a reset, and
    `timed_out` a read past the socket's timeout (None: the timeout is
    raised)."""
    received = b""
    try:
        while chunk := connection.recv(65536):
            received += chunk
    except ConnectionResetError:
        received += reset
    except socket.timeout:
        if timed_out is None:
            raise
        received += timed_out
    return received


def check_logfmt(arguments, data=None):
    """Each line's fields as go-logfmt reads them; a line that it cannot
    read fails, named. `arguments`: files to read, or none for `data`."""
    result = subprocess.run([LOGFMT_CHECK, *arguments], input=data, capture_output=True,
                            timeout=SECONDS)
    if result.returncode != 0:
        raise AssertionError(result.stderr.decode(errors="replace").strip())
    return [{key: bytes.fromhex(value).decode()
             for key, value in (field.split("=", 1) for field in line.split())}
            for line in result.stdout.decode().splitlines()]


def decode_lines(lines):
    """Logfmt lines (text) as their fields, read by go-logfmt."""
    return check_logfmt([], "".join(line + "\n" for line in lines).encode())


def fields(line):
    """A logfmt line's fields, read by go-logfmt."""
    return decode_lines([line])[0]


class FanoServer:
    """fano-server run by `command` (directly, or by a wrapper that runs it
    as its child) once `user` has no process left. Its log goes to
    `log_path`, and then it is up once the banner is there; or unread to
    `stderr`. `env` replaces its environment when given. No wait takes
    longer than `seconds`. Use as a context manager, or stop()."""

    def __init__(self, command, user, log_path=None, stderr=None, seconds=SECONDS,
                 new_session=False, env=None):
        self.log_path = log_path
        self.seconds = seconds
        # The last service's sandboxes may take a moment to go after it.
        wait_until(lambda: not user_processes(user), "no process of %s left" % user, seconds)
        with open(log_path, "wb") if log_path else contextlib.nullcontext(stderr) as log:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=log,
                                            start_new_session=new_session, env=env)
        if log_path:
            self.wait_for_banner()

    def wait_for_banner(self):
        try:
            wait_until(lambda: "serve: serving" in self.log() or self.process.poll() is not None,
                       "fano-server to listen", self.seconds)
            if self.process.poll() is not None:
                raise AssertionError("fano-server did not start:\n" + self.log())
        except BaseException:
            self.stop()
            raise

    def log(self):
        return read_file(self.log_path).decode(errors="replace") if self.log_path else ""

    def lines(self):
        """The log's lines written so far, less one still being written."""
        return self.log().split("\n")[:-1]

    def connection_lines(self):
        # Aggregated refusals are events, not connections.
        return [line for line in self.lines() if " outcome=" in line and " event=" not in line]

    def sessions(self):
        """Each connection's line as its fields."""
        return decode_lines(self.connection_lines())

    def wait_for_sessions(self, count):
        wait_until(lambda: len(self.connection_lines()) >= count, "%d session lines" % count,
                   self.seconds)

    def line_of(self, sockname):
        """The fields of the one line of the connection from `sockname`
        (IPv4), once logged."""
        peer = " peer=%s:%d " % sockname
        found = wait_until(lambda: [line for line in self.lines() if peer in line],
                           "a log line for %s:%d" % sockname, self.seconds)
        return fields(found[0])

    def events(self, name):
        return [line for line in self.lines() if " event=%s" % name in line]

    @contextlib.contextmanager
    def events_on_failure(self):
        """Prints the service's own lines (not the connections') when the
        block fails, so that a failure far from here can be read."""
        try:
            yield
        except BaseException:
            own = [line for line in self.lines() if " outcome=" not in line]
            print("the service's own lines:\n  " + "\n  ".join(own[-60:]), file=sys.stderr)
            raise

    def service_pid(self):
        """fano-server's own id, where its signals go."""
        return self.process.pid

    def stop(self, how=signal.SIGTERM):
        """Signals the service by its id and waits; its exit status. Every
        line of its log must then read as logfmt."""
        status = end_process(self.process, how, self.seconds, self.signal)
        if self.log_path:
            check_logfmt([self.log_path])
        return status

    def signal(self, how):
        pid = self.service_pid()
        try:
            if pid:
                os.kill(pid, how)
        except ProcessLookupError:
            pass

    def close(self):
        self.stop()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()
