#!/usr/bin/env python3
"""Solves the challenge service's proof of work, with Python's standard
library alone (`fano pow solve` does the same, faster):

    python3 pow.py solve fano-pow.D.X

prints the line to send back. The puzzle: y = X; D times, y = sqrt(y XOR 1)
modulo the prime 2^1279 - 1, each square root being y^(2^1277).
"""
import re
import sys

PRIME = 2**1279 - 1
CHALLENGE = re.compile(r"^fano-pow\.([1-9][0-9]*)\.([0-9a-f]{32})$")


def solve(challenge):
    match = CHALLENGE.match(challenge)
    if not match or int(match.group(1)) > 1000:
        raise ValueError("not a proof-of-work challenge: %s" % challenge)
    y = int(match.group(2), 16)
    for _ in range(int(match.group(1))):
        y = pow(y ^ 1, 2**1277, PRIME)
    return format(y, "x")


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "solve":
        sys.exit("usage: pow.py solve CHALLENGE")
    try:
        print(solve(sys.argv[2]))
    except ValueError as error:
        sys.exit("pow.py: %s" % error)


if __name__ == "__main__":
    main()
