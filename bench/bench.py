#!/usr/bin/env python3
"""The benchmark driver behind bench/run.sh (which builds what it needs and then calls this).

Three modes, all writing OUT/NAME.md (tables), OUT/NAME.png (chart) and OUT/NAME.tsv (raw runs),
and, with instruction counts, OUT/NAME-ir.tsv:

  corpus (default)   vorn (the working tree's, or --rev's), the vorn of --baseline (adb5db9),
                     gzip -9, bzip2 -9, xz -9e -T1, zstd -19 -T1, 7-Zip's PPMd and zpaq -m4 -t1 on
                     every file of a folder and, for the archivers (vorn, 7-Zip, zpaq), on one
                     archive of all of them; the speed targets checked against the baseline and
                     zpaq; instructions per coded bit of the vorn builds
  --compare OLD_REV  two builds of vorn on the same inputs: throughput ratio, identical archives,
                     instructions per coded bit
  --scaling [MB,..]  inputs of 1, 10 and 100 MB (default) made from the folder's files, to show
                     how time and memory grow with the input

Every measurement runs one program under vorn_measure (wall time, CPU time, peak RSS of that
process alone). Within a run every program handles every input, one after another, the order
rotated from input to input and from run to run; each pack is followed by its unpack and a byte
for byte comparison of the result with the input. Figures are medians over runs, and a ratio
between two programs is the median of the per-run ratios, so that a slow spell of the machine,
which hits programs that ran close together alike, largely cancels. Instruction counts
(valgrind) come first, a few at a time, before anything is timed.
"""

import argparse
import concurrent.futures
import datetime
import filecmp
import fnmatch
import os
import random
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
DEFAULT_BASELINE = "adb5db9"  # the vorn every corpus run is measured against
MB = 1e6  # throughput and input sizes in decimal megabytes
MIB = 1024.0  # ru_maxrss is in KiB; memory is shown in MiB


class BenchError(Exception):
    pass


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def run_quiet(cmd, **kw):
    """Runs a helper command (git, cmake, a version query) and returns its stdout."""
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise BenchError(f"{shlex.join(map(str, cmd))} failed:\n{r.stdout}{r.stderr}")
    return r.stdout


# ---- Measuring one command ------------------------------------------------------------------


class Measure:
    def __init__(self, binary, cpus=None):
        self.binary = str(binary)
        # The cores (a taskset list such as "0-3") that vorn_measure, and so the command and
        # every process it starts, is pinned to; None: wherever the harness itself may run.
        self.cpus = cpus

    def on(self, cpus):
        """The same measurer, pinned to the cores `cpus`."""
        return Measure(self.binary, cpus)

    def __call__(self, cmd, cwd=None, stdin=None, stdout=None):
        """Runs cmd; returns (wall, cpu, rss_kib). A non-zero exit is an error."""
        args = (["taskset", "-c", self.cpus] if self.cpus else []) + [self.binary]
        if cwd:
            args += ["-C", str(cwd)]
        if stdin:
            args += ["-i", str(stdin)]
        if stdout:
            args += ["-o", str(stdout)]
        args += ["--"] + [str(c) for c in cmd]
        r = subprocess.run(args, capture_output=True, text=True)
        fields = r.stdout.split()
        if r.returncode != 0 or len(fields) != 5:
            raise BenchError(f"vorn_measure failed on {shlex.join(args)}:\n{r.stdout}{r.stderr}")
        wall, user, sys_, rss, code = float(fields[0]), float(fields[1]), float(fields[2]), \
            int(fields[3]), int(fields[4])
        if code != 0:
            raise BenchError(f"{shlex.join(map(str, cmd))} (in {cwd or '.'}) exited with {code}:\n"
                             f"{r.stderr}")
        return wall, user + sys_, rss


# ---- Programs -------------------------------------------------------------------------------


class StreamProgram:
    """A one-file compressor driven through stdin and stdout."""

    multi_file = False
    is_vorn = False

    def __init__(self, key, label, pack, unpack, ext):
        self.key, self.label, self.pack_cmd, self.unpack_cmd, self.ext = key, label, pack, unpack, ext

    def version(self):
        cmd = {"bzip2": ["bzip2", "--help"]}.get(self.key, [self.key, "--version"])
        r = subprocess.run(cmd, capture_output=True, text=True)
        lines = (r.stdout + r.stderr).strip().splitlines()
        return lines[0].strip("* ") if lines else "?"

    def command_lines(self):
        return (shlex.join(self.pack_cmd) + " < FILE > ARCHIVE",
                shlex.join(self.unpack_cmd) + " < ARCHIVE > FILE")

    def pack(self, measure, inp, work):
        archive = work / f"{self.key}{self.ext}"
        m = measure(self.pack_cmd, stdin=inp.dir / inp.files[0], stdout=archive)
        return archive, m

    def unpack(self, measure, inp, archive, work):
        out = work / f"{self.key}.out"
        m = measure(self.unpack_cmd, stdin=archive, stdout=out)
        if not filecmp.cmp(out, inp.dir / inp.files[0], shallow=False):
            raise BenchError(f"{self.label}: unpacked {inp.files[0]} differs from the input")
        out.unlink()
        return m


class ArchiverProgram:
    """A program that packs any number of files into one archive, run in the inputs' folder, and
    unpacks it into the current folder: vorn and the archivers of its class."""

    multi_file = True
    is_vorn = False
    threads = None  # the threads it is told to use, when it is told (a block vorn, zpaq -tN)

    def __init__(self, key, label, pack, unpack, ext, version_cmd=None):
        # pack(archive, files) and unpack(archive) give the command lines.
        self.key, self.label, self.pack_args, self.unpack_args, self.ext = \
            key, label, pack, unpack, ext
        self.version_cmd = version_cmd

    def version(self):
        r = subprocess.run(self.version_cmd, capture_output=True, text=True)
        lines = [l.strip() for l in (r.stdout + r.stderr).splitlines() if l.strip()]
        return lines[0] if lines else "?"

    def command_lines(self):
        """The command lines, shown in the report (run in the inputs' folder and in an empty
        one)."""
        name = lambda c: c.name if isinstance(c, Path) and c.name == "vorn" else str(c)
        return (shlex.join(name(c) for c in self.pack_args(Path("ARCHIVE" + self.ext),
                                                           ["FILES..."])),
                shlex.join(name(c) for c in self.unpack_args(Path("ARCHIVE" + self.ext))))

    def pack(self, measure, inp, work):
        archive = work / f"{self.key}{self.ext}"
        if archive.exists():
            archive.unlink()  # zpaq appends to an archive that exists
        m = measure(self.pack_args(archive, inp.files), cwd=inp.dir)
        return archive, m

    def unpack(self, measure, inp, archive, work):
        return self.checked_unpack(measure, inp, self.unpack_args(archive), work)

    def test(self, measure, archive, work):
        """Times the program's own check of the archive; None: it is not asked for one."""
        return None

    def blocks(self, archive):
        """The number of blocks coded on their own, for an archive of parallel blocks; None."""
        return None

    def checked_unpack(self, measure, inp, cmd, work):
        """Runs the unpacking command in a folder holding only the input's folders (vorn creates
        no folders, so every program is given them, untimed) and checks that exactly the input's
        files came out, each byte for byte the same."""
        dest = work / f"{self.key}.out"
        if dest.exists():
            shutil.rmtree(dest)
        dest.mkdir()
        for d in sorted({str(Path(f).parent) for f in inp.files} - {"."}):
            (dest / d).mkdir(parents=True, exist_ok=True)
        m = measure(cmd, cwd=dest)
        for f in inp.files:
            got = dest / f
            if not got.is_file() or not filecmp.cmp(got, inp.dir / f, shallow=False):
                raise BenchError(f"{self.label}: unpacked {f} of {inp.name} differs from the input")
        came = sum(len(fs) for _, _, fs in os.walk(dest))
        if came != len(inp.files):
            raise BenchError(f"{self.label}: unpacking {inp.name} gave {came} files, not "
                             f"{len(inp.files)}")
        shutil.rmtree(dest)
        filecmp.clear_cache()
        return m


# A line vorn prints for each file it packs: "NAME: SIZE/BYTES = X bpc (P%) in S sec".
VORN_FILE_LINE = re.compile(r"^(.*): (\d+)/(\d+) = .* in ([\d.]+) sec$")
# The last line of `vorn -l` on a block archive: "..., 16 MiB blocks: N coded, M stored; ...".
VORN_BLOCKS_LINE = re.compile(r"block archive .*blocks: (\d+) coded, (\d+) stored")


class VornProgram(ArchiverProgram):
    """A vorn build. With `threads` it packs the block archive on that many threads (`-TN`), and
    unpacks and tests it on as many; a block vorn, and one with `tests`, has its test (`vorn -t`)
    timed too, on the trees."""

    is_vorn = True

    def __init__(self, key, label, binary, origin, options=(), threads=None, tests=False):
        binary = Path(binary).resolve()
        options = list(options) + ([f"-T{threads}"] if threads else [])
        readers = [f"-T{threads}"] if threads else []
        super().__init__(key, label, lambda a, files: [binary] + options + [a] + files,
                         lambda a: [binary] + readers + [a], ".vorn")
        self.binary, self.origin, self.options = binary, origin, options
        self.threads, self.readers, self.tests = threads, readers, tests or bool(threads)
        # {name: (seconds, coded bytes)} of the last pack, from vorn's own lines
        self.file_lines = None

    def version(self):
        return f"{self.origin} ({self.binary})" + \
            (f", options {' '.join(self.options)}" if self.options else "")

    def test_args(self, archive):
        return [self.binary] + self.readers + ["-t", archive]

    def command_lines(self):
        pack, unpack = super().command_lines()
        if self.tests:
            unpack += "`, test `" + shlex.join(
                c.name if isinstance(c, Path) and c.name == "vorn" else str(c)
                for c in self.test_args(Path("ARCHIVE.vorn")))
        return pack + " (or the names on standard input)", unpack

    def test(self, measure, archive, work):
        if not self.tests:
            return None
        return measure(self.test_args(archive), cwd=work)

    def blocks(self, archive):
        if not self.threads:
            return None
        listing = run_quiet([self.binary, "-l", archive])
        hit = VORN_BLOCKS_LINE.search(listing)
        if not hit:
            raise BenchError(f"{self.label}: `vorn -l` names no blocks of {archive}:\n"
                             f"{listing[-500:]}")
        return int(hit.group(1))

    def pack(self, measure, inp, work):
        """Packs the input's files, named on standard input when the input has a list of them
        (as `find DIR -type f | sort | vorn ARCHIVE` does), on the command line otherwise."""
        archive = work / f"{self.key}{self.ext}"
        lines = work / f"{self.key}.log"
        if inp.list_file:
            m = measure([self.binary] + self.options + [archive], cwd=inp.dir,
                        stdin=inp.list_file, stdout=lines)
        else:
            m = measure(self.pack_args(archive, inp.files), cwd=inp.dir, stdout=lines)
        self.file_lines = {}
        for line in lines.read_text(errors="replace").splitlines():
            hit = VORN_FILE_LINE.match(line)
            if hit:
                self.file_lines[hit.group(1)] = (float(hit.group(4)), int(hit.group(2)))
        lines.unlink()
        return archive, m


class TarXzProgram(ArchiverProgram):
    """tar piped into xz -9e -T1, and back: how one-file compressors pack a tree. Wall time and
    peak memory are those of the whole pipeline (the shell waits for both, so the kernel folds
    their peaks into its own)."""

    def __init__(self):
        super().__init__("tarxz", "tar | xz -9e -T1", None, None, ".tar.xz", ["xz", "--version"])

    PACK = ('set -o pipefail; tar -cf - --no-recursion --verbatim-files-from -T "$1" '
            '| xz -9e -T1 -c')
    UNPACK = 'set -o pipefail; xz -d -T1 -c < "$1" | tar -xf -'

    def version(self):
        first = lambda cmd: subprocess.run(cmd, capture_output=True, text=True).stdout \
            .splitlines()[0].strip()
        return f"{first(['tar', '--version'])}, {first(['xz', '--version'])}"

    def command_lines(self):
        return ("tar -cf - --no-recursion --verbatim-files-from -T NAMES | xz -9e -T1 -c > "
                "ARCHIVE.tar.xz", "xz -d -T1 -c < ARCHIVE.tar.xz | tar -xf -")

    def pack(self, measure, inp, work):
        archive = work / f"{self.key}{self.ext}"
        names = inp.list_file
        if names is None:
            names = work / "names"
            names.write_text("".join(f + "\n" for f in inp.files))
        m = measure(["bash", "-c", self.PACK, "bash", names], cwd=inp.dir, stdout=archive)
        return archive, m

    def unpack(self, measure, inp, archive, work):
        return self.checked_unpack(measure, inp, ["bash", "-c", self.UNPACK, "bash", archive], work)


def zpaq_entry(threads):
    return (f"zpaq -m4 -t{threads}", "zpaq", "zpaq",
            lambda a, files: ["zpaq", "a", a] + files + ["-m4", f"-t{threads}"],
            lambda a: ["zpaq", "x", a, f"-t{threads}"], ".zpaq")


