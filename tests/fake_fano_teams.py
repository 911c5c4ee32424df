#!/usr/bin/python3
"""A stand-in for `fano ticket` and `fano team-flag`, for the CTFd tools'
tests until the real commands are built: the same input and output, lines
and statuses, with a MAC of its own (HMAC-SHA256 from Python's hmac). It is
not the real thing: nothing here is handed out or deployed. Every other
subcommand is passed to the real fano named by FANO_REAL.

    fake_fano_teams.py ticket --team-key FILE [--challenge NAME] [--teams FILE] [TEAM...]
    fake_fano_teams.py team-flag --team-key FILE --flag FILE... [--challenge NAME] TEAM
    fake_fano_teams.py team-flag ... --check FLAG|-
    fake_fano_teams.py team-flag --flag FILE --regex
"""
import argparse
import base64
import hashlib
import hmac
import os
import re
import sys

TEAM = r"[A-Za-z0-9_.-]{1,64}"
TAG_LENGTH = 16
TAG = r"[a-z2-7]{%d}" % TAG_LENGTH


class Usage(Exception):
    """A usage or file error: one line on stderr, status 2 (1 for ticket)."""


def mac(key, label, *fields):
    """Lowercase base32 of an HMAC over the label and length-prefixed fields."""
    message = label + b"".join(b"%d:" % len(field) + field for field in fields)
    digest = hmac.new(key, message, hashlib.sha256).digest()
    return base64.b32encode(digest).decode().rstrip("=").lower()


def read_key(path):
    try:
        with open(path, "rb") as file:
            key = file.read()
    except OSError as error:
        raise Usage("cannot read the team key %s: %s" % (path, error.strerror)) from None
    if len(key) < 32:
        raise Usage("the team key %s is shorter than 32 bytes" % path)
    return key


def read_base(path):
    """The base flag as `fano flag` reads it: less one trailing line feed."""
    try:
        with open(path, "rb") as file:
            return file.read().decode().removesuffix("\n")
    except (OSError, UnicodeDecodeError) as error:
        raise Usage("cannot read the flag %s: %s" % (path, error)) from None


def checked_name(text, what):
    if not re.fullmatch(TEAM, text):
        raise Usage("%s is not 1 to 64 of A-Z a-z 0-9 _ - ." % what)
    return text


def ticket(key, challenge, team):
    return "ticket{%s:%s}" % (team, mac(key, b"ticket", challenge.encode(), team.encode())[:26])


def tag(key, challenge, team, base):
    return mac(key, b"team-flag", challenge.encode(), team.encode(), base.encode())[:TAG_LENGTH]


def split_base(base):
    """The text before and after the team's part: P{X} gives P{X: and }."""
    if re.fullmatch(r"[^{}]*\{[^{}]*\}", base):
        return base[:-1] + ":", "}"
    return base + ":", ""


def team_flag(key, challenge, team, base):
    head, tail = split_base(base)
    return "%s%s:%s%s" % (head, team, tag(key, challenge, team, base), tail)


def regex(base):
    head, tail = split_base(base)
    return re.escape(head) + TEAM + ":" + TAG + re.escape(tail)


def check(key, challenge, bases, flag):
    """`valid TEAM`, or `invalid malformed`/`invalid forged`."""
    well_formed = False
    for base in bases:
        head, tail = split_base(base)
        match = re.fullmatch(re.escape(head) + "(" + TEAM + "):(" + TAG + ")" + re.escape(tail),
                             flag)
        if not match:
            continue
        well_formed = True
        if hmac.compare_digest(match.group(2), tag(key, challenge, match.group(1), base)):
            return "valid " + match.group(1)
    return "invalid forged" if well_formed else "invalid malformed"


def ticket_command(args):
    key = read_key(args.team_key)
    challenge = checked_name(args.challenge, "the challenge's name")
    teams = []
    if args.teams:
        try:
            with open(args.teams, encoding="utf-8") as file:
                teams = [line.strip() for line in file if line.strip()]
        except (OSError, UnicodeDecodeError) as error:
            raise Usage("cannot read --teams %s: %s" % (args.teams, error)) from None
    teams += args.team
    lines = [ticket(key, challenge, checked_name(team, "a team id")) for team in teams]
    sys.stdout.write("".join(line + "\n" for line in lines))
    return 0


def team_flag_command(args):
    bases = [read_base(path) for path in args.flag]
    if args.regex:
        print(regex(bases[0]))
        return 0
    key = read_key(args.team_key)
    challenge = checked_name(args.challenge, "the challenge's name")
    if args.check == "-":
        for line in sys.stdin:
            sys.stdout.write(check(key, challenge, bases, line.strip()) + "\n")
            sys.stdout.flush()
        return 0
    if args.check is not None:
        verdict = check(key, challenge, bases, args.check)
        print(verdict.removeprefix("valid ") if verdict.startswith("valid ") else
              verdict.replace("invalid ", "invalid: "))
        return 0 if verdict.startswith("valid ") else 1
    if not args.team:
        raise Usage("give a TEAM, --check or --regex")
    print(team_flag(key, challenge, checked_name(args.team, "a team id"), bases[0]))
    return 0


def parser():
    result = argparse.ArgumentParser(prog="fano")
    commands = result.add_subparsers(dest="command", required=True)
    tickets = commands.add_parser("ticket")
    tickets.add_argument("--team-key", required=True)
    tickets.add_argument("--challenge", default="fano")
    tickets.add_argument("--teams")
    tickets.add_argument("team", nargs="*")
    flags = commands.add_parser("team-flag")
    flags.add_argument("--team-key")
    flags.add_argument("--flag", action="append", required=True)
    flags.add_argument("--challenge", default="fano")
    flags.add_argument("--check")
    flags.add_argument("--regex", action="store_true")
    flags.add_argument("team", nargs="?")
    return result


def main():
    if len(sys.argv) > 1 and sys.argv[1] not in ("ticket", "team-flag"):
        os.execv(os.environ["FANO_REAL"], [os.environ["FANO_REAL"], *sys.argv[1:]])
    args = parser().parse_args()
    try:
        if args.command == "team-flag" and not args.regex and not args.team_key:
            raise Usage("--team-key is required")
        sys.exit(ticket_command(args) if args.command == "ticket" else team_flag_command(args))
    except Usage as error:
        print("fano: %s" % error, file=sys.stderr)
        sys.exit(1 if args.command == "ticket" else 2)


if __name__ == "__main__":
    main()
