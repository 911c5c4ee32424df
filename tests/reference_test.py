#!/usr/bin/python3
"""The reference cannot drift from the code: every option of fano-server,
fano and the deploy scripts (from their own --help), every build option
(from CMakeLists.txt), every outcome (server/listener/labels.h's table) and
every event= the service writes (found in its sources) is listed exactly
once in docs/, and docs/ lists nothing the code lacks. Planted options,
events and rows, in copies, must each make the comparison fail.

Run by CTest with BUILD_DIR set to a build tree that holds `fano` and
`fano-server`. Needs no root.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
REFERENCE = "docs/reference.md"
LOG_PAGE = "docs/log-and-figures.md"

# Options for the tests alone: in the sources, never in --help nor the docs.
HIDDEN = {"fano-server": {"--test-stall-ms", "--test-exec-after-start"}}

# An option's line in --help: two spaces, the option (after -x, for short
# ones). Wrapped descriptions are indented further, so never match.
HELP_OPTION = re.compile(r"^  (?:-\w, ?|-\w,)?(--[a-z][a-z0-9-]*)", re.M)
# Where an option is declared: CLI11's add_option/add_flag.
DECLARED = re.compile(r"add_(?:option|flag)\(\s*\"(--[a-z][a-z0-9-]*)\"")
# A row of a reference table: its first cell's option, `--name ...`.
ROW_OPTION = re.compile(r"^\| `(--[a-z][a-z0-9-]*)[^`]*` \|", re.M)
ROW_WORD = re.compile(r"^\| `([^`]+)` \|", re.M)
HEADING = re.compile(r"^#{2,3} `([^`]+)`\s*$", re.M)
EVENT = re.compile(r"event=([a-z][a-z0-9-]*)")
OUTCOME_ROW = re.compile(r"\{Outcome::\w+, \"([a-z0-9-]+)\"\}")
# CMake's options, and cache variables set with a default.
BUILD_OPTION = re.compile(r"^\s*(?:option\((CHALLENGE_\w+)|set\((CHALLENGE_\w+)[^)]*\bCACHE\b)",
                          re.M)


def read(path):
    with open(path) as file:
        return file.read()


def sources(root, tops, endings):
    """The text of every source file under root's `tops`."""
    for top in tops:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if name.endswith(endings):
                    yield read(os.path.join(folder, name))


def declared_options(root):
    """fano-server's options as its sources declare them, hidden ones too."""
    return {o for text in sources(root, ["server"], (".cpp",)) for o in DECLARED.findall(text)}


def unhidden(root, listed):
    """Options declared but left out of --help without being known as
    hidden, named so that the comparison shows them."""
    left_out = declared_options(root) - listed - HIDDEN["fano-server"]
    return {option + " (declared, left out of --help)" for option in left_out}


def run(*command):
    ran = subprocess.run(command, capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, COLUMNS="200"), stdin=subprocess.DEVNULL)
    if ran.returncode != 0:
        raise AssertionError("%s --help failed: %s" % (command[0], ran.stderr))
    return ran.stdout


def help_options(text):
    return set(HELP_OPTION.findall(text)) - {"--help"}


def fano_commands(fano, prefix=()):
    """{"fano encode": options, ...}: fano's subcommands, walked from its
    own --help, each with its options."""
    text = run(fano, *prefix, "--help")
    if "Subcommands:" not in text:
        return {" ".join(("fano",) + prefix): help_options(text)}
    found = {}
    for name in re.findall(r"^  ([a-z][a-z-]*) ", text[text.index("Subcommands:"):], re.M):
        found.update(fano_commands(fano, prefix + (name,)))
    return found


def serve_options(root, server_options):
    """serve's own options: those its --help lists before the ones it passes
    on. Every option its parser takes must be one of them or fano-server's."""
    text = run(os.path.join(root, "deploy", "serve"), "--help")
    own = help_options(text[:text.index("Every other option")])
    parser = read(os.path.join(root, "deploy", "serve"))
    taken = set(re.findall(r"^\s+(?:[-\w |]+\| )?(--[a-z][a-z0-9-]*)\)", parser, re.M))
    unknown = taken - own - server_options - {"--help"}
    if unknown:
        own |= {option + " (taken by serve's parser, in neither --help)" for option in unknown}
    return own