# The archivers users weigh vorn against, run as black boxes for size and time only:
# key: (label, command, Debian package, pack(archive, files), unpack(archive), extension).
# zpaq4 and zpaq8 are zpaq allowed that many threads, for the trees pinned to that many cores.
ARCHIVERS = {
    "ppmd": ("7-Zip PPMd -mx=9", "7zz", "7zip",
             lambda a, files: ["7zz", "a", "-t7z", "-m0=PPMd", "-mx=9", "-mmt=1", a] + files,
             lambda a: ["7zz", "x", a], ".7z"),
    "zpaq": zpaq_entry(1),
    "zpaq4": zpaq_entry(4),
    "zpaq8": zpaq_entry(8),
}
# The block archive packed, unpacked and tested on that many threads: key: threads.
BLOCK_VORNS = {"t1": 1, "t4": 4, "t8": 8}

# The Debian package of each command the harness runs.
PACKAGES = {"gzip": "gzip", "bzip2": "bzip2", "xz": "xz-utils", "zstd": "zstd", "7zz": "7zip",
            "zpaq": "zpaq", "valgrind": "valgrind", "tar": "tar", "taskset": "util-linux"}


def ensure_commands(commands):
    """Installs the Debian packages of the commands that are missing, when running as root.
    Returns the commands still missing afterwards (each with a message already logged)."""
    missing = [c for c in commands if shutil.which(c) is None]
    if not missing:
        return []
    pkgs = sorted({PACKAGES[c] for c in missing})
    if os.geteuid() != 0:
        log(f"missing: {', '.join(missing)} (Debian packages: {' '.join(pkgs)}); not root, so "
            "not installing them: skipped. Install with apt-get install -y " + " ".join(pkgs))
        return missing
    log(f"installing {' '.join(pkgs)}")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    install = ["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + pkgs
    if subprocess.run(install, env=env, capture_output=True).returncode != 0:
        subprocess.run(["apt-get", "update", "-qq"], env=env, capture_output=True)
        r = subprocess.run(install, env=env, capture_output=True, text=True)
        if r.returncode != 0:
            log(f"apt-get install {' '.join(pkgs)} failed:\n{r.stdout}{r.stderr}")
    still = [c for c in missing if shutil.which(c) is None]
    if still:
        log(f"still missing after installing: {', '.join(still)}: skipped")
    return still


STREAM_PROGRAMS = {
    "gzip": ("gzip -9", ["gzip", "-9", "-c"], ["gzip", "-d", "-c"], ".gz"),
    "bzip2": ("bzip2 -9", ["bzip2", "-9", "-c"], ["bzip2", "-d", "-c"], ".bz2"),
    "xz": ("xz -9e -T1", ["xz", "-9e", "-T1", "-c"], ["xz", "-d", "-T1", "-c"], ".xz"),
    "zstd": ("zstd -19 -T1", ["zstd", "-19", "-T1", "-c", "-q"], ["zstd", "-d", "-c", "-q"], ".zst"),
}


# ---- Building vorn --------------------------------------------------------------------------


def tree_origin():
    """What the working tree's build is: the HEAD commit, and whether sources differ from it."""
    head = run_quiet(["git", "-C", REPO, "rev-parse", "--short=12", "HEAD"]).strip()
    dirty = run_quiet(["git", "-C", REPO, "status", "--porcelain", "--", "src", "CMakeLists.txt"])
    return f"working tree at {head}" + (" with uncommitted changes in src/" if dirty.strip() else "")


def build_tree():
    build = REPO / "build-bench"
    log(f"building the working tree's vorn in {build}")
    run_quiet(["cmake", "--build", build, "-j4", "--target", "vorn"])
    return build / "vorn", tree_origin()


def build_revision(rev):
    """Builds vorn at a git revision in a temporary worktree; the build folder (build-bench-SHA)
    stays, so a second run reuses it."""
    sha = run_quiet(["git", "-C", REPO, "rev-parse", "--verify", f"{rev}^{{commit}}"]).strip()
    short = sha[:12]
    build = REPO / f"build-bench-{short}"
    binary = build / "vorn"
    origin = f"commit {short}" + (f" ({rev})" if not sha.startswith(rev) else "")
    if binary.is_file():
        log(f"reusing {binary} for {rev}")
        return binary, origin
    if build.exists():
        shutil.rmtree(build)  # a half-made build refers to a worktree that is gone
    holder = Path(tempfile.mkdtemp(prefix="vorn-bench-wt-"))
    tree = holder / "src"
    log(f"building {rev} ({short}) in a temporary worktree, build folder {build}")
    run_quiet(["git", "-C", REPO, "worktree", "add", "--detach", tree, sha])
    try:
        run_quiet(["cmake", "-S", tree, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                   "-DVORN_TESTS=OFF", "-DVORN_BENCH=OFF", "-DVORN_FUZZ=OFF"])
        run_quiet(["cmake", "--build", build, "-j4", "--target", "vorn"])
    finally:
        subprocess.run(["git", "-C", REPO, "worktree", "remove", "--force", tree],
                       capture_output=True)
        shutil.rmtree(holder, ignore_errors=True)
    return binary, origin


# ---- Inputs ---------------------------------------------------------------------------------


class Input:
    def __init__(self, name, folder, files, label=None, list_file=None):
        self.name, self.dir, self.files = name, Path(folder), list(files)
        self.label = label or name
        self.bytes = sum((self.dir / f).stat().st_size for f in self.files)
        # A file of the names, one a line, for the programs that read names from a file or
        # from standard input (trees); None: the names go on the command line.
        self.list_file = list_file

    @property
    def single(self):
        return len(self.files) == 1


def corpus_files(folder, only):
    folder = Path(folder)
    if not folder.is_dir():
        raise BenchError(f"no such folder: {folder}")
    names = sorted(p.name for p in folder.iterdir() if p.is_file() and p.name != "MANIFEST.md")
    if only:
        wanted = only.split(",")
        missing = [w for w in wanted if w not in names]
        if missing:
            raise BenchError(f"not in {folder}: {', '.join(missing)}")
        names = [n for n in names if n in wanted]
    empty = [n for n in names if (folder / n).stat().st_size == 0]
    if empty:
        log(f"skipping empty files (no throughput to measure): {', '.join(empty)}")
        names = [n for n in names if n not in empty]
    if not names:
        raise BenchError(f"no files in {folder}")
    return names


def caesar(shift):
    """A byte table moving ASCII letters `shift` places along the alphabet, other bytes kept."""
    t = bytearray(range(256))
    for base in (ord("A"), ord("a")):
        for i in range(26):
            t[base + i] = base + (i + shift) % 26
    return bytes(t)


SCALE_BLOCK = 1 << 16


def make_scaled(folder, names, size, path):
    """size bytes made of 64 KiB blocks taken from the folder's files in turn (name order), so
    that inputs of every size have about the same mix of kinds. A file that runs out starts again
    from its beginning with every ASCII letter moved one more place along the alphabet, so that
    no repetition matches an earlier one byte for byte (a plain repetition would be found whole by
    the match model and coded almost for free), while text stays word-like and binary files stay
    mostly themselves."""
    data = [(Path(folder) / n).read_bytes() for n in names]
    data = [d for d in data if d]
    offset, cycle = [0] * len(data), [0] * len(data)
    written = 0
    with open(path, "wb") as out:
        while written < size:
            for i, d in enumerate(data):
                take = min(SCALE_BLOCK, len(d) - offset[i], size - written)
                out.write(d[offset[i]:offset[i] + take].translate(caesar(cycle[i] % 26)))
                written += take
                offset[i] += take
                if offset[i] == len(d):
                    offset[i], cycle[i] = 0, cycle[i] + 1
                if written >= size:
                    break


# ---- Trees ----------------------------------------------------------------------------------

# Real trees of many files, packed as one archive each from the sorted output of
# `find START... -type f` run in ROOT: name: (root, start points as given to find, or one
# shell-style pattern matched against the names in root, with its label).
TREES = {
    "headers": ("/usr/include", ["c++", "linux", "x86_64-linux-gnu", "unicode", "X11", "openssl"],
                "/usr/include/{c++,linux,x86_64-linux-gnu,unicode,X11,openssl}"),
    "docs": ("/usr/share/doc", "[g-l]*", "/usr/share/doc/[g-l]*"),
    # At least 200 MB, for the block archive on 8 threads: one find over both, from /usr.
    "big": ("/usr", ["share/doc", "include"], "/usr/{share/doc,include}"),
}
# The corpus folder (--corpus) as one tree, its files packed as one archive.
CORPUS_TREE = "corpus"
# The synthetic case of the match history wrapping over a repeat: 4.2 MB of random bytes, then
# 1.2 MB of prose B (the start of the corpus's fortunes.txt), then B again.
REPEAT = ("repeat", "4.2 MB random, 1.2 MB prose B, B again")
REPEAT_FILES = ("1-random.bin", "2-prose.txt", "3-prose-again.txt")
REPEAT_B_BYTES = 1_200_000
DEFAULT_TREES_BASELINE = "a590c90"  # the last vorn before bounded match verification
TREE_NAMES = list(TREES) + [REPEAT[0], CORPUS_TREE]
# The cores every program is pinned to on each tree (the first that many of --cpus), and the
# programs each tree is packed by unless --programs names them: the block archive on as many
# threads as the tree has cores (and on 4 of the big tree's 8, whose many blocks keep every
# thread busy), zpaq allowed as many threads as there are cores, and the one-thread programs.
TREE_CORES = {"headers": 4, "docs": 4, "big": 8, REPEAT[0]: 4, CORPUS_TREE: 4}
TREE_PROGRAMS = {
    "headers": "vorn,long,baseline,t1,t4,tarxz,ppmd,zpaq,zpaq4",
    "docs": "vorn,long,baseline,t4,tarxz,ppmd,zpaq,zpaq4",
    REPEAT[0]: "vorn,long,baseline,t4,tarxz,ppmd,zpaq,zpaq4",
    CORPUS_TREE: "vorn,long,t4,tarxz,ppmd,zpaq,zpaq4",
    "big": "long,t4,t8,tarxz,ppmd,zpaq8",
}


def refused_name(name):
    """Why a name is left out of every program's archive, or None. vorn refuses names with
    control bytes; 7-Zip and zpaq read * ? [ in a name as a pattern, so such a name would not
    name the same file to all of them."""
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in name):
        return "control byte"
    if any(c in name for c in "*?["):
        return "pattern character"
    return None


def tree_input(name, work):
    """The Input of tree `name`: its files (relative to its root, in byte order), a file listing
    them, and the names refused (left out for every program)."""
    root, start, label = TREES[name]
    root = Path(root)
    if not root.is_dir():
        raise BenchError(f"no such folder: {root}")
    if isinstance(start, str):
        start = sorted(n for n in os.listdir(root) if fnmatch.fnmatchcase(n, start))
    else:
        start = [s for s in start if (root / s).exists()]
    if not start:
        raise BenchError(f"nothing in {root} for the tree {name}")
    out = subprocess.run(["find"] + start + ["-type", "f", "-print0"], cwd=root,
                         capture_output=True)
    if out.returncode != 0:
        raise BenchError(f"find in {root} failed: {out.stderr.decode(errors='replace')}")
    # In byte order, as `sort` orders them in the C locale.
    names = [os.fsdecode(n) for n in sorted(n for n in out.stdout.split(b"\0") if n)]
    refused = [(n, refused_name(n)) for n in names if refused_name(n)]
    names = [n for n in names if not refused_name(n)]
    listing = work / f"{name}.names"
    listing.write_bytes(b"".join(os.fsencode(n) + b"\n" for n in names))
    inp = Input(name, root, names, label=label, list_file=listing)
    inp.refused = refused
    return inp


def corpus_input(corpus, only, work):
    """The corpus folder's files (as the corpus mode takes them) as one tree."""
    names = corpus_files(corpus, only)
    listing = work / f"{CORPUS_TREE}.names"
    listing.write_text("".join(f + "\n" for f in names))
    inp = Input(CORPUS_TREE, corpus, names, label=f"{corpus} (one archive)", list_file=listing)
    inp.refused = [(n, refused_name(n)) for n in names if refused_name(n)]
    if inp.refused:
        raise BenchError(f"names in {corpus} that not every program can take: {inp.refused}")
    return inp


def repeat_input(corpus, work):
    folder = work / "repeat"
    folder.mkdir()
    prose = Path(corpus) / "fortunes.txt"
    if not prose.is_file():
        raise BenchError(f"the repeat case takes its prose from {prose}, which is missing")
    (folder / REPEAT_FILES[0]).write_bytes(random.Random(19).randbytes(4_200_000))
    b = prose.read_bytes()[:REPEAT_B_BYTES]
    (folder / REPEAT_FILES[1]).write_bytes(b)
    (folder / REPEAT_FILES[2]).write_bytes(b)
    listing = work / "repeat.names"
    listing.write_text("".join(f + "\n" for f in REPEAT_FILES))
    inp = Input(REPEAT[0], folder, REPEAT_FILES, label=REPEAT[1], list_file=listing)
    inp.refused = []
    return inp


