#!/usr/bin/python3
"""The CTFd tools, deploy/ctfd/tickets and deploy/ctfd/auditor, against the
fake CTFd of tests/fake_ctfd.py on a loopback port.

The tools run in this process (loaded from their files) with an injected
clock and sleep, so that CTFd down for ten minutes takes no real minutes;
their --help and refusals run them as an operator would. Their log lines
are read back with go-logfmt.

Run by CTest with BUILD_DIR set to a build tree that holds `fano`, whose
`ticket` and `team-flag` mint and check what the tools handle. Every loop
is bounded; the only process started is fano, run to its end.
"""
import contextlib
import io
import os
import shutil
import subprocess
import tempfile
import unittest

from ctfd_tools import AUDITOR, TICKETS, load
from fake_ctfd import FakeCtfd
from loopback import SECONDS, decode_lines, help_entries, write_file
from team_fano import TEAM_FANO
from team_fano import run_team_fano as fano

tickets_tool = load(TICKETS, "tickets_tool")
auditor_tool = load(AUDITOR, "auditor_tool")
import ctfd_api  # noqa: E402  (beside the tools, put on the path by ctfd_tools)


class Clock:
    """Time that passes only when the tool sleeps; `on_sleep(now)` runs after
    each sleep, for a test to change CTFd meanwhile."""

    def __init__(self, on_sleep=None):
        self.now = 0.0
        self.sleeps = []
        self.on_sleep = on_sleep

    def __call__(self):
        return self.now

    def sleep(self, seconds):
        assert len(self.sleeps) < 1000, "the tool kept sleeping"
        self.sleeps.append(seconds)
        self.now += seconds
        if self.on_sleep:
            self.on_sleep(self.now)


class Lines:
    """A tool's log, kept, and read back with go-logfmt."""

    def __init__(self):
        self.out = io.StringIO()
        self.log = ctfd_api.Log(out=self.out)

    def all(self):
        text = self.out.getvalue()
        return decode_lines(text.splitlines()) if text else []

    def events(self, name):
        return [line for line in self.all() if line["event"] == name]


class Event:
    """A fake CTFd, a scratch folder with the team key, a token file and base
    flags, and the tools run against them."""

    def __init__(self, test, patch_removes=True):
        self.scratch = tempfile.mkdtemp(prefix="ctfd-test-")
        test.addCleanup(shutil.rmtree, self.scratch)
        self.ctfd = FakeCtfd(patch_removes=patch_removes)
        test.addCleanup(self.ctfd.close)
        self.key = self.file("team.key", os.urandom(32))
        self.token = self.file("admin.token", (self.ctfd.admin_token + "\n").encode())
        self.flag = self.file("flag", b"flag{now}\n")
        self.old_flag = self.file("old-flag", b"flag{before}\n")

    def file(self, name, data):
        path = os.path.join(self.scratch, name)
        write_file(path, data, 0o600)
        return path

    def common(self):
        return ["--ctfd", self.ctfd.url, "--token-file", self.token, "--team-key", self.key,
                "--fano", TEAM_FANO, "--timeout", "0.3"]

    def tickets(self, *arguments, clock=None, rounds=None):
        lines, clock = Lines(), clock or Clock()
        status = tickets_tool.main(self.common() + list(arguments), log=lines.log,
                                   sleep=clock.sleep, rounds=rounds)
        return status, lines

    def audit(self, *arguments, clock=None, flags=None, passes=1):
        lines, clock = Lines(), clock or Clock()
        flag_options = []
        for path in flags or [self.flag]:
            flag_options += ["--flag", path]
        status = auditor_tool.main(self.common() + flag_options + [
            "--challenge-id", str(self.challenge), "--passes", str(passes), *arguments],
            log=lines.log, clock=clock, sleep=clock.sleep)
        return status, lines

    def ticket(self, team_id):
        return fano("ticket", "--team-key", self.key, str(team_id)).strip()

    def team_flag(self, team_id, base=None):
        return fano("team-flag", "--team-key", self.key, "--flag", base or self.flag,
                    str(team_id)).strip()

    def regex(self, base=None):
        return fano("team-flag", "--flag", base or self.flag, "--regex").strip()

    def teams(self, count, **options):
        """`count` teams of one member each: [(team id, user id, user token)]."""
        made = []
        for _ in range(count):
            team_id = self.ctfd.add_team(**options)
            made.append((team_id, *self.ctfd.add_user(team_id)))
        return made