def code_options(root, build):
    """{program: options}, from the programs themselves."""
    server = os.path.join(build, "fano-server")
    options = {"fano-server": help_options(run(server, "--help"))}
    options["fano-server"] |= unhidden(root, options["fano-server"])
    options.update(fano_commands(os.path.join(build, "fano")))
    options["deploy/serve"] = serve_options(root, options["fano-server"])
    scripts = ["deploy/healthcheck", "deploy/build-image", "deploy/ctfd-challenge",
               "deploy/ctfd/tickets", "deploy/ctfd/auditor", "deploy/k8s/new-event",
               "deploy/k8s/validate", "deploy/k8s/podman-args"]
    for script in scripts:
        options[script] = help_options(run(os.path.join(root, script), "--help"))
    pow_py = os.path.join(root, "deploy", "pow.py")
    options["deploy/pow.py"] = set()
    for command in ("solve", "play"):
        options["deploy/pow.py"] |= help_options(run(sys.executable, pow_py, command, "--help"))
    cmake = read(os.path.join(root, "CMakeLists.txt"))
    options["build options"] = {a or b for a, b in BUILD_OPTION.findall(cmake)}
    return options


def code_outcomes(root):
    """Every outcome word; the two that carry a number as the docs write
    them (exit-N, signal-N)."""
    table = read(os.path.join(root, "server", "listener", "labels.h"))
    return {word + "N" if word.endswith("-") else word for word in OUTCOME_ROW.findall(table)}


def code_events(root):
    """Every event= the service and its tools write, from their sources."""
    return {e for text in sources(root, ["server", "tool"], (".cpp", ".h"))
            for e in EVENT.findall(text)}


def docs_options(docs_root):
    """{program: [options, with repeats]} from the reference's tables, each
    under the heading that names its program."""
    text = read(os.path.join(docs_root, REFERENCE))
    found = {}
    headings = list(HEADING.finditer(text))
    for heading, following in zip(headings, headings[1:] + [None]):
        body = text[heading.end():following.start() if following else len(text)]
        found[heading.group(1)] = ROW_OPTION.findall(body)
    build = re.search(r"^## Build options$(.*?)(?=^## |\Z)", text, re.M | re.S)
    if build:
        found["build options"] = ROW_WORD.findall(build.group(1))
    return found


def docs_rows(docs_root, heading, pattern):
    """The first cells of the table under a page's `## heading`, repeats kept."""
    text = read(os.path.join(docs_root, LOG_PAGE))
    part = re.search(r"^## %s$(.*?)(?=^## |\Z)" % re.escape(heading), text, re.M | re.S)
    return re.findall(pattern, part.group(1), re.M) if part else []


def docs_outcomes(docs_root):
    return docs_rows(docs_root, "Outcomes", r"^\| `([a-zA-Z0-9-]+)` \|")


def docs_events(docs_root):
    return docs_rows(docs_root, "Events", r"^\| `event=([a-z0-9-]+)` \|")


def differences(what, in_code, in_docs):
    """One line per name on one side only, or listed more than once."""
    listed = set(in_docs)
    lines = ["%s: %s is in the code but not in the docs" % (what, name)
             for name in sorted(set(in_code) - listed)]
    lines += ["%s: %s is in the docs but not in the code" % (what, name)
              for name in sorted(listed - set(in_code))]
    lines += ["%s: %s is listed %d times" % (what, name, in_docs.count(name))
              for name in sorted(listed) if in_docs.count(name) > 1]
    return lines


def faults(code, docs_root):
    """Every difference between the code's names and docs_root's docs."""
    found = []
    documented = docs_options(docs_root)
    for program in sorted(set(code["options"]) | set(documented)):
        found += differences("options of %s" % program, code["options"].get(program, set()),
                             documented.get(program, []))
    found += differences("outcomes", code["outcomes"], docs_outcomes(docs_root))
    found += differences("events", code["events"], docs_events(docs_root))
    return found