def cpu_list(text):
    """A taskset -c list ("0-3,8") -> the cores, in order."""
    cores = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        if not lo.isdigit() or hi and not hi.isdigit() or hi and int(hi) < int(lo):
            raise BenchError(f"--cpus: {part!r} is not a core or a range of cores")
        cores += range(int(lo), int(hi or lo) + 1)
    return list(dict.fromkeys(cores))


def cpu_ranges(cores):
    """[0, 1, 2, 3, 8] -> "0-3,8", as taskset -c takes it."""
    out, start = [], None
    for i, c in enumerate(cores):
        if start is None:
            start = c
        if i + 1 == len(cores) or cores[i + 1] != c + 1:
            out.append(f"{start}-{c}" if c != start else f"{c}")
            start = None
    return ",".join(out)


def parse_trees(wanted):
    """NAME[:RUNS[:BASELINE_RUNS]],... -> [(name, runs or None, baseline runs or None)]."""
    out = []
    for part in wanted.split(","):
        bits = part.split(":")
        if bits[0] not in TREE_NAMES or len(bits) > 3 \
                or not all(b.isdigit() and int(b) > 0 for b in bits[1:]):
            raise BenchError(f"--trees: {part!r} is not NAME[:RUNS[:BASELINE_RUNS]] with NAME one "
                             f"of {', '.join(TREE_NAMES)} and counts above 0")
        out.append((bits[0], int(bits[1]) if len(bits) > 1 else None,
                    int(bits[2]) if len(bits) > 2 else None))
    return out


# ---- Instruction counts ---------------------------------------------------------------------

# Wall time on a shared machine drifts by tens of percent from run to run; the number of
# instructions a build executes on a given input does not, so the two vorn builds are also
# counted under valgrind. cachegrind (no cache simulation) gives the instructions of the whole
# process, all threads together; callgrind with one profile per thread gives the packing run's
# split by thread, whose busiest thread bounds what a pipelined packer's serial stage executes.
# valgrind runs one thread at a time, so a thread that spins while it waits for another adds its
# spinning to the count (and makes it vary from run to run): a pipeline measured here should wait
# by blocking, or the per-thread figures should be read with that in mind.

CACHEGRIND = ["valgrind", "--tool=cachegrind", "--cache-sim=no", "--cachegrind-out-file=/dev/null"]


VALGRIND_TIMEOUT = 3600  # seconds; a 400 kB sample takes about a minute


def valgrind_run(prefix, cmd, cwd):
    try:
        r = subprocess.run(prefix + [str(c) for c in cmd], cwd=cwd, capture_output=True, text=True,
                           timeout=VALGRIND_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise BenchError(f"{shlex.join(prefix + [str(c) for c in cmd])} took more than "
                         f"{VALGRIND_TIMEOUT} s") from None
    if r.returncode != 0:
        raise BenchError(f"{shlex.join(prefix + [str(c) for c in cmd])} (in {cwd}) exited with "
                         f"{r.returncode}:\n{r.stderr[-2000:]}")
    return r.stderr


def cachegrind_ir(cmd, cwd):
    """Instructions executed by cmd (all threads), from cachegrind's summary line."""
    err = valgrind_run(CACHEGRIND, cmd, cwd)
    m = re.search(r"I\s+refs:\s+([\d,]+)", err)
    if not m:
        raise BenchError(f"no instruction count in cachegrind's output:\n{err[-2000:]}")
    return int(m.group(1).replace(",", ""))


def callgrind_thread_ir(cmd, cwd, scratch):
    """Instructions executed by each thread of cmd, busiest first."""
    out = scratch / "callgrind.out"
    valgrind_run(["valgrind", "--tool=callgrind", "--separate-threads=yes",
                  f"--callgrind-out-file={out}"], cmd, cwd)
    counts = []
    for f in sorted(scratch.glob("callgrind.out-*")):
        total = None
        for line in f.read_text(errors="replace").splitlines():
            if line.startswith(("totals:", "summary:")):
                total = int(line.split()[1])
        if total is not None:
            counts.append(total)
        f.unlink()
    if not counts:
        raise BenchError(f"callgrind wrote no per-thread profile for {cmd}")
    return sorted(counts, reverse=True)


def count_one(vorn, sample, scratch, threads):
    """Packs and unpacks one sample under cachegrind (and packs it once more under callgrind when
    `threads`); checks the unpack and that both packs made the same archive."""
    scratch.mkdir(parents=True)
    archive = scratch / "sample.vorn"
    pack_ir = cachegrind_ir([vorn.binary] + vorn.options + [archive, sample.name],
                            sample.parent)
    dest = scratch / "out"
    dest.mkdir()
    unpack_ir = cachegrind_ir([vorn.binary, archive], dest)
    if not filecmp.cmp(dest / sample.name, sample, shallow=False):
        raise BenchError(f"{vorn.label}: unpacked sample {sample.name} differs from the input")
    per_thread = None
    if threads:
        again = scratch / "again.vorn"
        per_thread = callgrind_thread_ir([vorn.binary] + vorn.options + [again, sample.name],
                                         sample.parent, scratch)
        if not filecmp.cmp(archive, again, shallow=False):
            raise BenchError(f"{vorn.label}: two packs of sample {sample.name} differ")
    shutil.rmtree(scratch)
    return dict(bytes=sample.stat().st_size, pack_ir=pack_ir, unpack_ir=unpack_ir,
                pack_threads=per_thread)


def instruction_counts(vorns, corpus, names, nbytes, work, jobs):
    """counts[(vorn key, sample)]: instructions for packing and unpacking the first nbytes of each
    named corpus file, and ("one byte") for a one-byte file, the fixed cost of a run. The valgrind
    runs go `jobs` at a time: instruction counts do not depend on the machine's load."""
    folder = work / "samples"
    folder.mkdir()
    samples = []
    for n in names:
        src = Path(corpus) / n
        if not src.is_file():
            log(f"no {n} in {corpus}: no instruction count on it")
            continue
        with open(src, "rb") as f:
            (folder / n).write_bytes(f.read(nbytes))
        samples.append((n, folder / n))
    one = folder / "one_byte"
    one.write_bytes(b"a")
    samples.append(("one byte", one))
    tasks = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for v in vorns:
            for i, (label, path) in enumerate(samples):
                tasks[(v.key, label)] = pool.submit(count_one, v, path,
                                                    work / "counts" / f"{v.key}-{i}",
                                                    label != "one byte")
        counts = {}
        for key, fut in tasks.items():
            counts[key] = fut.result()
            c = counts[key]
            threads = c["pack_threads"]
            log(f"instructions  {key[0]:<10} {key[1]:<14} {c['bytes']:>8} bytes  "
                f"pack {c['pack_ir']:>14,}  unpack {c['unpack_ir']:>14,}"
                + (f"  pack per thread {', '.join(f'{t:,}' for t in threads)}" if threads else ""))
    return [label for label, _ in samples], counts


# ---- A one-byte file --------------------------------------------------------------------------


def one_byte_race(measure, vorn, work, runs):
    """Wall times (seconds) of packing a one-byte file, vorn and xz -9e -T1 taking turns: the
    start-up cost, which dominates small inputs."""
    folder = work / "one-byte"
    folder.mkdir()
    (folder / "one").write_bytes(b"a")
    times = {"vorn": [], "xz": []}
    for _ in range(runs):
        archive = folder / "one.vorn"
        if archive.exists():
            archive.unlink()
        times["vorn"].append(measure([vorn.binary, archive, "one"], cwd=folder)[0])
        times["xz"].append(measure(["xz", "-9e", "-T1", "-c", "one"], cwd=folder,
                                   stdout=folder / "one.xz")[0])
    shutil.rmtree(folder)
    return times


# ---- The runs -------------------------------------------------------------------------------


def run_all(measure, programs, inputs, runs, work, compare_pair=None, takes_part=None):
    """Returns (records, identical): records[(run, input name, program key)] = dict of figures;
    identical[input name] = list, per run, of whether the pair's archives were byte-identical.
    takes_part(run, input, program), when given, leaves a program out of some runs (a slow
    baseline measured once, a tree measured fewer times). An input with `cpus` has every
    program pinned to those cores, its own test of the archive (vorn -t) timed too."""
    records, identical = {}, {}
    # Reading every input once first puts them all in the page cache, so the first run does not
    # pay for the disk.
    for inp in inputs:
        for f in inp.files:
            (inp.dir / f).read_bytes()
    for r in range(runs):
        for k, inp in enumerate(inputs):
            progs = [p for p in programs if (p.multi_file or inp.single)
                     and (takes_part is None or takes_part(r, inp, p))]
            if not progs:
                continue
            shift = (r + k) % len(progs)
            order = progs[shift:] + progs[:shift]
            archives = {}
            cpus = getattr(inp, "cpus", None)
            pinned = measure.on(cpus) if cpus else measure
            for p in order:
                scratch = Path(tempfile.mkdtemp(prefix=f"{p.key}-", dir=work))
                archive, (pw, pc, prss) = p.pack(pinned, inp, scratch)
                if not archive.is_file():
                    raise BenchError(f"{p.label} made no archive of {inp.label}")
                size = archive.stat().st_size
                uw, uc, urss = p.unpack(pinned, inp, archive, scratch)
                d = records[(r, inp.name, p.key)] = dict(
                    bytes=inp.bytes, size=size, pack_wall=pw, pack_cpu=pc, pack_rss=prss,
                    unpack_wall=uw, unpack_cpu=uc, unpack_rss=urss)
                tested = p.test(pinned, archive, scratch) if cpus else None
                if tested:
                    d["test_wall"], d["test_cpu"], d["test_rss"] = tested
                if cpus:
                    d["cpus"] = cpus
                    d["blocks"] = p.blocks(archive)
                if p.is_vorn:
                    d["file_lines"] = p.file_lines
                archives[p.key] = (archive, scratch)
                log(f"run {r + 1}/{runs}  {inp.label[:28]:<28} {p.label:<16} "
                    f"{8 * size / inp.bytes:6.3f} bpc  pack {inp.bytes / pw / MB:8.3f} MB/s  "
                    f"unpack {inp.bytes / uw / MB:8.3f} MB/s"
                    + (f"  test {inp.bytes / tested[0] / MB:8.3f} MB/s" if tested else "")
                    + f"  {max(prss, urss) / MIB:6.1f} MiB" + (f"  cores {cpus}" if cpus else ""))
            if compare_pair and all(k in archives for k in compare_pair):
                a, b = (archives[key][0] for key in compare_pair)
                identical.setdefault(inp.name, []).append(same_coding(a, b))
            for _, scratch in archives.values():
                shutil.rmtree(scratch)
    return records, identical


def same_coding(a, b):
    """Whether two vorn archives hold the same header and coded stream: byte for byte the same, or
    one of them the other followed by exactly one integrity trailer (27 + 4n bytes ending in
    "VORN-CRC"), which builds before the trailer was added do not write."""
    x, y = Path(a).read_bytes(), Path(b).read_bytes()
    if x == y:
        return True
    if len(x) < len(y):
        x, y = y, x
    extra = len(x) - len(y)
    return (x.startswith(y) and x.endswith(b"VORN-CRC") and extra >= 27
            and (extra - 27) % 4 == 0)


# ---- Figures --------------------------------------------------------------------------------


class Series:
    """One program's figures on one input (or a sum of inputs), one entry per run."""

    def __init__(self, label, runs):
        self.label = label
        self.runs = runs  # list of dicts as in records

    def per_run(self, metric):
        out = []
        for d in self.runs:
            if metric == "bpc":
                out.append(8.0 * d["size"] / d["bytes"])
            elif metric in ("pack", "unpack"):
                out.append(d["bytes"] / d[f"{metric}_wall"] / MB)
            elif metric in ("pack_cpu_mbps", "unpack_cpu_mbps"):
                out.append(d["bytes"] / d[metric.replace("_mbps", "")] / MB)
            elif metric in ("pack_rss", "unpack_rss", "test_rss"):
                out.append(d[metric] / MIB)
            else:
                out.append(d[metric])
        return out

    def median(self, metric):
        return statistics.median(self.per_run(metric))

    def spread(self, metric):
        v = self.per_run(metric)
        return min(v), max(v)

    def sizes_vary(self):
        return len({d["size"] for d in self.runs}) > 1


def series_of(records, runs, key, names, label):
    """The series of program `key` on the inputs `names`, summed run by run when several: sizes
    and times add up, peak memory is the largest."""
    out = []
    for r in range(runs):
        ds = [records[(r, n, key)] for n in names]
        out.append(dict(
            bytes=sum(d["bytes"] for d in ds), size=sum(d["size"] for d in ds),
            pack_wall=sum(d["pack_wall"] for d in ds), pack_cpu=sum(d["pack_cpu"] for d in ds),
            unpack_wall=sum(d["unpack_wall"] for d in ds),
            unpack_cpu=sum(d["unpack_cpu"] for d in ds),
            pack_rss=max(d["pack_rss"] for d in ds), unpack_rss=max(d["unpack_rss"] for d in ds)))
    return Series(label, out)


def ratio(a, b, metric):
    """Median over runs of a's figure divided by b's in the same run."""
    return statistics.median(x / y for x, y in zip(a.per_run(metric), b.per_run(metric)))


def g3(x):
    """Three significant digits, without an exponent for the magnitudes that occur here."""
    if abs(x) >= 99.95:
        return f"{x:.0f}"
    return f"{x:#.3g}"


def table(header, rows, align=None):
    align = align or (["l"] + ["r"] * (len(header) - 1))
    marks = {"l": "---", "r": "---:"}
    lines = ["| " + " | ".join(header) + " |", "| " + " | ".join(marks[a] for a in align) + " |"]
    # A "|" inside a cell (tar | xz) would end the cell.
    lines += ["| " + " | ".join(str(c).replace("|", "\\|") for c in row) + " |" for row in rows]
    return "\n".join(lines)


def environment(programs, args):
    cpu = "?"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    lines = [
        f"- Command: `bench/run.sh {shlex.join(args.argv)}`".replace("`bench/run.sh `",
                                                                     "`bench/run.sh`"),
        f"- Date: {datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}; "
        f"machine: {cpu}, {os.cpu_count()} logical CPUs, shared with other work "
        f"(load average {args.load_before:.2f} at the start, {os.getloadavg()[0]:.2f} at the end)",
    ]
    cache = REPO / "build-bench" / "CMakeCache.txt"
    if cache.is_file():
        found = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.+)$", cache.read_text(), re.M)
        if found:
            r = subprocess.run([found.group(1), "--version"], capture_output=True, text=True)
            first = (r.stdout.splitlines() or ["?"])[0]
            lines.append(f"- Compiler of the vorn builds: {first} (`{found.group(1)}`), Release")
    for p in programs:
        pack, unpack = p.command_lines()
        lines.append(f"- {p.label}: {p.version()}; pack `{pack}`, unpack `{unpack}`")
    return "\n".join(lines)


