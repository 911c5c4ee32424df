#!/usr/bin/env python3
"""The player's side of the challenge service, with Python's standard
library alone.

    python3 pow.py solve fano-pow.D.X

prints the line to send back for a proof of work (`fano pow solve` does the
same, faster). The puzzle: y = X; D times, y = sqrt(y XOR 1) modulo the
prime 2^1279 - 1, each square root being y^(2^1277).

    python3 pow.py play [--ticket TICKET | --ticket-file FILE] HOST PORT [MESSAGE_FILE]

plays once: it sends the team's ticket when the service asks for one
(`Ticket please:`), answers the proof of work when the service asks one,
waits for the prompt, sends the message (the file, or standard input,
exactly as it is, in one write) and copies everything the service sends to
standard output until the service closes. The ticket is never printed.
"""
import argparse
import os
import re
import socket
import sys
import time

PRIME = 2**1279 - 1
CHALLENGE = re.compile(r"^fano-pow\.([1-9][0-9]*)\.([0-9a-f]{32})$")
# Where the service names its challenge, whatever the words around it.
CHALLENGE_IN_LINE = re.compile(rb"fano-pow\.[0-9]+\.[0-9a-f]+")
PROMPT = b"Say something:\n"
# The service's first line when it asks for the team's ticket, and how its
# one line for a refused ticket begins.
TICKET_PLEASE = b"Ticket please:\n"
TICKET_REFUSED = b"ticket: "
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


# A refused connect is tried again a few times, a tenth of a second apart:
# a service that restarts refuses for a moment.
CONNECT_TRIES = 3


def connect_retrying(address, timeout):
    """socket.create_connection, a refused connect tried again."""
    for attempt in range(CONNECT_TRIES):
        try:
            return socket.create_connection(address, timeout=timeout)
        except ConnectionRefusedError:
            if attempt == CONNECT_TRIES - 1:
                raise
            time.sleep(0.1)


class Service:
    """A connection that copies all it receives to standard output."""

    def __init__(self, host, port):
        self.socket = connect_retrying((host, port), TIMEOUT)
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


def first_line(service):
    """The first line not yet taken, line end included; None when the
    service closed before a whole one."""
    if not service.read_until(b"\n"):
        return None
    return service.received[:service.received.index(b"\n") + 1]


def give_ticket(service, ticket):
    """Sends the ticket when the service's first line asks for it; fails at
    once when it asks and there is none to send."""
    line = first_line(service)
    if line != TICKET_PLEASE:
        if line is not None and ticket is not None:
            print("pow.py: the service asks for no ticket; none sent", file=sys.stderr)
        return
    if ticket is None:
        raise ValueError("the service asks for your team's ticket first (Ticket please:): "
                         "give --ticket TICKET or --ticket-file FILE")
    service.take_line()
    service.socket.sendall(ticket + b"\n")
    answer = first_line(service)
    if answer is not None and answer.startswith(TICKET_REFUSED):
        raise ConnectionError("the service refuses the ticket (%s)"
                              % answer.decode(errors="replace").strip())


def answer_proof_of_work(service):
    """Sends the solution when the service's next line asks for one."""
    line = first_line(service)
    if line is None:
        return
    match = CHALLENGE_IN_LINE.search(line)
    if match:
        service.take_line()
        challenge = match.group(0).decode()
        print("pow.py: solving %s" % challenge, file=sys.stderr)
        service.socket.sendall(solve(challenge).encode() + b"\n")


def play(host, port, message, ticket=None):
    service = Service(host, port)
    try:
        give_ticket(service, ticket)
        answer_proof_of_work(service)
        if not service.read_until(PROMPT):
            raise ConnectionError("the service closed before its prompt")
        # One write: the challenge reads the message with one read.
        service.socket.sendall(message)
        service.read_until()
    finally:
        service.socket.close()


def read_ticket(args):
    """The ticket to send, without spaces or a line end around it; None
    when none is given. A ValueError that never quotes it when it is no
    one line."""
    if args.ticket_file is not None:
        with open(args.ticket_file, "rb") as file:
            text = file.read()
        where = "the ticket file %s" % args.ticket_file
    elif args.ticket is not None:
        text, where = os.fsencode(args.ticket), "--ticket"
    else:
        return None
    ticket = text.strip()
    if not ticket or b"\n" in ticket or b"\r" in ticket:
        raise ValueError("%s must hold one line, your team's ticket" % where)
    return ticket


def arguments():
    parser = argparse.ArgumentParser(
        prog="pow.py", description="The player's side of the challenge service.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    solve_command = commands.add_parser(
        "solve", help="print the line that answers a proof of work",
        description="Print the line that answers a proof of work.")
    solve_command.add_argument("challenge", metavar="CHALLENGE", help="fano-pow.D.X")
    play_command = commands.add_parser(
        "play", help="play once: ticket, proof of work, prompt, message, reply",
        description="Connect, send the ticket if the service asks for one, answer the proof "
                    "of work if one is asked, wait for the prompt, send the message in one "
                    "write with no line end added, and copy all the service sends to "
                    "standard output until it closes (%d s at most for any step)." % TIMEOUT)
    ticket = play_command.add_mutually_exclusive_group()
    ticket.add_argument("--ticket", metavar="TICKET",
                        help="your team's ticket, ticket{...}, sent when the service asks "
                             "\"Ticket please:\" (default: none)")
    ticket.add_argument("--ticket-file", metavar="FILE",
                        help="a file holding your team's ticket on one line (default: none)")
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
        ticket = read_ticket(args)
        if args.message is None:
            message = sys.stdin.buffer.read()
        else:
            with open(args.message, "rb") as file:
                message = file.read()
        play(args.host, args.port, message, ticket)
    except (ValueError, OSError) as error:
        sys.exit("pow.py: %s" % error)


if __name__ == "__main__":
    main()
