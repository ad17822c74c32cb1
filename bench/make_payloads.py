#!/usr/bin/env python3
"""Writes realistic payloads for the extract benchmark into a directory:

  typical.tgz  a configuration repository of a few hundred small dotfiles
  many.tgz     20,000 small dotfiles
  large.tgz    just under the 64 MiB download cap: text files, a few
               incompressible ones and one 32 MiB incompressible file
  small.tgz    20,000 small dotfiles much alike, as generated or templated
               configuration is: about 4.4 MB of gzip

The archives are gzip-compressed tar at zlib's default level, as the service
sends them. A fixed seed makes every run write the same bytes.
"""

import gzip
import io
import os
import random
import sys
import tarfile

MIB = 1 << 20
rng = random.Random(4)

SYLLABLES = ["ka", "lo", "mi", "ne", "ru", "ta", "vi", "so", "pe", "de", "an", "or",
             "el", "is", "un", "ex", "co", "fi", "ga", "he"]
WORDS = ["".join(rng.choices(SYLLABLES, k=rng.randint(1, 4))) for _ in range(3000)]
WEIGHTS = [1 / (i + 1) for i in range(len(WORDS))]  # a Zipf-like spread


def lines(size):
    """Configuration-like lines: keys, values, comments."""
    out = []
    n = 0
    while n < size:
        words = rng.choices(WORDS, WEIGHTS, k=rng.randint(2, 9))
        kind = rng.random()
        if kind < 0.15:
            line = "# " + " ".join(words)
        elif kind < 0.8:
            line = "%s = %s" % (words[0], " ".join(words[1:]))
        else:
            line = "  " + "_".join(words[:3]) + "(%d, %d)" % (rng.randint(0, 999), rng.randint(0, 99))
        out.append(line)
        n += len(line) + 1
    return ("\n".join(out) + "\n").encode()


# Files are cut from one pool of lines at random places: far faster than
# writing each afresh, and no two files near each other in an archive share
# text within the compressor's 32 KiB window. Made only when a payload is
# missing (main), and then first, or at the first file another script asks
# for, so the bytes stay those of every run.
POOL = b""


def text(size):
    global POOL
    if not POOL:
        POOL = lines(24 * MIB)
    start = rng.randrange(0, len(POOL) - size)
    return POOL[start:start + size]


class Writer:
    def __init__(self, path):
        self.raw = open(path, "wb")
        self.gz = gzip.GzipFile(fileobj=self.raw, mode="wb", compresslevel=6, mtime=0)
        self.tar = tarfile.open(fileobj=self.gz, mode="w", format=tarfile.PAX_FORMAT)

    def add(self, name, data, mode=0o644):
        info = tarfile.TarInfo(name)
        info.size = len(data)
        info.mode = mode
        info.mtime = 1700000000
        self.tar.addfile(info, io.BytesIO(data))

    def add_dir(self, name):
        info = tarfile.TarInfo(name)
        info.type = tarfile.DIRTYPE
        info.mode = 0o755
        self.tar.addfile(info)

    def compressed(self):
        return self.raw.tell()

    def close(self):
        self.tar.close()
        self.gz.close()
        self.raw.close()


def common(w, packages):
    w.add("packages.txt", "\n".join(rng.sample(WORDS, packages)).encode() + b"\n")
    w.add("setup.sh", b"#!/bin/sh\nset -e\n" + text(2000), 0o755)
    w.add_dir("dotfiles/")


def small_tree(w, count, apps):
    for i in range(count):
        app = apps[i % len(apps)]
        size = int(rng.lognormvariate(7, 1))  # mostly a few hundred bytes to a few KiB
        w.add("dotfiles/dot-config/%s/%s-%d.conf" % (app, rng.choice(WORDS), i),
              text(min(size, 64 * 1024)), rng.choice([0o644, 0o644, 0o600, 0o755]))


def typical(path):
    w = Writer(path)
    common(w, 120)
    for name in ["dot-bashrc", "dot-zshrc", "dot-gitconfig", "dot-vimrc", "dot-tmux.conf", "dot-profile"]:
        w.add("dotfiles/" + name, text(rng.randint(500, 6000)))
    small_tree(w, 300, rng.sample(WORDS, 25))
    w.close()


def many(path):
    w = Writer(path)
    common(w, 300)
    small_tree(w, 20000, rng.sample(WORDS, 400))
    w.close()


def large(path):
    w = Writer(path)
    common(w, 300)
    w.add("dotfiles/dot-local/share/big.bin", rng.randbytes(32 * MIB))
    for i in range(8):
        w.add("dotfiles/dot-local/share/images/%d.png" % i, rng.randbytes(rng.randint(MIB // 2, 2 * MIB)))
    i = 0
    # Text until the compressed payload nears the cap; each file is at most
    # 4 MiB, so what is still buffered in the compressor stays well below
    # the margin left.
    while w.compressed() < 62 * MIB:
        w.add("dotfiles/dot-config/notes/%d.md" % i, text(rng.randint(64 * 1024, 4 * MIB)))
        i += 1
    w.close()


def small(path):
    w = Writer(path)
    common(w, 300)
    # Few words, and lines that recur across files: the compressor finds
    # most of each file in the ones just before it.
    vocabulary = WORDS[:120]
    stock = ["%s = %s" % (rng.choice(vocabulary), " ".join(rng.choices(vocabulary, k=3)))
             for _ in range(3000)]
    apps = rng.sample(WORDS, 200)
    for i in range(20000):
        picked = rng.choices(stock, k=rng.randint(6, 50))
        picked.insert(rng.randrange(len(picked)), "id = %d" % rng.randrange(10 ** 6))
        w.add("dotfiles/dot-config/%s/%s-%d.conf" % (apps[i % len(apps)], rng.choice(vocabulary), i),
              ("\n".join(picked) + "\n").encode(), rng.choice([0o644, 0o644, 0o600]))
    w.close()


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "bench-payloads"
    os.makedirs(out, exist_ok=True)
    makers = [("typical", typical), ("many", many), ("large", large), ("small", small)]
    global POOL
    if not all(os.path.exists(os.path.join(out, name + ".tgz")) for name, _ in makers):
        POOL = lines(24 * MIB)
    for name, make in makers:
        path = os.path.join(out, name + ".tgz")
        if not os.path.exists(path):
            make(path + ".tmp")
            os.rename(path + ".tmp", path)
        print("%s: %d bytes" % (path, os.path.getsize(path)))


if __name__ == "__main__":
    main()