class Reference(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for program in ("fano", "fano-server"):
            if not os.access(os.path.join(BUILD, program), os.X_OK):
                raise unittest.SkipTest("no %s in %s" % (program, BUILD))
        cls.code = {"options": code_options(ROOT, BUILD), "outcomes": code_outcomes(ROOT),
                    "events": code_events(ROOT)}
        cls.scratch = tempfile.mkdtemp()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def test_the_docs_list_every_name_of_the_code_once_and_no_other(self):
        self.assertEqual(faults(self.code, ROOT), [])

    def test_the_code_was_read(self):
        """Guards the readers themselves: names every version has."""
        options = self.code["options"]
        self.assertIn("--per-peer", options["fano-server"])
        self.assertIn("--passage", options["fano check"])
        self.assertIn("--check-args", options["deploy/serve"])
        self.assertIn("--previous-flag", options["deploy/ctfd-challenge"])
        self.assertIn("--proxy-from", options["deploy/k8s/new-event"])
        self.assertIn("CHALLENGE_PASSAGE_FILE", options["build options"])
        self.assertNotIn("--test-stall-ms", options["fano-server"])
        self.assertIn("signal-N", self.code["outcomes"])
        self.assertIn("flag-refused", self.code["events"])

    def planted_docs(self, page, old, new):
        """A copy of docs/ with one edit on `page`; its root."""
        root = tempfile.mkdtemp(dir=self.scratch)
        shutil.copytree(os.path.join(ROOT, "docs"), os.path.join(root, "docs"))
        path = os.path.join(root, page)
        text = read(path)
        self.assertIn(old, text)
        with open(path, "w") as file:
            file.write(text.replace(old, new, 1))
        return root

    def planted_source(self, line):
        """A copy of the sources with one file added that holds `line`."""
        root = tempfile.mkdtemp(dir=self.scratch)
        for top in ("server", "tool"):
            shutil.copytree(os.path.join(ROOT, top), os.path.join(root, top))
        with open(os.path.join(root, "server", "planted.cpp"), "w") as file:
            file.write(line)
        return root

    def test_a_planted_difference_fails(self):
        row = "| `--per-peer N` |"
        cases = [
            ("an option in the code only",
             lambda c: c["options"]["fano-server"].add("--planted"), None,
             "options of fano-server: --planted is in the code but not in the docs"),
            ("an option of a script in the code only",
             lambda c: c["options"]["deploy/serve"].add("--planted"), None,
             "options of deploy/serve: --planted is in the code but not in the docs"),
            ("a declared option left out of --help and not known as hidden",
             lambda c: c["options"]["fano-server"].update(unhidden(
                 self.planted_source('app.add_flag("--planted-hook", x, "")->group("");\n'),
                 c["options"]["fano-server"])),
             None, "--planted-hook (declared, left out of --help) is in the code but not"),
            ("an option in the docs only", None,
             (REFERENCE, row, row + " planted | x |\n| `--planted` |"),
             "options of fano-server: --planted is in the docs but not in the code"),
            ("an option listed twice", None, (REFERENCE, row, row + " x | x |\n" + row),
             "options of fano-server: --per-peer is listed 2 times"),
            ("a subcommand in the docs only", None,
             (REFERENCE, "### `fano decode`", "### `fano planted`\n\n| `--corpus` | x |\n\n"
              "### `fano decode`"), "options of fano planted: --corpus is in the docs but not"),
            ("an event in the code only",
             lambda c: c.update(events=code_events(
                 self.planted_source('log_("event=planted-event");\n'))),
             None, "events: planted-event is in the code but not in the docs"),
            ("an event in the docs only", None,
             (LOG_PAGE, "| `event=flag-refused` |", "| `event=planted` | x |\n"
              "| `event=flag-refused` |"), "events: planted is in the docs but not in the code"),
            ("an outcome in the code only", lambda c: c["outcomes"].add("planted"), None,
             "outcomes: planted is in the code but not in the docs"),
            ("an outcome dropped from the docs", None,
             (LOG_PAGE, "| `wall` |", "| `walled` |"),
             "outcomes: wall is in the code but not in the docs"),
        ]
        for name, plant_code, plant_docs, line in cases:
            with self.subTest(name):
                code = {"options": {k: set(v) for k, v in self.code["options"].items()},
                        "outcomes": set(self.code["outcomes"]), "events": set(self.code["events"])}
                if plant_code:
                    plant_code(code)
                docs_root = self.planted_docs(*plant_docs) if plant_docs else ROOT
                found = faults(code, docs_root)
                self.assertTrue(any(line in fault for fault in found), found)

    def test_hidden_options_are_declared_still(self):
        """A hook dropped from the code must leave HIDDEN too."""
        self.assertLessEqual(HIDDEN["fano-server"], declared_options(ROOT))


if __name__ == "__main__":
    unittest.main()
