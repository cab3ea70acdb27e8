#!/usr/bin/env python3
"""ifgen: turns interface definition files into C++ bindings.

  ifgen.py --defs DIR [--defs DIR ...] --package NAME --out DIR [--module M]
      writes DIR/include/<header of NAME> and DIR/src/<NAME>.cpp; with
      --module, into the library module M (see ifgen/table_backend.py)
  ifgen.py --defs DIR ... --print-hash NAME
      prints the package's interface hash
  ifgen.py --defs DIR ... --print-canonical NAME
      prints the text the derived hash is taken from
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from ifgen import ndk_backend, parcel_backend, table_backend  # noqa: E402
from ifgen.loader import load  # noqa: E402
from ifgen.model import DefinitionError, canonical_text  # noqa: E402

BACKENDS = {"table": table_backend, "ndk": ndk_backend, "parcel": parcel_backend}


def write_if_changed(path, text):
    # Unchanged output keeps its time stamp, so dependants do not rebuild.
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--defs", action="append", required=True,
                    help="directory of definition files (repeatable)")
    ap.add_argument("--backend", default="table", choices=sorted(BACKENDS))
    ap.add_argument("--package", action="append", default=[])
    ap.add_argument("--out")
    ap.add_argument("--module", help="library module the bindings are generated into")
    ap.add_argument("--print-hash")
    ap.add_argument("--print-canonical")
    args = ap.parse_args()
    try:
        packages = load(args.defs)
    except DefinitionError as e:
        print(f"ifgen: {e}", file=sys.stderr)
        return 1
    for name in filter(None, [args.print_hash, args.print_canonical] + args.package):
        if name not in packages:
            print(f"ifgen: package {name} not found", file=sys.stderr)
            return 1
    if args.print_hash:
        print(packages[args.print_hash].hash)
        return 0
    if args.print_canonical:
        sys.stdout.write(canonical_text(packages[args.print_canonical]))
        return 0
    if not args.out or not args.package:
        ap.error("--out and --package are needed to generate")
    backend = BACKENDS[args.backend]
    for name in args.package:
        try:
            header, source = backend.generate(packages[name], packages, module=args.module)
        except ValueError as e:
            print(f"ifgen: {e}", file=sys.stderr)
            return 1
        write_if_changed(os.path.join(args.out, "include", backend.header_path(name, args.module)),
                         header)
        write_if_changed(os.path.join(args.out, "src", name + ".cpp"), source)
    return 0


if __name__ == "__main__":
    sys.exit(main())
