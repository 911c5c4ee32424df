#!/usr/bin/python3
"""The alert rules in deploy/k8s/metrics/alerts.yaml: promtool accepts them,
and, on series written here (`promtool test rules`), each alert fires when it
should and stays quiet when it should not.

Needs promtool (Debian's prometheus package) and nothing else: no service
runs, no root.
"""
import os
import subprocess
import tempfile
import unittest

import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RULES = os.path.join(ROOT, "deploy", "k8s", "metrics", "alerts.yaml")

# Every series is one replica's, as Prometheus scrapes it.
TARGET = {"instance": "fano-0:9100", "job": "fano"}
STEP = "15s"


def series(name, values, **labels):
    """One input series of the target: `values` in promtool's notation,
    one sample every STEP from 0."""
    labels = {**TARGET, **labels}
    text = ",".join('%s="%s"' % item for item in sorted(labels.items()))
    return {"series": "%s{%s}" % (name, text), "values": values}


def sessions(listener, outcome, values):
    return series("fano_sessions_total", values, listener=listener, outcome=outcome)


def judgements(per_bucket):
    """fano_judgement_seconds_bucket for {le: promtool values}."""
    return [series("fano_judgement_seconds_bucket", values, le=le)
            for le, values in per_bucket.items()]


SLOW = {"0.5": "0x40", "1": "0x40", "2.5": "0+10x40", "+Inf": "0+10x40"}


# The labels an alert on an accept queue keeps: which queue.
PLAYERS_QUEUE = {"listener": "players", "address": "127.0.0.1:1337"}
PROBE_QUEUE = {"listener": "probe", "address": "127.0.0.1:1338"}


def accept_queue(peak, limit, labels=None):
    labels = labels or PLAYERS_QUEUE
    return [series("fano_accept_queue_peak", peak, **labels),
            series("fano_accept_queue_limit", limit, **labels)]


def first_words(per_bucket):
    """fano_prompt_from_handshake_seconds_bucket for {le: promtool values}."""
    return [series("fano_prompt_from_handshake_seconds_bucket", values, le=le)
            for le, values in per_bucket.items()]


# Prompts every 15 s, all between 0.1 and 0.25 s: a listener that stalls again
# and again.
STALLED = {"0.05": "0x40", "0.1": "0x40", "0.25": "0+20x40", "+Inf": "0+20x40"}

