#!/usr/bin/python3
"""The intended solution, from what players download alone:

    solution/solve.py [--ticket TICKET | --ticket-file FILE] DIST HOST PORT

DIST is the challenge's dist/ folder: `challenge`, `corpus.txt` and, when
the service asks a proof of work, `pow.py`. It finds the passage in the
binary, encodes it with the code counted from the corpus, tries the message
on the binary itself (in a scratch directory, beside the corpus and a flag
of its own), and only then plays it against the service, the team's ticket
(when the service asks `Ticket please:`) and proof of work included. It
prints the flag (with tickets, the team's own), and fails with one line and
status 1; it never prints the ticket.

Where the passage is: the gate compares the decoded message with an array
of the passage's bytes that has no terminating NUL, so `strings` shows it
run into whatever string follows it. With a symbol table, the array's
symbol gives its address and its size. Stripped, every prefix of every
printable run (of at least 4 bytes, as `strings` shows them) in the
program's data is a candidate, tried on the binary in order of address,
longest first, until one opens its gate.

The code, as the binary builds it (its decoder read backwards):
- a symbol is a byte value; each starts at count 1, and the corpus adds 1
  for each of its UTF-8 code points, to the symbol of the code point's value
  modulo 256 (each ill-formed byte is one U+FFFD);
- the symbols stay in byte order; a group of them is split in two after the
  symbol where twice the running count is closest to the group's total, the
  later one on a tie; the first half's codes get a 0, the second's a 1, and
  both halves are split again until each holds one symbol;
- a message is the plaintext's codes one after another, cut into 8-bit
  groups, most significant bit first, each sent as the UTF-8 form of its
  value (two bytes from 0x80 up);
- the last group is filled with zeros, unless zeros would spell symbol 0's
  code (all zeros, no longer than the gap); then with the first bits of the
  first code, in symbol order, longer than the gap, which completes nothing.
"""
import argparse
import concurrent.futures
import os
import re
import secrets
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

# The challenge decodes at most this many bytes of a message: a longer one
# can never open the gate, so it is not even tried.
MESSAGE_LIMIT = 500
# The service's first line when it asks for the team's ticket, and how its
# one line for a refused ticket begins.
TICKET_PLEASE = b"Ticket please:"
TICKET_REFUSED = b"ticket: "
# How the service names a proof of work, whatever the words around it.
POW_CHALLENGE = re.compile(rb"fano-pow\.[0-9]+\.[0-9a-f]+")
# The longest the service or a local run may keep us waiting at any step.
SECONDS = 30
ILL_FORMED = 0xFD
PRINTABLE_RUN = re.compile(rb"[\x20-\x7e]{4,}")


class Failure(Exception):
    """What stops the solution, in one line."""


# --- The code ---------------------------------------------------------------

def counts(corpus):
    """Each symbol's count: 1, plus its code points in the corpus."""
    freq = [1] * 256
    # surrogateescape turns each ill-formed byte into one lone surrogate,
    # which no well-formed sequence can decode to.
    for char in corpus.decode("utf-8", "surrogateescape"):
        value = ord(char)
        freq[ILL_FORMED if 0xDC80 <= value <= 0xDCFF else value & 0xFF] += 1
    return freq


def codes(freq):
    """Each symbol's code as a string of "0" and "1"."""
    code = [""] * 256
    groups = [(0, 255)]
    while groups:
        first, last = groups.pop()
        if first == last:
            continue
        total = sum(freq[first:last + 1])
        running, best, split = 0, None, first
        for symbol in range(first, last):
            running += freq[symbol]
            imbalance = abs(2 * running - total)
            if best is None or imbalance <= best:
                best, split = imbalance, symbol
        for symbol in range(first, last + 1):
            code[symbol] += "0" if symbol <= split else "1"
        groups += [(first, split), (split + 1, last)]
    return code


def padding(code, gap):
    """The bits that fill a last group missing `gap` bits."""
    if len(code[0]) > gap:
        return "0" * gap
    return next(bits[:gap] for bits in code if len(bits) > gap)


def encode(code, plaintext):
    """The message that decodes to `plaintext`."""
    bits = "".join(code[byte] for byte in plaintext)
    bits += padding(code, -len(bits) % 8)
    return b"".join(chr(int(bits[at:at + 8], 2)).encode("utf-8")
                    for at in range(0, len(bits), 8))


# --- The binary -------------------------------------------------------------

