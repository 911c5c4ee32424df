"""Which fano mints tickets and team flags for the tests and the bench: the
build's own once it has `ticket` and `team-flag`, else the stand-in
tests/fake_fano_teams.py, which hands every other subcommand to the build's
fano (FANO_REAL, set here for the processes started after)."""
import os
import re
import subprocess

from loopback import FANO, ROOT, SECONDS

STAND_IN = os.path.join(ROOT, "tests", "fake_fano_teams.py")


def has_team_commands(fano):
    """Whether fano's help for each command is that command's own (for an
    unknown one it prints its general help)."""
    for command in ("ticket", "team-flag"):
        result = subprocess.run([fano, command, "--help"], capture_output=True, text=True,
                                timeout=SECONDS)
        if result.returncode != 0 or not re.search(r"^Usage: \S+ %s\b" % command,
                                                   result.stdout, re.M):
            return False
    return True


def team_fano():
    if has_team_commands(FANO):
        return FANO
    os.environ["FANO_REAL"] = FANO
    return STAND_IN


TEAM_FANO = team_fano()


def run_team_fano(*arguments):
    """What TEAM_FANO prints; an AssertionError with its reason when it fails."""
    result = subprocess.run([TEAM_FANO, *arguments], capture_output=True, text=True,
                            timeout=SECONDS)
    assert result.returncode == 0, result.stderr
    return result.stdout