COMMON_NOTES = (
    "Figures are medians over the runs; a ratio is the median of the per-run ratios (both "
    "programs measured within the same run). MB/s is input bytes (10^6) per second of wall time, "
    "from start to exit of the process; \"CPU\" figures divide by user + system time instead. "
    "Peak memory is the process's maximum resident set (MiB). Every unpack was compared byte for "
    "byte with its input, in every run.")


# ---- Charts ---------------------------------------------------------------------------------


def gnuplot(script, png, data):
    if shutil.which("gnuplot") is None:
        log("gnuplot not found: no chart (scripts/install-deps.sh --bench installs it)")
        return False
    with tempfile.TemporaryDirectory(prefix="vorn-bench-plot-") as d:
        for name, text in data.items():
            Path(d, name).write_text(text)
        r = subprocess.run(["gnuplot"], input=script.replace("@PNG@", str(png)), text=True,
                           cwd=d, capture_output=True)
        if r.returncode != 0:
            log(f"gnuplot failed: {r.stderr}")
            return False
    return True


def quoted(s):
    return '"' + s.replace('"', "'") + '"'


# ---- Speed targets and instruction counts ---------------------------------------------------

# The speed work's targets, checked on every corpus run that has the programs they name: packing
# and unpacking against the baseline build and against zpaq -m4 -t1 (speed ratios, the whole
# corpus as one archive and file by file), instructions per coded bit, and peak memory.
TARGETS = dict(pack_vs_base=2.0, unpack_vs_base=1.4, pack_vs_zpaq=2.0, unpack_vs_zpaq=1.3,
               unpack_ir=550, serial_pack_ir=400, peak_mib=56)


def per_bit(ir, nbytes):
    return ir / (8.0 * nbytes)


def instructions_section(vorns, labels, counts, args):
    """The table of instructions per coded bit of each vorn build on each sample."""
    samples = [l for l in labels if l != "one byte"]
    md = ["## Instructions per coded bit", "",
          f"valgrind's count of executed instructions (Ir) divided by 8 × the sample's bytes, for "
          f"the first {args.ir_bytes} bytes of each sample file, packed and then unpacked by each "
          "vorn build (one run each: the count does not depend on the machine's load). "
          "\"Pack\" and \"unpack\" are the whole process, all threads together (cachegrind, "
          "no cache simulation); \"busiest thread\" is the packing thread that executed most "
          "(callgrind, one profile per thread; the number of threads in brackets), the bound "
          "on a pipelined packer's serial stage (valgrind runs one thread at a time, so a "
          "thread that spins while waiting adds its spinning). \"Net\" first subtracts the "
          "count of packing or unpacking a one-byte file (start-up, table set-up and exit).", ""]
    rows = []
    for n in samples:
        for v in vorns:
            c, c1 = counts[(v.key, n)], counts[(v.key, "one byte")]
            b = c["bytes"]
            t = c["pack_threads"]
            rows.append([n, b, v.label, f"{per_bit(c['pack_ir'], b):.1f}",
                         f"{per_bit(c['unpack_ir'], b):.1f}",
                         f"{per_bit(t[0], b):.1f} ({len(t)})" if t else "—",
                         f"{per_bit(c['pack_ir'] - c1['pack_ir'], b - 1):.1f}",
                         f"{per_bit(c['unpack_ir'] - c1['unpack_ir'], b - 1):.1f}"])
        if len(vorns) == 2:
            new = next((v for v in vorns if v.key == "vorn"), vorns[1])
            old = vorns[0] if new is vorns[1] else vorns[1]
            co, cn = counts[(old.key, n)], counts[(new.key, n)]
            to, tn = co["pack_threads"], cn["pack_threads"]
            rows.append([n, "", f"**{new.label} ÷ {old.label}**",
                         f"**{cn['pack_ir'] / co['pack_ir']:.3f}**",
                         f"**{cn['unpack_ir'] / co['unpack_ir']:.3f}**",
                         f"**{tn[0] / to[0]:.3f}**" if to and tn else "—", "", ""])
    md += [table(["sample", "bytes", "build", "pack Ir/bit", "unpack Ir/bit",
                  "pack, busiest thread Ir/bit", "pack net Ir/bit", "unpack net Ir/bit"], rows), ""]
    rows = [[v.label, f"{counts[(v.key, 'one byte')]['pack_ir'] / 1e6:.2f}",
             f"{counts[(v.key, 'one byte')]['unpack_ir'] / 1e6:.2f}"] for v in vorns]
    md += ["One-byte file (the fixed cost of a run), millions of instructions:", "",
           table(["build", "pack", "unpack"], rows), ""]
    return md


def targets_section(programs, files, records, runs, identical, counts, ir_labels, one_byte):
    keys = {p.key: p for p in programs}
    new, base, zpaq = keys.get("vorn"), keys.get("baseline"), keys.get("zpaq")
    if new is None:
        return [], None
    many = len(files) > 1
    rows_def = [(f, [f]) for f in files]
    if many:
        rows_def += [("**all files, one archive**", ["__all__"]), ("**sum of files**", files)]
    pairs = [(new, o) for o in (base, zpaq) if o] + ([(base, zpaq)] if base and zpaq else [])
    head = ["input", "bytes"]
    for a, b in pairs:
        head += [f"pack {a.label} ÷ {b.label}", f"unpack {a.label} ÷ {b.label}"]
    if base:
        head.append(f"header and stream = {base.label}'s")
    rows, found, chart = [], {}, []
    for label, names in rows_def:
        row = [label, sum(records[(0, n, new.key)]["bytes"] for n in names)]
        chart.append([label.strip("*")])
        for a, b in pairs:
            sa = series_of(records, runs, a.key, names, a.label)
            sb = series_of(records, runs, b.key, names, b.label)
            for m in ("pack", "unpack"):
                r = ratio(sa, sb, m)
                found[(a.key, b.key, m, label)] = r
                row.append(f"{r:.2f}")
                if a is new:
                    chart[-1].append(r)
        if base:
            row.append("yes" if all(all(identical[n]) for n in names) else "**NO**")
        rows.append(row)
    md = ["## Speed targets", ""]
    if pairs:
        md += ["Speed ratios (median over runs of the per-run ratio of MB/s, wall time) of the "
               "programs that the targets compare, on every input; above 1: the first program "
               "is faster.", "", table(head, rows), ""]

    def judged(a, b, m, target):
        if not many:
            r = found[(a.key, b.key, m, files[0])]
            return f"{r:.2f}", r >= target
        one = found[(a.key, b.key, m, "**all files, one archive**")]
        summed = found[(a.key, b.key, m, "**sum of files**")]
        each = [found[(a.key, b.key, m, f)] for f in files]
        text = (f"{one:.2f} one archive, {summed:.2f} sum of files "
                f"(per file {min(each):.2f}–{max(each):.2f})")
        return text, one >= target and summed >= target

    checks = []
    for other, tag in ((base, "base"), (zpaq, "zpaq")):
        if other:
            for m in ("pack", "unpack"):
                t = TARGETS[f"{m}_vs_{tag}"]
                text, ok = judged(new, other, m, t)
                checks.append((f"{m.capitalize()} speed ≥ {t}× {other.label}", text, ok))
    samples = [l for l in ir_labels if l != "one byte"]
    if counts and samples:
        per = {n: counts[("vorn", n)] for n in samples}
        unpack = {n: per_bit(c["unpack_ir"], c["bytes"]) for n, c in per.items()}
        checks.append((f"Instructions per coded bit, unpacking, ≤ {TARGETS['unpack_ir']}",
                       ", ".join(f"{v:.0f} on {n}" for n, v in unpack.items()),
                       max(unpack.values()) <= TARGETS["unpack_ir"]))
        if all(c["pack_threads"] for c in per.values()):
            serial = {n: per_bit(c["pack_threads"][0], c["bytes"]) for n, c in per.items()}
            checks.append((f"Instructions per coded bit on the busiest packing thread ≤ "
                           f"{TARGETS['serial_pack_ir']}",
                           ", ".join(f"{v:.0f} on {n}" for n, v in serial.items()),
                           max(serial.values()) <= TARGETS["serial_pack_ir"]))
    peak = max(max(d["pack_rss"], d["unpack_rss"]) for (r, n, k), d in records.items()
               if k == new.key) / MIB
    checks.append((f"Peak memory ≤ {TARGETS['peak_mib']} MiB, packing and unpacking",
                   f"{peak:.1f} MiB (largest over all inputs and runs)",
                   peak <= TARGETS["peak_mib"]))
    if one_byte:
        v, x = (statistics.median(one_byte[k]) * 1000 for k in ("vorn", "xz"))
        checks.append(("A one-byte pack no slower than xz -9e -T1's",
                       f"{v:.2f} ms against {x:.2f} ms (medians of {len(one_byte['vorn'])} "
                       "runs each, taking turns)", v <= x))
    md += [f"Targets for {new.label}: whole-corpus figures decide (one archive and the sum of "
           "files); the per-file range is shown beside them.", "",
           table(["target", "reached", "met"],
                 [[t, text, "yes" if ok else "**no**"] for t, text, ok in checks]), ""]
    titles = [f"{m} ÷ {b.label}" for a, b in pairs if a is new for m in ("pack", "unpack")]
    return md, (titles, chart) if titles else None


# ---- The long-history variant -------------------------------------------------------------

# vorn --long against the plain format: the corpus as one archive that much smaller, packing and
# unpacking at no less than that share of the plain format's speed on every input below 4 MiB,
# peak memory at most that many MiB both ways; on the trees: no larger than those programs'
# archives (with zpaq's, within 4 %).
LONG_TARGETS = dict(one_archive_smaller=0.03, speed_share=0.95, small_input=4 << 20, peak_mib=80,
                    headers_vs_ppmd=1.0, headers_vs_zpaq=1.04, docs_vs_tarxz=1.0)
# The plain format on the trees: the docs tree packed and unpacked that many times as fast as by
# the baseline (a590c90), with the same header and coded stream; in the repeat case, the second
# copy of B packed in at most that multiple of the first one's seconds.
PLAIN_TARGETS = dict(docs_vs_base=4.0, repeat_second=1.5)