class Elf:
    """The little a 64-bit little-endian ELF file needs to be read for."""

    SHT_SYMTAB, SHT_NOBITS = 2, 8
    SHF_ALLOC, SHF_EXECINSTR = 0x2, 0x4
    STT_OBJECT = 1

    def __init__(self, data):
        if data[:6] != b"\x7fELF\x02\x01":
            raise Failure("the challenge is not a 64-bit little-endian ELF program")
        self.data = data
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
        try:
            self.sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
                             for i in range(shnum)]
        except struct.error:
            raise Failure("the challenge is a truncated ELF file") from None

    def contents(self, section):
        _, _, _, _, offset, size, *_ = section
        return self.data[offset:offset + size]

    def symbols(self):
        """(name, address, size) of every data object in the symbol table."""
        for section in self.sections:
            if section[1] != self.SHT_SYMTAB:
                continue
            table, names = self.contents(section), self.contents(self.sections[section[6]])
            for at in range(0, len(table) - 23, 24):
                name, info, _, _, address, size = struct.unpack_from("<IBBHQQ", table, at)
                if info & 0xF == self.STT_OBJECT:
                    yield names[name:names.index(b"\0", name)].decode(errors="replace"), \
                        address, size

    def read(self, address, size):
        """The bytes at a virtual address, from the section that holds it."""
        for section in self.sections:
            _, kind, _, start, offset, length, *_ = section
            if kind != self.SHT_NOBITS and start <= address and address + size <= start + length:
                return self.data[offset + address - start:offset + address - start + size]
        return None

    def data_sections(self):
        """(address, bytes) of every loaded section that is not code."""
        for section in self.sections:
            _, kind, flags, address, *_ = section
            if flags & self.SHF_ALLOC and not flags & self.SHF_EXECINSTR \
                    and kind != self.SHT_NOBITS:
                yield address, self.contents(section)


def symbol_candidates(elf):
    """The bytes of each data symbol named for a passage, by its size."""
    for name, address, size in elf.symbols():
        if "passage" in name.lower() and size:
            text = elf.read(address, size)
            if text:
                yield "the symbol %s (%d bytes at 0x%x)" % (name, size, address), text


def run_candidates(elf):
    """Every prefix of every printable run, by address, longest first."""
    seen = set()
    for address, contents in elf.data_sections():
        for run in PRINTABLE_RUN.finditer(contents):
            for end in range(run.end(), run.start(), -1):
                text = contents[run.start():end]
                if text not in seen:
                    seen.add(text)
                    yield "%d bytes at 0x%x" % (len(text), address + run.start()), text


# --- The local gate ---------------------------------------------------------

class LocalGate:
    """The handed-out binary in a scratch directory, beside the handed-out
    corpus and a flag of our own: a message opens it when our flag comes
    back."""

    def __init__(self, dist):
        self.place = tempfile.mkdtemp(prefix="fano-solve-")
        self.binary = os.path.join(self.place, "challenge")
        # A download loses its mode; the copy is ours to make runnable.
        shutil.copyfile(os.path.join(dist, "challenge"), self.binary)
        os.chmod(self.binary, 0o700)
        shutil.copyfile(os.path.join(dist, "corpus.txt"), os.path.join(self.place, "corpus.txt"))
        self.flag = b"flag{local-%s}" % secrets.token_hex(8).encode()
        with open(os.path.join(self.place, "flag"), "wb") as flag:
            flag.write(self.flag + b"\n")

    def reply(self, message):
        try:
            return subprocess.run([self.binary], input=message, capture_output=True,
                                  cwd=self.place, timeout=SECONDS).stdout
        except (OSError, subprocess.TimeoutExpired) as error:
            raise Failure("cannot run the challenge: %s" % error) from None

    def prompt(self):
        """What the binary says before it reads: its reply to nothing."""
        said = self.reply(b"")
        if not said.endswith(b"\n"):
            raise Failure("the challenge does not prompt for a message (it said %r)" % said[:80])
        return said

    def opens(self, message):
        return self.flag in self.reply(message)

    def close(self):
        shutil.rmtree(self.place)


def first_opening(gate, code, candidates, workers):
    """The first candidate, in order, whose message opens the local gate
    as (what it is, its message), or None; and how many were tried."""
    tried = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        while True:
            batch = []
            for where, text in candidates:
                message = encode(code, text)
                if len(message) <= MESSAGE_LIMIT:
                    batch.append((where, message))
                if len(batch) == 4 * workers:
                    break
            if not batch:
                return None, tried
            for (where, message), opened in zip(batch, pool.map(gate.opens,
                                                                 [m for _, m in batch])):
                tried += 1
                if opened:
                    return (where, message), tried


def find_message(dist, workers):
    """The message that opens the handed-out binary, and the prompt."""
    try:
        with open(os.path.join(dist, "challenge"), "rb") as binary:
            elf = Elf(binary.read())
        with open(os.path.join(dist, "corpus.txt"), "rb") as corpus:
            code = codes(counts(corpus.read()))
    except OSError as error:
        raise Failure("%s: %s" % (error.filename, error.strerror)) from None
    gate = LocalGate(dist)
    try:
        prompt = gate.prompt()
        named = list(symbol_candidates(elf))
        found, tried = first_opening(gate, code, iter(named) if named else run_candidates(elf),
                                     workers)
        if found is None:
            if named:
                raise Failure("%s does not open the challenge's gate with the corpus in %s"
                              % (" nor ".join(where for where, _ in named), dist))
            raise Failure("nothing in the challenge opens its gate with the corpus in %s: no "
                          "passage symbol, and none of the %d prefixes of printable runs whose "
                          "message fits in %d bytes" % (dist, tried, MESSAGE_LIMIT))
        where, message = found
        print("solve: the passage is %s: its %d-byte message opened the local gate (%d tried)"
              % (where, len(message), tried), file=sys.stderr)
        return prompt, message
    finally:
        gate.close()


