"""A small fake of CTFd's API on a loopback port, for the CTFd tools' tests
and bench: only the endpoints the tools use, behaving as CTFd 3.7.7 and
3.8.7 were seen to behave.

- The token is read only on a JSON request (`Content-Type:
  application/json`); without it an admin endpoint redirects to the login
  page, and GET /api/v1/teams answers as to an anonymous visitor. An expired
  token gets 401.
- GET /api/v1/teams shows hidden and banned teams only to an admin with
  ?view=admin; listings come in pages of 50, at most 100, with
  meta.pagination; submissions come in no particular order.
- Team fields: a public field's value is shown to everyone; an editable one
  to its own team's members (GET /api/v1/teams/me); any other to admins only.
- PATCH /api/v1/submissions/ID {"type": "incorrect"}: with `patch_removes`
  (3.8.6 and later) the row goes, and it is 404 after; without (3.7.7,
  3.8.0 to 3.8.5) it answers success and changes nothing. DELETE removes.
- A submission is stored stripped of surrounding white space, and judged
  against the challenge's static or regex flags (re.fullmatch, optionally
  case-insensitive).
- Failures on demand: HTTP statuses, answers too late for the client,
  and the whole server down (connections refused) until up() again.
"""
import http.server
import json
import random
import re
import secrets
import sys
import threading
import time
import urllib.parse

DEFAULT_PAGE, MOST_PAGE = 50, 100
# The longest an injected late answer waits, whatever a test asks.
MOST_DELAY = 5.0