def request(ctfd, path, token=None, json_type=True):
    """A GET as a browser or script would make it: the JSON type only when
    asked, and no redirect followed."""
    import requests
    headers = {"Authorization": "Token " + token} if token else {}
    if json_type:
        headers["Content-Type"] = "application/json"
    return requests.get(ctfd.url + path, headers=headers, timeout=SECONDS, allow_redirects=False)


FIELD = ctfd_api.ticket_field_name("fano")


class TheFakeIsCtfd(unittest.TestCase):
    """The fake's own CTFd facts, which the tools' tests rely on."""

    def test_the_token_counts_only_on_json_requests(self):
        event = Event(self)
        event.teams(1)
        event.teams(1, hidden=True)
        token = event.ctfd.admin_token
        cases = [
            ("an admin listing with the JSON type", "/api/v1/teams?view=admin", True, 200, 2),
            ("without it, the listing an anonymous visitor sees", "/api/v1/teams?view=admin",
             False, 200, 1),
            ("an admin endpoint without it redirects to the login", "/api/v1/submissions",
             False, 302, None),
            ("an admin without view=admin sees the public listing", "/api/v1/teams", True, 200,
             1),
        ]
        for name, path, json_type, status, count in cases:
            with self.subTest(name):
                answer = request(event.ctfd, path, token, json_type)
                self.assertEqual(answer.status_code, status)
                if count is not None:
                    self.assertEqual(len(answer.json()["data"]), count)
        event.ctfd.token_expired = True
        self.assertEqual(request(event.ctfd, "/api/v1/teams", token).status_code, 401)

    def test_pages_of_fifty_by_default_and_a_hundred_at_most(self):
        event = Event(self)
        event.teams(130)
        token = event.ctfd.admin_token
        for per_page, sizes in ((None, [50, 50, 30]), (100, [100, 30]), (500, [100, 30])):
            with self.subTest(per_page=per_page):
                got = []
                for page in (1, 2, 3):
                    query = "page=%d" % page + ("&per_page=%d" % per_page if per_page else "")
                    answer = request(event.ctfd, "/api/v1/teams?view=admin&" + query, token)
                    got.append(len(answer.json()["data"]))
                    if answer.json()["meta"]["pagination"]["next"] is None:
                        break
                self.assertEqual(got, sizes)

    def test_a_submission_is_stored_stripped_and_judged_by_the_flags(self):
        event = Event(self)
        (_, user, _), = event.teams(1)
        challenge = event.ctfd.add_challenge(("regex", r"flag\{[a-z]+\}", "case_sensitive"),
                                             ("static", "Other", "case_insensitive"))
        cases = [("  flag{abc}\n", "correct"), ("flag{ABC}", "incorrect"), ("OTHER", "correct"),
                 ("flag{abc}x", "incorrect")]
        for provided, kind in cases:
            with self.subTest(provided):
                self.assertEqual(event.ctfd.attempt(challenge, user, provided), kind)
        stored = [row["provided"] for row in event.ctfd.submissions.values()]
        self.assertEqual(stored[0], "flag{abc}")


