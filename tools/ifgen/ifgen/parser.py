"""Parser of the definition format (see ../README.md for the grammar)."""

import re

from .model import (DefinitionError, Enum, EnumValue, Field, Interface, Method,
                    Package, Parcelable, Tag, TypeRef, Union)

_TOKEN = re.compile(r"""
    (?P<space>\s+|//[^\n]*)
  | (?P<string>"[^"\n]*")
  | (?P<number>-?(?:0[xX][0-9a-fA-F]+|\d+(?:\.\d+)?))
  | (?P<name>[A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)*)
  | (?P<punct>\[\]|[{}();,<>=:@\[\]])
""", re.VERBOSE)

# Which annotations each construct accepts; anything else is an error, so a
# misspelt irregularity never passes silently.
_ALLOWED = {
    "parcelable": {"local_only", "fixed_layout"},
    "union": {"byte_tag", "fixed_layout"},
    "enum": set(),
    "tag": set(),
    "interface": {"oneway", "served_only"},
    "method": {"oneway", "unavailable", "nullable"},
    "field": {"nullable", "not_on_wire"},
    "argument": {"nullable"},
}

# Package options: choices of the generated binding that peers never see
# (so they are not part of the interface hash). Each takes a number or
# nothing.
_OPTIONS = {"shell_command_level": int, "names_level": int, "descriptor_fallback": None,
            "graphics_gate": None}


def _tokenize(text, path):
    tokens = []
    pos, line = 0, 1
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if not m:
            raise DefinitionError(f"{path}:{line}", f"unexpected character {text[pos]!r}")
        kind = m.lastgroup
        value = m.group()
        if kind != "space":
            tokens.append((kind, value, f"{path}:{line}"))
        line += value.count("\n")
        pos = m.end()
    tokens.append(("end", "", f"{path}:{line}"))
    return tokens


class _Parser:
    def __init__(self, text, path):
        self.tokens = _tokenize(text, path)
        self.i = 0

    def peek(self, offset=0):
        return self.tokens[min(self.i + offset, len(self.tokens) - 1)]

    def where(self):
        return self.peek()[2]

    def next(self):
        tok = self.tokens[self.i]
        if tok[0] != "end":
            self.i += 1
        return tok

    def accept(self, value):
        if self.peek()[1] == value and self.peek()[0] in ("punct", "name"):
            self.next()
            return True
        return False

    def expect(self, value):
        if not self.accept(value):
            raise DefinitionError(self.where(), f"expected {value!r}, found {self.peek()[1]!r}")

    def name(self, simple=True):
        kind, value, where = self.next()
        if kind != "name" or (simple and "." in value):
            raise DefinitionError(where, f"expected a name, found {value!r}")
        return value

    def number(self):
        kind, value, where = self.next()
        if kind != "number":
            raise DefinitionError(where, f"expected a number, found {value!r}")
        if "." in value:
            raise DefinitionError(where, f"expected a whole number, found {value}")
        return int(value, 0)

    def annotations(self, construct):
        found = {}
        while self.peek()[1] == "@":
            self.next()
            where = self.where()
            key = self.name()
            arg = None
            if self.accept("("):
                kind, arg, w = self.next()
                if kind != "string":
                    raise DefinitionError(w, "annotation argument must be a string")
                arg = arg[1:-1]
                self.expect(")")
            if key not in _ALLOWED[construct]:
                raise DefinitionError(where, f"@{key} is not allowed on a {construct}")
            found[key] = arg
        return found

    def type(self):
        where = self.where()
        ref = TypeRef(self.name(simple=False), where=where)
        if self.accept("<"):
            ref.args.append(self.type())
            while self.accept(","):
                ref.args.append(self.type())
            self.expect(">")
        if self.accept("[]"):
            ref.array = True
        elif self.accept("["):
            ref.array = True
            ref.fixed = self.number()
            self.expect("]")
        return ref

    def field(self, construct):
        ann = self.annotations(construct)
        where = self.where()
        t = self.type()
        f = Field(self.name(), t, ann, where)
        if construct == "field" and self.accept("="):
            kind, value, w = self.next()
            if kind not in ("number", "string") and value not in ("true", "false"):
                raise DefinitionError(w, f"a default is a number, a string, true or false, not {value!r}")
            f.default = value
        return f


