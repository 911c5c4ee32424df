"""What the CTFd tools share: CTFd's admin API as it behaves (the token read
only on JSON requests, pages of at most 100, 401/403 for a dead token), the
back-off on its failures, their logfmt lines, the ticket's team field, and
how they run `fano`. Python's standard library only, so that the
challenge's image can run the auditor with little more than the healthcheck
needs.

Used by deploy/ctfd/tickets and deploy/ctfd/auditor, and by
deploy/ctfd-challenge for the field's name.
"""
import datetime
import http.client
import json
import os
import re
import subprocess
import sys
import urllib.error
import urllib.parse
import urllib.request

# The operator's scripts' own way of finding fano, one folder up.
sys.path.insert(1, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from fano_tool import FANO_PLACES, find_fano  # noqa: E402

# CTFd's largest page; fewer requests per pass.
PER_PAGE = 100
# A bound on any one listing's pages (a million rows), so that a scoreboard
# that keeps saying "next" cannot hold a pass for ever.
MOST_PAGES = 10000
# Back-off after a failed request: doubling from the first wait to the most.
FIRST_WAIT, MOST_WAIT = 1.0, 60.0
# A refused token does not heal by waiting; a few tries ride out a proxy's
# hiccup, then the tool stops and says so.
REFUSED_TRIES = 3
# How long `fano` may take over one batch (10,000 flags take well under a
# second).
FANO_SECONDS = 120
# A team id and a challenge's name, as fano takes them.
NAME = re.compile(r"[A-Za-z0-9_.-]{1,64}")


class Unavailable(Exception):
    """CTFd did not answer usefully (down, a timeout, a 5xx, a 429): worth
    another try after a wait."""


class Refused(Exception):
    """CTFd did not take the token (401, 403, or a redirect to its login
    page): only the operator can mend it."""


class Failure(Exception):
    """A fault of the setup that no retry mends: one line, and the tool
    stops."""


def ticket_field_name(challenge):
    """The team field that holds the ticket, named for players to find it."""
    return "Ticket for %s" % challenge


def ticket_field_description(challenge):
    return ("Your team's ticket for the challenge %s: the service asks for it first. "
            "The organisers fill it in; leave it empty when registering, and do not "
            "change it." % challenge)


def logfmt_value(text):
    """A logfmt value: bare when it can be, else quoted with the escapes every
    reader knows."""
    text = str(text)
    if text and re.fullmatch(r'[!-~\u00a0-\U0010ffff]+', text) and not re.search(r'["\\=]',
                                                                                   text):
        return text
    escapes = {"\n": "\\n", "\t": "\\t", "\r": "\\r", '"': '\\"', "\\": "\\\\"}
    return '"%s"' % "".join(
        escapes.get(char, "\\u%04X" % ord(char) if ord(char) < 0x20 or 0x7F <= ord(char) < 0xA0
                    else char) for char in text)


class Log:
    """One logfmt line per event on standard output, flushed at once so that
    a collector sees incidents as they happen."""

    def __init__(self, now=None, out=None):
        self.now = now or (lambda: datetime.datetime.now(datetime.timezone.utc))
        self.out = out or sys.stdout

    def __call__(self, event, **fields):
        stamp = self.now().strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"
        pairs = ["time=" + stamp, "event=" + event]
        pairs += ["%s=%s" % (key, logfmt_value(value)) for key, value in fields.items()
                  if value is not None]
        self.out.write(" ".join(pairs) + "\n")
        self.out.flush()


def read_token(path):
    """The admin token from its file; a Failure that never quotes it."""
    try:
        with open(path, "rb") as file:
            token = file.read().strip()
    except OSError as error:
        raise Failure("cannot read --token-file %s: %s" % (path, error.strerror)) from None
    if not re.fullmatch(rb"[!-~]{1,200}", token):
        raise Failure("--token-file %s does not hold one token (CTFd's admin token, "
                      "ctfd_ and 64 hex digits, alone in the file)" % path)
    return token.decode()


def check_address(address):
    """CTFd's base address, without a trailing slash."""
    if not re.fullmatch(r"https?://[^\s/?#]+(/[^\s?#]*)?", address):
        raise Failure("--ctfd %s is not an http:// or https:// address" % address)
    return address.rstrip("/")


def check_name(text, what):
    if not NAME.fullmatch(text):
        raise Failure("%s must be 1 to 64 of A-Z a-z 0-9 _ - ." % what)
    return text


class NoRedirect(urllib.request.HTTPRedirectHandler):
    """A redirect comes back as the answer: it means CTFd did not take the
    token, and following it would only fetch the login page."""

    def redirect_request(self, *_):
        return None


class Ctfd:
    """CTFd's admin API with the token: every request JSON, so that CTFd
    reads the token at all; no redirect followed."""

    def __init__(self, address, token, timeout):
        self.address = address
        self.timeout = timeout
        self.opener = urllib.request.build_opener(NoRedirect)
        self.headers = {"Authorization": "Token " + token, "Content-Type": "application/json",
                        "Accept": "application/json"}

    def send(self, method, path, params, body):
        """The answer's status, body and Location; an Unavailable when there
        is none."""
        where = "%s %s" % (method, path)
        url = self.address + path + ("?" + urllib.parse.urlencode(params) if params else "")
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(url, data=data, method=method, headers=self.headers)
        try:
            try:
                with self.opener.open(request, timeout=self.timeout) as answer:
                    return answer.status, answer.read(), None
            except urllib.error.HTTPError as error:
                with error:
                    return error.code, error.read(), error.headers.get("Location")
        except urllib.error.URLError as error:
            if isinstance(error.reason, TimeoutError):
                raise Unavailable("%s: no answer within %gs" % (where, self.timeout)) from None
            reason = error.reason
            raise Unavailable("%s: %s" % (where, reason if isinstance(reason, str)
                                          else type(reason).__name__)) from None
        except TimeoutError:
            raise Unavailable("%s: no answer within %gs" % (where, self.timeout)) from None
        except (OSError, http.client.HTTPException) as error:
            raise Unavailable("%s: %s" % (where, type(error).__name__)) from None

    def call(self, method, path, params=None, body=None, missing_ok=False):
        """The answer's JSON; None for a 404 when missing_ok."""
        where = "%s %s" % (method, path)
        status, text, location = self.send(method, path, params, body)
        if status in (401, 403):
            raise Refused("%s: CTFd refused the token (HTTP %d): expired, deleted or not an "
                          "admin's" % (where, status))
        if 300 <= status < 400:
            raise Refused("%s: CTFd redirected to %s: it did not take the token (is --ctfd "
                          "CTFd's own address?)" % (where, location or "?"))
        if status == 404 and missing_ok:
            return None
        if not 200 <= status < 300:
            raise Unavailable("%s: HTTP %d" % (where, status))
        try:
            data = json.loads(text)
        except ValueError:
            raise Unavailable("%s: the answer is not JSON" % where) from None
        if not isinstance(data, dict):
            raise Unavailable("%s: the answer is not a JSON object" % where)
        return data


class Patient:
    """Calls CTFd again after each failure with a doubling wait, logging each
    retry; gives up on a refused token after a few tries, and on anything
    after `tries` when it is set (a one-off run)."""

    def __init__(self, ctfd, log, sleep, tries=None):
        self.ctfd = ctfd
        self.log = log
        self.sleep = sleep
        self.tries = tries

    def call(self, *arguments, **options):
        wait, failures, refusals = FIRST_WAIT, 0, 0
        while True:
            try:
                return self.ctfd.call(*arguments, **options)
            except Refused as error:
                refusals += 1
                if refusals >= REFUSED_TRIES:
                    raise
                reason = error
            except Unavailable as error:
                failures += 1
                if self.tries is not None and failures >= self.tries:
                    raise
                reason = error
            self.log("retry", reason=str(reason), wait="%gs" % wait)
            self.sleep(wait)
            wait = min(2 * wait, MOST_WAIT)

    def pages(self, path, params, missing_ok=False):
        """Every row of a listing, all pages, as CTFd paginates it; None for
        a listing that is not there when missing_ok."""
        rows = []
        for page in range(1, MOST_PAGES + 1):
            answer = self.call("GET", path, params=dict(params, page=page, per_page=PER_PAGE),
                               missing_ok=missing_ok and page == 1)
            if answer is None:
                return None
            data = answer.get("data")
            if not isinstance(data, list):
                raise Unavailable("GET %s: no list of rows in the answer" % path)
            rows += data
            pagination = (answer.get("meta") or {}).get("pagination") or {}
            if not pagination.get("next"):
                return rows
        raise Failure("GET %s: more than %d pages" % (path, MOST_PAGES))


def add_common_options(parser):
    """The options both tools take, worded alike."""
    parser.add_argument("--ctfd", required=True, metavar="URL",
                        help="CTFd's address, e.g. https://ctf.example.org (required; no default)")
    parser.add_argument("--token-file", required=True, metavar="FILE",
                        help="a file holding an admin's access token (CTFd: Settings, Access "
                             "Tokens); never give the token itself (required; no default)")
    parser.add_argument("--team-key", required=True, metavar="FILE",
                        help="the team key the service checks tickets with (required; no "
                             "default)")
    parser.add_argument("--challenge", default="fano", metavar="NAME",
                        help="the challenge's name that binds tickets and team flags, as the "
                             "service has it (default: fano)")
    parser.add_argument("--fano", metavar="PATH",
                        help="the operator tool (default: %s)" % " else ".join(
                            os.path.relpath(place, os.path.dirname(os.path.dirname(
                                os.path.dirname(os.path.abspath(__file__)))))
                            for place in FANO_PLACES))
    parser.add_argument("--timeout", type=float, default=10.0, metavar="SECONDS",
                        help="how long one request to CTFd may take, 0.1 to 300 "
                             "(default: 10)")


def common_refusal(args):
    """Why the shared options cannot run, or None."""
    if not 0.1 <= args.timeout <= 300:
        return "--timeout must be 0.1 to 300 seconds"
    return None


def run_fano(fano, arguments, stdin=b""):
    """fano's standard output; a Failure with its own reason when it fails
    (its messages never quote a key or a flag)."""
    try:
        result = subprocess.run([fano, *arguments], input=stdin, capture_output=True,
                                timeout=FANO_SECONDS)
    except (OSError, subprocess.SubprocessError) as error:
        raise Failure("cannot run %s: %s" % (fano, error)) from None
    if result.returncode != 0:
        reason = result.stderr.decode(errors="replace").strip().splitlines() or [
            "status %d, no reason given" % result.returncode]
        raise Failure("fano: %s" % reason[-1].removeprefix("fano: "))
    return result.stdout.decode(errors="replace")
