"""Parcel-class back end: parcelable classes over libbinder's korvane::Parcel.

For packages that carry only data types. Each parcelable becomes a class
deriving from `korvane::Parcelable` in the namespace of the package's dotted
parts (`korvane::hardware::drm::HdcpLevels`), with its fields as public
members in wire order and the virtual operations `writeToParcel`,
`readFromParcel` and, for a `stability vintf` package, `getStability`. The
wire rules live in `binder/StructuredParcelable.h`; generated bodies only
list fields. Interfaces, unions and the native-class annotations have no
form in this style and are refused.
"""

from .model import Enum, Interface, Parcelable, Tag, Union, imported_packages

_PRIM = {
    "bool": "bool", "byte": "int8_t", "char": "char16_t", "int32": "int32_t",
    "int64": "int64_t", "float": "float", "double": "double",
}
# Element types the parcel carries as vectors of its own.
_VECTORS = {"int32", "int64"}


def namespace(pkg_name):
    return pkg_name.replace(".", "::")


def header_path(pkg_name, module=None):
    return "ifgen/" + pkg_name.replace(".", "/") + ".h"


class _Gen:
    def __init__(self, pkg):
        self.pkg = pkg
        for d in pkg.decls:
            if isinstance(d, (Interface, Union, Tag)) or d.parent or getattr(d, "params", None):
                raise ValueError(f"{d.where}: {d.local_name}: the Parcel-class style carries "
                                 "only plain parcelables and enums")
            if d.annotations:
                raise ValueError(f"{d.where}: {d.name}'s annotations have no Parcel-class form")
            for f in getattr(d, "fields", []):
                self.value_type(f.type, f.nullable, f.where)
                if not f.on_wire:
                    raise ValueError(f"{f.where}: @not_on_wire has no Parcel-class form")

    def cxx_name(self, decl):
        if decl.package == self.pkg.name:
            return decl.name
        return f"::{namespace(decl.package)}::{decl.name}"

    def value_type(self, ref, nullable, where=""):
        if ref.fixed is not None:
            raise ValueError(f"{where}: fixed-size arrays have no Parcel-class form")
        if ref.decl is None:
            if ref.name == "string":
                t = "std::string"
            elif ref.name in _PRIM:
                t = _PRIM[ref.name]
            else:
                raise ValueError(f"{where}: {ref.name} has no Parcel-class form")
        else:
            t = self.cxx_name(ref.decl)
        if ref.array:
            ok = ref.name in _VECTORS or ref.name == "byte" or isinstance(ref.decl, Parcelable)
            if not ok or (nullable and isinstance(ref.decl, Parcelable)):
                raise ValueError(f"{where}: {ref.canonical()} has no Parcel-class form")
            t = f"std::vector<{'uint8_t' if ref.name == 'byte' else t}>"
        elif nullable and ref.name not in ("string",) and not isinstance(ref.decl, Parcelable):
            raise ValueError(f"{where}: a nullable {ref.name} has no Parcel-class form")
        if nullable:
            t = f"std::optional<{t}>"
        return t

    def default(self, f):
        if f.default is not None:
            return f" = {f.default}"
        if f.type.array or f.nullable:
            return ""
        if f.type.kind in _PRIM:
            return " = 0" if f.type.kind != "bool" else " = false"
        if f.type.kind == "enum":
            return "{}"
        return ""

    def enum(self, e):
        out = [f"enum class {e.name} : {_PRIM[e.backing]} {{"]
        out += [f"  {v.name} = {v.value}," for v in e.values]
        return out + ["};"]

    def parcelable(self, p):
        out = [f"class IFGEN_EXPORT {p.name} : public ::korvane::Parcelable {{", " public:"]
        for f in p.fields:
            out.append(f"  {self.value_type(f.type, f.nullable)} {f.name}{self.default(f)};")
        out += ["", f"  ~{p.name}() override;","  ::korvane::status_t writeToParcel(::korvane::Parcel* parcel) const override;",
                "  ::korvane::status_t readFromParcel(const ::korvane::Parcel* parcel) override;"]
        if self.pkg.stability == "vintf":
            out.append("  Stability getStability() const override { return STABILITY_VINTF; }")
        out += [f"  bool operator==(const {p.name}& other) const;", "};"]
        return out

    def parcelable_impl(self, p):
        n = p.name
        names = [f.name for f in p.fields]
        write = ["  return ::korvane::writeStructured(parcel" + "".join(", " + x for x in names) + ");"]
        read = ["  return ::korvane::readStructured(parcel" + "".join(", &" + x for x in names) + ");"]
        same = " && ".join(f"{x} == other.{x}" for x in names) or "true"
        if not names:
            same = "(void)other, true"
        return ([f"{n}::~{n}() = default;", "",
                 f"::korvane::status_t {n}::writeToParcel(::korvane::Parcel* parcel) const {{"] + write +
                ["}", "", f"::korvane::status_t {n}::readFromParcel(const ::korvane::Parcel* parcel) {{"] +
                read + ["}", "", f"bool {n}::operator==(const {n}& other) const {{",
                                  f"  return {same};", "}", ""])

    def order(self):
        """Parcelables, each after the ones it holds by value."""
        done, out = set(), []

        def visit(d, stack):
            if d.name in done:
                return
            if d.name in stack:
                raise ValueError(f"{d.where}: {d.name} contains itself")
            stack.add(d.name)
            for f in d.fields:
                dep = f.type.decl
                if isinstance(dep, Parcelable) and dep.package == self.pkg.name:
                    visit(dep, stack)
            stack.discard(d.name)
            done.add(d.name)
            out.append(d)

        for d in self.pkg.decls:
            if isinstance(d, Parcelable):
                visit(d, set())
        return out

    def header(self):
        pkg = self.pkg
        guard = "IFGEN_PARCEL_" + pkg.name.upper().replace(".", "_") + "_H"
        out = [f"// Generated by ifgen (Parcel-class back end) from the definitions of {pkg.name}.",
               "// Do not edit.", f"#ifndef {guard}", f"#define {guard}", "",
               "#include <cstdint>", "#include <optional>", "#include <string>", "#include <vector>", "",
               "#include <binder/Parcel.h>", "#include <binder/Parcelable.h>"]
        out += [f"#include <{header_path(dep)}>" for dep in imported_packages(pkg)]
        out += ["", "#ifndef IFGEN_EXPORT", "#define IFGEN_EXPORT __attribute__((visibility(\"default\")))",
                "#endif", "", f"namespace {namespace(pkg.name)} {{", ""]
        for d in pkg.decls:
            if isinstance(d, Enum):
                out += self.enum(d) + [""]
        for d in self.order():
            out += self.parcelable(d) + [""]
        out += [f"}}  // namespace {namespace(pkg.name)}", "", f"#endif  // {guard}", ""]
        return "\n".join(out)

    def source(self):
        pkg = self.pkg
        out = [f"// Generated by ifgen (Parcel-class back end) from the definitions of {pkg.name}.",
               "// Do not edit.", f"#include <{header_path(pkg.name)}>", "",
               "#include <binder/StructuredParcelable.h>", "",
               f"namespace {namespace(pkg.name)} {{", ""]
        for d in self.order():
            out += self.parcelable_impl(d)
        out += [f"}}  // namespace {namespace(pkg.name)}", ""]
        return "\n".join(out)


def generate(pkg, packages, module=None):
    """Returns (header text, source text) for one package."""
    if module is not None:
        raise ValueError("library modules are a table-of-operations choice")
    g = _Gen(pkg)
    return g.header(), g.source()