# (what the case shows, alert, input series, when to look, whether it fires:
# False, True, or the labels of the series it fires for)
CASES = [
    ("the pool broken for 45 s", "FanoPoolBroken",
     [series("fano_sandboxes_broken", "0 1x10")], "60s", True),
    ("the pool broken for 15 s", "FanoPoolBroken",
     [series("fano_sandboxes_broken", "0 0 0 1 1")], "60s", False),
    ("a broken pool that recovered", "FanoPoolBroken",
     [series("fano_sandboxes_broken", "0 1 1 0x10")], "2m", False),
    ("a pool never broken", "FanoPoolBroken",
     [series("fano_sandboxes_broken", "0x20")], "4m", False),

    ("10% of players busy for 4 minutes", "FanoBusyAnswers",
     [sessions("players", "solved", "0+9x20"), sessions("players", "busy", "0+1x20")],
     "4m", True),
    ("10% of players refused with sandbox-error", "FanoBusyAnswers",
     [sessions("players", "answered", "0+9x20"), sessions("players", "sandbox-error", "0+1x20")],
     "4m", True),
    ("3% of players busy", "FanoBusyAnswers",
     [sessions("players", "solved", "0+97x20"), sessions("players", "busy", "0+3x20")],
     "4m", False),
    ("10% busy for one minute only", "FanoBusyAnswers",
     [sessions("players", "solved", "0+9x20"), sessions("players", "busy", "0+1x4 4x16")],
     "3m", False),
    ("10% busy for 90 s of a look at 2 minutes", "FanoBusyAnswers",
     [sessions("players", "solved", "0+9x20"), sessions("players", "busy", "0+1x20")],
     "1m45s", False),
    ("the probes' busy lines are not the players'", "FanoBusyAnswers",
     [sessions("players", "solved", "0+9x20"), sessions("probe", "busy", "0+1x20")],
     "4m", False),
    ("an address over its cap is not a busy service", "FanoBusyAnswers",
     [sessions("players", "solved", "0+9x20"), sessions("players", "refused-per-peer", "0+5x20")],
     "4m", False),
    ("no sessions at all", "FanoBusyAnswers",
     [sessions("players", "solved", "0x20"), sessions("players", "busy", "0x20")], "4m", False),

    ("the mounted flag refused for 2 minutes", "FanoFlagRefused",
     [series("fano_flag_mounted_refused", "0 1x10")], "2m", True),
    ("the mounted flag refused for 30 s", "FanoFlagRefused",
     [series("fano_flag_mounted_refused", "0 0 0 1 1 1")], "75s", False),
    ("a refused flag replaced by a good one", "FanoFlagRefused",
     [series("fano_flag_mounted_refused", "0 1 1 1 1 1 1 0x10")], "3m", False),

    ("every judgement between 1 and 2.5 s for 6 minutes", "FanoJudgeLatency",
     judgements(SLOW), "6m", True),
    ("judgements past the last bucket", "FanoJudgeLatency",
     judgements({"0.5": "0x40", "1": "0x40", "2.5": "0x40", "+Inf": "0+10x40"}), "6m", True),
    ("slow judgements for 4 minutes only", "FanoJudgeLatency", judgements(SLOW), "4m", False),
    ("every judgement under 0.5 s", "FanoJudgeLatency",
     judgements({"0.5": "0+10x40", "1": "0+10x40", "2.5": "0+10x40", "+Inf": "0+10x40"}),
     "6m", False),
    ("five judgements in 100 over 1 s", "FanoJudgeLatency",
     judgements({"0.5": "0+95x40", "1": "0+95x40", "2.5": "0+100x40", "+Inf": "0+100x40"}),
     "6m", True),
    ("one judgement in 100 over 1 s", "FanoJudgeLatency",
     judgements({"0.5": "0+99x40", "1": "0+99x40", "2.5": "0+100x40", "+Inf": "0+100x40"}),
     "6m", False),
    ("nothing judged", "FanoJudgeLatency",
     judgements({"0.5": "0x40", "1": "0x40", "2.5": "0x40", "+Inf": "0x40"}), "6m", False),

    ("a queue at 60% of its limit for 75 s", "FanoAcceptQueueHalfFull",
     accept_queue("0 0 20x10", "32x12"), "105s", PLAYERS_QUEUE),
    ("a queue at 60% for 45 s only", "FanoAcceptQueueHalfFull",
     accept_queue("0 0 20 20 20 20 0x6", "32x12"), "105s", False),
    ("a queue at 40% for long", "FanoAcceptQueueHalfFull",
     accept_queue("13x20", "32x20"), "4m", False),
    ("one of two listeners over half full", "FanoAcceptQueueHalfFull",
     accept_queue("0x20", "4096x20") +
     accept_queue("12x20", "16x20", PROBE_QUEUE), "4m", PROBE_QUEUE),

    ("prompts at 0.1 to 0.25 s for 3 minutes", "FanoPromptLatency",
     first_words(STALLED), "4m", True),
    ("prompts past the last bucket", "FanoPromptLatency",
     first_words({"0.05": "0x40", "0.1": "0x40", "0.25": "0x40", "+Inf": "0+5x40"}), "4m", True),
    ("one stall, then quick prompts", "FanoPromptLatency",
     first_words({"0.05": "0 0 0+100x38", "0.1": "0 0 0+100x38", "0.25": "0 20 20+100x38",
                  "+Inf": "0 20 20+100x38"}), "4m", False),
    ("slow prompts for 90 s only", "FanoPromptLatency", first_words(STALLED), "1m45s", False),
    ("every prompt under 0.05 s", "FanoPromptLatency",
     first_words({"0.05": "0+50x40", "0.1": "0+50x40", "0.25": "0+50x40", "+Inf": "0+50x40"}),
     "4m", False),

    ("log lines dropped a minute ago", "FanoLogLinesDropped",
     [series("fano_log_lines_dropped_total", "0 0 0 5x10")], "90s", True),
    ("log lines dropped again after a restart", "FanoLogLinesDropped",
     [series("fano_log_lines_dropped_total", "5x20 0 1 2 3")], "6m", True),
    ("log lines dropped 6 minutes ago", "FanoLogLinesDropped",
     [series("fano_log_lines_dropped_total", "0 5x40")], "7m", False),
    ("no log line dropped", "FanoLogLinesDropped",
     [series("fano_log_lines_dropped_total", "0x40")], "7m", False),
    ("a restarted service, its count back to 0", "FanoLogLinesDropped",
     [series("fano_log_lines_dropped_total", "3x20 0x20")], "7m", False),
]


def rules():
    """{alert name: its rule} from the rules file."""
    with open(RULES) as file:
        groups = yaml.safe_load(file)["groups"]
    return {rule["alert"]: rule for group in groups for rule in group["rules"]}


def expected(rule, fires):
    """The alert promtool should see firing: the rule's labels, the target's
    and those of the series it fires for, and its annotations."""
    series_labels = fires if isinstance(fires, dict) else {}
    return {"exp_labels": {**rule["labels"], **TARGET, **series_labels},
            "exp_annotations": rule.get("annotations", {})}


def rules_test(cases):
    """A promtool test file: one test group per case, named by it."""
    alerts = rules()
    return {
        "rule_files": [RULES],
        "evaluation_interval": STEP,
        "tests": [{
            "name": "%s: %s %s" % (alert, name, "fires" if fires else "stays quiet"),
            "interval": STEP,
            "input_series": inputs,
            "alert_rule_test": [{
                "eval_time": at,
                "alertname": alert,
                "exp_alerts": [expected(alerts[alert], fires)] if fires else [],
            }],
        } for name, alert, inputs, at, fires in cases],
    }


def promtool(*arguments):
    return subprocess.run(["promtool", *arguments], capture_output=True, text=True,
                          check=False, timeout=60)


class AlertRules(unittest.TestCase):
    def test_promtool_checks_the_rules(self):
        checked = promtool("check", "rules", RULES)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_every_alert_has_a_case_that_fires_and_one_that_does_not(self):
        for alert in rules():
            with self.subTest(alert):
                seen = {bool(fires) for _, name, _, _, fires in CASES if name == alert}
                self.assertEqual(seen, {True, False})

    def test_each_alert_fires_exactly_when_it_should(self):
        # One run for every case: promtool names each group that fails.
        with tempfile.TemporaryDirectory() as workdir:
            path = os.path.join(workdir, "alerts_test.yaml")
            with open(path, "w") as file:
                yaml.safe_dump(rules_test(CASES), file)
            tested = promtool("test", "rules", path)
            self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)

if __name__ == "__main__":
    unittest.main()
