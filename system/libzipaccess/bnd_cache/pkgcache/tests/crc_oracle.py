#!/usr/bin/env python3
"""Checks GenerateTargetCrc against an independent computation from os.stat.

Usage: crc_oracle.py <crc_print>

Hashes a few hundred real files (system headers and libraries, plus files
given old and pre-1970 modification times here) once with no build date set
and once with "ro.build.date.utc" set, which old files must mix in.
"""
import os
import subprocess
import sys
import tempfile

M = (1 << 64) - 1
CUTOFF = 1577836800


def fnv1a(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & M
    return h


def mix(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M
    return z ^ (z >> 31)


def combine(h, v):
    v &= M  # signed fields as two's complement
    return h ^ ((mix(v) + 0x9E3779B97F4A7C15 + ((h << 12) & M) + (h >> 4)) & M)


def expected(path, build_date):
    st = os.stat(path)
    msec, mnsec = divmod(st.st_mtime_ns, 10**9)
    csec, cnsec = divmod(st.st_ctime_ns, 10**9)
    h = 0xCBF29CE484222325
    for v in (st.st_ino, st.st_size, msec, csec, mnsec, cnsec):
        h = combine(h, v)
    if msec <= CUTOFF and build_date:
        h = combine(h, max(fnv1a(build_date.encode()), 2))
    return h


def sample_files(limit):
    files = []
    for root in ("/usr/include", "/usr/lib", "/usr/share"):
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    files.append(path)
                if len(files) >= limit:
                    return files
    return files


def main():
    tool = sys.argv[1]
    assert combine_all_example() == 0x951707A2433EE19D, "the oracle itself is wrong"
    with tempfile.TemporaryDirectory() as tmp:
        made = []
        for i, mtime in enumerate((CUTOFF, CUTOFF + 1, 0, -86400, 946684800, 1700000000)):
            path = os.path.join(tmp, "f%d" % i)
            with open(path, "w") as f:
                f.write("x" * i)
            os.utime(path, ns=(0, mtime * 10**9 + 123))
            made.append(path)
        files = made + sample_files(400)
        old = sum(1 for p in files if os.stat(p).st_mtime <= CUTOFF)
        failures = 0
        for build_date in ("", "1712345678"):
            with tempfile.NamedTemporaryFile("w", suffix=".props", delete=False) as props:
                if build_date:
                    props.write("ro.build.date.utc=%s\n" % build_date)
            env = dict(os.environ, KORVANE_PROPERTIES_FILE=props.name)
            out = subprocess.run([tool] + files, env=env, check=True, capture_output=True,
                                 text=True).stdout
            os.unlink(props.name)
            for line in out.splitlines():
                got, path = line.split(" ", 1)
                want = expected(path, build_date)
                if int(got, 16) != want:
                    failures += 1
                    print("MISMATCH %s: library %s, oracle %016x (build date %r)"
                          % (path, got, want, build_date))
        print("%d files (%d modified at or before 2020), %d mismatches"
              % (len(files), old, failures))
        return 1 if failures or len(files) < 200 else 0


def combine_all_example():
    h = 0xCBF29CE484222325
    for v in (1234, 5678, 1700000000, 1700000001, 123456789, 987654321):
        h = combine(h, v)
    return h


if __name__ == "__main__":
    sys.exit(main())
