"""What the benchmark scripts share: their tables of runs, the facts of a
planted tree's template, and numbers as the reports write them."""

import csv
import os


def read_tsv(path):
    with open(path) as f:
        return list(csv.DictReader(f, delimiter="\t"))


def info(data_dir, template):
    """The key-value lines of a template's info.txt (sizes, cut-off, counts
    of what each rule deletes)."""
    values = {}
    with open(os.path.join(data_dir, "template-%s" % template, "info.txt")) as f:
        for line in f:
            key, value = line.split()
            values[key] = value
    return values


def number(n):
    """12345 as "12 345"."""
    return "{:,}".format(n).replace(",", " ")
