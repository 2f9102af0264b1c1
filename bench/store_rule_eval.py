#!/usr/bin/env python3
"""Report of bench/store_rule_eval.sh: the store rule's verdicts against --long's coded sizes.

    store_rule_eval.py DIR TREE...

Reads, for each tree, DIR/TREE.coded.tsv (raw, coded alone, seconds, mtime, name), DIR/TREE.judge.tsv
(vorn_store_judge's lines: bytes, histogram saving, anchors, repeats, repeat share, verdict,
name) and, when present, DIR/TREE.archive.log and DIR/TREE.vorn: the per-file lines and the
archive of the whole tree packed as one --long archive, which give each file's coded size and
seconds with the files before it.

A stored file is counted in one of three groups: a copy of an earlier file of the tree (packing
deduplicates it, so its verdict costs nothing), a near copy (not a copy, but coded in the archive
to under half its size, which only the history of earlier files explains), and the rest.
"""
import hashlib
import os
import re
import sys

LINE = re.compile(r'^(.*): (\d+)/(\d+) = [\d.]+ bpc \([\d.]+%\) in ([\d.]+) sec$')
FALSE_STORE = 0.97  # a stored file the model would shrink below this share of its size
NEAR_COPY = 0.5  # coded in the archive below this share of its size, yet not a copy


def read_tsv(path, fields):
    rows = {}
    with open(path, encoding='utf-8', errors='surrogateescape') as f:
        for line in f:
            cols = line.rstrip('\n').split('\t', fields - 1)
            rows[cols[-1]] = cols[:-1]
    return rows


def in_archive(path):
    """name -> (coded, seconds) from the per-file lines of a whole-tree --long run."""
    got = {}
    if os.path.exists(path):
        with open(path, encoding='utf-8', errors='surrogateescape') as f:
            for line in f:
                m = LINE.match(line.rstrip('\n'))
                if m:
                    got[m.group(1)] = (int(m.group(2)), float(m.group(4)))
    return got


def pct(a, b):
    return 100.0 * a / b if b else 0.0


def report(out, tree):
    coded = read_tsv(os.path.join(out, tree + '.coded.tsv'), 5)
    judged = read_tsv(os.path.join(out, tree + '.judge.tsv'), 7)
    arch = in_archive(os.path.join(out, tree + '.archive.log'))
    vorn = os.path.join(out, tree + '.vorn')
    archive_bytes = os.path.getsize(vorn) if os.path.exists(vorn) else None
    files = sorted(judged)  # the order the archive was packed in (C locale)
    raw = {n: int(judged[n][0]) for n in files}
    alone = {n: int(coded[n][1]) for n in files}
    stored = {n for n in files if judged[n][5] == 'store'}
    seen, copies = set(), set()
    for n in files:
        with open(n, 'rb') as f:
            digest = hashlib.sha256(f.read()).digest()
        if digest in seen:
            copies.add(n)
        seen.add(digest)
    near = {n for n in stored - copies if n in arch and arch[n][0] < NEAR_COPY * raw[n]}
    rest = stored - copies - near

    def total(names, f):
        return sum(f(n) for n in names)

    raw_all = total(files, lambda n: raw[n])
    raw_unique = total(set(files) - copies, lambda n: raw[n])
    print(f'## {tree}: {len(files)} files, {raw_all} bytes ({raw_unique} in files that are no copy'
          + (f'); --long archive {archive_bytes} bytes' if archive_bytes else ')'))
    base = archive_bytes or 0
    for label, names in (('stored, all', stored), ('  copies of earlier files', stored & copies),
                         ('  near copies', near), ('  the rest', rest)):
        cost = total(names, lambda n: raw[n] - alone[n])
        line = (f'{label}: {len(names)} files, {total(names, lambda n: raw[n])} bytes; '
                f'raw - coded alone {cost:+d}')
        if base:
            line += f' ({pct(cost, base):+.3f} % of the archive)'
        if arch and all(n in arch for n in names):
            cost_arch = total(names, lambda n: raw[n] - arch[n][0])
            line += f'; raw - coded in the archive {cost_arch:+d} ({pct(cost_arch, base):+.3f} %)'
        print(line)
    st_unique = total(stored - copies, lambda n: raw[n])
    print(f'share of the bytes to code that are stored: {pct(total(stored, lambda n: raw[n]), raw_all):.1f} % '
          f'of all, {pct(st_unique, raw_unique):.1f} % of those in files that are no copy')
    if arch:
        sec_all = sum(s for _, s in arch.values())
        sec_st = total(stored & set(arch), lambda n: arch[n][1])
        # Packing deduplicates the copies: the seconds that remain are those of the other files.
        sec_copies = total(copies & set(arch), lambda n: arch[n][1])
        sec_st_copies = total(stored & copies & set(arch), lambda n: arch[n][1])
        print(f'packing seconds of the stored files in the archive: {sec_st:.1f} of {sec_all:.1f} '
              f'({pct(sec_st, sec_all):.1f} %); leaving out the copies, '
              f'{sec_st - sec_st_copies:.1f} of {sec_all - sec_copies:.1f} '
              f'({pct(sec_st - sec_st_copies, sec_all - sec_copies):.1f} %)')
    sec_alone = total(files, lambda n: float(coded[n][2]))
    sec_alone_st = total(stored, lambda n: float(coded[n][2]))
    print(f'packing seconds of the stored files alone: {sec_alone_st:.1f} of {sec_alone:.1f} '
          f'({pct(sec_alone_st, sec_alone):.1f} %)')
    gz = [n for n in files if n.endswith('.gz')]
    if gz:
        gz_raw = total(gz, lambda n: raw[n])
        gz_st = total(stored.intersection(gz), lambda n: raw[n])
        print(f'.gz files: {len(gz)}, {gz_raw} bytes, {pct(gz_st, gz_raw):.1f} % of those bytes stored')
    false = sorted(n for n in stored if alone[n] < FALSE_STORE * raw[n])
    print(f'false stores (coded alone below {FALSE_STORE:.2f} of raw): {len(false)}')
    for n in false:
        print(f'  {n}: raw {raw[n]}, alone {alone[n]}, judge {judged[n][:5]}')
    gainers = sorted(rest, key=lambda n: alone[n] / raw[n])[:5]
    print('stored files that coding alone shrinks most: '
          + ', '.join(f'{os.path.basename(n)} {pct(alone[n], raw[n]):.1f} %' for n in gainers))
    missed = [n for n in files if n not in stored and alone[n] >= raw[n]]
    print(f'coded though --long alone does not shrink them: {len(missed)} files, '
          f'{total(missed, lambda n: raw[n])} bytes '
          f'({len([n for n in missed if raw[n] < 1024])} of them under 1 KiB)')
    for n in sorted(missed, key=lambda n: -raw[n])[:5]:
        print(f'  {n}: raw {raw[n]}, alone {alone[n]}, judge {judged[n][:5]}')
    print()


def main():
    out = sys.argv[1]
    for tree in sys.argv[2:]:
        report(out, tree)


if __name__ == '__main__':
    main()
