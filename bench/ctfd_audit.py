#!/usr/bin/python3
"""The CTFd auditor's cost: full passes over 10,000 correct submissions of
one challenge, read from the tests' fake CTFd on a loopback port.

    bench/ctfd_audit.py [BUILD_DIR]

100 teams of one member each submit 100 solves apiece: 9,800 their own
flags, 150 another team's (shared) and 50 forged, in no order. It prints
the time of the first pass (every page read, every flag checked by one
`fano team-flag --check -`, the 200 incidents reverted), of fano's batch
alone, of a later pass (all of them judged already), and of the first pass
after a restart (the 9,800 honest solves checked again, nothing changed).
The fake answers from memory, so a real CTFd's pages (its database, its
network) come on top. fano is the build's.
"""
import io
import os
import random
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
os.environ["BUILD_DIR"] = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(
    ROOT, "build")
# The fake CTFd and the helpers the tools' tests use too.
sys.path.insert(0, os.path.join(ROOT, "tests"))
from ctfd_tools import AUDITOR, load  # noqa: E402
from fake_ctfd import FakeCtfd  # noqa: E402
from team_fano import TEAM_FANO, run_team_fano  # noqa: E402

import ctfd_api  # noqa: E402

TEAMS, SOLVES_EACH = 100, 100
SHARED, FORGED = 150, 50


def write(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "wb") as file:
        file.write(data)
    return path


def forged(flag):
    """The flag with its tag's last letter changed."""
    return flag[:-2] + ("b" if flag[-2] == "a" else "a") + flag[-1]


def submissions(challenge, members, flags):
    """(challenge, user, flag, "correct") rows, shuffled: each team's own,
    then some made another team's (shared) and some forged, at places
    apart."""
    rows = [(challenge, user_id, flags[team_id], "correct")
            for team_id, user_id in members for _ in range(SOLVES_EACH)]
    for number in range(SHARED):
        rows[number * 61] = (challenge, members[number % TEAMS][1],
                             flags[members[(number + 1) % TEAMS][0]], "correct")
    for number in range(FORGED):
        place = number * 61 + 30
        rows[place] = rows[place][:2] + (forged(rows[place][2]), "correct")
    random.Random(1).shuffle(rows)
    return rows


def read_pages(ctfd, token, challenge):
    """The time to read every page of the submissions alone."""
    api = ctfd_api.Patient(ctfd_api.Ctfd(ctfd.url, token, 10),
                           ctfd_api.Log(out=io.StringIO()), time.sleep, tries=1)
    started = time.perf_counter()
    rows = api.pages("/api/v1/submissions", {"challenge_id": challenge, "type": "correct"})
    return time.perf_counter() - started, len(rows)


def timed_pass(auditor, log, clock):
    started = time.perf_counter()
    status = auditor.main(common, log=log, clock=clock, sleep=lambda seconds: None)
    assert status == 0, status
    return time.perf_counter() - started


def main():
    global common
    auditor = load(AUDITOR, "auditor")
    with tempfile.TemporaryDirectory(prefix="ctfd-bench-") as folder, FakeCtfd() as ctfd:
        key = write(folder, "team.key", os.urandom(32))
        flag = write(folder, "flag", b"flag{bench}\n")
        token = write(folder, "token", ctfd.admin_token.encode())
        members = []
        for _ in range(TEAMS):
            team_id = ctfd.add_team()
            members.append((team_id, ctfd.add_user(team_id)[0]))
        flags = {team_id: run_team_fano("team-flag", "--team-key", key, "--flag", flag,
                                        str(team_id)).strip() for team_id, _ in members}
        challenge = ctfd.add_challenge(("regex", ".*", "case_sensitive"))
        rows = submissions(challenge, members, flags)
        ctfd.add_submissions(rows)
        common = ["--ctfd", ctfd.url, "--token-file", token, "--team-key", key, "--flag", flag,
                  "--fano", TEAM_FANO, "--challenge-id", str(challenge)]
        out = io.StringIO()
        log = ctfd_api.Log(out=out)
        reading, read = read_pages(ctfd, ctfd.admin_token, challenge)
        assert read == len(rows)
        checker = auditor.Checker(TEAM_FANO, auditor.parser().parse_args(common))
        started = time.perf_counter()
        verdicts = checker([row[2] for row in rows])
        batch = time.perf_counter() - started
        assert len(verdicts) == len(rows)

        # One auditor, two passes: the second reads every page again.
        common += ["--passes", "2"]
        two = timed_pass(auditor, log, time.monotonic)
        first, later = (float(line.split("seconds=")[1]) for line in out.getvalue().splitlines()
                        if " event=pass " in line)
        incidents = out.getvalue().count(" event=incident ")
        common[-1] = "1"
        restart = timed_pass(auditor, log, time.monotonic)
        left = len(ctfd.solves(challenge))
    print("== the CTFd auditor over %d correct submissions (%d teams; the build's fano)"
          % (len(rows), TEAMS))
    print("first pass: %6.2f s  (%d pages, %d incidents reverted, %d solves left)"
          % (first, -(-len(rows) // ctfd_api.PER_PAGE), incidents, left))
    print("  reading the pages alone: %6.2f s; fano team-flag --check - alone, %d flags: %6.3f s"
          % (reading, len(rows), batch))
    print("later pass (all judged already): %6.2f s" % later)
    print("first pass after a restart (%d honest re-checked): %6.2f s" % (left, restart))
    print("(two passes with start-up: %.2f s)" % two)


if __name__ == "__main__":
    main()
