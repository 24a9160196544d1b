"""The /tmp recipe is written once: the settings file of the /tmp instance,
the README, the manual page and --help show the same words."""

import os
import re
import shlex
import subprocess
import unittest

import harness

SOURCE = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))


def read(relative):
    with open(os.path.join(SOURCE, relative), encoding="utf-8") as f:
        return f.read()


def settings_words():
    """The words the /tmp instance's unit hands over: fegaus --once
    $FEGAUS_OPTIONS -- DAYS /tmp, the options split at blanks."""
    values = {}
    for line in read("contrib/instances/tmp.conf").splitlines():
        match = re.match(r'^(FEGAUS_\w+)=(.*)$', line)
        if match:
            values[match.group(1)] = shlex.split(match.group(2))[0] if match.group(2) else ""
    return ["fegaus", "--once"] + values["FEGAUS_OPTIONS"].split() + [values["FEGAUS_DAYS"], "/tmp"]


def command_at(lines, start):
    """The shell command that begins at lines[start], with its continuation
    lines (a trailing backslash), as words."""
    text = ""
    for line in lines[start:]:
        text += line.strip() + " "
        if not line.rstrip().endswith("\\"):
            break
    return shlex.split(text.replace("\\ ", " "))


def recipes_in(lines):
    return [command_at(lines, i) for i, line in enumerate(lines)
            if line.strip().startswith("fegaus --once --age-by")]


def man_page_lines():
    text = read("doc/fegaus.1")
    for escape, plain in [("\\-", "-"), ("\\(aq", "'"), ("\\e", "\\")]:
        text = text.replace(escape, plain)
    return text.splitlines()


class RecipeTest(unittest.TestCase):
    def test_every_place_shows_the_words_of_the_settings_file(self):
        expected = settings_words()
        self.assertIn("--age-by", expected)
        self.assertEqual(expected[expected.index("--age-by") + 1], "acmAM")
        for name in [".X11-unix", ".ICE-unix", ".XIM-unix", ".font-unix", ".Test-unix"]:
            self.assertIn(name, expected)
        for option in ["--enter-hidden", "--delete-read-only"]:
            self.assertIn(option, expected)
        help_text = subprocess.run([harness.binary(), "--help"], capture_output=True,
                                   check=True).stdout.decode("utf-8")
        places = {
            "README.md": recipes_in(read("README.md").splitlines()),
            "doc/fegaus.1": recipes_in(man_page_lines()),
            "--help": recipes_in(help_text.splitlines()),
        }
        for place, recipes in places.items():
            with self.subTest(place=place):
                self.assertEqual(recipes, [expected], "one recipe, the settings file's")


if __name__ == "__main__":
    unittest.main()