def long_section(programs, files, inputs, records, runs):
    """vorn --long against vorn on every input of a corpus run, and its targets."""
    keys = {p.key: p for p in programs}
    plain, lng = keys.get("vorn"), keys.get("long")
    if plain is None or lng is None:
        return []
    by_name = {i.name: i for i in inputs}
    names = files + (["__all__"] if len(files) > 1 else [])
    rows, found = [], {}
    for n in names:
        sp = series_of(records, runs, plain.key, [n], plain.label)
        sl = series_of(records, runs, lng.key, [n], lng.label)
        size_p, size_l = int(sp.median("size")), int(sl.median("size"))
        found[n] = dict(smaller=1 - size_l / size_p, pack=ratio(sl, sp, "pack"),
                        unpack=ratio(sl, sp, "unpack"))
        rows.append([by_name[n].label if n == "__all__" else n, by_name[n].bytes, size_p, size_l,
                     f"{100 * found[n]['smaller']:+.2f} %", f"{found[n]['pack']:.3f}",
                     f"{found[n]['unpack']:.3f}",
                     f"{sp.median('pack_rss'):.1f} / {sp.median('unpack_rss'):.1f}",
                     f"{sl.median('pack_rss'):.1f} / {sl.median('unpack_rss'):.1f}"])
    md = ["## The long-history variant (`--long`) against the plain format", "",
          f"\"Smaller\" is 1 − {lng.label}'s archive ÷ {plain.label}'s; the speed columns are "
          f"{lng.label}'s MB/s ÷ {plain.label}'s (median of the per-run ratios; the two take "
          "turns within every run).", "",
          table(["input", "bytes", f"{plain.label} bytes", f"{lng.label} bytes", "smaller",
                 "pack speed ÷ plain", "unpack speed ÷ plain", "plain peak MiB pack / unpack",
                 "long peak MiB pack / unpack"], rows), ""]
    t = LONG_TARGETS
    checks = []
    if "__all__" in found:
        one = found["__all__"]["smaller"]
        checks.append((f"The corpus as one archive ≥ {100 * t['one_archive_smaller']:.0f} % "
                       "smaller than the plain format's", f"{100 * one:.2f} % smaller",
                       one >= t["one_archive_smaller"]))
    small = [f for f in files if by_name[f].bytes < t["small_input"]]
    for m in ("pack", "unpack"):
        if small:
            v = {f: found[f][m] for f in small}
            worst = min(v, key=v.get)
            checks.append((f"{m.capitalize()}ing within {100 * (1 - t['speed_share']):.0f} % of "
                           f"the plain format's speed on every input below 4 MiB "
                           f"({len(small)} files)",
                           f"lowest {v[worst]:.3f} ({worst}), median "
                           f"{statistics.median(v.values()):.3f}",
                           v[worst] >= t["speed_share"]))
    peak = max(max(d["pack_rss"], d["unpack_rss"]) for (r, n, k), d in records.items()
               if k == lng.key) / MIB
    checks.append((f"Peak memory ≤ {t['peak_mib']} MiB, packing and unpacking",
                   f"{peak:.1f} MiB (largest over all inputs and runs)", peak <= t["peak_mib"]))
    md += [table(["target", "reached", "met"],
                 [[a, b, "yes" if ok else "**no**"] for a, b, ok in checks]), ""]
    return md


# ---- Trees mode -----------------------------------------------------------------------------


def tree_runs(records, name, key):
    return sorted(r for (r, n, k) in records if n == name and k == key)


def tree_series(records, name, key, label):
    return Series(label, [records[(r, name, key)] for r in tree_runs(records, name, key)])


def paired(records, name, a, b, f):
    """The median, over the runs where programs a and b both packed input `name`, of
    f(a's record, b's record); and the number of those runs."""
    rs = [r for r in tree_runs(records, name, a) if (r, name, b) in records]
    if not rs:
        return None, 0
    return statistics.median(f(records[(r, name, a)], records[(r, name, b)]) for r in rs), len(rs)


def trees_report(args, programs, inputs, records, identical, stem):
    keys = {p.key: p for p in programs}
    label = {p.key: p.label for p in programs}
    md = ["# Benchmark: real trees, one archive each", "", environment(programs, args), "",
          "Each tree is packed as one archive from the sorted output of `find START... -type f` "
          "(C-locale byte order, names relative to the tree's root; vorn reads them from standard "
          "input, tar from `-T`, 7-Zip and zpaq from the command line), so every program packs "
          "the same files; a machine with other packages has other trees, hence the file counts "
          "and bytes below. Times are wall seconds from start to exit of the process (for tar | "
          "xz, of the whole pipeline); within a run the programs take turns, the order rotated "
          "from input to input and from run to run; the figures are medians over the runs a "
          "program took part in (min–max beside them). Peak memory is the largest resident set "
          "(MiB; for tar | xz, the larger of the two). Every unpack went into a folder holding "
          "the tree's folders and nothing else (vorn creates no folders, so every program is "
          "given them beforehand, untimed), had to give exactly the tree's files, and each was "
          "compared byte for byte with the original. Every program of a tree is pinned to the "
          "same cores (`taskset -c`, named under each tree); `vorn -TN` packs the block archive "
          "on N threads and unpacks and tests it on N (`vorn -TN ARCHIVE`, `vorn -TN -t "
          "ARCHIVE`), but never runs more threads than the archive has coded blocks (\"coded "
          "blocks\" below); \"test s\" is `vorn -t`'s time, decoding and checking every entry "
          "without writing any.", ""]
    base = keys.get("baseline")
    for inp in inputs:
        runs_here = max(len(tree_runs(records, inp.name, p.key)) for p in programs)
        md += [f"## {inp.label}", "",
               f"{len(inp.files)} files, {inp.bytes} bytes; {runs_here} "
               f"run{'s' if runs_here != 1 else ''}"
               + (f" ({base.label}: {len(tree_runs(records, inp.name, base.key))})" if base
                  and 0 < len(tree_runs(records, inp.name, base.key)) != runs_here else "") + ". "
               + ("Names left out (for every program): " + ", ".join(
                   f"`{n!r}` ({why})" for n, why in inp.refused) if inp.refused
                  else "No name left out (none has a control byte or a pattern character).")
               + f" Every program pinned to {len(inp.cores)} cores, `taskset -c {inp.cpus}`.",
               ""]
        ref = keys.get("long") or keys.get("vorn")
        rows = []
        for p in programs:
            s = tree_series(records, inp.name, p.key, p.label)
            if not s.runs:
                continue
            cell = lambda m: (f"{g3(s.median(m))}" if len(s.runs) < 2 else
                              f"{g3(s.median(m))} ({g3(s.spread(m)[0])}–{g3(s.spread(m)[1])})")
            size = int(statistics.median(s.per_run("size")))
            rel = ""
            if ref is not None and tree_runs(records, inp.name, ref.key):
                rel = f"{size / statistics.median(tree_series(records, inp.name, ref.key, '').per_run('size')):.3f}"
            tested = all("test_wall" in d for d in s.runs)
            blocks = {d.get("blocks") for d in s.runs} - {None}
            rows.append([p.label, len(s.runs), size, f"{8 * size / inp.bytes:.4f}", rel,
                         cell("pack_wall"), cell("unpack_wall"),
                         cell("test_wall") if tested else "—", f"{s.median('pack_rss'):.1f}",
                         f"{s.median('unpack_rss'):.1f}",
                         f"{s.median('test_rss'):.1f}" if tested else "—",
                         "/".join(map(str, sorted(blocks))) or "—"])
        md += [table(["program", "runs", "archive bytes", "bpc",
                      f"bytes ÷ {ref.label}'s" if ref else "", "pack s", "unpack s", "test s",
                      "pack peak MiB", "unpack peak MiB", "test peak MiB", "coded blocks"],
                     rows), ""]
        if inp.name == REPEAT[0]:
            md += repeat_table(programs, inp, records)
        odd = [p.label for p in programs
               if tree_series(records, inp.name, p.key, p.label).sizes_vary()]
        if odd:
            md += ["**Archive sizes differed between runs** for: " + ", ".join(odd), ""]
    md += ["## Targets", "", table(["target", "reached", "met"],
                                   [[a, b, "yes" if ok else "**no**"]
                                    for a, b, ok in trees_targets(keys, inputs, records,
                                                                  identical)]), ""]
    blocks = block_targets(keys, inputs, records)
    if blocks:
        md += ["## Targets of the block archive", "",
               "Each ratio is the median over the runs of the ratio within one run, the two "
               "programs side by side on the same cores (speed: the other's seconds ÷ the block "
               "archive's; size: the block archive's bytes ÷ the other's). Peak memory is the "
               "largest resident set over the runs; a further thread's share divides the "
               "difference from `vorn -T1` by the threads that ran beyond the first (the block "
               "archive runs no more threads than it has coded blocks).", "",
               table(["target", "reached", "met"],
                     [[a, b, "yes" if ok else "**no**"] for a, b, ok in blocks]), ""]
    if trees_chart(programs, inputs, records, args.out / f"{stem}.png"):
        md += [f"![archive size and time per tree]({stem}.png)", ""]
    return "\n".join(md)


def repeat_seconds(records, key):
    """Per run: the seconds of the random bytes, of the first B and of the second B from vorn's
    own per-file lines, then the coded bytes of the two Bs."""
    out = []
    for r in tree_runs(records, REPEAT[0], key):
        fs = records[(r, REPEAT[0], key)].get("file_lines") or {}
        if all(f in fs for f in REPEAT_FILES):
            out.append(tuple(fs[f][0] for f in REPEAT_FILES) +
                       tuple(fs[f][1] for f in REPEAT_FILES[1:]))
    return out


def repeat_table(programs, inp, records):
    rows = []
    for p in programs:
        if not p.is_vorn:
            continue
        got = repeat_seconds(records, p.key)
        if not got:
            continue
        med = lambda i: statistics.median(g[i] for g in got)
        second = statistics.median(g[2] / g[1] if g[1] else float("inf") for g in got)
        rows.append([p.label, len(got), f"{med(0):.2f}", f"{med(1):.2f}", f"{med(2):.2f}",
                     f"{second:.2f}", f"{int(med(3))} ({100 * med(3) / REPEAT_B_BYTES:.2f} %)",
                     f"{int(med(4))} ({100 * med(4) / REPEAT_B_BYTES:.2f} %)"])
    if not rows:
        return []
    return ["Seconds and coded bytes per file as vorn prints them while packing (medians over "
            "runs; \"B again ÷ B\": the median of the per-run ratios of seconds):", "",
            table(["program", "runs", f"{REPEAT_FILES[0]} s", f"B ({REPEAT_FILES[1]}) s",
                   f"B again ({REPEAT_FILES[2]}) s", "B again ÷ B", "B coded bytes",
                   "B again coded bytes"], rows), ""]


def trees_targets(keys, inputs, records, identical):
    names = {i.name for i in inputs}
    checks = []
    vorn, base, lng = keys.get("vorn"), keys.get("baseline"), keys.get("long")
    if vorn and base and "docs" in names:
        for m in ("pack", "unpack"):
            r, n = paired(records, "docs", vorn.key, base.key,
                          lambda a, b, m=m: b[f"{m}_wall"] / a[f"{m}_wall"])
            if n:
                secs = (statistics.median(records[(x, "docs", vorn.key)][f"{m}_wall"]
                                          for x in tree_runs(records, "docs", vorn.key)),
                        statistics.median(records[(x, "docs", base.key)][f"{m}_wall"]
                                          for x in tree_runs(records, "docs", base.key)))
                checks.append((f"Plain: docs tree {m}ed ≥ {PLAIN_TARGETS['docs_vs_base']:.0f}× as "
                               f"fast as {base.label}",
                               f"{r:.2f}× ({secs[0]:.1f} s against {secs[1]:.1f} s; ratio over "
                               f"{n} run{'s' if n != 1 else ''} with both)",
                               r >= PLAIN_TARGETS["docs_vs_base"]))
    if vorn and base:
        for i in inputs:
            same = identical.get(i.name)
            if same:
                checks.append((f"Plain: {i.name}: header and coded stream the same as "
                               f"{base.label}'s (no coded bit changed)",
                               f"{sum(same)} of {len(same)} runs", all(same)))
    if vorn and REPEAT[0] in names:
        got = repeat_seconds(records, vorn.key)
        if got:
            r = statistics.median(g[2] / g[1] for g in got)
            checks.append((f"Plain: after 4.2 MB of random bytes, the second B packed in ≤ "
                           f"{PLAIN_TARGETS['repeat_second']}× the first one's seconds",
                           f"{r:.2f}× ({statistics.median(g[2] for g in got):.2f} s against "
                           f"{statistics.median(g[1] for g in got):.2f} s)",
                           r <= PLAIN_TARGETS["repeat_second"]))

    def size(name, key):
        rs = tree_runs(records, name, key)
        return statistics.median(records[(r, name, key)]["size"] for r in rs) if rs else None

    if lng:
        for tree, other, key, limit, text in (
                ("headers", "ppmd", "headers_vs_ppmd", "smaller than", "headers tree smaller "
                 "than {o}'s"),
                ("headers", "zpaq", "headers_vs_zpaq", "within", "headers tree within 4 % of "
                 "{o}'s"),
                ("docs", "tarxz", "docs_vs_tarxz", "no larger", "docs tree no larger than {o}'s")):
            if tree in names and other in keys:
                a, b = size(tree, lng.key), size(tree, other)
                t = LONG_TARGETS[key]
                ok = a < b if limit == "smaller than" else a <= t * b
                checks.append((f"Long: " + text.format(o=keys[other].label),
                               f"{int(a)} B against {int(b)} B ({100 * (a / b - 1):+.2f} %)", ok))
        peak = max((max(d["pack_rss"], d["unpack_rss"]) for (r, n, k), d in records.items()
                    if k == lng.key), default=0) / MIB
        checks.append((f"Long: peak memory ≤ {LONG_TARGETS['peak_mib']} MiB, packing and "
                       "unpacking", f"{peak:.1f} MiB (largest over the trees and runs)",
                       peak <= LONG_TARGETS["peak_mib"]))
    return checks