class FakeCtfd:
    def __init__(self, patch_removes=True, team_mode=True):
        self.patch_removes = patch_removes
        self.team_mode = team_mode
        self.admin_token = "ctfd_" + secrets.token_hex(32)
        self.token_expired = False
        self.lock = threading.Lock()
        self.teams, self.users, self.fields = {}, {}, {}
        self.challenges, self.submissions = {}, {}
        self.next_id = {"team": 1, "user": 1, "field": 1, "challenge": 1, "submission": 1}
        # Each submission's place in the listings: CTFd promises no order.
        self.order = {}
        self.shuffle = random.Random(7)
        self.injected = []
        # How late a "late" answer comes: past the tools' --timeout in tests.
        self.late_seconds = 1.0
        self.requests = []
        self.server = None
        self.port = None
        self.up()

    # The server itself.

    def up(self):
        """Serves on the same port as before (a new one the first time)."""
        handler = type("Handler", (Handler,), {"fake": self})
        self.server = QuietServer(("127.0.0.1", self.port or 0), handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                         daemon=True).start()

    def down(self):
        """Refuses every connection until up()."""
        self.server.shutdown()
        self.server.server_close()

    def close(self):
        self.down()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def inject(self, *failures):
        """The next requests' fates, in order: an HTTP status (int) or
        "late" (answered only after the client's timeout)."""
        with self.lock:
            self.injected += failures

    # What a test sets up and reads back.

    def _new_id(self, kind):
        value = self.next_id[kind]
        self.next_id[kind] += 1
        return value

    def add_team(self, name=None, hidden=False, banned=False):
        with self.lock:
            team_id = self._new_id("team")
            self.teams[team_id] = {"id": team_id, "name": name or "team %d" % team_id,
                                   "hidden": hidden, "banned": banned, "values": {}}
            return team_id

    def add_user(self, team_id, name=None):
        """A member of the team, and the user's own access token."""
        with self.lock:
            user_id = self._new_id("user")
            token = "ctfd_" + secrets.token_hex(32)
            self.users[user_id] = {"id": user_id, "name": name or "user %d" % user_id,
                                   "team_id": team_id, "token": token}
            return user_id, token

    def add_field(self, name, editable=True, public=False, required=False):
        with self.lock:
            return self._store_field({"name": name, "type": "team", "field_type": "text",
                                      "description": "", "editable": editable,
                                      "public": public, "required": required})

    def add_challenge(self, *flags):
        """Flags as (type, content, data): ("regex", PATTERN, "case_insensitive")."""
        with self.lock:
            challenge_id = self._new_id("challenge")
            self.challenges[challenge_id] = list(flags)
            return challenge_id

    def set_flags(self, challenge_id, *flags):
        with self.lock:
            self.challenges[challenge_id] = list(flags)

    def attempt(self, challenge_id, user_id, provided):
        """A user's submission, judged as CTFd judges it: its type."""
        with self.lock:
            return self._attempt(challenge_id, user_id, provided)["type"]

    def add_submissions(self, rows):
        """Stores rows (challenge_id, user_id, provided, type) as they are,
        many at once: for the bench."""
        with self.lock:
            for challenge_id, user_id, provided, kind in rows:
                self._store_submission(challenge_id, user_id, provided, kind)

    def solves(self, challenge_id):
        """The correct submissions' ids."""
        with self.lock:
            return sorted(row["id"] for row in self.submissions.values()
                          if row["challenge_id"] == challenge_id and row["type"] == "correct")

    def ticket_of(self, team_id, field_name):
        with self.lock:
            field = next((field for field in self.fields.values() if field["name"] == field_name),
                         None)
            return self.teams[team_id]["values"].get(field["id"]) if field else None

    def field_named(self, name):
        with self.lock:
            return next((dict(field) for field in self.fields.values() if field["name"] == name),
                        None)

    def writes(self):
        """The requests that changed something, as (method, path)."""
        with self.lock:
            return [(method, path) for method, path, _ in self.requests
                    if method in ("POST", "PATCH", "DELETE")]

    # CTFd's behaviour.

    def _store_field(self, settings):
        field_id = self._new_id("field")
        self.fields[field_id] = dict(settings, id=field_id)
        return field_id

    def _attempt(self, challenge_id, user_id, provided):
        provided = provided.strip()
        correct = any(self._matches(flag, provided) for flag in self.challenges[challenge_id])
        return self._store_submission(challenge_id, user_id, provided,
                                      "correct" if correct else "incorrect")

    @staticmethod
    def _matches(flag, provided):
        kind, content, data = flag
        if kind == "static":
            return (provided.lower() == content.lower() if data == "case_insensitive"
                    else provided == content)
        options = re.IGNORECASE if data == "case_insensitive" else 0
        return re.fullmatch(content, provided, options) is not None

    def _store_submission(self, challenge_id, user_id, provided, kind):
        submission_id = self._new_id("submission")
        user = self.users[user_id]
        row = {"id": submission_id, "challenge_id": challenge_id, "user_id": user_id,
               "team_id": user["team_id"], "provided": provided, "type": kind,
               "ip": "127.0.0.1",
               "date": time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime())}
        self.submissions[submission_id] = row
        self.order[submission_id] = self.shuffle.random()
        return row

    def _submission_view(self, row):
        team = self.teams.get(row["team_id"]) or {}
        user = self.users[row["user_id"]]
        return dict(row, team={"id": row["team_id"], "name": team.get("name")},
                    user={"id": user["id"], "name": user["name"]})

    def _team_view(self, team, shown):
        """A team as CTFd shows it; `shown(field)` says which fields' values."""
        values = [{"field_id": field_id, "name": self.fields[field_id]["name"], "value": value,
                   "description": self.fields[field_id]["description"],
                   "type": self.fields[field_id]["field_type"]}
                  for field_id, value in sorted(team["values"].items())
                  if field_id in self.fields and shown(self.fields[field_id])]
        return {"id": team["id"], "name": team["name"], "hidden": team["hidden"],
                "banned": team["banned"], "fields": values}