def parse(text, path):
    """Parses one definition file into a Package (one package per file)."""
    p = _Parser(text, path)
    where = p.where()
    p.expect("package")
    pkg = Package(p.name(simple=False), files=[path])
    p.expect(";")
    while p.peek()[0] != "end":
        if p.accept("version"):
            pkg.version = p.number()
            p.expect(";")
            continue
        if p.accept("hash"):
            kind, value, w = p.next()
            if kind != "string" or not re.fullmatch(r"[0-9a-f]{40}", value[1:-1]):
                raise DefinitionError(w, "hash must be 40 lower-case hexadecimal digits")
            pkg.hash = value[1:-1]
            p.expect(";")
            continue
        if p.accept("stability"):
            level = p.name()
            if level != "vintf":
                raise DefinitionError(p.where(), "the only stability level is vintf")
            pkg.stability = level
            p.expect(";")
            continue
        if p.accept("option"):
            where = p.where()
            key = p.name()
            if key not in _OPTIONS:
                raise DefinitionError(where, f"unknown option {key}")
            pkg.options[key] = p.number() if _OPTIONS[key] is int else True
            p.expect(";")
            continue
        if p.accept("import"):
            pkg.imports.append(p.name(simple=False))
            p.expect(";")
            continue
        decl = _decl(p, pkg.name)
        pkg.decls += list(decl.walk())
    names = [d.local_name for d in pkg.decls]
    for d in pkg.decls:
        if names.count(d.local_name) > 1:
            raise DefinitionError(d.where, f"{d.local_name} is declared twice")
    del where
    return pkg


_NESTABLE = ("parcelable", "union", "enum")
# An interface may also hold interfaces of its own (callbacks that belong
# to it).
_NESTABLE_IN_INTERFACE = _NESTABLE + ("interface",)


def _keyword(p):
    """The word after the annotations at the current token."""
    start = p.i
    while p.peek()[1] == "@":
        p.next()
        p.next()
        if p.accept("("):
            p.next()
            p.expect(")")
    keyword = p.peek()[1]
    p.i = start
    return keyword


def _decl(p, package, parent=None, nestable=_NESTABLE):
    keyword = _keyword(p)
    if keyword not in ("parcelable", "union", "enum", "tag", "interface"):
        raise DefinitionError(p.where(), f"expected a declaration, found {keyword!r}")
    if parent is not None and keyword not in nestable:
        raise DefinitionError(p.where(), f"a {keyword} cannot be nested")
    decl = _decl_body(p, package, keyword)
    _adopt(decl, parent)
    return decl


def _adopt(decl, parent, outer=None):
    """Sets the local names of `decl` and everything nested in it."""
    decl.parent = parent
    decl.outer = outer
    for n in decl.nested:
        _adopt(n, decl.local_name, decl)


def _decl_body(p, package, keyword):
    ann = p.annotations(keyword)
    where = p.where()
    p.next()
    name = p.name()
    if keyword == "parcelable":
        params = []
        if p.accept("<"):
            params.append(p.name())
            while p.accept(","):
                params.append(p.name())
            p.expect(">")
        decl = Parcelable("parcelable", name, package, ann, where, params=params)
        p.expect("{")
        while not p.accept("}"):
            if _keyword(p) in _NESTABLE:
                decl.nested.append(_decl(p, package, parent=name))
                continue
            decl.fields.append(p.field("field"))
            p.expect(";")
        return decl
    if keyword == "union":
        decl = Union("union", name, package, ann, where)
        p.expect("{")
        while not p.accept("}"):
            if _keyword(p) in _NESTABLE:
                decl.nested.append(_decl(p, package, parent=name))
                continue
            decl.members.append(p.field("field"))
            p.expect(";")
        return decl
    if keyword == "enum":
        p.expect(":")
        backing = p.name()
        if backing not in ("byte", "int32", "int64"):
            raise DefinitionError(where, f"enum backing type must be byte, int32 or int64")
        decl = Enum("enum", name, package, ann, where, backing=backing)
        p.expect("{")
        nextval = 0
        while not p.accept("}"):
            vname = p.name()
            if p.accept("="):
                nextval = p.number()
            decl.values.append(EnumValue(vname, nextval))
            nextval += 1
            if not p.accept(","):
                p.expect("}")
                break
        return decl
    if keyword == "tag":
        p.expect(";")
        return Tag("tag", name, package, ann, where)
    decl = Interface("interface", name, package, ann, where)
    p.expect("{")
    while not p.accept("}"):
        if _keyword(p) in _NESTABLE_IN_INTERFACE:
            decl.nested.append(_decl(p, package, parent=name, nestable=_NESTABLE_IN_INTERFACE))
            continue
        mann = p.annotations("method")
        mwhere = p.where()
        result = None if p.accept("void") else p.type()
        mname = p.name()
        args = []
        p.expect("(")
        if not p.accept(")"):
            args.append(p.field("argument"))
            while p.accept(","):
                args.append(p.field("argument"))
            p.expect(")")
        p.expect(";")
        decl.methods.append(Method(mname, args, result, mann, mwhere))
    return decl
