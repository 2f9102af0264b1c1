#!/usr/bin/env python3
"""Damage sweep: how many wrong files unpacking leaves under real names.

Packs three text files (the first 150,000, 100,000 and 100,000 bytes of three corpus files, or
generated text when the corpus is not there) once, damages the archive in many random ways, and
unpacks every damaged copy into an empty folder with each vorn given, counting per kind of damage:

  wrong   cases that left at least one file whose bytes are those of no packed file
  files   wrong files left in all
  kept    files left with the right bytes (what the checks cost in files given up shows here)
  temp    temporary files left (".vorn-partial-")

With --fixture small the files are 40 entries of 200-4000 bytes cut from the same text.

Kinds (--kinds, comma-separated; the default is every kind):
  two-hits   one byte changed in the coded stream and one in a trailer field other than its magic
  overwrite  the last 1-4096 bytes overwritten with random bytes
  edit-cut   one stream byte changed, inserted or deleted, and the archive cut by 1 to
             trailer-size bytes
  edit-count one stream byte changed, inserted or deleted, and the header's count changed (two
             entry lines joined into one, or a name split in two by a control byte)
  one-hit    one byte changed anywhere (single faults: nothing may be left wrong)
  cut        the archive cut by 1 to 4096 bytes (single faults)

The damage drawn is the same for every vorn given (--seed), so the counts compare builds:
  bench/damage_sweep.py --vorn /tmp/old/vorn --vorn build/vorn --cases 500 --jobs 4
Pin it to the cores you may use (taskset -c 8-14 ...).
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

TRAILER_FIXED = 27
MAGIC = b"VORN-CRC"


def fixture(corpus, kind):
    if kind == "small":
        # Many small entries: damage at the end reaches several whole ones.
        base = fixture(corpus, "three")
        text = b"".join(data for _, data in base)
        rnd = random.Random(7)
        files, at = [], 0
        for i in range(40):
            size = rnd.randrange(200, 4000)
            files.append((f"part{i:02d}.txt", text[at:at + size]))
            at += size
        return files
    names = [("fortunes.txt", 150000), ("pci.ids", 100000), ("nettle.html", 100000)]
    files = []
    for name, size in names:
        path = os.path.join(corpus, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                files.append((name, f.read(size)))
        else:
            rnd = random.Random(size)
            words = [b"archive", b"stream", b"model", b"the", b"of", b"bits", b"file", b"check"]
            text = bytearray()
            while len(text) < size:
                text += rnd.choice(words) + (b"\n" if rnd.random() < 0.1 else b" ")
            files.append((name, bytes(text[:size])))
    return files


def pack(vorn, files, long_variant):
    with tempfile.TemporaryDirectory() as d:
        for name, data in files:
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        args = [vorn] + (["--long"] if long_variant else []) + ["a.vorn"] + [n for n, _ in files]
        subprocess.run(args, cwd=d, check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(d, "a.vorn"), "rb") as f:
            return f.read()


def header_length(archive):
    return archive.index(0) + 1


def stream_edit(rnd, archive, header, stream_end):
    at = rnd.randrange(header, stream_end)
    kind = rnd.randrange(3)
    if kind == 0:
        return archive[:at] + bytes([archive[at] ^ rnd.randrange(1, 256)]) + archive[at + 1:]
    if kind == 1:
        return archive[:at] + bytes([rnd.randrange(256)]) + archive[at:]
    return archive[:at] + archive[at + 1:]


def make_cases(archive, n, kinds, count, seed):
    header = header_length(archive)
    tsize = TRAILER_FIXED + 4 * n
    t = len(archive) - tsize  # where the trailer starts
    rnd = random.Random(seed)
    cases = []
    for kind in kinds:
        for k in range(count):
            a = archive
            if kind == "two-hits":
                s = rnd.randrange(header, t)
                f = rnd.randrange(t, t + 19 + 4 * n)  # any trailer byte but the magic
                a = bytearray(a)
                a[s] ^= rnd.randrange(1, 256)
                a[f] ^= rnd.randrange(1, 256)
                a = bytes(a)
            elif kind == "overwrite":
                m = min(rnd.randrange(1, 4097), len(a) - header)
                a = a[:-m] + bytes(rnd.randrange(256) for _ in range(m))
            elif kind == "edit-cut":
                a = stream_edit(rnd, a, header, t)
                a = a[: len(a) - rnd.randrange(1, tsize + 1)]
            elif kind == "edit-count":
                a = stream_edit(rnd, a, header, t)
                text = a[:header]
                lines = [i for i in range(len(text) - 1) if text[i:i + 2] == b"\r\n"][1:-1]
                if rnd.random() < 0.5 and lines:
                    at = rnd.choice(lines)  # an entry line's end: it and the next become one
                    a = a[:at] + b"xx" + a[at + 2:]
                else:
                    starts = [i + 2 for i in [5] + lines]  # entry lines' starts
                    line = rnd.choice(starts[:-1] if len(starts) > 1 else starts)
                    at = line + 11 + rnd.randrange(1, 4)  # inside the name
                    a = a[:at] + b"\x01" + a[at + 1:]
            elif kind == "one-hit":
                at = rnd.randrange(len(a))
                a = bytearray(a)
                a[at] ^= rnd.randrange(1, 256)
                a = bytes(a)
            elif kind == "cut":
                a = a[: len(a) - rnd.randrange(1, min(4097, len(a) - header))]
            else:
                raise SystemExit("unknown kind " + kind)
            cases.append((kind, k, a))
    return cases


def run_case(vorn, archive, originals):
    d = tempfile.mkdtemp(prefix="vorn-sweep-")
    try:
        with open(os.path.join(d, "x.vorn"), "wb") as f:
            f.write(archive)
        r = subprocess.run([vorn, "x.vorn"], cwd=d, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=600)
        wrong = kept = temp = 0
        for root, _, names in os.walk(d):
            for name in names:
                path = os.path.join(root, name)
                if path == os.path.join(d, "x.vorn"):
                    continue
                if ".vorn-partial-" in name:
                    temp += 1
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                if data in originals:
                    kept += 1
                else:
                    wrong += 1
        return wrong, kept, temp, r.returncode, r.stdout
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--vorn", action="append", required=True, help="a vorn binary (repeatable)")
    p.add_argument("--cases", type=int, default=200, help="cases per kind")
    p.add_argument("--seed", type=int, default=26)
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--kinds", default="two-hits,overwrite,edit-cut,edit-count,one-hit,cut")
    p.add_argument("--long", action="store_true", help="pack the long-history variant")
    p.add_argument("--fixture", choices=["three", "small"], default="three",
                   help="three: the three text files; small: 40 entries of 200-4000 bytes")
    p.add_argument("--corpus", default=os.path.join(os.path.dirname(__file__), "../../shared/corpus"))
    p.add_argument("--show", type=int, default=0, help="print the output of up to N wrong cases")
    args = p.parse_args()

    files = fixture(args.corpus, args.fixture)
    originals = {data for _, data in files}
    archive = pack(args.vorn[-1], files, args.long)
    kinds = args.kinds.split(",")
    cases = make_cases(archive, len(files), kinds, args.cases, args.seed)
    print(f"archive: {len(archive)} bytes, {len(files)} entries; {args.cases} cases per kind"
          f"{' (--long)' if args.long else ''}")
    print(f"{'kind':<11} " + "  ".join(f"{os.path.relpath(v):>38}" for v in args.vorn))
    print(f"{'':<11} " + "  ".join(f"{'wrong  files   kept  temp  exit1':>38}" for _ in args.vorn))
    results = {}
    with ThreadPoolExecutor(args.jobs) as pool:
        for vorn in args.vorn:
            futures = [(kind, k, a, pool.submit(run_case, vorn, a, originals))
                       for kind, k, a in cases]
            results[vorn] = [(kind, k, a, f.result()) for kind, k, a, f in futures]
    shown = 0
    for kind in kinds:
        cells = []
        for vorn in args.vorn:
            rows = [r for kk, _, _, r in results[vorn] if kk == kind]
            wrong_cases = sum(1 for r in rows if r[0] > 0)
            cells.append(f"{wrong_cases:>5} {sum(r[0] for r in rows):>6} "
                         f"{sum(r[1] for r in rows):>6} {sum(r[2] for r in rows):>5} "
                         f"{sum(1 for r in rows if r[3] == 1):>6}")
        print(f"{kind:<11} " + "  ".join(f"{c:>38}" for c in cells))
        for kk, k, a, r in results[args.vorn[-1]]:
            if kk == kind and (r[0] > 0 or r[2] > 0) and shown < args.show:
                shown += 1
                print(f"--- {kind} #{k}: {r[0]} wrong, {r[2]} temporary\n"
                      + r[4].decode(errors="replace"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
