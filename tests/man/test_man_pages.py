"""The tools' man pages as installed: each has the sections a reader looks
for and renders without a roff warning, and vornctl's lists exactly the
subcommands the program has, each with every option its --help gives."""

import gzip
import os
import re
import subprocess
import unittest

MAN_DIR = os.environ["VORN_MAN_DIR"]
VORNCTL = os.environ["VORNCTL"]
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXAMPLES", "ENVIRONMENT", "FILES", "SEE ALSO"]


def source(page):
    path = os.path.join(MAN_DIR, page + ".gz")
    with gzip.open(path, "rt") as f:
        return f.read()


def render(page):
    """The page as man shows it, and what groff warned about."""
    p = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-rLL=200n", "-P-cbou"], input=source(page),
                       capture_output=True, text=True, check=True)
    return p.stdout, p.stderr


def headings(text):
    """Top-level headings of a rendered page, and each one's body."""
    parts = re.split(r"^([A-Z][A-Z ]+)$", text, flags=re.M)
    return {parts[i]: parts[i + 1] for i in range(1, len(parts) - 1, 2)}


def program_commands(path=()):
    """Every subcommand path of vornctl, walking its --help texts, with the options of each."""
    text = subprocess.run([VORNCTL, *path, "--help"], capture_output=True, text=True, check=True).stdout
    options = set(re.findall(r"^\s+(?:-\w,)?(--[a-z][a-z0-9-]*)", text, flags=re.M)) - {"--help"}
    subs = re.search(r"^Subcommands:\n((?:  .*\n)+)", text, flags=re.M)
    found = {" ".join(path): options} if path else {}
    for line in subs.group(1).splitlines() if subs else []:
        if re.match(r"^  \S", line):
            found.update(program_commands((*path, line.split()[0])))
    return found


class ManPages(unittest.TestCase):
    def pages(self):
        pages = ["vornctl.1", "vorn-sim.1"]
        if os.path.exists(os.path.join(MAN_DIR, "vornd.8.gz")):
            pages.append("vornd.8")
        return pages

    def test_each_page_has_its_sections_and_renders_clean(self):
        for page in self.pages():
            with self.subTest(page=page):
                text, warnings = render(page)
                self.assertEqual(warnings, "")
                found = headings(text)
                for section in SECTIONS:
                    self.assertIn(section, found)
                    self.assertNotEqual(found[section].strip(), "", section + " is empty")

    def test_the_environment_the_tools_read_is_named(self):
        for page, variables in (("vornctl.1", ["VORN_CONFIG", "LC_TIME"]), ("vornd.8", ["TZ", "PGOPTIONS"])):
            if page not in self.pages():
                continue
            with self.subTest(page=page):
                environment = headings(render(page)[0])["ENVIRONMENT"]
                for variable in variables:
                    self.assertRegex(environment, r"\b%s\b" % variable)

    def test_vornctl_lists_every_subcommand_with_its_options(self):
        program = program_commands()
        body = headings(render("vornctl.1")[0])["SUBCOMMANDS"]
        # A subsection per subcommand: "   vornctl cards add [OPTIONS] clock card".
        blocks = re.split(r"^   vornctl ((?:[a-z][a-z-]* ?)+?)(?: \[OPTIONS\].*)?$", body, flags=re.M)
        listed = {blocks[i].strip(): blocks[i + 1] for i in range(1, len(blocks) - 1, 2)}
        self.assertEqual(sorted(listed), sorted(program))
        for command, options in program.items():
            with self.subTest(command=command):
                shown = set(re.findall(r"^\s+(--[a-z][a-z0-9-]*)", listed[command], flags=re.M))
                self.assertEqual(shown, options)


if __name__ == "__main__":
    unittest.main()
