#!/usr/bin/env python3
"""Makes a chain of old directories, LEVELS deep, below DIR; each level also
holds NAMES new files with names of 200 bytes, so that every level's listing
is large while the pass works below it.

    bench/deep_chain.py DIR [LEVELS] [NAMES]
"""
import os
import sys
import time

OLD = time.time() - 400 * 86400


def main():
    root = sys.argv[1]
    levels = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    names = int(sys.argv[3]) if len(sys.argv) > 3 else 120
    os.makedirs(root, exist_ok=True)
    fds = [os.open(root, os.O_RDONLY | os.O_DIRECTORY)]
    for level in range(levels):
        fd = fds[-1]
        for i in range(names):
            name = ("n%04d-%03d-" % (level, i)).ljust(200, "x")
            os.close(os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
        os.mkdir("d", dir_fd=fd)
        fds.append(os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd))
        # Only a few descriptors stay open while the chain grows.
        if len(fds) > 2:
            os.close(fds.pop(0))
    for fd in fds:
        os.close(fd)
    # The files made inside each level made it new again: every directory
    # of the chain gets its old time once all are made.
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for level in range(levels):
        os.utime("d", (OLD, OLD), dir_fd=fd, follow_symlinks=False)
        below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
    os.close(fd)


if __name__ == "__main__":
    main()