class Tickets(unittest.TestCase):
    def test_every_team_on_every_page_gets_its_ticket_seen_by_its_own_team_only(self):
        event = Event(self)
        teams = event.teams(120) + event.teams(3, hidden=True) + event.teams(2, banned=True)
        status, lines = event.tickets()
        self.assertEqual(status, 0, lines.all())
        minted = fano("ticket", "--team-key", event.key,
                      *(str(team_id) for team_id, _, _ in teams)).splitlines()
        for (team_id, _, _), ticket in zip(teams, minted, strict=True):
            self.assertEqual(event.ctfd.ticket_of(team_id, FIELD), ticket)
        field = event.ctfd.field_named(FIELD)
        self.assertEqual((field["editable"], field["public"], field["required"]),
                         (True, False, False))
        self.assertRegex(field["description"], r"organisers fill it in")
        (round_line,) = lines.events("tickets")
        self.assertEqual((round_line["teams"], round_line["written"]), ("125", "125"))
        # Who sees team 1's ticket: its own member, and no one else.
        first, second = teams[0], teams[1]
        mine = request(event.ctfd, "/api/v1/teams/me", first[2]).json()["data"]["fields"]
        self.assertEqual([entry["value"] for entry in mine], [event.ticket(first[0])])
        for who, token in (("another team", second[2]), ("a visitor", None)):
            with self.subTest(who):
                seen = request(event.ctfd, "/api/v1/teams/%d" % first[0], token).json()
                self.assertEqual(seen["data"]["fields"], [])
        self.assertNotIn(event.ticket(first[0]), lines.out.getvalue())
        self.assertTrue(all(json_type for _, _, json_type in event.ctfd.requests))

    def test_a_second_run_changes_nothing_and_new_teams_are_filled_in(self):
        event = Event(self)
        event.teams(60)
        self.assertEqual(event.tickets()[0], 0)
        before = len(event.ctfd.writes())
        status, lines = event.tickets()
        self.assertEqual((status, len(event.ctfd.writes())), (0, before))
        self.assertEqual(lines.events("tickets")[0]["written"], "0")
        # With --every, teams that register between rounds are filled in.
        late = []
        clock = Clock(on_sleep=lambda now: late.extend(event.teams(2)))
        status, lines = event.tickets("--every", "60", clock=clock, rounds=3)
        self.assertEqual(status, 0)
        self.assertEqual([line["written"] for line in lines.events("tickets")], ["0", "2", "2"])
        self.assertEqual(clock.sleeps, [60, 60])
        for team_id, _, _ in late:
            self.assertEqual(event.ctfd.ticket_of(team_id, FIELD), event.ticket(team_id))

    def test_a_field_of_that_name_is_mended_before_any_ticket_is_written(self):
        event = Event(self)
        event.teams(2)
        event.ctfd.add_field(FIELD, editable=False, public=True, required=True)
        status, lines = event.tickets()
        self.assertEqual(status, 0)
        field = event.ctfd.field_named(FIELD)
        self.assertEqual((field["editable"], field["public"], field["required"]),
                         (True, False, False))
        (mended,) = lines.events("field")
        self.assertEqual(mended["mended"], "editable,public,required")
        writes = event.ctfd.writes()
        self.assertEqual(writes[0], ("PATCH", "/api/v1/configs/fields/%d" % field["id"]))

    def test_the_challenge_and_field_options_name_the_ticket(self):
        event = Event(self)
        ((team_id, _, _),) = event.teams(1)
        status, _ = event.tickets("--challenge", "other", "--field", "Other ticket")
        self.assertEqual(status, 0)
        self.assertEqual(event.ctfd.ticket_of(team_id, "Other ticket"),
                         fano("ticket", "--team-key", event.key, "--challenge", "other",
                              str(team_id)).strip())
        self.assertIsNone(event.ctfd.field_named(FIELD))

    def test_ctfd_failing_is_retried_then_given_up_on_in_a_one_off_run(self):
        cases = [
            ("two failures, then it answers", [503, "late"], 0, [1.0, 2.0]),
            ("failing for good", [502] * 5, 1, [1.0, 2.0, 4.0, 8.0]),
            ("the token refused", [401] * 3, 3, [1.0, 2.0]),
        ]
        for name, failures, status, waits in cases:
            with self.subTest(name):
                event = Event(self)
                event.teams(1)
                event.ctfd.inject(*failures)
                clock = Clock()
                with contextlib.redirect_stderr(io.StringIO()):
                    got, lines = event.tickets(clock=clock)
                self.assertEqual(got, status, lines.all())
                self.assertEqual(clock.sleeps, waits)
                self.assertEqual(len(lines.events("retry")), len(waits))

    def test_without_team_mode_it_says_so(self):
        event = Event(self)
        event.ctfd.team_mode = False
        with contextlib.redirect_stderr(io.StringIO()) as said:
            status, _ = event.tickets()
        self.assertEqual(status, 1)
        self.assertRegex(said.getvalue(), r"^tickets: .*team mode\n$")


class AuditorCase(unittest.TestCase):
    def event(self, *flags, patch_removes=True):
        """An event with three teams and the challenge's regex flags for
        the given base flags (default: the current one)."""
        event = Event(self, patch_removes=patch_removes)
        self.members = event.teams(3)
        event.challenge = event.ctfd.add_challenge(*flags or [
            ("regex", event.regex(), "case_sensitive")])
        return event

    def submit(self, event, member, provided):
        team_id, user_id, _ = self.members[member]
        event.ctfd.attempt(event.challenge, user_id, provided)
        return max(event.ctfd.submissions)


