"""The build's fano, which mints tickets and team flags for the tests and
the bench."""
import subprocess

from loopback import FANO, SECONDS

TEAM_FANO = FANO


def run_team_fano(*arguments):
    """What TEAM_FANO prints; an AssertionError with its reason when it fails."""
    result = subprocess.run([TEAM_FANO, *arguments], capture_output=True, text=True,
                            timeout=SECONDS)
    assert result.returncode == 0, result.stderr
    return result.stdout
