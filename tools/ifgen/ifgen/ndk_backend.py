"""Native-class back end: C++ class families over libbinder_ndk's ndk layer.

Each package becomes one header and one source. Per interface: the
interface class (operations in code order), proxy `BpX`, stub `BnX`,
default implementation `IXDefault`, the free dispatcher function, the binder
class with its names table, and `fromBinder`. Per parcelable and union: a
plain class with public members in wire order, `descriptor`,
`readFromParcel` and `writeToParcel`. The wire rules live in
`ndk/parcel_utils.h`; generated bodies only list fields and arguments.
"""

from .model import DefinitionError, Enum, Interface, Parcelable, Tag, Union, imported_packages

_PRIM = {
    "bool": "bool", "byte": "int8_t", "char": "char16_t", "int32": "int32_t",
    "int64": "int64_t", "float": "float", "double": "double",
}
_BUILTIN = {
    "string": "std::string",
    "fd": "::ndk::ScopedFileDescriptor",
    "binder": "::ndk::SpKIBinder",
    "extension": "::ndk::KParcelableHolder",
    "HardwareBuffer": "::ifgen::korvane::hardware::HardwareBuffer",
    "NativeWindow": "::ifgen::korvane::hardware::NativeWindow",
}
# Types whose null is a value of the type itself (no std::optional).
_NULL_INSIDE = ("interface", "binder", "fd")
_META_VERSION = "0xFFFFFF"
_META_HASH = "0xFFFFFE"


def namespace(pkg_name):
    return "ifgen::" + pkg_name.replace(".", "::")


def header_path(pkg_name, module=None):
    return "ifgen/" + pkg_name.replace(".", "/") + ".h"


def _stem(name):
    return name[1:] if name.startswith("I") and len(name) > 1 and name[1].isupper() else name


class _Family:
    """The names of one interface's classes: simple (as declared inside
    the enclosing scope) and qualified from the package namespace, so a
    nested interface's proxy is `Outer::BpInner`."""

    def __init__(self, i):
        scope = "".join(f"{p}::" for p in i.path[:-1])
        self.simple = (i.name, "Bp" + _stem(i.name), "Bn" + _stem(i.name), i.name + "Default")
        self.name, self.bp, self.bn, self.df = (scope + n for n in self.simple)
        self.flat = "_".join(i.path)   # for file-local names


