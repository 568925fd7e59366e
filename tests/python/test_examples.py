"""The guide's C++, C and Python examples (examples/, shown in docs/guide.md) run
against the simulator with replies dropped and late: the file they write
holds every record the terminal holds, once, in order; a port that does
not open is a failure they report."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

from test_collect import CLOCK, FAULTS, Simulator

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
EXAMPLES = os.path.join(ROOT, "examples")


def example(name):
    with open(os.path.join(EXAMPLES, name)) as f:
        return f.read()


class Examples(unittest.TestCase):
    def commands(self):
        return {"C++": [os.environ["VORN_EXAMPLE_CXX"]], "C": [os.environ["VORN_EXAMPLE_C"]],
                "Python": [sys.executable, os.path.join(EXAMPLES, "collect.py")]}

    def test_every_record_once_into_the_file(self):
        for language, command in self.commands().items():
            with self.subTest(language=language), tempfile.TemporaryDirectory() as tmp:
                sim = Simulator(40, FAULTS)
                self.addCleanup(sim.close)
                out = os.path.join(tmp, "records.txt")
                p = subprocess.run(command + [sim.path, str(CLOCK), out], capture_output=True, text=True, timeout=240)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn("40 records stored", p.stderr)
                with open(out) as f:
                    self.assertEqual(f.read().splitlines(), sim.initial)
                self.assertEqual(sim.held(), sim.initial, "nothing deleted")

    def test_a_port_that_does_not_open_is_reported(self):
        for language, command in self.commands().items():
            with self.subTest(language=language), tempfile.TemporaryDirectory() as tmp:
                out = os.path.join(tmp, "records.txt")
                p = subprocess.run(command + ["/dev/vorn-no-such-port", str(CLOCK), out], capture_output=True,
                                   text=True, timeout=60)
                self.assertEqual(p.returncode, 1)
                self.assertIn("cannot open /dev/vorn-no-such-port", p.stderr)
                self.assertIn("8002", p.stderr)

    def test_the_guide_shows_them_as_they_are(self):
        with open(os.path.join(ROOT, "docs", "guide.md")) as f:
            guide = f.read()
        blocks = re.findall(r"```(\w+)\n(.*?)```", guide, re.S)
        for language, name in (("cpp", "collect.cpp"), ("c", "collect.c"), ("python", "collect.py")):
            shown = (language, example(name)) in blocks
            self.assertTrue(shown, "docs/guide.md does not show examples/%s as it is" % name)


if __name__ == "__main__":
    unittest.main()
