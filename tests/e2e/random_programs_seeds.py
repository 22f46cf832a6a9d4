#!/usr/bin/env python3
"""The random-program generator makes the same image for the same seed: in
separate processes with different string hashing, with the seeds made in
another order, and once more in the same process (nothing is carried from
one program to the next). Different seeds make different programs, and each
image is a well-formed game file (its header's checksum adds up).

    random_programs_seeds.py SOURCE_DIR
"""

import os
import struct
import subprocess
import sys
import tempfile

SEEDS = [1, 2, 3, 17, 400, 65537, 2**31 + 5]


def write_images(tool, seeds, folder, hash_seed):
    env = dict(os.environ, PYTHONHASHSEED=str(hash_seed))
    images = {}
    for seed in seeds:
        path = os.path.join(folder, "h%d-%d.ulx" % (hash_seed, seed))
        subprocess.run([sys.executable, tool, "--write", str(seed), path], env=env, check=True)
        with open(path, "rb") as f:
            images[seed] = f.read()
    return images


def well_formed(image):
    if image[:4] != b"Glul" or len(image) % 256:
        return "no Glulx header, or a length that is not a multiple of 256"
    ram, ext_start = struct.unpack(">II", image[8:16])
    if ext_start != len(image) or not 0 < ram < ext_start:
        return "RAMSTART %x / EXTSTART %x do not fit its %d bytes" % (ram, ext_start, len(image))
    words = struct.unpack(">%dI" % (len(image) // 4), image)
    total = (sum(words) - words[8]) & 0xFFFFFFFF
    if total != words[8]:
        return "checksum %08x, the header says %08x" % (total, words[8])
    return None


def main():
    source = sys.argv[1]
    tool = os.path.join(source, "tools", "random_programs.py")
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        first = write_images(tool, SEEDS, folder, 1)
        second = write_images(tool, list(reversed(SEEDS)), folder, 2)
        sys.path.insert(0, os.path.dirname(tool))
        import random_programs
        for seed in SEEDS:
            again, _ = random_programs.make_image(seed)
            if not first[seed] == second[seed] == again:
                failures.append("seed %d: the image differs between runs" % seed)
            why = well_formed(first[seed])
            if why:
                failures.append("seed %d: %s" % (seed, why))
        if len(set(first.values())) != len(SEEDS):
            failures.append("two seeds made the same image")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
