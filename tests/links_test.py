#!/usr/bin/python3
"""Every relative link in README.md, BENCHMARKS.md and docs/ resolves: to a
file or folder of the repository, and, with #anchor, to a heading of that
page, as GitHub makes anchors from headings. Planted broken links, in
copies, must fail.
"""
import os
import re
import shutil
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6} +(.+?) *#*$", re.M)
FENCE = re.compile(r"^```.*?^```", re.M | re.S)
INDENTED = re.compile(r"^(?: {4}|\t).*$", re.M)
CODE_SPAN = re.compile(r"`[^`\n]*`")
EXTERNAL = re.compile(r"^[a-z][a-z0-9+.-]*:", re.I)


def read(path):
    with open(path) as file:
        return file.read()


def pages(root):
    """The Markdown pages whose links are checked, relative to root."""
    found = [name for name in ("README.md", "BENCHMARKS.md") if os.path.isfile(
        os.path.join(root, name))]
    docs = os.path.join(root, "docs")
    if os.path.isdir(docs):
        found += sorted(os.path.join("docs", name) for name in os.listdir(docs)
                        if name.endswith(".md"))
    return found


def prose(text):
    """The text less code, where a bracket is no link."""
    return CODE_SPAN.sub("", INDENTED.sub("", FENCE.sub("", text)))


def anchors(text):
    """GitHub's anchors for a page's headings: lower case, punctuation
    dropped, spaces as hyphens, a repeat numbered."""
    seen = {}
    found = set()
    for heading in HEADING.findall(FENCE.sub("", text)):
        slug = re.sub(r"[^\w\- ]", "", heading.replace("`", "").lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else "%s-%d" % (slug, count))
    return found


def broken_links(root):
    """One line per link that does not resolve."""
    found = []
    for page in pages(root):
        text = read(os.path.join(root, page))
        for target in LINK.findall(prose(text)):
            if EXTERNAL.match(target):
                continue
            path, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(root, os.path.dirname(page), path)
                                        if path else os.path.join(root, page))
            if os.path.relpath(resolved, root).startswith(".."):
                found.append("%s: %s leaves the repository" % (page, target))
            elif not os.path.exists(resolved):
                found.append("%s: %s does not exist" % (page, target))
            elif anchor and (not resolved.endswith(".md") or anchor not in anchors(read(resolved))):
                found.append("%s: %s names no heading" % (page, target))
    return found


class Links(unittest.TestCase):
    def test_every_relative_link_resolves(self):
        self.assertEqual(broken_links(ROOT), [])

    def test_the_pages_were_read(self):
        self.assertIn("README.md", pages(ROOT))
        self.assertIn("docs/reference.md", pages(ROOT))
        self.assertIn("the-passage-is-a-build-setting",
                      anchors(read(os.path.join(ROOT, "docs", "running-an-event.md"))))

    def test_planted_broken_links_fail(self):
        cases = [
            ("a missing page", "[x](docs/absent.md)", "README.md: docs/absent.md does not exist"),
            ("a missing anchor", "[x](docs/reference.md#absent)",
             "README.md: docs/reference.md#absent names no heading"),
            ("a missing anchor on the page itself", "[x](#absent)",
             "README.md: #absent names no heading"),
            ("a link out of the repository", "[x](../outside)",
             "README.md: ../outside leaves the repository"),
        ]
        for name, link, line in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                # The pages copied; the rest of the repository, which they
                # link to, by symbolic links.
                for entry in os.listdir(ROOT):
                    if entry not in ("README.md", "docs"):
                        os.symlink(os.path.join(ROOT, entry), os.path.join(root, entry))
                shutil.copytree(os.path.join(ROOT, "docs"), os.path.join(root, "docs"))
                with open(os.path.join(root, "README.md"), "w") as file:
                    file.write(read(os.path.join(ROOT, "README.md")) +
                               "\nSee %s and `[not](a-link)`.\n\n    [nor](this)\n" % link)
                self.assertEqual(broken_links(root), [line])


if __name__ == "__main__":
    unittest.main()
