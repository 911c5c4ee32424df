"""The CTFd description's ways to play with a ticket, run as a player runs
them: the nc line (no proof of work), pow.py's line (with one) and the
pwntools snippet (with a proof of work and without), each in a player's directory holding only the
ticket, the message, pow.py and a stand-in for pwntools (pwn_stand_in.py
as pwn.py). Shared by the operator's tests (against a stand-in service)
and the solver's (against fano-server)."""
import os
import re
import shutil
import subprocess
import tempfile

from loopback import ROOT, SECONDS, write_file

PWN_STAND_IN = os.path.join(ROOT, "tests", "pwn_stand_in.py")

# (name, ctfd-challenge's options, where the description holds the way,
# how it runs, whether the service asks a proof of work)
WAYS = [
    ("nc", [], r"`(cat ticket message \| nc \S+ \d+)`", ["sh", "-c"], False),
    ("pwntools", [], r"```python\n(.*?)```", ["python3", "-c"], False),
    ("pwntools with a proof of work", ["--pow"], r"```python\n(.*?)```", ["python3", "-c"], True),
    ("pow.py play", ["--pow"], r"`(python3 pow\.py play --ticket-file ticket \S+ \d+ message)`",
     ["sh", "-c"], True),
]


def play(description, pattern, command, ticket, message):
    """Runs the way `pattern` finds in `description` with `ticket` (one
    line, as the description has players write it) and `message`; the
    finished process."""
    code = re.search(pattern, description, re.S).group(1)
    player = tempfile.mkdtemp(prefix="described-play-")
    try:
        write_file(os.path.join(player, "ticket"), ticket + b"\n")
        write_file(os.path.join(player, "message"), message)
        shutil.copy(PWN_STAND_IN, os.path.join(player, "pwn.py"))
        shutil.copy(os.path.join(ROOT, "deploy", "pow.py"), player)
        return subprocess.run([*command, code], cwd=player, capture_output=True, timeout=SECONDS)
    finally:
        shutil.rmtree(player)
