#!/usr/bin/env python3
"""The player's side of the challenge service, with Python's standard
library alone.

    python3 pow.py solve fano-pow.D.X

prints the line to send back for a proof of work (`fano pow solve` does the
same, faster). The puzzle: y = X; D times, y = sqrt(y XOR 1) modulo the
prime 2^1279 - 1, each square root being y^(2^1277).

    python3 pow.py play HOST PORT [MESSAGE_FILE]

plays once: it answers the proof of work when the service asks one, waits
for the prompt, sends the message (the file, or standard input, exactly as
it is, in one write) and copies everything the service sends to standard
output until the service closes.
"""
import argparse
import re
import socket
import sys
import time

PRIME = 2**1279 - 1
CHALLENGE = re.compile(r"^fano-pow\.([1-9][0-9]*)\.([0-9a-f]{32})$")
# Where the service names its challenge, whatever the words around it.
CHALLENGE_IN_LINE = re.compile(rb"fano-pow\.[0-9]+\.[0-9a-f]+")
PROMPT = b"Say something:\n"
# How long the service may keep the player waiting at any step.
TIMEOUT = 30.0


def solve(challenge):
    match = CHALLENGE.match(challenge)
    if not match or int(match.group(1)) > 1000:
        raise ValueError("not a proof-of-work challenge: %s" % challenge)
    y = int(match.group(2), 16)
    for _ in range(int(match.group(1))):
        y = pow(y ^ 1, 2**1277, PRIME)
    return format(y, "x")


class Service:
    """A connection that copies all it receives to standard output."""

    def __init__(self, host, port):
        self.socket = socket.create_connection((host, port), timeout=TIMEOUT)
        self.received = b""
        self.closed = False

    def read_until(self, text=None):
        """Reads until `text` has arrived after what was taken, or, with no
        text, until the service closes. True when `text` arrived; raises
        TimeoutError when the service keeps the player waiting too long."""
        deadline = time.monotonic() + TIMEOUT
        while not self.closed and (text is None or text not in self.received):
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("nothing more from the service for %d s" % TIMEOUT)
            self.socket.settimeout(left)
            chunk = self.socket.recv(65536)
            self.closed = not chunk
            self.received += chunk
            sys.stdout.buffer.write(chunk)
            sys.stdout.buffer.flush()
        return text is not None and text in self.received

    def take_line(self):
        """Removes the first line received and returns it."""
        line, _, self.received = self.received.partition(b"\n")
        return line


def answer_proof_of_work(service):
    """Sends the solution when the service's first line asks for one."""
    if not service.read_until(b"\n"):
        return
    first_line = service.received[:service.received.index(b"\n")]
    match = CHALLENGE_IN_LINE.search(first_line)
    if match:
        service.take_line()
        challenge = match.group(0).decode()
        print("pow.py: solving %s" % challenge, file=sys.stderr)
        service.socket.sendall(solve(challenge).encode() + b"\n")


def play(host, port, message):
    service = Service(host, port)
    try:
        answer_proof_of_work(service)
        if not service.read_until(PROMPT):
            raise ConnectionError("the service closed before its prompt")
        # One write: the challenge reads the message with one read.
        service.socket.sendall(message)
        service.read_until()
    finally:
        service.socket.close()


def arguments():
    parser = argparse.ArgumentParser(
        prog="pow.py", description="The player's side of the challenge service.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    solve_command = commands.add_parser(
        "solve", help="print the line that answers a proof of work",
        description="Print the line that answers a proof of work.")
    solve_command.add_argument("challenge", metavar="CHALLENGE", help="fano-pow.D.X")
    play_command = commands.add_parser(
        "play", help="play once: proof of work, prompt, message, reply",
        description="Connect, answer the proof of work if one is asked, wait for the prompt, "
                    "send the message in one write with no line end added, and copy all the "
                    "service sends to standard output until it closes (%d s at most for any "
                    "step)." % TIMEOUT)
    play_command.add_argument("host", metavar="HOST")
    play_command.add_argument("port", metavar="PORT", type=int)
    play_command.add_argument("message", metavar="MESSAGE_FILE", nargs="?",
                              help="the message; standard input when not given")
    return parser.parse_args()


def main():
    args = arguments()
    try:
        if args.command == "solve":
            print(solve(args.challenge))
            return
        if args.message is None:
            message = sys.stdin.buffer.read()
        else:
            with open(args.message, "rb") as file:
                message = file.read()
        play(args.host, args.port, message)
    except (ValueError, OSError) as error:
        sys.exit("pow.py: %s" % error)


if __name__ == "__main__":
    main()