def forge(flag):
    """The flag with its tag's last letter changed."""
    last = flag[-2]
    return flag[:-2] + ("b" if last == "a" else "a") + flag[-1]


def swap_case_of_tag(flag):
    head, tag = flag.rsplit(":", 1)
    return head + ":" + tag.upper()


class AuditorJudges(AuditorCase):
    def test_the_table_of_submissions(self):
        """Team 0 submits each; the verdict is the auditor's, after CTFd's."""
        for patch_removes in (True, False):
            event = self.event(patch_removes=patch_removes)
            mine, theirs = self.members[0][0], self.members[1][0]
            base, old = event.regex(), event.regex(event.old_flag)
            cases = [
                ("its own flag", event.team_flag(mine), "honest"),
                ("its own flag, padded", "  %s \t" % event.team_flag(mine), "honest"),
                ("another team's flag", event.team_flag(theirs), "shared"),
                ("a forged tag", forge(event.team_flag(mine)), "forged"),
                ("another team id with its tag", event.team_flag(mine).replace(
                    ":%d:" % mine, ":%d:" % theirs), "forged"),
                ("the base flag, still a static flag", "flag{now}", "forged"),
                ("its previous flag", event.team_flag(mine, event.old_flag), "honest"),
                ("another's previous flag", event.team_flag(theirs, event.old_flag), "shared"),
                ("its own flag, case changed, case-sensitive", swap_case_of_tag(
                    event.team_flag(mine)), "refused by CTFd"),
            ]
            event.ctfd.set_flags(event.challenge, ("regex", base, "case_sensitive"),
                                 ("regex", old, "case_sensitive"),
                                 ("static", "flag{now}", "case_sensitive"))
            ids = {name: self.submit(event, 0, provided) for name, provided, _ in cases}
            # The case-insensitive regex of another challenge's setup lets it in.
            event.ctfd.set_flags(event.challenge, ("regex", base, "case_insensitive"))
            ids["its own flag, case changed, case-insensitive"] = self.submit(
                event, 0, swap_case_of_tag(event.team_flag(mine)))
            cases.append(("its own flag, case changed, case-insensitive", None, "forged"))
            status, lines = event.audit(flags=[event.flag, event.old_flag])
            self.assertEqual(status, 0, lines.all())
            incidents = {int(line["submission"]): line for line in lines.events("incident")}
            solves = event.ctfd.solves(event.challenge)
            for name, _, verdict in cases:
                with self.subTest(name, patch_removes=patch_removes):
                    submission = ids[name]
                    if verdict in ("honest", "refused by CTFd"):
                        self.assertNotIn(submission, incidents)
                        self.assertEqual(submission in solves, verdict == "honest")
                        continue
                    line = incidents[submission]
                    self.assertEqual((line["kind"], line["outcome"], line["team"], line["user"]),
                                     (verdict, "reverted", str(mine), str(self.members[0][1])))
                    self.assertEqual(line["method"], "patch" if patch_removes else "delete")
                    self.assertEqual(line.get("names"), str(theirs) if verdict == "shared"
                                     else None)
                    self.assertNotIn(submission, event.ctfd.submissions)
            (summary,) = lines.events("pass")
            self.assertEqual((summary["honest"], summary["shared"], summary["forged"],
                              summary["reverted"]), ("3", "2", "4", "6"))
            for flag in (event.team_flag(mine), event.team_flag(theirs), "flag{now}"):
                self.assertNotIn(flag, lines.out.getvalue())
            # Every request JSON, or CTFd would not read the token.
            self.assertTrue(all(json_type for _, _, json_type in event.ctfd.requests))

    def test_a_previous_flag_left_out_makes_its_solves_forged(self):
        event = self.event()
        event.ctfd.set_flags(event.challenge, ("regex", event.regex(event.old_flag),
                                               "case_sensitive"))
        solve = self.submit(event, 0, event.team_flag(self.members[0][0], event.old_flag))
        status, lines = event.audit("--dry-run")
        self.assertEqual(status, 0)
        self.assertEqual([(int(line["submission"]), line["kind"], line["outcome"])
                          for line in lines.events("incident")], [(solve, "forged", "dry-run")])
        self.assertEqual(event.ctfd.writes(), [])
        self.assertEqual(event.audit(flags=[event.flag, event.old_flag])[1].events("incident"),
                         [])

    def test_a_previous_flag_file_is_read_each_pass_and_empty_means_none(self):
        """As a Secret mounted for a rotation holds it: empty, then the old
        flag during the window, then empty again; a solve with the old flag
        made in each of those passes is forged, honest, forged."""
        event = self.event()
        event.ctfd.set_flags(event.challenge, ("regex", event.regex(event.old_flag),
                                               "case_sensitive"))
        previous = event.file("previous-flag", b"")
        with open(event.old_flag, "rb") as file:
            old = file.read()
        solves = []

        def solve_with_the_old_flag(member):
            solves.append(self.submit(event, member, event.team_flag(
                self.members[member][0], event.old_flag)))

        steps = iter([(old, 1), (b"\n", 2)])

        def next_pass(now):
            content, member = next(steps)
            write_file(previous, content, 0o600)
            solve_with_the_old_flag(member)

        solve_with_the_old_flag(0)
        status, lines = event.audit("--dry-run", "--previous-flag", previous,
                                    clock=Clock(on_sleep=next_pass), passes=3)
        self.assertEqual(status, 0, lines.all())
        self.assertEqual([(int(line["submission"]), line["kind"])
                          for line in lines.events("incident")],
                         [(solves[0], "forged"), (solves[2], "forged")])
        self.assertEqual([(line["honest"], line["forged"]) for line in lines.events("pass")],
                         [("0", "1"), ("1", "0"), ("0", "1")])

    def test_a_previous_flag_file_that_is_not_there_stops_it_at_the_start(self):
        event = self.event()
        said = io.StringIO()
        with contextlib.redirect_stderr(said):
            status, _ = event.audit("--previous-flag", event.scratch + "/none")
        self.assertEqual(status, 1)
        self.assertRegex(said.getvalue(), r"^auditor: cannot read --previous-flag .*/none: .*\n$")
        self.assertEqual(event.ctfd.requests, [])

    def test_a_line_break_inside_a_flag_is_malformed_and_the_rest_still_line_up(self):
        event = self.event()
        mine, theirs = self.members[0], self.members[1]
        event.ctfd.add_submissions([
            (event.challenge, mine[1], event.team_flag(mine[0]) + "\nx", "correct"),
            (event.challenge, mine[1], event.team_flag(theirs[0]), "correct"),
            (event.challenge, theirs[1], event.team_flag(theirs[0]), "correct"),
        ])
        status, lines = event.audit()
        self.assertEqual(status, 0)
        self.assertEqual(sorted((line["submission"], line["kind"], line.get("reason", ""))
                                for line in lines.events("incident")),
                         [("1", "forged", "malformed"), ("2", "shared", "")])
        self.assertEqual(event.ctfd.solves(event.challenge), [3])

    def test_a_solve_of_no_team_is_counted_and_never_touched(self):
        event = self.event()
        user_id, _ = event.ctfd.add_user(None)
        event.ctfd.add_submissions([(event.challenge, user_id, event.team_flag(
            self.members[0][0]), "correct")])
        status, lines = event.audit()
        self.assertEqual((status, lines.events("incident"), event.ctfd.writes()), (0, [], []))
        self.assertEqual(lines.events("pass")[0]["no_team"], "1")

    def test_another_challenges_solves_are_never_touched(self):
        event = self.event()
        other = event.ctfd.add_challenge(("regex", event.regex(), "case_sensitive"))
        team_id, user_id, _ = self.members[0]
        event.ctfd.attempt(other, user_id, event.team_flag(self.members[1][0]))
        event.ctfd.attempt(other, user_id, "forged")
        event.ctfd.add_submissions([(other, user_id, "forged", "correct")])
        status, lines = event.audit()
        self.assertEqual((status, lines.events("incident"), event.ctfd.writes()), (0, [], []))