# The block archive (vorn -TN) against --long and the others on the same cores: speed ratios
# (at least), sizes as a share of the other's (at most), and peak memory.
BLOCK_TARGETS = dict(docs_speed=4.0, headers_speed=1.8, headers_size=1.005, corpus_size=1.01,
                     big_speed=6.0, one_thread_mib=110, further_thread_mib=100)


def block_targets(keys, inputs, records):
    t = BLOCK_TARGETS
    by_name = {i.name: i for i in inputs}
    lng, t1 = keys.get("long"), keys.get("t1")
    checks = []

    def where(tree):
        i = by_name[tree]
        return f"{tree} tree, {len(i.cores)} cores (`taskset -c {i.cpus}`) for every program"

    def both(tree, a, b):
        return tree in by_name and a in keys and b in keys and \
            paired(records, tree, keys[a].key, keys[b].key, lambda x, y: 0)[1] > 0

    def secs(tree, key, m, rs):
        return statistics.median(records[(r, tree, key)][f"{m}_wall"] for r in rs)

    def speed(tree, a, b, m, at_least, strictly=False):
        """a's speed as a multiple of b's, packing, unpacking or testing."""
        if not both(tree, a, b):
            return
        if m == "test" and not all("test_wall" in d for (r, n, k), d in records.items()
                                   if n == tree and k in (a, b)):
            return
        r, n = paired(records, tree, a, b, lambda x, y: y[f"{m}_wall"] / x[f"{m}_wall"])
        rs = [x for x in tree_runs(records, tree, a) if (x, tree, b) in records]
        goal = "faster than" if strictly else f"≥ {at_least:g}× as fast as"
        verb = {"pack": "packs", "unpack": "unpacks", "test": "tests"}[m]
        checks.append((f"{where(tree)}: {keys[a].label} {verb} {goal} {keys[b].label}",
                       f"{r:.2f}× ({secs(tree, a, m, rs):.3g} s against "
                       f"{secs(tree, b, m, rs):.3g} s; {n} run{'s' if n != 1 else ''})",
                       r > at_least if strictly else r >= at_least))

    def size(tree, a, b, at_most):
        if not both(tree, a, b):
            return
        r, n = paired(records, tree, a, b, lambda x, y: x["size"] / y["size"])
        goal = "no larger than" if at_most == 1 else \
            f"at most {100 * (at_most - 1):g} % larger than"
        rs = [x for x in tree_runs(records, tree, a) if (x, tree, b) in records]
        med = lambda k: int(statistics.median(records[(x, tree, k)]["size"] for x in rs))
        checks.append((f"{where(tree)}: {keys[a].label}'s archive {goal} {keys[b].label}'s",
                       f"{med(a)} B against {med(b)} B ({100 * (r - 1):+.2f} %)",
                       r <= at_most))

    for m in ("pack", "unpack", "test"):
        speed("docs", "t4", "long", m, t["docs_speed"])
    size("docs", "t4", "long", 1)
    size("docs", "t4", "tarxz", 1)
    speed("docs", "t4", "tarxz", "pack", 1, strictly=True)
    for m in ("pack", "unpack"):
        speed("docs", "t4", "zpaq4", m, 1, strictly=True)
    for m in ("pack", "unpack"):
        speed("headers", "t4", "long", m, t["headers_speed"])
    size("headers", "t4", "long", t["headers_size"])
    size(CORPUS_TREE, "t4", "long", t["corpus_size"])
    for m in ("pack", "unpack"):
        speed("big", "t8", "long", m, t["big_speed"])
    size("big", "t8", "long", 1)

    def peak(tree, key):
        rs = tree_runs(records, tree, key)
        return max(max(records[(r, tree, key)]["pack_rss"], records[(r, tree, key)]["unpack_rss"])
                   for r in rs) / MIB if rs else None

    one = peak("headers", "t1") if t1 and "headers" in by_name else None
    if one is not None:
        checks.append((f"{where('headers')}: {t1.label}'s peak memory ≤ "
                       f"{t['one_thread_mib']} MiB, packing and unpacking",
                       f"{one:.1f} MiB (largest over {len(tree_runs(records, 'headers', 't1'))} "
                       "runs)", one <= t["one_thread_mib"]))
        for key, n in BLOCK_VORNS.items():
            if n == 1 or key not in keys:
                continue
            shares = []
            for i in inputs:
                top = peak(i.name, key)
                blocks = [records[(r, i.name, key)].get("blocks") or 0
                          for r in tree_runs(records, i.name, key)]
                ran = min(n, min(blocks)) if blocks else 0
                if top is not None and ran > 1:
                    shares.append(((top - one) / (ran - 1), i.name, top, ran, len(i.cores)))
            if shares:
                worst = max(shares)[0]
                checks.append((f"{keys[key].label}: peak memory of each thread past the first ≤ "
                               f"{t['further_thread_mib']} MiB (peak − {t1.label}'s on the "
                               "headers tree, ÷ the threads that ran − 1)",
                               "; ".join(f"{sh:.1f} MiB on {name} ({top:.1f} MiB, {ran} threads "
                                         f"on {c} cores)" for sh, name, top, ran, c in shares),
                               worst <= t["further_thread_mib"]))
    return checks


CHART_COLOURS = ["#9400d3", "#009e73", "#56b4e9", "#e69f00", "#f0e442", "#0072b2", "#e51e10",
                 "#000000", "#a0a0a0", "#8b4513", "#ff69b4", "#00ced1", "#556b2f", "#000080"]


def trees_chart(programs, inputs, records, png):
    present = [p for p in programs]
    head = "tree\t" + "\t".join(quoted(p.label) for p in present) + "\n"
    size_rows, time_rows = [], []
    for i in inputs:
        sizes, times = [], {"pack": [], "unpack": []}
        for p in present:
            s = tree_series(records, i.name, p.key, p.label)
            sizes.append(f"{statistics.median(s.per_run('size')) / MB:.4f}" if s.runs else "?")
            for m in times:
                times[m].append(f"{s.median(m + '_wall'):.3f}" if s.runs else "?")
        size_rows.append(quoted(i.name) + "\t" + "\t".join(sizes))
        for m in times:
            time_rows.append(quoted(f"{i.name} {m}") + "\t" + "\t".join(times[m]))
    n = len(present)
    # gnuplot's own colours repeat after 8 programs, and the trees have up to 12.
    colours = " ".join(CHART_COLOURS[i % len(CHART_COLOURS)] for i in range(n))
    script = f"""
set terminal pngcairo size 1600,650 font ",10" noenhanced
set output "@PNG@"
colours = "{colours}"
set multiplot layout 1,2 title "Trees, one archive each (medians)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set datafile missing "?"
set key inside top center horizontal samplen 2
set grid ytics
set title "Archive size"
set ylabel "MB (lower is better)"
set yrange [0:*]
set offsets 0, 0, graph 0.15, 0
plot for [i=2:{n + 1}] "size.dat" using i:xtic(1) title columnheader(i) lc rgb word(colours, i - 1)
set title "Wall time (log scale)"
set ylabel "seconds (lower is better)"
set logscale y
set yrange [*:*]
set xtics rotate by -30 left
plot for [i=2:{n + 1}] "time.dat" using i:xtic(1) title columnheader(i) lc rgb word(colours, i - 1)
unset multiplot
"""
    return gnuplot(script, png, {"size.dat": head + "\n".join(size_rows) + "\n",
                                 "time.dat": head + "\n".join(time_rows) + "\n"})


# ---- Corpus mode ----------------------------------------------------------------------------


def corpus_report(args, programs, files, inputs, records, runs, stem, identical, ir_labels,
                  counts, one_byte):
    by_name = {i.name: i for i in inputs}
    vorns = [p for p in programs if p.is_vorn]
    archivers = [p for p in programs if p.multi_file]
    many = len(files) > 1
    totals = []  # (label, series)
    for p in programs:
        if p.multi_file and many:
            totals.append((f"{p.label} (one archive)",
                           series_of(records, runs, p.key, ["__all__"], p.label)))
        totals.append((f"{p.label} (sum of files)" if p.multi_file and many else p.label,
                       series_of(records, runs, p.key, files, p.label)))
    per_file = {(f, p.key): series_of(records, runs, p.key, [f], p.label)
                for f in files for p in programs}

    total_bytes = sum(by_name[f].bytes for f in files)
    md = [f"# Benchmark: {args.corpus}", "", environment(programs, args), "",
          f"{len(files)} files, {total_bytes} bytes; {runs} run{'s' if runs != 1 else ''}. "
          + COMMON_NOTES, ""]
    if many:
        md += ["Whole corpus: \"one archive\" is an archiver (vorn, 7-Zip, zpaq) packing all "
               "files into one archive (its statistics carry over from file to file); \"sum of "
               "files\" packs each file on its own and adds up sizes and times (peak memory: the "
               "largest). The one-file compressors (gzip, bzip2, xz, zstd) compress each file on "
               "its own (no tar) and are summed the same way.", ""]
    if runs < 3:
        md += [f"Only {runs} run{'s' if runs != 1 else ''}: medians of fewer than 3 runs do not "
               "smooth out a noisy machine.", ""]

    def cell(s, metric):
        lo, hi = s.spread(metric)
        m = s.median(metric)
        return g3(m) if runs < 2 else f"{g3(m)} ({g3(lo)}–{g3(hi)})"

    target_md, target_chart = targets_section(programs, files, records, runs, identical, counts,
                                              ir_labels, one_byte)
    md += target_md
    md += long_section(programs, files, inputs, records, runs)
    if counts:
        md += instructions_section(vorns, ir_labels, counts, args)
    md += ["## Whole corpus", "",
           "Median (min–max over runs).", ""]
    rows = []
    for label, s in totals:
        rows.append([label, int(statistics.median(s.per_run("size"))), f"{s.median('bpc'):.3f}",
                     cell(s, "pack"), cell(s, "unpack"), g3(s.median("pack_cpu_mbps")),
                     g3(s.median("unpack_cpu_mbps")), f"{s.median('pack_rss'):.1f}",
                     f"{s.median('unpack_rss'):.1f}"])
    md += [table(["program", "archive bytes", "bpc", "pack MB/s", "unpack MB/s", "pack MB/s CPU",
                  "unpack MB/s CPU", "pack peak MiB", "unpack peak MiB"], rows), ""]

    labels = [l for l, _ in totals]
    for metric, title in (("pack", "Pack MB/s"), ("unpack", "Unpack MB/s"),
                          ("size", "Archive bytes")) if len(totals) > 1 else ():
        md += [f"### Ratios, whole corpus: {title}, row ÷ column", ""]
        rows = [[la] + [("—" if la == lb else g3(ratio(sa, sb, metric))) for lb, sb in totals]
                for la, sa in totals]
        md += [table(["÷"] + labels, rows), ""]

    md += ["## Per file", ""]
    heads = [p.label for p in programs]

    def per_file_table(title, fmt):
        rows = []
        for f in files:
            rows.append([f, by_name[f].bytes] + [fmt(per_file[(f, p.key)]) for p in programs])
        return [f"### {title}", "", table(["file", "bytes"] + heads, rows), ""]

    md += per_file_table("Bits per byte", lambda s: f"{s.median('bpc'):.3f}")
    md += per_file_table("Pack MB/s", lambda s: g3(s.median("pack")))
    md += per_file_table("Unpack MB/s", lambda s: g3(s.median("unpack")))
    md += per_file_table("Peak memory, pack / unpack (MiB)",
                         lambda s: f"{s.median('pack_rss'):.1f} / {s.median('unpack_rss'):.1f}")
    others = [p for p in programs if not p.is_vorn]
    for v in vorns:
        if not others:
            break
        for metric in ("pack", "unpack"):
            rows = []
            for f in files:
                rows.append([f] + [g3(ratio(per_file[(f, v.key)], per_file[(f, o.key)], metric))
                                   for o in others])
            md += [f"### {v.label} ÷ other programs, {metric} MB/s per file", "",
                   table(["file"] + [o.label for o in others], rows), ""]

    odd = [f"{s.label} on {f}" for (f, _), s in per_file.items() if s.sizes_vary()]
    odd += [label for label, s in totals if s.sizes_vary()]
    if odd:
        md += ["**Archive sizes differed between runs** for: " + ", ".join(odd), ""]

    # Chart: bits per byte per file and program; whole-corpus throughput per program.
    cols = "\t".join(quoted(p.label) for p in programs)
    bpc_rows = [f"{quoted(f)}\t" + "\t".join(f"{per_file[(f, p.key)].median('bpc'):.4f}"
                                             for p in programs) for f in files]
    if many:
        sums = {p.key: series_of(records, runs, p.key, files, p.label) for p in programs}
        bpc_rows.append(quoted("sum of files") + "\t" +
                        "\t".join(f"{sums[p.key].median('bpc'):.4f}" for p in programs))
        if archivers:
            ones = {v.key: series_of(records, runs, v.key, ["__all__"], v.label)
                    for v in archivers}
            bpc_rows.append(quoted("one archive") + "\t" + "\t".join(
                f"{ones[p.key].median('bpc'):.4f}" if p.key in ones else "?" for p in programs))
    speed_rows = [f"{quoted(l)}\t{s.median('pack'):.5f}\t{s.median('unpack'):.5f}"
                  for l, s in totals]
    n = len(programs)
    data = {"bpc.dat": "file\t" + cols + "\n" + "\n".join(bpc_rows) + "\n",
            "speed.dat": "\n".join(speed_rows) + "\n"}
    # A second row, when there is something to put in it: the targets' speed ratios per input,
    # and the vorn builds' instructions per bit.
    extra = []
    if target_chart:
        titles, rows = target_chart
        data["ratio.dat"] = ("input\t" + "\t".join(quoted(t) for t in titles) + "\n" +
                             "".join(quoted(r[0]) + "\t" + "\t".join(f"{x:.4f}" for x in r[1:]) +
                                     "\n" for r in rows))
        new_label = next(p.label for p in programs if p.key == "vorn")
        extra.append(f"""
set title {quoted(new_label + ": speed ratios, above 1 faster")}
set ylabel "ratio of MB/s"
unset logscale y
set yrange [0:*]
set key inside top center horizontal samplen 2
set offsets 0, 0, graph 0.12, 0
plot for [i=2:{len(titles) + 1}] "ratio.dat" using i:xtic(1) title columnheader(i), \\
     1 with lines lc "black" notitle
""")
    if counts:
        samples = [l for l in ir_labels if l != "one byte"]
        rows = []
        for sm in samples:
            for v in vorns:
                c = counts[(v.key, sm)]
                t = c["pack_threads"]
                rows.append(f"{quoted(f'{v.label}, {sm}')}\t{per_bit(c['pack_ir'], c['bytes']):.2f}"
                            f"\t{per_bit(c['unpack_ir'], c['bytes']):.2f}\t"
                            + (f"{per_bit(t[0], c['bytes']):.2f}" if t else "?"))
        data["ir.dat"] = "\n".join(rows) + "\n"
        extra.append("""
set title "Instructions per coded bit (valgrind)"
set ylabel "instructions per bit (lower is better)"
unset logscale y
set yrange [0:*]
set key inside top center horizontal samplen 2
set offsets 0, 0, graph 0.12, 0
plot "ir.dat" using 2:xtic(1) title "pack", "" using 3 title "unpack", \\
     "" using 4 title "pack, busiest thread"
""")
    layout = "2,2" if extra else "1,2"
    height = 1300 if extra else 650
    script = f"""
set terminal pngcairo size 1600,{height} font ",10" noenhanced
set output "@PNG@"
set multiplot layout {layout} title "{Path(args.corpus).name}: median of {runs} run(s)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set key inside top center horizontal samplen 2
set datafile missing "?"
set grid ytics
set xtics rotate by -30 left
set ylabel "bits per byte (lower is better)"
set title "Bits per byte"
set yrange [0:*]
set offsets 0, 0, graph 0.12, 0
plot for [i=2:{n + 1}] "bpc.dat" using i:xtic(1) title columnheader(i)
set title "Whole corpus throughput (log scale)"
set ylabel "MB/s (higher is better)"
set logscale y
set yrange [*:*]
set offsets 0, 0, 0, 0
set key inside top left vertical
plot "speed.dat" using 2:xtic(1) title "pack", "" using 3 title "unpack"
{"".join(extra)}
unset multiplot
"""
    chart = gnuplot(script, args.out / f"{stem}.png", data)
    if chart:
        md += [f"![bits per byte and throughput]({stem}.png)", ""]
    return "\n".join(md)