# --- The service ------------------------------------------------------------

def read_until(connection, received, wanted):
    """Reads until `wanted` arrived, or to the close when it is None."""
    while wanted is None or wanted not in received:
        chunk = connection.recv(65536)
        if not chunk:
            if wanted is None:
                return received
            raise Failure("the service closed after %r, before %r" % (received[-80:], wanted))
        received += chunk
    return received


def answer_proof_of_work(connection, line, dist):
    """Sends the answer `pow.py solve` prints for the challenge in `line`."""
    script = os.path.join(dist, "pow.py")
    if not os.path.isfile(script):
        raise Failure("the service asks a proof of work and %s holds no pow.py" % dist)
    challenge = POW_CHALLENGE.search(line).group().decode()
    solved = subprocess.run([sys.executable, script, "solve", challenge], capture_output=True,
                            timeout=600)
    if solved.returncode != 0:
        raise Failure("pow.py solve %s failed: %s"
                      % (challenge, solved.stderr.decode(errors="replace").strip()))
    connection.sendall(solved.stdout)


def give_ticket(connection, first, rest, ticket):
    """Answers the ticket's question; the line that follows it and what
    came after."""
    if ticket is None:
        raise Failure("the service asks for a ticket first (%r): give --ticket TICKET or "
                      "--ticket-file FILE, your team's" % first.decode(errors="replace"))
    connection.sendall(ticket + b"\n")
    first, _, rest = read_until(connection, rest, b"\n").partition(b"\n")
    if first.startswith(TICKET_REFUSED):
        raise Failure("the service refuses the ticket: %r" % first[:120].decode(errors="replace"))
    return first, rest


# As pow.py does (this solver imports nothing of it, and runs it only for a
# proof of work): a refused connect is tried again a few times, a tenth of a
# second apart, as a service that restarts refuses for a moment.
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


def play(host, port, dist, prompt, message, ticket):
    """The flag the service sends for `message`."""
    try:
        with connect_retrying((host, port), SECONDS) as connection:
            received = read_until(connection, b"", b"\n")
            first, _, rest = received.partition(b"\n")
            received = rest
            if first == TICKET_PLEASE:
                first, received = give_ticket(connection, first, rest, ticket)
            if POW_CHALLENGE.search(first):
                answer_proof_of_work(connection, first, dist)
            else:
                received = first + b"\n" + received
            received = read_until(connection, received, prompt)
            if not received.startswith(prompt):
                raise Failure("the service said %r instead of the prompt" % received[:80])
            # The whole message in one write: the challenge reads it once.
            connection.sendall(message)
            reply = read_until(connection, received[len(prompt):], None)
    except OSError as error:
        raise Failure("the service at %s:%d: %s" % (host, port, error)) from None
    # The challenge prints the flag file, then a line end.
    flag = reply.rstrip(b"\n")
    if not flag:
        raise Failure("the service sent nothing for the message that opens the handed-out "
                      "binary: it runs another binary or corpus than %s holds" % dist)
    return flag


def read_ticket(args):
    """The ticket given, stripped; None when none is."""
    if args.ticket_file is not None:
        try:
            with open(args.ticket_file, "rb") as file:
                text = file.read()
        except OSError as error:
            raise Failure("the ticket file %s: %s" % (args.ticket_file, error.strerror)) from None
    elif args.ticket is not None:
        text = os.fsencode(args.ticket)
    else:
        return None
    ticket = text.strip()
    if not ticket or b"\n" in ticket or b"\r" in ticket:
        raise Failure("the ticket must be one line")
    return ticket


def main():
    options = argparse.ArgumentParser(description=__doc__.split("\n\n")[0].replace("\n", " "))
    options.add_argument("dist", help="the downloaded files: challenge, corpus.txt, pow.py")
    options.add_argument("host", help="the service's address")
    options.add_argument("port", type=int, help="the service's port")
    ticket = options.add_mutually_exclusive_group()
    ticket.add_argument("--ticket", metavar="TICKET",
                        help="the team's ticket, sent when the service asks for one")
    ticket.add_argument("--ticket-file", metavar="FILE",
                        help="a file holding the team's ticket on one line")
    options.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                         help="local runs at once (default: the number of CPUs)")
    args = options.parse_args()
    if args.workers < 1:
        options.error("--workers must be at least 1")
    try:
        ticket = read_ticket(args)
        prompt, message = find_message(args.dist, args.workers)
        flag = play(args.host, args.port, args.dist, prompt, message, ticket)
    except Failure as failure:
        sys.exit("solve: %s" % failure)
    sys.stdout.buffer.write(flag + b"\n")


if __name__ == "__main__":
    main()
