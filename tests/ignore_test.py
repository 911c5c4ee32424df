#!/usr/bin/python3
"""The ignore files: a deployment's flag, and the copies an operator leaves
beside it, stay out of commits (.gitignore, checked with git's own matcher);
the sample's public flag and the example overlay's placeholder stay in, and
so do sources whose names start with "flag". deploy/image-test checks
.containerignore against a real build context.
"""
import os
import subprocess
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# (case, path from the repository's root, whether git ignores it).
PATHS = [
    ("a deployment's flag", "events/mine/flag", True),
    ("a flag at the root", "flag", True),
    ("a flag beside the sample", "deploy/flag", True),
    ("a flag in a copied overlay", "events/mine-k8s/flag", True),
    ("a backup of a flag", "events/mine/flag.bak", True),
    ("an editor's copy of a flag", "events/mine/flag~", True),
    ("a flag kept as text", "events/mine/flag.txt", True),
    ("a flag under another name", "events/mine/final.flag", True),
    ("a flag beside the sample's, in its directory", "deploy/sample/flag.old", True),
    ("the sample's public flag", "deploy/sample/flag", False),
    ("the example overlay's placeholder", "deploy/k8s/example/flag", False),
    ("a source named for the flag", "flag.cpp", False),
    ("the flag rule's source", "deployment_files/flag.cpp", False),
    ("a source in a directory", "server/flag_watch.cpp", False),
    ("a deployment's corpus", "events/mine/corpus.txt", False),
    ("an overlay's team key", "events/mine-k8s/team.key", True),
    ("an overlay's CTFd token", "events/mine-k8s/ctfd-token", True),
    ("a CTFd token kept by name", "events/mine/admin.token", True),
    ("the CTFd tools' sources", "deploy/ctfd/tickets", False),
]


class GitIgnore(unittest.TestCase):
    def test_flags_are_ignored_and_the_repositorys_own_kept(self):
        listed = "".join(path + "\n" for _, path, _ in PATHS)
        # --no-index: the patterns alone, whether or not a path is tracked.
        ran = subprocess.run(["git", "-C", ROOT, "check-ignore", "--no-index", "--verbose",
                              "--non-matching", "--stdin"], input=listed, capture_output=True,
                             text=True, timeout=60, check=False)
        self.assertIn(ran.returncode, (0, 1), ran.stderr)
        # Each line: SOURCE:LINE:PATTERN TAB PATH; a negation or no match
        # leaves the path in.
        verdicts = {}
        for line in ran.stdout.splitlines():
            match, path = line.split("\t", 1)
            pattern = match.split(":", 2)[2]
            verdicts[path] = bool(pattern) and not pattern.startswith("!")
        for case, path, ignored in PATHS:
            with self.subTest(case):
                self.assertEqual(verdicts.get(path), ignored, path)

    def test_the_repositorys_own_flags_are_tracked(self):
        ran = subprocess.run(["git", "-C", ROOT, "ls-files", "--error-unmatch",
                              "deploy/sample/flag", "deploy/k8s/example/flag"],
                             capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual(ran.returncode, 0, ran.stderr)


if __name__ == "__main__":
    unittest.main()