class AuditorRuns(AuditorCase):
    def test_a_shared_flag_is_reverted_in_the_pass_after_it_is_made(self):
        event = self.event()
        (a, _, _), (b, b_user, _) = self.members[0], self.members[1]
        own = self.submit(event, 0, event.team_flag(a))
        shared = []
        clock = Clock(on_sleep=lambda now: shared.append(event.ctfd.attempt(
            event.challenge, b_user, event.team_flag(a))) if len(shared) < 1 else None)
        status, lines = event.audit(clock=clock, passes=3)
        self.assertEqual(status, 0)
        self.assertEqual(clock.sleeps, [15.0, 15.0])
        passes = lines.events("pass")
        self.assertEqual([line["shared"] for line in passes], ["0", "1", "0"])
        (incident,) = lines.events("incident")
        self.assertEqual((incident["team"], incident["names"], incident["outcome"]),
                         (str(b), str(a), "reverted"))
        self.assertEqual(event.ctfd.solves(event.challenge), [own])
        # An honest solve is checked once, and never touched.
        self.assertEqual([line["checked"] for line in passes], ["1", "1", "0"])
        self.assertNotIn(("PATCH", "/api/v1/submissions/%d" % own), event.ctfd.writes())

    def test_a_restart_rechecks_only_honest_solves_and_changes_nothing(self):
        event = self.event()
        self.submit(event, 0, event.team_flag(self.members[0][0]))
        self.submit(event, 1, event.team_flag(self.members[0][0]))
        self.assertEqual(len(event.audit()[1].events("incident")), 1)
        writes = event.ctfd.writes()
        status, lines = event.audit()
        self.assertEqual((status, lines.events("incident"), event.ctfd.writes()), (0, [], writes))
        self.assertEqual(lines.events("pass")[0]["honest"], "1")

    def test_a_dry_run_reports_each_incident_once_and_reverts_nothing(self):
        event = self.event()
        shared = self.submit(event, 1, event.team_flag(self.members[0][0]))
        status, lines = event.audit("--dry-run", passes=3)
        self.assertEqual(status, 0)
        self.assertEqual([line["outcome"] for line in lines.events("incident")], ["dry-run"])
        self.assertEqual((event.ctfd.writes(), event.ctfd.solves(event.challenge)), ([], [shared]))

    def test_ctfd_down_for_ten_minutes_then_caught_up(self):
        event = self.event()
        self.submit(event, 1, event.team_flag(self.members[0][0]))
        event.ctfd.down()
        back = []

        def ten_minutes_later(now):
            if now >= 600 and not back:
                back.append(event.ctfd.up())
        clock = Clock(on_sleep=ten_minutes_later)
        status, lines = event.audit(clock=clock)
        self.assertEqual(status, 0, lines.all())
        self.assertEqual(clock.sleeps, [1, 2, 4, 8, 16, 32] + [60] * 9)
        self.assertGreaterEqual(clock.now, 600)
        retries = lines.events("retry")
        self.assertEqual(len(retries), len(clock.sleeps))
        self.assertRegex(retries[0]["reason"], r"^GET /api/v1/submissions: ConnectionRefusedError$")
        self.assertEqual([line["outcome"] for line in lines.events("incident")], ["reverted"])

    def test_timeouts_and_server_errors_are_retried_at_each_step_of_a_revert(self):
        for failures in ([500, 502], ["late", 503], [504]):
            with self.subTest(failures):
                event = self.event(patch_removes=False)
                self.submit(event, 1, event.team_flag(self.members[0][0]))
                # After the listing's request: the PATCH, its check, the DELETE.
                event.ctfd.inject(*([None] + failures))
                status, lines = event.audit()
                self.assertEqual(status, 0)
                self.assertEqual(len(lines.events("retry")), len(failures))
                self.assertEqual([line["method"] for line in lines.events("incident")],
                                 ["delete"])
                self.assertEqual(event.ctfd.solves(event.challenge), [])

    def test_an_expired_token_stops_it_after_a_few_tries_and_says_so(self):
        event = self.event()
        self.submit(event, 1, event.team_flag(self.members[0][0]))
        event.ctfd.token_expired = True
        clock = Clock()
        with contextlib.redirect_stderr(io.StringIO()) as said:
            status, lines = event.audit(clock=clock, passes=5)
        self.assertEqual(status, 3)
        self.assertEqual(clock.sleeps, [1.0, 2.0])
        (refused,) = lines.events("token-refused")
        self.assertRegex(refused["reason"], r"HTTP 401")
        self.assertRegex(said.getvalue(), r"^auditor: .*refused the token.*\n$")
        self.assertNotIn(event.ctfd.admin_token, said.getvalue() + lines.out.getvalue())
        self.assertEqual(event.ctfd.writes(), [])

    def test_one_fano_process_checks_a_whole_pass(self):
        event = self.event()
        for member in (0, 1, 2, 1):
            self.submit(event, member, event.team_flag(self.members[0][0]))
        count = os.path.join(event.scratch, "runs")
        wrapper = event.file("fano", ("#!/bin/sh\necho run >> %s\nexec %s \"$@\"\n"
                                      % (count, TEAM_FANO)).encode())
        os.chmod(wrapper, 0o755)
        lines, clock = Lines(), Clock()
        status = auditor_tool.main(
            ["--ctfd", event.ctfd.url, "--token-file", event.token, "--team-key", event.key,
             "--fano", wrapper, "--flag", event.flag, "--challenge-id", str(event.challenge),
             "--passes", "1"], log=lines.log, clock=clock, sleep=clock.sleep)
        self.assertEqual(status, 0)
        self.assertEqual(len(lines.events("incident")), 3)
        # One run checks the key and the flags at the start, one the pass.
        with open(count) as runs:
            self.assertEqual(len(runs.read().splitlines()), 2)


