"""The one model of an interface package, shared by every back end.

A package is a list of declarations (parcelables, unions, enums, tags and
interfaces) with a version and an interface hash. Types inside fields and
methods stay symbolic (`TypeRef`) until `resolve` ties them to declarations,
so a back end never parses names itself.
"""

from dataclasses import dataclass, field
import hashlib

PRIMITIVES = ("bool", "byte", "char", "int32", "int64", "float", "double")
BUILTINS = PRIMITIVES + ("string", "fd", "binder", "bundle", "extension",
                         "HardwareBuffer", "NativeWindow")


class DefinitionError(Exception):
    def __init__(self, where, message):
        super().__init__(f"{where}: {message}")


@dataclass
class TypeRef:
    name: str                      # builtin, simple or dotted name
    args: list = field(default_factory=list)   # TypeRefs of a generic use
    array: bool = False
    where: str = ""
    decl: object = None            # resolved declaration (None for builtins)
    param: bool = False            # a type parameter of the enclosing generic
    fixed: int = None              # N of a fixed-size array T[N]

    def element(self):
        return TypeRef(self.name, self.args, False, self.where, self.decl, self.param)

    @property
    def kind(self):
        """builtin name, or the kind of the declaration it names."""
        if self.param:
            return "param"
        if self.decl is None:
            return self.name
        return self.decl.kind

    def canonical(self):
        text = self.decl.qualified if self.decl is not None else self.name
        if self.args:
            text += "<" + ",".join(a.canonical() for a in self.args) + ">"
        if self.fixed is not None:
            return text + f"[{self.fixed}]"
        return text + ("[]" if self.array else "")


@dataclass
class Field:
    name: str
    type: TypeRef
    annotations: dict
    where: str
    default: str = None            # literal of a declared default value

    @property
    def nullable(self):
        return "nullable" in self.annotations

    @property
    def on_wire(self):
        return "not_on_wire" not in self.annotations


@dataclass
class Decl:
    kind: str
    name: str
    package: str
    annotations: dict
    where: str
    parent: str = None    # local name of the declaration this one is nested in
    outer: object = None  # that declaration
    nested: list = field(default_factory=list)   # declarations directly inside it

    @property
    def local_name(self):
        """The name inside the package: "IFoo.Bar" for a nested Bar."""
        return f"{self.parent}.{self.name}" if self.parent else self.name

    @property
    def path(self):
        """Names from the outermost declaration down to this one."""
        return self.local_name.split(".")

    def walk(self):
        """This declaration and every one nested in it, outer first."""
        yield self
        for n in self.nested:
            yield from n.walk()

    @property
    def qualified(self):
        return f"{self.package}.{self.local_name}"


@dataclass
class Parcelable(Decl):
    params: list = field(default_factory=list)   # generic type parameter names
    fields: list = field(default_factory=list)


@dataclass
class Union(Decl):
    members: list = field(default_factory=list)


@dataclass
class EnumValue:
    name: str
    value: int


@dataclass
class Enum(Decl):
    backing: str = "int32"
    values: list = field(default_factory=list)


@dataclass
class Tag(Decl):
    pass


@dataclass
class Method:
    name: str
    args: list            # Fields
    result: object        # TypeRef or None for void
    annotations: dict
    where: str
    code: int = 0

    @property
    def oneway(self):
        return "oneway" in self.annotations

    @property
    def unavailable(self):
        return "unavailable" in self.annotations

    @property
    def result_nullable(self):
        return "nullable" in self.annotations


@dataclass
class Interface(Decl):
    methods: list = field(default_factory=list)

    @property
    def oneway(self):
        return "oneway" in self.annotations

    @property
    def served_only(self):
        return "served_only" in self.annotations

    def method_oneway(self, method):
        return self.oneway or method.oneway


@dataclass
class Package:
    name: str
    version: int = None
    hash: str = None
    stability: str = None
    imports: list = field(default_factory=list)
    decls: list = field(default_factory=list)     # every declaration, nested ones too
    files: list = field(default_factory=list)
    options: dict = field(default_factory=dict)   # binding choices; not on the wire

    @property
    def versioned(self):
        return self.version is not None

    def find(self, name):
        """The declaration of a local name ("Foo", or "IFoo.Bar" when nested)."""
        for d in self.decls:
            if d.local_name == name:
                return d
        return None

    def top_decls(self):
        """The declarations not nested in another."""
        return [d for d in self.decls if d.parent is None]


# Names the generated dispatchers and proxies use for themselves.
RESERVED = {"in", "out", "impl", "code", "ret", "status", "st", "parcel", "outcome", "binder",
            "stub"}