# ---- Compare mode ---------------------------------------------------------------------------


def compare_report(args, programs, files, inputs, records, identical, runs, stem, ir_labels,
                   counts):
    old, new = programs
    by_name = {i.name: i for i in inputs}
    many = len(files) > 1
    rows_def = [(f, [f]) for f in files]
    if many:
        rows_def += [("**all files, one archive**", ["__all__"]),
                     ("**sum of files**", files)]
    md = [f"# Benchmark: {new.label} against {old.label}", "", environment(programs, args), "",
          f"Inputs: {args.corpus}, {len(files)} files; {runs} run{'s' if runs != 1 else ''}, the "
          "two builds alternating. " + COMMON_NOTES, ""]
    if runs < 3:
        md += [f"Only {runs} run{'s' if runs != 1 else ''}: medians of fewer than 3 runs do not "
               "smooth out a noisy machine.", ""]
    rows, chart_rows = [], []
    for label, names in rows_def:
        so = series_of(records, runs, old.key, names, old.label)
        sn = series_of(records, runs, new.key, names, new.label)
        same = all(all(identical[n]) for n in names)
        inbytes = so.runs[0]["bytes"]
        rows.append([label, inbytes, int(so.median("size")), int(sn.median("size")),
                     "yes" if same else "**NO**",
                     g3(so.median("pack")), g3(sn.median("pack")), f"{ratio(sn, so, 'pack'):.2f}",
                     g3(so.median("unpack")), g3(sn.median("unpack")),
                     f"{ratio(sn, so, 'unpack'):.2f}",
                     f"{ratio(sn, so, 'pack_cpu_mbps'):.2f}",
                     f"{so.median('pack_rss'):.1f} / {so.median('unpack_rss'):.1f}",
                     f"{sn.median('pack_rss'):.1f} / {sn.median('unpack_rss'):.1f}"])
        chart_rows.append(f"{quoted(label.strip('*'))}\t{ratio(sn, so, 'pack'):.4f}\t"
                          f"{ratio(sn, so, 'unpack'):.4f}")
    md += ["Ratios are new ÷ old (above 1: the new build is faster). \"Identical\": the two "
           "archives held the same header and coded stream in every run (byte for byte, but for "
           "one integrity trailer that a build made before it was added does not write).", "",
           table(["input", "bytes", "old archive", "new archive", "identical", "old pack MB/s",
                  "new pack MB/s", "pack ×", "old unpack MB/s", "new unpack MB/s", "unpack ×",
                  "pack × CPU", "old peak MiB pack / unpack", "new peak MiB pack / unpack"],
                 rows), "",
           f"- old: {old.label} = {old.version()}", f"- new: {new.label} = {new.version()}", ""]
    if counts:
        md += instructions_section(programs, ir_labels, counts, args)
    script = f"""
set terminal pngcairo size 1200,600 font ",10" noenhanced
set output "@PNG@"
set title "{new.label} ÷ {old.label}, throughput (median of per-run ratios, {runs} run(s))"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set grid ytics
set yrange [0:*]
set xtics rotate by -30 left
set ylabel "speed-up (new ÷ old)"
set key top left
plot "ratio.dat" using 2:xtic(1) title "pack", "" using 3 title "unpack", 1 with lines lc "black" notitle
"""
    if gnuplot(script, args.out / f"{stem}.png",
               {"ratio.dat": "\n".join(chart_rows) + "\n"}):
        md += [f"![speed-up]({stem}.png)", ""]
    return "\n".join(md)


# ---- Scaling mode ---------------------------------------------------------------------------


def scaling_report(args, programs, names, inputs, records, runs, stem):
    md = [f"# Scaling: inputs of {', '.join(i.label for i in inputs)}", "",
          environment(programs, args), "",
          f"Each input is made of 64 KiB blocks taken in turn from the files of {args.corpus} "
          f"({', '.join(names)}), so that every size has about the same mix of kinds; a file "
          "that runs out starts again with every ASCII letter moved one more place along the "
          "alphabet, so that no repetition matches an earlier one byte for byte. MB = 10^6 bytes. "
          f"{runs} run{'s' if runs != 1 else ''}. " + COMMON_NOTES,
          ""]
    chart_rows = []
    for p in programs:
        rows = []
        first = None
        for inp in inputs:
            s = series_of(records, runs, p.key, [inp.name], p.label)
            pack_s = statistics.median(d["pack_wall"] for d in s.runs)
            unpack_s = statistics.median(d["unpack_wall"] for d in s.runs)
            per_mb = (pack_s / (inp.bytes / MB), unpack_s / (inp.bytes / MB))
            first = first or per_mb
            rows.append([inp.label, inp.bytes, f"{s.median('bpc'):.3f}", f"{pack_s:.2f}",
                         f"{unpack_s:.2f}", f"{per_mb[0]:.3f}", f"{per_mb[1]:.3f}",
                         f"{per_mb[0] / first[0]:.2f}", f"{per_mb[1] / first[1]:.2f}",
                         f"{s.median('pack_rss'):.1f}", f"{s.median('unpack_rss'):.1f}"])
            chart_rows.append((p.label, inp.bytes / MB, pack_s, unpack_s, s.median("pack_rss"),
                               s.median("unpack_rss")))
        md += [f"## {p.label}", "",
               "\"s/MB\" is seconds per MB; \"vs first\" divides it by that of the smallest input "
               "(1.00 everywhere = time exactly proportional to size).", "",
               table(["input", "bytes", "bpc", "pack s", "unpack s", "pack s/MB", "unpack s/MB",
                      "pack s/MB vs first", "unpack s/MB vs first", "pack peak MiB",
                      "unpack peak MiB"], rows), ""]
    data = {}
    plots_t, plots_m = [], []
    for i, p in enumerate(programs):
        rows = [r for r in chart_rows if r[0] == p.label]
        data[f"p{i}.dat"] = "\n".join(f"{r[1]}\t{r[2]}\t{r[3]}\t{r[4]}\t{r[5]}" for r in rows) + "\n"
        x0, t0 = rows[0][1], rows[0][2]
        plots_t += [f'"p{i}.dat" using 1:2 with linespoints title {quoted(p.label + " pack")}',
                    f'"p{i}.dat" using 1:3 with linespoints title {quoted(p.label + " unpack")}',
                    f'{t0 / x0:.6g} * x with lines dt 2 title '
                    f'{quoted(p.label + " pack, linear from the smallest")}']
        plots_m += [f'"p{i}.dat" using 1:4 with linespoints title {quoted(p.label + " pack")}',
                    f'"p{i}.dat" using 1:5 with linespoints title {quoted(p.label + " unpack")}']
    script = f"""
set terminal pngcairo size 1400,600 font ",10" noenhanced
set output "@PNG@"
set multiplot layout 1,2 title "Time and memory against input size"
set logscale x
set grid
set key top left
set xlabel "input MB"
set title "Wall time (log-log; a slope of 1 is linear)"
set logscale y
set ylabel "seconds"
plot {", ".join(plots_t)}
set title "Peak memory"
unset logscale y
set yrange [0:*]
set ylabel "MiB"
plot {", ".join(plots_m)}
unset multiplot
"""
    if gnuplot(script, args.out / f"{stem}.png", data):
        md += [f"![time and memory against input size]({stem}.png)", ""]
    return "\n".join(md)


# ---- Main -----------------------------------------------------------------------------------


def write_tsv(path, records):
    keys = ["bytes", "size", "pack_wall", "pack_cpu", "pack_rss", "unpack_wall", "unpack_cpu",
            "unpack_rss"]
    # The trees' extra columns (empty where not measured): the program's own test of the
    # archive, the cores it was pinned to and a block archive's coded blocks.
    extra = [k for k in ("test_wall", "test_cpu", "test_rss", "cpus", "blocks")
             if any(k in d for d in records.values())]
    with open(path, "w") as out:
        out.write("run\tinput\tprogram\t" + "\t".join(keys + extra) + "\n")
        for (r, name, key), d in sorted(records.items(), key=lambda kv: kv[0]):
            out.write(f"{r + 1}\t{name}\t{key}\t" + "\t".join(
                [str(d[k]) for k in keys] + ["" if d.get(k) is None else str(d[k])
                                             for k in extra]) + "\n")


def write_ir_tsv(path, vorns, labels, counts):
    with open(path, "w") as out:
        out.write("program\tlabel\tsample\tbytes\tpack_ir\tunpack_ir\tpack_ir_per_thread\n")
        for v in vorns:
            for n in labels:
                c = counts[(v.key, n)]
                threads = ",".join(map(str, c["pack_threads"] or []))
                out.write(f"{v.key}\t{v.label}\t{n}\t{c['bytes']}\t{c['pack_ir']}\t"
                          f"{c['unpack_ir']}\t{threads}\n")


