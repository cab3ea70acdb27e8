"""The model of one flag package, read from its declaration file.

A declaration file holds one package, one statement per line ('#' starts a
comment):

    package korvane.content.res      # the flag package (optional for lazy libraries)
    variant native                   # native or lazy
    module resflags                  # lazy only: namespace and log target
    container system                 # storage container of the read-write flags
    flag always_false read_only false
    flag bag_readwrite_flags read_write offset 2 default false
"""

import hashlib
import re
import struct
from dataclasses import dataclass, field
from typing import List, Optional

_NAME = re.compile(r"^[a-z][a-z0-9_]*$")
_PACKAGE = re.compile(r"^[a-z][a-z0-9_]*(\.[a-z][a-z0-9_]*)*$")
_CONTAINER = re.compile(r"^[a-z][a-z0-9_.]*$")
_BOOL = {"true": True, "false": False}

# C++ keywords and names the generated code uses itself; a flag or package
# part spelled like one would not compile.
_RESERVED = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char",
    "class", "const", "constexpr", "continue", "default", "delete", "do", "double", "else",
    "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if",
    "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "nullptr",
    "operator", "or", "private", "protected", "public", "register", "return", "short",
    "signed", "sizeof", "static", "struct", "switch", "template", "this", "throw", "true",
    "try", "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual", "void",
    "volatile", "while", "xor", "storage_", "init_storage", "new_", "new_with_storage_dir",
    "storage_dir",
}


class DeclarationError(Exception):
    pass


@dataclass
class Flag:
    name: str
    read_write: bool
    value: bool  # the constant of a read-only flag, the default of a read-write one
    offset: int = 0
    slot: int = 0  # cache slot among the read-write flags, alphabetical


@dataclass
class Package:
    source: str
    variant: str
    package: Optional[str]
    module: Optional[str]
    container: Optional[str]
    flags: List[Flag] = field(default_factory=list)

    @property
    def read_write(self) -> List[Flag]:
        return [f for f in self.flags if f.read_write]

    @property
    def namespace(self) -> str:
        if self.variant == "native":
            return "::".join(self.package.split("."))
        return self.module

    @property
    def c_prefix(self) -> str:
        return self.package.replace(".", "_")

    @property
    def fingerprint(self) -> int:
        """The package's 64-bit fingerprint: the first eight bytes (little
        endian) of SHA-256 over the package name and its read-write flags with
        their offsets. Storage written for these declarations carries it."""
        if not self.read_write:
            return 0
        text = self.package + "\n" + "".join(
            "%s:%d\n" % (f.name, f.offset) for f in self.read_write)
        return struct.unpack("<Q", hashlib.sha256(text.encode()).digest()[:8])[0]


def parse(path: str) -> Package:
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    fields = {}
    flags = []

    def fail(lineno, message):
        raise DeclarationError("%s:%d: %s" % (path, lineno, message))

    for lineno, raw in enumerate(lines, 1):
        words = raw.split("#", 1)[0].split()
        if not words:
            continue
        key, args = words[0], words[1:]
        if key in ("package", "variant", "module", "container"):
            if len(args) != 1:
                fail(lineno, "'%s' takes one value" % key)
            if key in fields:
                fail(lineno, "'%s' given twice" % key)
            fields[key] = (args[0], lineno)
        elif key == "flag":
            flags.append((args, lineno))
        else:
            fail(lineno, "unknown statement '%s'" % key)

    variant, vline = fields.get("variant", (None, 1))
    if variant not in ("native", "lazy"):
        fail(vline, "variant must be 'native' or 'lazy'")
    package, pline = fields.get("package", (None, 1))
    module, mline = fields.get("module", (None, 1))
    container, cline = fields.get("container", (None, 1))
    if package is not None and not _PACKAGE.match(package):
        fail(pline, "bad package name '%s'" % package)
    if package is not None and any(p in _RESERVED for p in package.split(".")):
        fail(pline, "package name '%s' has a reserved part" % package)
    if variant == "native":
        if package is None:
            fail(1, "a native library needs a package")
        if module is not None:
            fail(mline, "a native library takes its names from the package, not a module")
    else:
        if module is None or not _NAME.match(module) or module in _RESERVED:
            fail(mline, "a lazy library needs a module name (lower_snake_case)")
    if container is not None and not _CONTAINER.match(container):
        fail(cline, "bad container name '%s'" % container)

    pkg = Package(path, variant, package, module, container)
    seen = {}
    offsets = {}
    for args, lineno in flags:
        if len(args) < 2:
            fail(lineno, "flag needs a name and a permission")
        name, permission, rest = args[0], args[1], args[2:]
        if not _NAME.match(name) or name in _RESERVED:
            fail(lineno, "bad flag name '%s'" % name)
        if name in seen:
            fail(lineno, "flag '%s' declared twice (line %d)" % (name, seen[name]))
        seen[name] = lineno
        if permission == "read_only":
            if variant == "lazy":
                fail(lineno, "lazy libraries hold read-write flags only")
            if len(rest) != 1 or rest[0] not in _BOOL:
                fail(lineno, "a read-only flag takes its value, true or false")
            pkg.flags.append(Flag(name, False, _BOOL[rest[0]]))
        elif permission == "read_write":
            if len(rest) != 4 or rest[0] != "offset" or rest[2] != "default" \
                    or rest[3] not in _BOOL or not rest[1].isdigit():
                fail(lineno, "a read-write flag takes 'offset N default true|false'")
            offset = int(rest[1])
            if offset > 0xFFFFFFFF:
                fail(lineno, "offset %d does not fit in 32 bits" % offset)
            if offset in offsets:
                fail(lineno, "offset %d already belongs to '%s'" % (offset, offsets[offset]))
            offsets[offset] = name
            pkg.flags.append(Flag(name, True, _BOOL[rest[3]], offset))
        else:
            fail(lineno, "permission must be read_only or read_write")

    if pkg.read_write:
        if package is None:
            fail(1, "read-write flags need a package")
        if container is None:
            fail(1, "read-write flags need a container")
    # One order everywhere: virtual slots, exports and cache slots.
    pkg.flags.sort(key=lambda f: f.name)
    for slot, flag in enumerate(pkg.read_write):
        flag.slot = slot
    return pkg