def resolve(packages):
    """Ties every TypeRef of every package to its declaration and numbers
    the methods. `packages` maps a package name to its Package."""
    for pkg in packages.values():
        for imp in pkg.imports:
            if imp not in packages:
                raise DefinitionError(pkg.files[0] if pkg.files else pkg.name,
                                      f"imported package {imp} not found")
        for decl in pkg.decls:
            if isinstance(decl, Parcelable):
                for f in decl.fields:
                    _resolve(packages, pkg, f.type, decl.params, decl.local_name)
                    _check_fixed(f.type)
            elif isinstance(decl, Union):
                for m in decl.members:
                    _resolve(packages, pkg, m.type, [], decl.local_name)
                    _check_fixed(m.type)
                    if not m.on_wire:
                        raise DefinitionError(m.where, "every union member is on the wire")
                    if m.nullable:
                        raise DefinitionError(m.where, "union members are never nullable")
                if not decl.members:
                    raise DefinitionError(decl.where, "a union needs at least one member")
            elif isinstance(decl, Interface):
                for i, m in enumerate(decl.methods):
                    m.code = i + 1
                    for a in m.args:
                        if a.name in RESERVED:
                            raise DefinitionError(a.where, f"argument name {a.name} is reserved")
                        _resolve(packages, pkg, a.type, [], decl.local_name)
                        _check_fixed(a.type)
                    if m.result is not None:
                        _resolve(packages, pkg, m.result, [], decl.local_name)
                        _check_fixed(m.result)
                    if decl.method_oneway(m) and m.result is not None:
                        raise DefinitionError(m.where, "a one-way method returns nothing")


def _check_fixed(ref):
    if ref.fixed is not None and ref.fixed <= 0:
        raise DefinitionError(ref.where, "a fixed-size array holds at least one element")


def _resolve(packages, pkg, ref, params, scope=None):
    """`scope` is the local name of the declaration whose nested
    declarations (then those of each declaration around it) a name may name
    first."""
    for a in ref.args:
        _resolve(packages, pkg, a, params, scope)
    if ref.name in params:
        ref.param = True
        return
    if ref.name in BUILTINS:
        if ref.args:
            raise DefinitionError(ref.where, f"{ref.name} takes no type arguments")
        return
    decl = None
    while scope and decl is None:
        decl = pkg.find(f"{scope}.{ref.name}")
        scope = scope.rpartition(".")[0]
    if decl is None:
        decl = pkg.find(ref.name)
    if decl is None:
        for imp in pkg.imports:
            decl = packages[imp].find(ref.name)
            if decl is not None:
                break
    parts = ref.name.split(".")
    for cut in range(len(parts) - 1, 0, -1):
        if decl is not None:
            break
        owner = ".".join(parts[:cut])
        if owner in packages:
            decl = packages[owner].find(".".join(parts[cut:]))
    if decl is None:
        raise DefinitionError(ref.where, f"unknown type {ref.name}")
    expected = len(getattr(decl, "params", []))
    if len(ref.args) != expected:
        raise DefinitionError(ref.where, f"{decl.name} takes {expected} type arguments")
    ref.decl = decl


def canonical_text(pkg):
    """A rendering of the package's wire-relevant content, free of comments
    and layout, from which the interface hash is derived."""
    lines = [f"package {pkg.name}", f"version {pkg.version}",
             f"stability {pkg.stability}"]
    for d in pkg.decls:
        ann = " ".join(f"@{k}" for k in sorted(d.annotations))
        if isinstance(d, Parcelable):
            params = "<" + ",".join(d.params) + ">" if d.params else ""
            lines.append(f"parcelable {d.local_name}{params} {ann}".rstrip())
            for f in d.fields:
                lines.append(f"  {_field_text(f)}")
        elif isinstance(d, Union):
            lines.append(f"union {d.local_name} {ann}".rstrip())
            for f in d.members:
                lines.append(f"  {_field_text(f)}")
        elif isinstance(d, Enum):
            lines.append(f"enum {d.local_name}:{d.backing} {ann}".rstrip())
            for v in d.values:
                lines.append(f"  {v.name}={v.value}")
        elif isinstance(d, Tag):
            lines.append(f"tag {d.local_name} {ann}".rstrip())
        elif isinstance(d, Interface):
            lines.append(f"interface {d.local_name} {ann}".rstrip())
            for m in d.methods:
                mann = " ".join(f"@{k}" for k in sorted(m.annotations))
                res = m.result.canonical() if m.result is not None else "void"
                args = ",".join(_field_text(a) for a in m.args)
                lines.append(f"  {mann} {res} {m.name}({args})".strip())
    return "\n".join(lines) + "\n"


def _field_text(f):
    ann = "".join(f"@{k} " for k in sorted(f.annotations))
    default = f" = {f.default}" if f.default is not None else ""
    return f"{ann}{f.type.canonical()} {f.name}{default}"


def derive_hash(pkg):
    """SHA-1 of the canonical text: 40 lower-case hexadecimal digits."""
    return hashlib.sha1(canonical_text(pkg).encode("utf-8")).hexdigest()


def imported_packages(pkg):
    """The other packages whose types `pkg` names, in first-use order."""
    deps = []

    def add(ref):
        for a in ref.args:
            add(a)
        if ref.decl is not None and ref.decl.package != pkg.name and ref.decl.package not in deps:
            deps.append(ref.decl.package)

    for d in pkg.decls:
        for f in getattr(d, "fields", []) + getattr(d, "members", []):
            add(f.type)
        for m in getattr(d, "methods", []):
            for a in m.args:
                add(a.type)
            if m.result is not None:
                add(m.result)
    return deps