def main(argv):
    ap = argparse.ArgumentParser(prog="bench/run.sh", description=__doc__.split("\n\nEvery measurement")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, help="repetitions (default 3; 1 with --scaling)")
    ap.add_argument("--corpus", default=str(REPO.parent / "shared" / "corpus"),
                    help="folder of input files (default ../shared/corpus); MANIFEST.md is skipped")
    ap.add_argument("--files", help="comma-separated subset of the folder's files")
    ap.add_argument("--programs", help="comma-separated, from vorn,long,baseline,gzip,bzip2,xz,"
                    "zstd,ppmd,zpaq,tarxz,t1,t4,t8,zpaq4,zpaq8 (default: all but long, tarxz "
                    "and the threaded ones; vorn only with --scaling; with --trees each tree's "
                    "own list, and --programs puts the ones named on every tree); long is the "
                    "measured vorn with --long, baseline the vorn of --baseline, ppmd 7-Zip's "
                    "PPMd, tarxz tar | xz -9e -T1, tN the measured vorn's block archive on N "
                    "threads (vorn -TN), zpaqN zpaq -m4 -tN (the last five: --trees only)")
    ap.add_argument("--baseline", metavar="REV",
                    help="the revision whose vorn is the program baseline (default "
                    f"{DEFAULT_BASELINE}; {DEFAULT_TREES_BASELINE} with --trees)")
    ap.add_argument("--out", default=str(REPO / "bench" / "results"),
                    help="folder for NAME.md, NAME.png and NAME.tsv (default bench/results)")
    ap.add_argument("--name", help="file name stem of the results (default: mode and time)")
    ap.add_argument("--vorn", help="the vorn binary to measure (default: build the working tree "
                    "in build-bench/)")
    ap.add_argument("--rev", help="measure vorn built at this git revision instead")
    ap.add_argument("--compare", metavar="OLD_REV",
                    help="compare the vorn of OLD_REV with the one measured (two vorns only)")
    ap.add_argument("--scaling", nargs="?", const="1,10,100", metavar="MB,MB,...",
                    help="inputs of these sizes in MB made from the folder (default 1,10,100)")
    ap.add_argument("--trees", nargs="?", const="headers,docs,repeat",
                    metavar="NAME[:RUNS[:BASELINE_RUNS]],...",
                    help="real trees packed as one archive each: headers (/usr/include/{c++,linux,"
                    "x86_64-linux-gnu,unicode,X11,openssl}), docs (/usr/share/doc/[g-l]*) and "
                    "repeat (4.2 MB of random bytes, 1.2 MB of prose B, B again); each with its "
                    "own number of runs (default --runs) and of runs the baseline takes part in "
                    "(default all); also big (/usr/{share/doc,include}, pinned to 8 cores) and "
                    "corpus (the --corpus folder as one archive); default headers,docs,repeat")
    ap.add_argument("--cpus", metavar="LIST",
                    help="with --trees: the cores to pin the programs to, as taskset -c takes "
                    "them (default: those this process may run on); a tree of N cores (big: 8, "
                    "the others: 4) gets the first N")
    ap.add_argument("--ir-files", default="pci.ids,fortunes.txt", metavar="A,B",
                    help="corpus files whose start the vorn builds pack and unpack under valgrind "
                    "to count instructions per bit (default pci.ids,fortunes.txt)")
    ap.add_argument("--ir-bytes", type=int, default=400000, metavar="N",
                    help="bytes taken from the start of each of those files (default 400000)")
    ap.add_argument("--no-ir", action="store_true", help="no instruction counts")
    ap.add_argument("--one-byte-runs", type=int, default=100, metavar="N",
                    help="one-byte packs of vorn and of xz -9e -T1, taking turns, for the start-up "
                    "target (default 100; 0: none)")
    ap.add_argument("--jobs", type=int, default=4,
                    help="valgrind runs at a time, before the timed runs (default 4)")
    ap.add_argument("--tmp", default=tempfile.gettempdir(), help="folder for temporary files")
    args = ap.parse_args(argv)
    args.argv = argv
    args.load_before = os.getloadavg()[0]
    if sum(map(bool, (args.compare, args.scaling, args.trees))) > 1:
        ap.error("--compare, --scaling and --trees are separate modes")
    if args.vorn and args.rev:
        ap.error("--vorn and --rev both name the vorn to measure")
    runs = args.runs if args.runs is not None else (1 if args.scaling else 3)
    if runs < 1:
        ap.error("--runs must be at least 1")

    measure_bin = os.environ.get("VORN_MEASURE", str(REPO / "build-bench" / "bench" /
                                                     "vorn_measure"))
    if not os.access(measure_bin, os.X_OK):
        raise BenchError(f"{measure_bin} missing: run bench/run.sh, which builds it")
    measure = Measure(measure_bin)
    args.out = Path(args.out).resolve()
    args.out.mkdir(parents=True, exist_ok=True)
    args.corpus = str(Path(args.corpus).resolve())

    mode = "compare" if args.compare else "scaling" if args.scaling else \
        "trees" if args.trees else "corpus"
    if args.baseline is None:
        args.baseline = DEFAULT_TREES_BASELINE if mode == "trees" else DEFAULT_BASELINE
    trees = parse_trees(args.trees) if mode == "trees" else []
    threaded = list(BLOCK_VORNS) + ["zpaq4", "zpaq8"]
    everything = "vorn,baseline," + ",".join(list(STREAM_PROGRAMS) + [
        a for a in ARCHIVERS if a not in threaded])
    known = everything.split(",") + ["long", "tarxz"] + threaded
    # With --trees: every program some wanted tree is packed by.
    of_trees = ",".join(dict.fromkeys(w for name, _, _ in trees
                                      for w in TREE_PROGRAMS[name].split(",")))
    default = {"scaling": "vorn", "trees": of_trees}
    wanted = (args.programs or default.get(mode, everything)).split(",")
    unknown = [w for w in wanted if w not in known]
    if unknown:
        ap.error(f"unknown program(s): {', '.join(unknown)}")
    if mode != "trees" and any(w in threaded for w in wanted):
        ap.error(f"{', '.join(threaded)}: --trees only (they are pinned to a tree's cores)")
    if args.cpus and mode != "trees":
        ap.error("--cpus goes with --trees")
    if mode == "compare":
        wanted = ["vorn"]

    def commands_of(w):
        if w in STREAM_PROGRAMS:
            return [STREAM_PROGRAMS[w][1][0]]
        if w in ARCHIVERS:
            return [ARCHIVERS[w][1]]
        return ["tar", "xz"] if w == "tarxz" else []

    want_ir = not args.no_ir and mode not in ("scaling", "trees")
    missing = ensure_commands(sorted({c for w in wanted for c in commands_of(w)})
                              + (["valgrind"] if want_ir else [])
                              + (["taskset"] if mode == "trees" else []))
    if "taskset" in missing:
        raise BenchError("--trees pins every program with taskset (util-linux), which is missing")
    if "valgrind" in missing:
        want_ir = False
    wanted = [w for w in wanted if not any(c in missing for c in commands_of(w))]

    if args.vorn:
        vorn_bin, origin = Path(args.vorn), f"binary {args.vorn}"
    elif args.rev:
        vorn_bin, origin = build_revision(args.rev)
    elif not {"vorn", "long"} & set(wanted) and not any(w in BLOCK_VORNS for w in wanted):
        vorn_bin, origin = None, None
    else:
        vorn_bin, origin = build_tree()

    if mode == "compare":
        old_bin, old_origin = build_revision(args.compare)
        programs = [VornProgram("vorn_old", f"vorn {args.compare}", old_bin, old_origin),
                    VornProgram("vorn", "vorn (new)", vorn_bin, origin)]
    else:
        programs = []
        for w in wanted:
            if w == "vorn":
                programs.append(VornProgram("vorn", f"vorn {args.rev}" if args.rev else "vorn",
                                            vorn_bin, origin))
            elif w == "long":
                programs.append(VornProgram("long", (f"vorn {args.rev}" if args.rev else "vorn")
                                            + " --long", vorn_bin, origin, ["--long"],
                                            tests=True))
            elif w in BLOCK_VORNS:
                programs.append(VornProgram(w, (f"vorn {args.rev}" if args.rev else "vorn")
                                            + f" -T{BLOCK_VORNS[w]}", vorn_bin, origin,
                                            threads=BLOCK_VORNS[w]))
            elif w == "tarxz":
                programs.append(TarXzProgram())
            elif w == "baseline":
                base_bin, base_origin = build_revision(args.baseline)
                programs.append(VornProgram("baseline", f"vorn {args.baseline}", base_bin,
                                            base_origin))
            elif w in STREAM_PROGRAMS:
                label, pack, unpack, ext = STREAM_PROGRAMS[w]
                programs.append(StreamProgram(w, label, pack, unpack, ext))
            else:
                label, command, _, pack, unpack, ext = ARCHIVERS[w]
                programs.append(ArchiverProgram(w, label, pack, unpack, ext, [command]))
                if w.startswith("zpaq"):
                    programs[-1].threads = int(label.rsplit("-t", 1)[1])
        if not programs:
            raise BenchError("no program left to measure")

    files = corpus_files(args.corpus, args.files) if mode != "trees" else []
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    stem = args.name or f"{mode}-{stamp}"
    work = Path(tempfile.mkdtemp(prefix="vorn-bench-", dir=args.tmp)).resolve()
    try:
        if mode == "trees":
            cores = cpu_list(args.cpus) if args.cpus else sorted(os.sched_getaffinity(0))
            # The harness itself (its byte-for-byte comparisons) stays on those cores too.
            os.sched_setaffinity(0, cores[:max(TREE_CORES[name] for name, _, _ in trees)])
            inputs, runs_of, base_runs_of = [], {}, {}
            for name, n, nb in trees:
                log(f"listing the tree {name}")
                inp = repeat_input(args.corpus, work) if name == REPEAT[0] else \
                    corpus_input(args.corpus, args.files, work) if name == CORPUS_TREE else \
                    tree_input(name, work)
                inp.cores = cores[:TREE_CORES[name]]
                inp.cpus = cpu_ranges(inp.cores)
                if len(inp.cores) < TREE_CORES[name]:
                    log(f"  only {len(inp.cores)} cores for {name}, which wants "
                        f"{TREE_CORES[name]}")
                inp.programs = (args.programs or TREE_PROGRAMS[name]).split(",")
                log(f"  {len(inp.files)} files, {inp.bytes} bytes, cores {inp.cpus}"
                    + (f"; left out: {inp.refused}" if inp.refused else ""))
                inputs.append(inp)
                runs_of[name] = n or runs
                base_runs_of[name] = min(nb or runs_of[name], runs_of[name])
            multi = [p for p in programs if p.multi_file]
            if not multi:
                raise BenchError("--trees measures archivers only (vorn, long, baseline, tarxz, "
                                 "ppmd, zpaq, t1, t4, t8, zpaq4, zpaq8)")
            (work / "runs").mkdir()
            pair = ("baseline", "vorn") if {"baseline", "vorn"} <= {p.key for p in multi} \
                else None
            records, identical = run_all(
                measure, multi, inputs, max(runs_of.values()), work / "runs", pair,
                lambda r, inp, p: r < runs_of[inp.name] and p.key in inp.programs
                and (p.key != "baseline" or r < base_runs_of[inp.name]))
            md = trees_report(args, multi, inputs, records, identical, stem)
        elif mode == "scaling":
            inputs = []
            for mb in args.scaling.split(","):
                size = int(float(mb) * MB)
                name = f"scaled_{mb}MB.bin"
                log(f"making {name} ({size} bytes)")
                make_scaled(args.corpus, files, size, work / name)
                inputs.append(Input(name, work, [name], label=f"{mb} MB"))
            runs_dir = work / "runs"
            runs_dir.mkdir()
            records, _ = run_all(measure, programs, inputs, runs, runs_dir)
            md = scaling_report(args, programs, files, inputs, records, runs, stem)
        else:
            inputs = [Input(f, args.corpus, [f]) for f in files]
            if len(files) > 1:
                inputs.append(Input("__all__", args.corpus, files, label="(all files, one archive)"))
            keys = [p.key for p in programs]
            pair = ("vorn_old", "vorn") if mode == "compare" else \
                ("baseline", "vorn") if "baseline" in keys and "vorn" in keys else None
            vorns = [p for p in programs if p.is_vorn]
            ir_labels, counts = [], None
            if want_ir and vorns:
                # Before the timed runs, which the valgrind runs going in parallel would disturb.
                ir_labels, counts = instruction_counts(vorns, args.corpus,
                                                       args.ir_files.split(","), args.ir_bytes,
                                                       work, args.jobs)
                write_ir_tsv(args.out / f"{stem}-ir.tsv", vorns, ir_labels, counts)
            (work / "runs").mkdir()
            records, identical = run_all(measure, programs, inputs, runs, work / "runs", pair)
            if mode == "compare":
                md = compare_report(args, programs, files, inputs, records, identical, runs, stem,
                                    ir_labels, counts)
            else:
                one_byte = None
                if "vorn" in keys and shutil.which("xz") and args.one_byte_runs > 0:
                    one_byte = one_byte_race(measure, programs[keys.index("vorn")], work,
                                             args.one_byte_runs)
                md = corpus_report(args, programs, files, inputs, records, runs, stem, identical,
                                   ir_labels, counts, one_byte)
        write_tsv(args.out / f"{stem}.tsv", records)
        (args.out / f"{stem}.md").write_text(md)
        log(f"wrote {args.out / stem}.md, .png, .tsv")
        print(md)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except BenchError as e:
        log(f"bench: {e}")
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(130)