class _Gen:
    def __init__(self, pkg, packages):
        self.pkg = pkg
        self.packages = packages
        self.opts = pkg.options
        for d in pkg.decls:
            if "fixed_layout" in d.annotations:
                self.layout(d)   # refuses what has no fixed layout
        self.declared_ctor = self._inner_in_optionals()

    # --- names and types ---------------------------------------------------

    def cxx_name(self, decl, here=None):
        """The C++ name of a declaration: nested names joined by '::',
        qualified when it lives in another package."""
        name = "::".join(decl.path)
        if decl.package != self.pkg.name:
            return f"::{namespace(decl.package)}::{name}"
        return name

    def base_type(self, ref):
        if ref.param:
            return ref.name
        if ref.decl is None:
            if ref.name == "bundle":
                raise ValueError(f"{ref.where}: bundles have no native-class form")
            return _PRIM.get(ref.name) or _BUILTIN[ref.name]
        name = self.cxx_name(ref.decl)
        if isinstance(ref.decl, Interface):
            return f"std::shared_ptr<{name}>"
        if isinstance(ref.decl, Tag):
            return name
        if ref.args:
            name += "<" + ", ".join(self.base_type(a) for a in ref.args) + ">"
        return name

    def value_type(self, ref, nullable):
        t = self.base_type(ref.element())
        if nullable and ref.array and ref.kind == "string":
            t = f"std::optional<{t}>"  # a nullable string array holds null strings
        if ref.fixed is not None:
            t = f"std::array<{t}, {ref.fixed}>"
        elif ref.array:
            t = f"std::vector<{t}>"
        if nullable and (ref.array or ref.kind not in _NULL_INSIDE):
            t = f"std::optional<{t}>"
        return t

    def by_value(self, ref):
        return not ref.array and (ref.kind in _PRIM or ref.kind == "enum")

    def arg_decl(self, arg):
        t = self.value_type(arg.type, arg.nullable)
        return f"{t} {arg.name}" if self.by_value(arg.type) else f"const {t}& {arg.name}"

    def wire_write(self, expr, ref, nullable):
        if nullable and not ref.array and ref.kind in ("fd", "binder"):
            return f"::ndk::nullable({expr})"
        return expr

    def wire_read(self, expr, ref, nullable):
        if nullable and not ref.array and ref.kind in ("fd", "binder"):
            return f"::ndk::nullable({expr})"
        return f"&{expr}"

    def default(self, f):
        if f.default is not None:
            return f" = {f.default}"
        return self.zero(f.type, f.nullable)

    def zero(self, ref, nullable):
        """The initialiser that zeroes a value of a primitive, enum or
        fixed-size array type."""
        if ref.fixed is not None and not nullable:
            return "{}"
        if ref.array or nullable:
            return ""
        if ref.kind in _PRIM:
            return " = 0"
        if ref.kind == "enum":
            return "{}"
        return ""

    # --- what needs what ---------------------------------------------------

    def _value_deps(self, ref, out):
        for a in ref.args:
            self._value_deps(a, out)
        if ref.decl is not None and ref.decl.package == self.pkg.name and \
                isinstance(ref.decl, (Parcelable, Union, Enum)):
            out.append(ref.decl)

    def needs(self, decl):
        """Declarations of this package that `decl` (with everything nested
        in it) holds by value, so they must be complete before it."""
        out = []
        for d in decl.walk():
            for f in getattr(d, "fields", []) + getattr(d, "members", []):
                self._value_deps(f.type, out)
        return out

    def order(self, decls, scope):
        """`decls` (siblings) each after the siblings it needs."""
        done, out = set(), []

        def top(d):
            # The sibling (in `decls`) that contains `d`, if any.
            while d is not None and d.outer is not scope:
                d = d.outer
            return d if d in decls else None

        def visit(d, stack):
            if id(d) in done:
                return
            if id(d) in stack:
                raise ValueError(f"{d.where}: {d.name} contains itself")
            stack.add(id(d))
            for dep in self.needs(d):
                t = top(dep)
                if t is not None and t is not d:
                    visit(t, stack)
            stack.discard(id(d))
            done.add(id(d))
            out.append(d)

        for d in decls:
            visit(d, set())
        return out

    def graphics(self, refs, seen=None):
        """(carries a graphics buffer, carries a native window) for values
        of these types."""
        seen = seen if seen is not None else set()
        buf = win = False
        for r in refs:
            for a in r.args:
                b, w = self.graphics([a], seen)
                buf, win = buf or b, win or w
            if r.name == "HardwareBuffer" and r.decl is None:
                buf = True
            elif r.name == "NativeWindow" and r.decl is None:
                win = True
            elif isinstance(r.decl, (Parcelable, Union)) and id(r.decl) not in seen:
                seen.add(id(r.decl))
                members = r.decl.fields if isinstance(r.decl, Parcelable) else r.decl.members
                b, w = self.graphics([m.type for m in members if m.on_wire], seen)
                buf, win = buf or b, win or w
        return buf, win

    def comparable(self, decl, seen=None):
        """False when a value holds something without equality (graphics
        references, extension holders)."""
        seen = seen if seen is not None else set()
        if id(decl) in seen:
            return True
        seen.add(id(decl))
        members = decl.fields if isinstance(decl, Parcelable) else decl.members

        def ok(ref):
            if ref.decl is None and ref.name in ("HardwareBuffer", "NativeWindow", "extension"):
                return False
            if isinstance(ref.decl, (Parcelable, Union)) and not self.comparable(ref.decl, seen):
                return False
            return all(ok(a) for a in ref.args)

        return all(ok(m.type) for m in members)

    def _inner_in_optionals(self):
        """Parcelables nested in a value type and held, inside the same
        outermost declaration, in a std::optional or a std::variant. Those
        templates ask whether the type is default-constructible while the
        enclosing class is still incomplete, when some compilers (clang)
        cannot yet see the nested type's member initialisers; a declared
        constructor, defaulted after the outermost class, answers them."""
        out = set()
        for d in self.pkg.decls:
            if d.outer is not None:
                continue
            for inner in d.walk():
                members = getattr(inner, "fields", []) + getattr(inner, "members", [])
                for f in members:
                    t = f.type.decl
                    wrapped = (f.nullable and not f.type.array) or isinstance(inner, Union)
                    if wrapped and isinstance(t, Parcelable) and not t.params and \
                            isinstance(t.outer, (Parcelable, Union)) and t.path[0] == d.name and \
                            not self.fixed(inner):
                        out.add(id(t))
        return out

    def ctor_definitions(self, top):
        return [f"inline {'::'.join(d.path)}::{d.name}() = default;"
                for d in top.walk() if id(d) in self.declared_ctor]

    # --- fixed layouts -----------------------------------------------------

    _WIDTH = {"bool": 1, "byte": 1, "char": 2, "int32": 4, "int64": 8, "float": 4, "double": 8}

    def fixed(self, d):
        return isinstance(d, (Parcelable, Union)) and "fixed_layout" in d.annotations

    def _unit(self, ref, where):
        """(size, alignment) of one element of a member of a fixed layout."""
        if ref.kind in self._WIDTH:
            w = self._WIDTH[ref.kind]
            return w, w
        if ref.kind == "enum":
            w = self._WIDTH[ref.decl.backing]
            return w, w
        if self.fixed(ref.decl) and not ref.args:
            size, align, _ = self.layout(ref.decl)
            return size, align
        raise ValueError(f"{where}: a fixed layout holds only fixed-width members")

    def layout(self, d):
        """(size, alignment, [(member, offset)]) of a fixed layout: natural
        alignment with 8-byte values on 8-byte boundaries on every target
        (the members say alignas(8)), so 32- and 64-bit peers of one shared
        memory agree. A union is its tag, then its value at the value's
        alignment. Checked against the declared size."""
        cached = getattr(d, "_layout", None)
        if cached is not None:
            return cached
        members = d.fields if isinstance(d, Parcelable) else d.members
        placed, off, align = [], 0, 1
        units = []
        for f in members:
            if f.nullable or (f.type.array and f.type.fixed is None):
                raise ValueError(f"{f.where}: a fixed layout holds only fixed-width members")
            size, a = self._unit(f.type, f.where)
            units.append((f, size * (f.type.fixed or 1), a))
        if isinstance(d, Parcelable):
            for f, size, a in units:
                off = -(-off // a) * a
                placed.append((f.name, off))
                off += size
                align = max(align, a)
        else:
            tag = 1 if "byte_tag" in d.annotations else 4
            align = max([tag] + [a for _, _, a in units])
            placed = [("tag_", 0), ("value_", -(-tag // align) * align)]
            off = placed[1][1] + max(size for _, size, _ in units)
        size = -(-off // align) * align
        declared = int(d.annotations["fixed_layout"])
        if size != declared:
            raise ValueError(f"{d.where}: {d.local_name} lays out as {size} bytes, not {declared}")
        d._layout = (size, align, placed)
        return d._layout

    def member_decl(self, f, in_fixed):
        """`alignas(8)` keeps 8-byte members of fixed layouts where the
        layout puts them on targets whose ABI aligns them to 4 (i386)."""
        t = self.value_type(f.type, f.nullable)
        if in_fixed and self._unit(f.type, f.where)[1] == 8 and \
                (f.type.kind in self._WIDTH or f.type.kind == "enum"):
            return f"alignas(8) {t}"
        return t

    def layout_asserts(self, d, ind, name):
        size, _, placed = self.layout(d)
        out = [f"{ind}static_assert(sizeof({name}) == {size} && std::is_standard_layout_v<{name}>);"]
        out += [f"{ind}static_assert(offsetof({name}, {m}) == {o});" for m, o in placed]
        return out

    # --- declarations ------------------------------------------------------

    def enum(self, e, ind):
        t = _PRIM[e.backing]
        out = [f"{ind}enum class {e.name} : {t} {{"]
        out += [f"{ind}  {v.name} = {v.value}," for v in e.values]
        out.append(f"{ind}}};")
        return out

    def nested_block(self, d, ind):
        out = []
        for n in self.order(d.nested, d):
            out += self.decl(n, ind + "  ") + [""]
            if isinstance(n, Interface):
                out += self.family_decl(n, ind + "  ") + [""]
        return out

    def decl(self, d, ind=""):
        if isinstance(d, Enum):
            return self.enum(d, ind)
        if isinstance(d, Tag):
            return [f"{ind}struct {d.name} {{}};"]
        if isinstance(d, Parcelable):
            return self.parcelable(d, ind)
        if isinstance(d, Union):
            return self.fixed_union(d, ind) if self.fixed(d) else self.union(d, ind)
        return self.interface_decl(d, ind)

    def export(self, d):
        return "" if getattr(d, "params", None) else "IFGEN_EXPORT "

    def parcelable(self, p, ind):
        out = []
        tmpl = bool(p.params)
        if tmpl:
            out.append(ind + "template <" + ", ".join(f"typename {n}" for n in p.params) + ">")
        out.append(f"{ind}class {self.export(p)}{p.name} {{")
        out.append(f"{ind} public:")
        out += self.nested_block(p, ind)
        if id(p) in self.declared_ctor:
            out.append(f"{ind}  {p.name}();  // defaulted after the outermost class")
        if tmpl:
            out.append(f"{ind}  static constexpr const char* descriptor = \"{p.qualified}\";")
        else:
            out.append(f"{ind}  static const char* descriptor;")
        for f in p.fields:
            note = "  // not on the wire" if not f.on_wire else ""
            t = self.member_decl(f, self.fixed(p))
            out.append(f"{ind}  {t} {f.name}{self.default(f)};{note}")
        out.append("")
        if "local_only" in p.annotations:
            out.append(f"{ind}  // Local only: never written to or read from a parcel.")
        elif tmpl:
            w, r = self.field_lists(p)
            out.append(f"{ind}  binder_status_t readFromParcel(const KParcel* parcel) {{")
            out.append(f"{ind}    return ::ndk::readStructured(parcel{r});")
            out.append(f"{ind}  }}")
            out.append(f"{ind}  binder_status_t writeToParcel(KParcel* parcel) const {{")
            out.append(f"{ind}    return ::ndk::writeStructured(parcel{w});")
            out.append(f"{ind}  }}")
        else:
            out.append(f"{ind}  binder_status_t readFromParcel(const KParcel* parcel);")
            out.append(f"{ind}  binder_status_t writeToParcel(KParcel* parcel) const;")
        if self.comparable(p):
            out.append(f"{ind}  bool operator==(const {p.name}&) const = default;")
        out.append(f"{ind}}};")
        if self.fixed(p) and not tmpl:
            out.append(f"{ind}// The in-memory layout is also a shared-memory element layout.")
            out += self.layout_asserts(p, ind, "::".join(p.path))
        return out

    def field_lists(self, p):
        wired = [f for f in p.fields if f.on_wire]
        w = "".join(", " + self.wire_write(f.name, f.type, f.nullable) for f in wired)
        r = "".join(", " + self.wire_read(f.name, f.type, f.nullable) for f in wired)
        return w, r

    def union(self, u, ind):
        tag_t = "int8_t" if "byte_tag" in u.annotations else "int32_t"
        alts = ", ".join(self.value_type(m.type, False) for m in u.members)
        out = self._union_head(u, ind, tag_t)
        out += [
            f"{ind}  Tag getTag() const {{ return static_cast<Tag>(value_.index()); }}",
            f"{ind}  // The alternative `t`; the union must hold it.",
            f"{ind}  template <Tag t>",
            f"{ind}  const auto& get() const {{ return std::get<static_cast<size_t>(t)>(value_); }}",
            f"{ind}  template <Tag t>",
            f"{ind}  auto& get() {{ return std::get<static_cast<size_t>(t)>(value_); }}",
            f"{ind}  // Replaces the current alternative (releasing what it held).",
            f"{ind}  template <Tag t, typename... Args>",
            f"{ind}  void set(Args&&... args) {{",
            f"{ind}    value_.template emplace<static_cast<size_t>(t)>(std::forward<Args>(args)...);",
            f"{ind}  }}",
            "",
            f"{ind}  binder_status_t readFromParcel(const KParcel* parcel);",
            f"{ind}  binder_status_t writeToParcel(KParcel* parcel) const;",
            *([f"{ind}  bool operator==(const {u.name}&) const = default;"] if self.comparable(u) else []),
            "",
            f"{ind} private:",
            f"{ind}  std::variant<{alts}> value_;",
            f"{ind}}};",
        ]
        return out

    def _union_head(self, u, ind, tag_t):
        """What every union class opens with: nested declarations, the
        descriptor, the tag enumeration and `make`."""
        out = [f"{ind}class IFGEN_EXPORT {u.name} {{", f"{ind} public:"]
        out += self.nested_block(u, ind)
        out.append(f"{ind}  static const char* descriptor;")
        out.append(f"{ind}  enum Tag : {tag_t} {{")
        out += [f"{ind}    {m.name} = {i}," for i, m in enumerate(u.members)]
        out.append(f"{ind}  }};")
        return out + [
            f"{ind}  // A new value holding alternative `t` made from `args`.",
            f"{ind}  template <Tag t, typename... Args>",
            f"{ind}  static {u.name} make(Args&&... args) {{",
            f"{ind}    {u.name} value;",
            f"{ind}    value.set<t>(std::forward<Args>(args)...);",
            f"{ind}    return value;",
            f"{ind}  }}",
        ]

    def fixed_union(self, u, ind):
        """A union that is also a shared-memory layout: its tag, then a C
        union of the alternatives (all trivially copyable), in place of the
        std::variant of other unions; the same operations."""
        tag_t = "int8_t" if "byte_tag" in u.annotations else "int32_t"
        first = u.members[0].name
        out = [f"{ind}  static constexpr size_t kAlternatives = {len(u.members)};"]
        get = []
        for i, m in enumerate(u.members):
            last = i == len(u.members) - 1
            head = "" if i == 0 else "else "
            get.append(f"{ind}    {head}{'' if last else f'if constexpr (t == {m.name}) '}"
                       f"return (value_.{m.name});")
        out = self._union_head(u, ind, tag_t) + out + [
            f"{ind}  {u.name}() : tag_({first}) {{}}",
            f"{ind}  Tag getTag() const {{ return tag_; }}",
            f"{ind}  // The alternative `t`; the union must hold it.",
            f"{ind}  template <Tag t>",
            f"{ind}  const auto& get() const {{",
            *get,
            f"{ind}  }}",
            f"{ind}  template <Tag t>",
            f"{ind}  auto& get() {{",
            *get,
            f"{ind}  }}",
            f"{ind}  // Replaces the current alternative.",
            f"{ind}  template <Tag t, typename... Args>",
            f"{ind}  void set(Args&&... args) {{",
            f"{ind}    std::construct_at(&get<t>(), std::forward<Args>(args)...);",
            f"{ind}    tag_ = t;",
            f"{ind}  }}",
            "",
            f"{ind}  binder_status_t readFromParcel(const KParcel* parcel);",
            f"{ind}  binder_status_t writeToParcel(KParcel* parcel) const;",
            f"{ind}  bool operator==(const {u.name}& other) const {{",
            f"{ind}    if (tag_ != other.tag_) return false;",
            f"{ind}    switch (tag_) {{",
            *[f"{ind}      case {m.name}: return value_.{m.name} == other.value_.{m.name};"
              for m in u.members],
            f"{ind}    }}",
            f"{ind}    return false;",
            f"{ind}  }}",
            "",
            f"{ind} private:",
            f"{ind}  union Value {{",
            f"{ind}    Value() : {first}() {{}}",
            *[f"{ind}    {self.value_type(m.type, False)} {m.name};" for m in u.members],
            f"{ind}  }};",
            f"{ind}  Tag tag_;",
            f"{ind}  Value value_;",
            f"{ind}}};",
        ]
        return out

    # --- interfaces --------------------------------------------------------

    def sig(self, m, cls=None, override=False, pure=False):
        args = [self.arg_decl(a) for a in m.args]
        if m.result is not None:
            args.append(f"{self.value_type(m.result, m.result_nullable)}* ret")
        name = f"{cls}::{m.name}" if cls else m.name
        text = f"::ndk::ScopedKStatus {name}({', '.join(args)})"
        if override:
            text += " override"
        if pure:
            text = "virtual " + text + " = 0"
        return text

    def meta_sigs(self, cls=None, override=False, pure=False):
        if not self.pkg.versioned:
            return []
        pre = f"{cls}::" if cls else ""
        post = " override" if override else ""
        v = f"::ndk::ScopedKStatus {pre}getInterfaceVersion(int32_t* ret){post}"
        h = f"::ndk::ScopedKStatus {pre}getInterfaceHash(std::string* ret){post}"
        if pure:
            v, h = f"virtual {v} = 0", f"virtual {h} = 0"
        return [v, h]

    def interface_decl(self, i, ind):
        out = [f"{ind}class IFGEN_EXPORT {i.name} : public ::ndk::ICInterface {{", f"{ind} public:"]
        out += self.nested_block(i, ind)
        out.append(f"{ind}  static const char* descriptor;")
        for m in i.methods:
            out.append(f"{ind}  static constexpr uint32_t TRANSACTION_{m.name} = "
                       f"FIRST_CALL_TRANSACTION + {m.code - 1};")
        if self.pkg.versioned:
            out.append(f"{ind}  static constexpr int32_t version = {self.pkg.version};")
            out.append(f"{ind}  static constexpr const char* hash = \"{self.pkg.hash}\";")
        out += [
            "",
            f"{ind}  ~{i.name}() override;",
            f"{ind}  static std::shared_ptr<{i.name}> fromBinder(const ::ndk::SpKIBinder& binder);",
            f"{ind}  static binder_status_t writeToParcel(KParcel* parcel, const std::shared_ptr<{i.name}>& instance);",
            f"{ind}  static binder_status_t readFromParcel(const KParcel* parcel, std::shared_ptr<{i.name}>* instance);",
            "",
        ]
        for m in i.methods:
            note = "  // unavailable across processes" if m.unavailable else ""
            out.append(f"{ind}  {self.sig(m, pure=True)};{note}")
        out += [f"{ind}  {s};" for s in self.meta_sigs(pure=True)]
        out.append(f"{ind}}};")
        return out

    def family_decl(self, i, ind=""):
        return [ind + line if line else line for line in self._family_lines(i)]

    def _family_lines(self, i):
        name, bp, bn, df = _Family(i).simple
        out = [f"// The proxy: calls travel as transactions to the remote binder.",
               f"class IFGEN_EXPORT {bp} : public ::ndk::BpCInterface<{name}> {{", " public:",
               f"  explicit {bp}(const ::ndk::SpKIBinder& binder);",
               f"  ~{bp}() override;", ""]
        out += [f"  {self.sig(m, override=True)};" for m in i.methods]
        out += [f"  {s};" for s in self.meta_sigs(override=True)]
        if self.pkg.versioned:
            out += ["", " private:",
                    "  std::atomic<int32_t> cachedVersion_{-1};",
                    "  std::mutex cachedHashMutex_;",
                    "  std::string cachedHash_ = \"-1\";"]
        out += ["};", "",
                f"// The stub: a service derives from it and implements the methods.",
                f"class IFGEN_EXPORT {bn} : public ::ndk::BnCInterface<{name}> {{", " public:",
                f"  {bn}();", f"  ~{bn}() override;"]
        out += [f"  {s};" for s in self.meta_sigs(override=True)]
        out += ["", " protected:", "  ::ndk::SpKIBinder createBinder() override;", "};", "",
                f"// Answers every method with UNKNOWN_TRANSACTION.",
                f"class IFGEN_EXPORT {df} : public {name} {{", " public:"]
        out += [f"  {self.sig(m, override=True)};" for m in i.methods]
        out += [f"  {s};" for s in self.meta_sigs(override=True)]
        out += ["  ::ndk::SpKIBinder asBinder() override;", "  bool isRemote() override;", "};"]
        return out

    # --- sources -----------------------------------------------------------

    def value_impl(self, d):
        name = "::".join(d.path)
        out = [f"const char* {name}::descriptor = \"{d.qualified}\";", ""]
        if isinstance(d, Parcelable):
            if "local_only" in d.annotations or d.params:
                return out if not d.params else []
            w, r = self.field_lists(d)
            out += [f"binder_status_t {name}::readFromParcel(const KParcel* parcel) {{",
                    f"  return ::ndk::readStructured(parcel{r});", "}", "",
                    f"binder_status_t {name}::writeToParcel(KParcel* parcel) const {{",
                    f"  return ::ndk::writeStructured(parcel{w});", "}", ""]
        elif self.fixed(d):
            out += [f"binder_status_t {name}::readFromParcel(const KParcel* parcel) {{",
                    f"  return ::ndk::readFixedUnion(parcel, this);", "}", "",
                    f"binder_status_t {name}::writeToParcel(KParcel* parcel) const {{",
                    f"  // The in-memory layout is also a shared-memory element layout.",
                    *self.layout_asserts(d, "  ", name),
                    f"  return ::ndk::writeFixedUnion(parcel, *this);", "}", ""]
        else:
            out += [f"binder_status_t {name}::readFromParcel(const KParcel* parcel) {{",
                    f"  return ::ndk::readUnion<Tag>(parcel, &value_);", "}", "",
                    f"binder_status_t {name}::writeToParcel(KParcel* parcel) const {{",
                    f"  return ::ndk::writeUnion<Tag>(parcel, value_);", "}", ""]
        return out

    def dispatcher_name(self, i):
        return "_ifgen_" + self.pkg.name.replace(".", "_") + "_" + _Family(i).flat + "_onTransact"

    def interface_impl(self, i):
        fam = _Family(i)
        name, bp, bn, df = fam.name, fam.bp, fam.bn, fam.df
        sname, sbp, sbn, _ = fam.simple
        disp = self.dispatcher_name(i)
        cls_fn = f"_ifgen_{fam.flat}_class"
        names = ", ".join(f"\"{m.name}\"" for m in i.methods) or "nullptr"
        o = self.opts
        vintf = "true" if self.pkg.stability == "vintf" else "false"
        out = [f"// ---- {name}", "",
               f"const char* {name}::descriptor = \"{i.qualified}\";", "",
               f"static binder_status_t {disp}(KIBinder* binder, transaction_code_t code,",
               f"    const KParcel* in, KParcel* out);", "",
               f"// Defined once per process, on first use, and kept for its life.",
               f"static const KIBinder_Class* {cls_fn}() {{",
               f"  static const char* kNames[] = {{{names}}};",
               f"  static const ::ndk::ICInterface::ClassOptions kOptions{{"
               f"{o.get('shell_command_level', 0)}, {o.get('names_level', 0)}, "
               f"{'true' if o.get('descriptor_fallback') else 'false'}}};",
               f"  static const KIBinder_Class* const clazz = ::ndk::ICInterface::defineClass(",
               f"      {name}::descriptor, {disp}, kNames, {len(i.methods)}, kOptions);",
               f"  return clazz;", "}", "",
               f"{name}::~{sname}() = default;", "",
               f"std::shared_ptr<{name}> {name}::fromBinder(const ::ndk::SpKIBinder& binder) {{",
               f"  return ::ndk::fromBinder<{name}, {bp}>(binder, {cls_fn}(), "
               f"{'true' if o.get('descriptor_fallback') else 'false'});", "}", "",
               f"binder_status_t {name}::writeToParcel(KParcel* parcel, const std::shared_ptr<{name}>& instance) {{",
               f"  return ::ndk::writeInterface(parcel, instance);", "}", "",
               f"binder_status_t {name}::readFromParcel(const KParcel* parcel, std::shared_ptr<{name}>* instance) {{",
               f"  return ::ndk::readInterface(parcel, instance);", "}", ""]
        # proxy
        out += [f"{bp}::{sbp}(const ::ndk::SpKIBinder& binder) : BpCInterface(binder) {{}}",
                f"{bp}::~{sbp}() = default;", ""]
        for m in i.methods:
            out.append(f"{self.sig(m, cls=bp)} {{")
            if m.unavailable:
                out.append("  // Unavailable in this build: refused without a transaction.")
                for a in m.args:
                    out.append(f"  (void){a.name};")
                if m.result is not None:
                    out.append("  (void)ret;")
                out.append("  return ::ndk::ScopedKStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);")
            else:
                flag = "FLAG_ONEWAY" if i.method_oneway(m) else "0"
                ret = "ret" if m.result is not None else "::ndk::kNoResult"
                args = "".join(", " + self.wire_write(a.name, a.type, a.nullable) for a in m.args)
                out.append(f"  return ::ndk::transact(binder(), TRANSACTION_{m.name}, {flag}, {ret}{args});")
            out += ["}", ""]
        if self.pkg.versioned:
            out += [f"::ndk::ScopedKStatus {bp}::getInterfaceVersion(int32_t* ret) {{",
                    f"  return ::ndk::proxyVersion(binder(), &cachedVersion_, ret);", "}", "",
                    f"::ndk::ScopedKStatus {bp}::getInterfaceHash(std::string* ret) {{",
                    f"  return ::ndk::proxyHash(binder(), &cachedHashMutex_, &cachedHash_, ret);", "}", ""]
        # stub
        out += [f"{bn}::{sbn}() = default;", f"{bn}::~{sbn}() = default;", "",
                f"::ndk::SpKIBinder {bn}::createBinder() {{",
                f"  return newLocalBinder({cls_fn}(), this, /*vintf=*/{vintf});", "}", ""]
        if self.pkg.versioned:
            out += [f"::ndk::ScopedKStatus {bn}::getInterfaceVersion(int32_t* ret) {{",
                    f"  *ret = {name}::version;", "  return ::ndk::ScopedKStatus::ok();", "}", "",
                    f"::ndk::ScopedKStatus {bn}::getInterfaceHash(std::string* ret) {{",
                    f"  *ret = {name}::hash;", "  return ::ndk::ScopedKStatus::ok();", "}", ""]
        # default
        for m in i.methods:
            out.append(f"{self.sig(m, cls=df)} {{")
            for a in m.args:
                out.append(f"  (void){a.name};")
            if m.result is not None:
                out.append("  (void)ret;")
            out += ["  return ::ndk::ScopedKStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION);", "}", ""]
        if self.pkg.versioned:
            out += [f"::ndk::ScopedKStatus {df}::getInterfaceVersion(int32_t* ret) {{",
                    "  *ret = 0;", "  return ::ndk::ScopedKStatus::ok();", "}", "",
                    f"::ndk::ScopedKStatus {df}::getInterfaceHash(std::string* ret) {{",
                    "  *ret = \"\";", "  return ::ndk::ScopedKStatus::ok();", "}", ""]
        out += [f"::ndk::SpKIBinder {df}::asBinder() {{ return ::ndk::SpKIBinder(); }}",
                f"bool {df}::isRemote() {{ return false; }}", ""]
        out += self.dispatcher(i, disp)
        return out

    def dispatcher(self, i, disp):
        name = _Family(i).name
        out = [f"// Serves one transaction of a {name} stub.",
               f"static binder_status_t {disp}(KIBinder* binder, transaction_code_t code,",
               f"    const KParcel* in, KParcel* out) {{",
               "  (void)in;"]
        if self.pkg.versioned:
            out += [f"  if (code == {_META_VERSION}) {{",
                    "    ::ndk::ScopedKStatus ok;",
                    f"    return ::ndk::writeReply(out, ok, static_cast<int32_t>({name}::version));", "  }",
                    f"  if (code == {_META_HASH}) {{",
                    "    ::ndk::ScopedKStatus ok;",
                    f"    return ::ndk::writeReply(out, ok, std::string({name}::hash));", "  }"]
        out += [f"  std::shared_ptr<{name}> stub =",
                f"      std::static_pointer_cast<{name}>(::ndk::ICInterface::stubOf(binder));",
                "  if (stub == nullptr) return STATUS_DEAD_OBJECT;",
                "  switch (code) {"]
        for m in i.methods:
            if m.unavailable:
                out.append(f"    // {m.name} (code {m.code}) is unavailable in this build: no case.")
                continue
            out.append(f"    case {name}::TRANSACTION_{m.name}: {{")
            refs = [a.type for a in m.args] + ([m.result] if m.result is not None else [])
            buf, win = self.graphics(refs) if self.opts.get("graphics_gate") else (False, False)
            if buf or win:
                out.append("      // Refused before the implementation runs, so nothing it made is lost.")
                out.append(f"      if (binder_status_t st = ::ifgen::korvane::hardware::graphicsGate("
                           f"{'true' if buf else 'false'}, {'true' if win else 'false'}); st != STATUS_OK) {{")
                out.append("        return st;")
                out.append("      }")
            for a in m.args:
                out.append(f"      {self.value_type(a.type, a.nullable)} {a.name}{self.default(a)};")
            if m.args:
                reads = ", ".join(self.wire_read(a.name, a.type, a.nullable) for a in m.args)
                out.append(f"      if (binder_status_t st = ::ndk::readArgs(in, {reads}); st != STATUS_OK) return st;")
            call = [a.name for a in m.args]
            if i.method_oneway(m):
                out.append(f"      (void)stub->{m.name}({', '.join(call)});  // one-way: the status stays here")
                out.append("      return STATUS_OK;")
            else:
                results = ""
                if m.result is not None:
                    r = m.result
                    out.append(f"      {self.value_type(r, m.result_nullable)} ret{self.zero(r, m.result_nullable)};")
                    call.append("&ret")
                    results = ", " + self.wire_write("ret", r, m.result_nullable)
                out.append(f"      ::ndk::ScopedKStatus status = stub->{m.name}({', '.join(call)});")
                out.append(f"      return ::ndk::writeReply(out{', '}status{results});")
            out.append("    }")
        out += ["    default:", "      return STATUS_UNKNOWN_TRANSACTION;", "  }", "}", ""]
        return out

    # --- files -------------------------------------------------------------

    def header(self):
        pkg = self.pkg
        guard = "IFGEN_NDK_" + pkg.name.upper().replace(".", "_") + "_H"
        out = [f"// Generated by ifgen (native-class back end) from the definitions of {pkg.name}.",
               "// Do not edit.",
               f"#ifndef {guard}", f"#define {guard}", "",
               "#include <array>", "#include <atomic>", "#include <cstddef>", "#include <cstdint>",
               "#include <memory>",
               "#include <mutex>", "#include <optional>", "#include <string>",
               "#include <type_traits>", "#include <variant>", "#include <vector>", "",
               "#include <ndk/graphics.h>", "#include <ndk/parcel_utils.h>",
               "#include <ndk/parcelable_holder.h>"]
        for dep in imported_packages(self.pkg):
            out.append(f"#include <{header_path(dep)}>")
        out += ["", "#ifndef IFGEN_EXPORT", "#define IFGEN_EXPORT __attribute__((visibility(\"default\")))",
                "#endif", "", f"namespace {namespace(pkg.name)} {{", ""]
        for d in pkg.top_decls():
            if isinstance(d, Parcelable) and d.params:
                out.append("template <" + ", ".join(f"typename {n}" for n in d.params) +
                           f"> class {d.name};")
            elif isinstance(d, (Parcelable, Union, Interface)):
                out.append(f"class {d.name};")
        out.append("")
        for d in self.order(pkg.top_decls(), None):
            out += self.decl(d) + [""]
            if self.ctor_definitions(d):
                out += self.ctor_definitions(d) + [""]
        for d in pkg.top_decls():
            if isinstance(d, Interface):
                out += self.family_decl(d) + [""]
        out += [f"}}  // namespace {namespace(pkg.name)}", "", f"#endif  // {guard}", ""]
        return "\n".join(out)

    def source(self):
        pkg = self.pkg
        out = [f"// Generated by ifgen (native-class back end) from the definitions of {pkg.name}.",
               "// Do not edit.",
               f"#include <{header_path(pkg.name)}>", "",
               f"namespace {namespace(pkg.name)} {{", ""]
        for d in pkg.decls:
            if isinstance(d, (Parcelable, Union)):
                out += self.value_impl(d)
        for d in pkg.decls:
            if isinstance(d, Interface):
                out += self.interface_impl(d)
        out += [f"}}  // namespace {namespace(pkg.name)}", ""]
        return "\n".join(out)


def generate(pkg, packages, module=None):
    """Returns (header text, source text) for one package."""
    if module is not None:
        raise ValueError("library modules are a table-of-operations choice")
    try:
        g = _Gen(pkg, packages)
        return g.header(), g.source()
    except DefinitionError as e:
        raise ValueError(str(e))
