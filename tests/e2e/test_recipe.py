"""The /tmp recipe is written once: the settings file of the /tmp instance,
the README, the manual page and --help show the same words."""

import os
import re
import shlex
import shutil
import stat
import subprocess
import tempfile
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

    def test_the_recipe_cleans_a_tmp_and_leaves_what_running_services_need(self):
        # The words of the settings file on a tree of its own. Under acmAM a
        # file is old only when its change time is, which cannot be set
        # back: the program runs 20 days ahead on a fake clock instead.
        base = tempfile.mkdtemp(prefix="fegaus-recipe-")
        self.addCleanup(shutil.rmtree, base, True)
        words = settings_words()[1:-1]  # without "fegaus" and "/tmp"
        kept = [".X11-unix/X0", ".ICE-unix/1", ".XIM-unix/x", ".font-unix/fs", ".Test-unix/t",
                ".X0-lock", "systemd-private-abc-x.service-1/tmp/f"]
        gone = [".cache/old/file", "readonly", "clone/.git/objects/o", "clone/.git/HEAD"]
        for relative in kept + gone:
            path = os.path.join(base, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w"):
                pass
        os.chmod(os.path.join(base, "readonly"), stat.S_IRUSR)
        os.chmod(os.path.join(base, "clone/.git/HEAD"), stat.S_IRUSR)
        for directory, _, files in os.walk(base, topdown=False):
            for name in files + [""]:
                path = os.path.join(directory, name) if name else directory
                os.utime(path, (0, 0), follow_symlinks=False)
        code, output, errors = harness.run_without_terminal(
            words + [base], faketime="+20d")
        self.assertEqual((code, errors), (0, b""), output)
        for relative in kept:
            self.assertTrue(os.path.exists(os.path.join(base, relative)), relative)
        for top in [".cache", "readonly", "clone"]:
            self.assertFalse(os.path.exists(os.path.join(base, top)), top)


if __name__ == "__main__":
    unittest.main()
