#!/usr/bin/python3
"""The TCP service under load, beside bubblewrap alone.

    bench/serve_load.py BUILD_DIR [SECONDS]

Serves the sample with deploy/serve (as root) and prints:
  - the cost of one connection, played start to end by one client at a time,
    beside bubblewrap alone and the launcher alone running the same binary on
    the same files as the service's user (medians);
  - the rate of solved connections that several clients from several
    addresses sustain for SECONDS (default 10), with a healthcheck every
    second that must pass throughout.
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1])
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
SAMPLE = os.path.join(ROOT, "deploy", "sample")
FANO = os.path.join(BUILD, "fano")
USER = "fano-challenge"
ROUNDS = 100
CLIENTS = 8


def fano(*arguments):
    return subprocess.run([FANO, *arguments], capture_output=True, check=True).stdout


MESSAGE = fano("encode", "--corpus", os.path.join(SAMPLE, "corpus.txt"),
               "--passage", os.path.join(SAMPLE, "passage.txt"))
PROMPT = fano("reply")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def play(port, source="127.0.0.1"):
    """One player, start to end; True when the flag came."""
    with socket.socket() as player:
        player.bind((source, 0))
        player.settimeout(30)
        player.connect(("127.0.0.1", port))
        received = b""
        while not received.endswith(PROMPT):
            chunk = player.recv(4096)
            if not chunk:
                return False
            received += chunk
        player.sendall(MESSAGE)
        reply = b""
        while chunk := player.recv(4096):
            reply += chunk
        return b"flag{" in reply


def median_ms(run, rounds=ROUNDS):
    times = []
    for _ in range(rounds):
        began = time.perf_counter()
        run()
        times.append(time.perf_counter() - began)
    return statistics.median(times) * 1000


def main():
    tmp = tempfile.mkdtemp(prefix="serve-load-")
    os.chmod(tmp, 0o755)
    port = free_port()
    log = tempfile.TemporaryFile()
    service = subprocess.Popen(
        [os.path.join(ROOT, "deploy", "serve"), "--port", str(port), "--per-peer", "8",
         "--binary", os.path.join(BUILD, "challenge"), "--fano", FANO,
         "--launch", os.path.join(BUILD, "launch"),
         "--widen-backlog", os.path.join(BUILD, "widen_backlog")],
        stdout=log, stderr=log, start_new_session=True, env=dict(os.environ, TMPDIR=tmp))
    try:
        deadline = time.monotonic() + 60
        while True:
            log.seek(0)
            if b"serve: serving" in log.read():
                break
            if service.poll() is not None or time.monotonic() > deadline:
                log.seek(0)
                sys.exit("serve did not start: " + log.read().decode(errors="replace"))
            time.sleep(0.1)
        runtime = os.path.join(tmp, os.listdir(tmp)[0])
        uid = subprocess.check_output(["id", "-u", USER], text=True).strip()
        gid = subprocess.check_output(["id", "-g", USER], text=True).strip()

        with open(os.path.join(tmp, "message"), "wb") as message:
            message.write(MESSAGE)

        def run_with_message(command):
            with open(os.path.join(tmp, "message"), "rb") as message:
                subprocess.run(command, stdin=message, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, check=False)

        bwrap = ["setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups",
                 "/usr/bin/bwrap", "--unshare-all", "--die-with-parent", "--new-session",
                 "--clearenv", "--ro-bind", runtime + "/challenge", "/challenge", "--dir", "/srv",
                 "--ro-bind", runtime + "/corpus.txt", "/srv/corpus.txt", "--ro-bind",
                 runtime + "/flag", "/srv/flag", "--chdir", "/srv", "--remount-ro", "/",
                 "/challenge"]
        launch = [os.path.join(BUILD, "launch"), "--dir", runtime, "--binary",
                  runtime + "/challenge", "--uid", uid, "--gid", gid]
        bare = median_ms(lambda: run_with_message(bwrap))
        launched = median_ms(lambda: run_with_message(launch))
        served = median_ms(lambda: play(port))
        print("one connection, one at a time (medians of %d):" % ROUNDS)
        print("  bubblewrap alone      %6.1f ms" % bare)
        print("  the launcher alone    %6.1f ms   %.2f x bubblewrap" % (launched, launched / bare))
        print("  through TCP, served   %6.1f ms   %.2f x bubblewrap" % (served, served / bare))

        solved = [0] * CLIENTS
        failed = [0] * CLIENTS
        checks = []
        stop = threading.Event()

        def client(index):
            while not stop.is_set():
                if play(port, "127.0.2.%d" % (index + 1)):
                    solved[index] += 1
                else:
                    failed[index] += 1

        def checker():
            while not stop.wait(1.0):
                result = subprocess.run(
                    ["/usr/bin/python3", os.path.join(ROOT, "deploy", "healthcheck"), "--port",
                     str(port), "--fano", FANO], capture_output=True, text=True)
                checks.append(result.returncode == 0)

        threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
        threads.append(threading.Thread(target=checker))
        began = time.monotonic()
        for thread in threads:
            thread.start()
        time.sleep(SECONDS)
        stop.set()
        for thread in threads:
            thread.join()
        took = time.monotonic() - began
        print("sustained, %d clients for %.0f s: %.0f solved connections per second, %d failed;"
              " healthchecks %d of %d passed"
              % (CLIENTS, took, sum(solved) / took, sum(failed), sum(checks), len(checks)))
    finally:
        os.killpg(service.pid, signal.SIGTERM)
        service.wait(timeout=60)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