def run_tool(path, *arguments):
    return subprocess.run([path, *arguments], capture_output=True, text=True, timeout=SECONDS,
                          env=dict(os.environ, COLUMNS="80"))


class AsAnOperatorRunsThem(unittest.TestCase):
    def test_help_names_every_option_with_its_default(self):
        common = ["--ctfd", "--token-file", "--team-key", "--challenge", "--fano", "--timeout"]
        for path, own in ((TICKETS, ["--field", "--every"]),
                          (AUDITOR, ["--flag", "--previous-flag", "--challenge-id", "--period",
                                     "--dry-run", "--passes"])):
            with self.subTest(os.path.basename(path)):
                result = run_tool(path, "--help")
                self.assertEqual(result.returncode, 0, result.stderr)
                entries = help_entries(result.stdout)
                self.assertEqual(sorted(entries), sorted(["-h", *common, *own]))
                for option in common + own:
                    self.assertRegex(entries[option], r"\w.*\((default: [^)]+|.*no default)\)$",
                                     option)

    def test_refusals_are_one_line_and_never_quote_a_secret(self):
        event = Event(self)
        event.challenge = event.ctfd.add_challenge(("regex", event.regex(), "case_sensitive"))
        short_key = event.file("short.key", b"k" * 31)
        bad_token = event.file("bad.token", b"two words\n")
        base = ["--ctfd", event.ctfd.url, "--fano", TEAM_FANO]
        audit = ["--flag", event.flag, "--challenge-id", str(event.challenge), "--passes", "1"]
        cases = [
            ("a short team key", base + ["--token-file", event.token, "--team-key", short_key],
             1, r"at least 32"),
            ("no token file", base + ["--token-file", event.scratch + "/none", "--team-key",
                                      event.key], 1, r"cannot read --token-file"),
            ("a token file that holds no token", base + ["--token-file", bad_token,
                                                         "--team-key", event.key], 1,
             r"does not hold one token"),
            ("not an address", ["--ctfd", "ctf.example.org", "--fano", TEAM_FANO,
                                "--token-file", event.token, "--team-key", event.key], 1,
             r"not an http"),
            ("a bad challenge name", base + ["--token-file", event.token, "--team-key",
                                             event.key, "--challenge", "a b"], 1,
             r"--challenge must be"),
            ("a timeout out of range", base + ["--token-file", event.token, "--team-key",
                                               event.key, "--timeout", "0"], 2, r"--timeout"),
        ]
        for name, arguments, status, reason in cases:
            for path, extra in ((TICKETS, []), (AUDITOR, audit)):
                with self.subTest(name, tool=os.path.basename(path)):
                    result = run_tool(path, *arguments, *extra)
                    self.assertEqual(result.returncode, status, result.stderr)
                    self.assertEqual(result.stdout, "")
                    self.assertRegex(result.stderr.splitlines()[-1], reason)
                    if status == 1:
                        self.assertEqual(len(result.stderr.splitlines()), 1)
                    self.assertNotIn(event.ctfd.admin_token, result.stderr)
                    self.assertNotIn("kkkk", result.stderr)
        self.assertEqual(event.ctfd.requests, [])


if __name__ == "__main__":
    unittest.main()