def paginate(rows, query, view):
    """A page of rows as `view` shows each, and CTFd's meta.pagination; None
    for a bad page."""
    try:
        page = int(query.get("page", "1"))
        per_page = min(int(query.get("per_page", str(DEFAULT_PAGE))), MOST_PAGE)
    except ValueError:
        return None
    if page < 1 or per_page < 1:
        return None
    pages = max(1, -(-len(rows) // per_page))
    return {"success": True, "data": [view(row) for row in
                                      rows[(page - 1) * per_page:page * per_page]],
            "meta": {"pagination": {"page": page, "next": page + 1 if page < pages else None,
                                    "prev": page - 1 if page > 1 else None, "pages": pages,
                                    "per_page": per_page, "total": len(rows)}}}


class QuietServer(http.server.ThreadingHTTPServer):
    """A late answer finds its client gone: that is the point, not an error."""
    daemon_threads = True

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class Handler(http.server.BaseHTTPRequestHandler):
    """One request. HTTP/1.0, so that every connection closes after its
    answer and down() leaves none open."""
    fake = None
    protocol_version = "HTTP/1.0"

    def log_message(self, *_):
        pass

    def do_GET(self):
        self.serve("GET")

    def do_POST(self):
        self.serve("POST")

    def do_PATCH(self):
        self.serve("PATCH")

    def do_DELETE(self):
        self.serve("DELETE")

    def serve(self, method):
        fake = self.fake
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        with fake.lock:
            fake.requests.append((method, url.path, self.is_json()))
            fate = fake.injected.pop(0) if fake.injected else None
        if fate == "late":
            time.sleep(min(fake.late_seconds, MOST_DELAY))
            return self.answer(504, {"message": "late"})
        if isinstance(fate, int):
            return self.answer(fate, {"message": "injected"})
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            return self.answer(400, {"message": "not JSON"})
        role = self.role()
        with fake.lock:
            status, answer = Routes(fake, role).route(method, url.path, query, body)
        if status == 302:
            return self.redirect("/login?next=" + urllib.parse.quote(self.path))
        self.answer(status, answer)

    def is_json(self):
        return (self.headers.get("Content-Type") or "").startswith("application/json")

    def role(self):
        """("admin"|"user"|"anonymous"|"expired"|"unknown", user id)."""
        if not self.is_json():
            return "anonymous", None
        given = self.headers.get("Authorization") or ""
        if not given.startswith("Token "):
            return "anonymous", None
        token = given[len("Token "):]
        with self.fake.lock:
            if token == self.fake.admin_token:
                return ("expired" if self.fake.token_expired else "admin"), None
            for user in self.fake.users.values():
                if user["token"] == token:
                    return "user", user["id"]
        return "unknown", None

    def answer(self, status, data):
        body = json.dumps(data).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, where):
        self.send_response(302)
        self.send_header("Location", where)
        self.send_header("Content-Length", "0")
        self.end_headers()


class Routes:
    """The endpoints, under the fake's lock: (status, JSON)."""

    def __init__(self, fake, role):
        self.fake = fake
        self.role, self.user_id = role

    def route(self, method, path, query, body):
        if self.role in ("expired", "unknown"):
            return 401, {"message": "Your access token has expired" if self.role == "expired"
                         else "Invalid access token"}
        parts = path.strip("/").split("/")
        if parts[:2] != ["api", "v1"] or len(parts) < 3:
            return 404, {"message": "not found"}
        name, rest = parts[2], parts[3:]
        if name == "teams":
            return self.teams(method, rest, query, body)
        if name == "challenges" and rest == ["attempt"] and method == "POST":
            return self.attempt(body)
        if self.role != "admin":
            return (302, None) if self.role == "anonymous" else (403, {"message": "admins only"})
        if name == "configs" and rest[:1] == ["fields"]:
            return self.fields(method, rest[1:], query, body)
        if name == "submissions":
            return self.submissions(method, rest, query, body)
        return 404, {"message": "not found"}

    def teams(self, method, rest, query, body):
        fake = self.fake
        if not fake.team_mode:
            return 404, {"message": "not in team mode"}
        admin = self.role == "admin"
        if rest == ["me"] and method == "GET":
            if self.role != "user":
                return (302, None) if self.role == "anonymous" else (403, {"message": "no team"})
            team = fake.teams[fake.users[self.user_id]["team_id"]]
            return 200, {"success": True, "data": fake._team_view(
                team, lambda field: field["public"] or field["editable"])}
        if not rest and method == "GET":
            # Admins too see the public listing unless they ask for theirs.
            admin_view = admin and query.get("view") == "admin"
            listed = [team for _, team in sorted(fake.teams.items())
                      if admin_view or not (team["hidden"] or team["banned"])]
            shown = (lambda field: True) if admin_view else (lambda field: field["public"])
            page = paginate(listed, query, lambda team: fake._team_view(team, shown))
            return (200, page) if page else (400, {"message": "bad page"})
        if len(rest) != 1 or not rest[0].isdigit() or int(rest[0]) not in fake.teams:
            return 404, {"message": "no such team"}
        team = fake.teams[int(rest[0])]
        if method == "GET":
            if not admin and (team["hidden"] or team["banned"]):
                return 404, {"message": "no such team"}
            shown = (lambda field: True) if admin else (lambda field: field["public"])
            return 200, {"success": True, "data": fake._team_view(team, shown)}
        if method == "PATCH":
            if not admin:
                return (302, None) if self.role == "anonymous" else (403, {"message": "no"})
            for entry in body.get("fields", []):
                if entry.get("field_id") not in fake.fields:
                    return 400, {"message": "no such field"}
                team["values"][entry["field_id"]] = entry.get("value")
            return 200, {"success": True, "data": fake._team_view(team, lambda field: True)}
        return 405, {"message": "method not allowed"}

    def fields(self, method, rest, query, body):
        fake = self.fake
        if not rest and method == "GET":
            rows = [dict(field) for _, field in sorted(fake.fields.items())
                    if "type" not in query or field["type"] == query["type"]]
            return 200, {"success": True, "data": rows}
        if not rest and method == "POST":
            settings = {key: body.get(key) for key in ("name", "type", "field_type",
                                                       "description", "editable", "required",
                                                       "public")}
            field_id = fake._store_field(settings)
            return 200, {"success": True, "data": dict(fake.fields[field_id])}
        if len(rest) == 1 and rest[0].isdigit() and int(rest[0]) in fake.fields:
            field = fake.fields[int(rest[0])]
            if method == "PATCH":
                field.update({key: value for key, value in body.items() if key != "id"})
                return 200, {"success": True, "data": dict(field)}
        return 404, {"message": "no such field"}

    def submissions(self, method, rest, query, body):
        fake = self.fake
        if not rest and method == "GET":
            rows = [row for row in fake.submissions.values()
                    if ("challenge_id" not in query
                        or str(row["challenge_id"]) == query["challenge_id"])
                    and ("type" not in query or row["type"] == query["type"])]
            rows.sort(key=lambda row: fake.order[row["id"]])
            page = paginate(rows, query, fake._submission_view)
            return (200, page) if page else (400, {"message": "bad page"})
        if len(rest) != 1 or not rest[0].isdigit() or int(rest[0]) not in fake.submissions:
            return 404, {"message": "no such submission"}
        submission_id = int(rest[0])
        row = fake.submissions[submission_id]
        if method == "GET":
            return 200, {"success": True, "data": fake._submission_view(row)}
        if method == "PATCH":
            if fake.patch_removes and body.get("type") == "incorrect":
                del fake.submissions[submission_id]
            return 200, {"success": True, "data": {}}
        if method == "DELETE":
            del fake.submissions[submission_id]
            return 200, {"success": True}
        return 405, {"message": "method not allowed"}

    def attempt(self, body):
        if self.role != "user":
            return 403, {"message": "log in first"}
        challenge_id = body.get("challenge_id")
        if challenge_id not in self.fake.challenges:
            return 404, {"message": "no such challenge"}
        row = self.fake._attempt(challenge_id, self.user_id, str(body.get("submission", "")))
        return 200, {"success": True, "data": {"status": row["type"]}}
