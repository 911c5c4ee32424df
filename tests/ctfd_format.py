"""challenge.yml against ctfcli's documented format: the keys its challenge
file may hold, the type of each, the ones it requires, and the files it
lists present beside it. Our own check, written from the format's
documented keys, so that the CTFd file is still checked where ctfcli does
not run."""
import os
import re

import yaml

REQUIRED = ("name", "author", "category", "description", "value", "type")
TYPES = ("standard", "dynamic")
STATES = ("hidden", "visible")
FLAG_TYPES = ("static", "regex")
FLAG_DATA = ("case_insensitive", "")


def text(value):
    return isinstance(value, str)


def integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


def list_of(check):
    return lambda value: isinstance(value, list) and all(check(item) for item in value)


def compiles(pattern):
    """Whether Python's re, which CTFd matches regex flags with, takes it."""
    try:
        re.compile(pattern)
    except re.error:
        return False
    return True


def flag(value):
    """A flag: its content alone, or a mapping with its type; a regex one
    must be a pattern CTFd can match with."""
    if text(value):
        return bool(value)
    return (isinstance(value, dict) and set(value) <= {"type", "content", "data"}
            and value.get("type") in FLAG_TYPES and text(value.get("content"))
            and bool(value.get("content")) and value.get("data", "") in FLAG_DATA
            and (value.get("type") != "regex" or compiles(value["content"])))


def hint(value):
    return text(value) or (isinstance(value, dict) and set(value) <= {"content", "cost"}
                           and text(value.get("content")) and integer(value.get("cost", 0)))


# Every key the format documents, and what its value must be.
KEYS = {
    "name": text,
    "author": text,
    "category": text,
    "description": text,
    "attribution": text,
    "value": integer,
    "type": lambda value: value in TYPES,
    "connection_info": text,
    "flags": list_of(flag),
    "topics": list_of(text),
    "tags": list_of(text),
    "files": list_of(text),
    "hints": list_of(hint),
    "requirements": list_of(lambda value: text(value) or integer(value)),
    "next": lambda value: value is None or text(value) or integer(value),
    "state": lambda value: value in STATES,
    "version": text,
    "image": lambda value: value is None or text(value),
    "protocol": lambda value: value is None or text(value),
    "host": lambda value: value is None or text(value),
    "healthcheck": text,
    "extra": lambda value: isinstance(value, dict),
}


def problems_of(challenge, base):
    """What is wrong with a loaded challenge file whose files are relative to
    `base`: one line each, empty when nothing is."""
    if not isinstance(challenge, dict):
        return ["not a mapping"]
    found = ["missing %s" % key for key in REQUIRED if key not in challenge]
    found += ["unknown key %s" % key for key in challenge if key not in KEYS]
    found += ["%s: not of its type: %r" % (key, value) for key, value in challenge.items()
              if key in KEYS and not KEYS[key](value)]
    if not found:
        found += ["files: no %s beside challenge.yml" % path
                  for path in challenge.get("files", [])
                  if os.path.isabs(path) or not os.path.isfile(os.path.join(base, path))]
    return found


def problems(path):
    with open(path) as file:
        challenge = yaml.safe_load(file)
    return problems_of(challenge, os.path.dirname(os.path.abspath(path)))
