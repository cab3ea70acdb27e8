"""Table-of-operations back end: C++ over libbinder_safe.

Each package becomes one header and one source. The wire rules are not
spelled out here: parcelables hand their fields to the runtime's structured
reader and writer, proxies and dispatchers call the runtime's transaction
helpers, so the output stays a readable list of types, fields and methods.

Two layouts:
- plain (no module): `ifgen::<package>::Name`, built into the library that
  uses it; classes register their code-to-name tables when the platform
  level allows it.
- library module (`module`): a shared library of its own whose namespaces
  start with the library's module, each declaration in a namespace of its
  own name (`<module>::ifgen::<package>::IFoo::BpFoo`,
  `...::IFoo::Nested::Nested` for a declaration nested in IFoo); its types
  are exported and its classes always register their code-to-name tables,
  through libbinder_safe_ndk_compat.
"""

from .model import Enum, Interface, Parcelable, Tag, Union, imported_packages

RT = "binder_safe"

_PRIM = {
    "bool": "bool", "byte": "int8_t", "char": "char16_t", "int32": "int32_t",
    "int64": "int64_t", "float": "float", "double": "double",
}
_BUILTIN = {
    "string": "std::string",
    "fd": f"{RT}::ParcelFileDescriptor",
    "binder": f"{RT}::SpIBinder",
    "bundle": f"{RT}::PersistableBundle",
    "extension": f"{RT}::ParcelableHolder",
}


def namespace(pkg_name, module=None):
    ns = "ifgen::" + pkg_name.replace(".", "::")
    return f"{module}::{ns}" if module else ns


def header_path(pkg_name, module=None):
    path = "ifgen/" + pkg_name.replace(".", "/") + ".h"
    return f"{module}/{path}" if module else path


class _Gen:
    def __init__(self, pkg, packages, module=None):
        self.pkg = pkg
        self.packages = packages
        self.module = module
        # Library modules export their types from the shared library.
        self.export = ' __attribute__((visibility("default")))' if module else ""

    def scope(self, decl):
        """The namespaces a declaration sits in below the package's."""
        if not self.module:
            return []
        return ([decl.parent] if decl.parent else []) + [decl.name]

    def scoped(self, decl, lines):
        """`lines` inside the declaration's own namespaces."""
        names = self.scope(decl)
        if not names:
            return lines
        return ([f"namespace {n} {{" for n in names] + lines +
                [f"}}  // namespace {n}" for n in reversed(names)])

    # --- types -------------------------------------------------------------

    def decl_name(self, decl):
        if self.module:
            # Always from the top: inside IFoo's namespace a bare IFoo names
            # the class, which IFoo::Bar could not look into.
            path = "::".join(self.scope(decl) + [decl.name])
            return f"::{namespace(decl.package, self.module)}::{path}"
        if decl.package == self.pkg.name:
            return decl.name
        return f"::{namespace(decl.package)}::{decl.name}"

    def base_type(self, ref):
        if ref.param:
            return ref.name
        if ref.decl is None:
            return _PRIM.get(ref.name) or _BUILTIN[ref.name]
        name = self.decl_name(ref.decl)
        if isinstance(ref.decl, Interface):
            return f"std::shared_ptr<{name}>"
        if ref.args:
            name += "<" + ", ".join(self.base_type(a) for a in ref.args) + ">"
        return name

    def value_type(self, ref, nullable):
        """C++ type of a field, argument or result."""
        t = self.base_type(ref.element())
        if ref.array:
            t = f"std::vector<{t}>"
        # Interfaces and binders are nullable by nature (a null pointer);
        # everything else that may be absent is an optional.
        if nullable and (ref.array or ref.kind not in ("interface", "binder")):
            t = f"std::optional<{t}>"
        return t

    def by_value(self, ref):
        return not ref.array and (ref.kind in _PRIM or ref.kind == "enum")

    def arg_decl(self, arg):
        t = self.value_type(arg.type, arg.nullable)
        return f"{t} {arg.name}" if self.by_value(arg.type) else f"const {t}& {arg.name}"

    def wire(self, expr, ref, nullable):
        """The expression handed to the runtime's readers and writers; a
        nullable interface or binder is marked so its null is accepted."""
        if nullable and not ref.array and ref.kind in ("interface", "binder"):
            return f"{RT}::nullable({expr})"
        return expr

    # --- declarations ------------------------------------------------------

    def ordered_values(self):
        """Parcelables and unions, each after the ones it holds by value."""
        values = [d for d in self.pkg.decls if isinstance(d, (Parcelable, Union))]
        done, out = set(), []

        def visit(d, stack):
            if d.local_name in done:
                return
            if d.local_name in stack:
                raise ValueError(f"{d.where}: {d.name} contains itself")
            stack.add(d.local_name)
            members = d.fields if isinstance(d, Parcelable) else d.members
            for f in members:
                self._deps(f.type, lambda dep: visit(dep, stack))
            stack.discard(d.local_name)
            done.add(d.local_name)
            out.append(d)

        for d in values:
            visit(d, set())
        return out

    def _deps(self, ref, fn):
        for a in ref.args:
            self._deps(a, fn)
        if ref.decl is not None and ref.decl.package == self.pkg.name and \
                isinstance(ref.decl, (Parcelable, Union)):
            fn(ref.decl)

    def enum(self, e):
        t = _PRIM[e.backing]
        out = [f"enum class {e.name} : {t} {{"]
        out += [f"  {v.name} = {v.value}," for v in e.values]
        out.append("};")
        if self.module:
            # A library module exports its enums' codecs and debug text.
            x, n, rt = self.export.strip() + " ", e.name, RT
            return out + [
                f"{x}std::string to_string({n} value);",
                f"{x}{rt}::status_t write_to_parcel({rt}::Parcel& parcel, {n} value);",
                f"{x}{rt}::status_t write_to_parcel({rt}::Parcel& parcel, const std::optional<std::vector<{n}>>& values);",
                f"{x}{rt}::status_t read_from_parcel(const {rt}::Parcel& parcel, {n}* value);",
                f"{x}{rt}::status_t read_from_parcel(const {rt}::Parcel& parcel, std::optional<std::vector<{n}>>* values);",
            ]
        return out + self.enum_text(e, "inline ")

    def enum_text(self, e, prefix):
        out = [f"{prefix}std::string to_string({e.name} value) {{"]
        out.append("  switch (value) {")
        seen = set()
        for v in e.values:
            if v.value in seen:
                continue
            seen.add(v.value)
            out.append(f"    case {e.name}::{v.name}: return \"r#{v.name}\";")
        out.append("  }")
        out.append(f"  return {RT}::undeclared_enum_text(static_cast<int64_t>(value));")
        out.append("}")
        return out

    def enum_impl(self, e):
        """The exported codecs of a library module's enum: the runtime's
        forms of its backing type."""
        n, rt = e.name, RT
        return self.enum_text(e, "") + [
            "",
            f"{rt}::status_t write_to_parcel({rt}::Parcel& parcel, {n} value) {{",
            f"  return {rt}::write(parcel, value);", "}", "",
            f"{rt}::status_t write_to_parcel({rt}::Parcel& parcel, const std::optional<std::vector<{n}>>& values) {{",
            f"  return {rt}::write(parcel, values);", "}", "",
            f"{rt}::status_t read_from_parcel(const {rt}::Parcel& parcel, {n}* value) {{",
            f"  return {rt}::read(parcel, *value);", "}", "",
            f"{rt}::status_t read_from_parcel(const {rt}::Parcel& parcel, std::optional<std::vector<{n}>>* values) {{",
            f"  return {rt}::read(parcel, *values);", "}", ""]

    def parcelable(self, p):
        out = []
        if p.params:
            out.append("template <" + ", ".join(f"typename {n}" for n in p.params) + ">")
        out.append(f"struct{self.export} {p.name} {{")
        out.append(f"  static constexpr const char descriptor[] = \"{p.qualified}\";")
        for f in p.fields:
            out.append(f"  {self.value_type(f.type, f.nullable)} {f.name}{self.default(f)};")
        if "local_only" in p.annotations:
            out.append("  // Local only: never written to or read from a parcel.")
            out.append("};")
            return out
        fields = ", ".join(self.wire(f.name, f.type, f.nullable) for f in p.fields)
        sep = ", " if fields else ""
        out += [
            "",
            f"  {RT}::status_t write_to_parcel({RT}::Parcel& parcel) const {{",
            f"    return {RT}::write_structured(parcel{sep}{fields});",
            "  }",
            f"  {RT}::status_t read_from_parcel(const {RT}::Parcel& parcel) {{",
            f"    return {RT}::read_structured(parcel{sep}{fields});",
            "  }",
        ]
        out += self.value_ops(p)
        out.append("};")
        return out

    def union(self, u):
        types = ", ".join(self.value_type(m.type, False) for m in u.members)
        out = [f"struct{self.export} {u.name} {{"]
        out.append(f"  static constexpr const char descriptor[] = \"{u.qualified}\";")
        out.append("  enum class Tag : int32_t {")
        out += [f"    {m.name} = {i}," for i, m in enumerate(u.members)]
        out.append("  };")
        out.append(f"  std::variant<{types}> value;")
        out.append("")
        out.append("  Tag get_tag() const { return static_cast<Tag>(value.index()); }")
        for i, m in enumerate(u.members):
            t = self.value_type(m.type, False)
            out.append(f"  static {u.name} make_{m.name}({t} v) {{")
            out.append(f"    return {u.name}{{decltype(value)(std::in_place_index<{i}>, std::move(v))}};")
            out.append("  }")
            out.append(f"  const {t}* get_{m.name}() const {{ return std::get_if<{i}>(&value); }}")
        out += [
            f"  {RT}::status_t write_to_parcel({RT}::Parcel& parcel) const {{",
            f"    return {RT}::write_union(parcel, value);",
            "  }",
            f"  {RT}::status_t read_from_parcel(const {RT}::Parcel& parcel) {{",
            f"    return {RT}::read_union(parcel, value);",
            "  }",
        ]
        out += self.value_ops(u)
        out.append("};")
        return out

    def comparable(self, decl, seen=None):
        """False when a value holds an extension holder, which has no
        meaningful equality (its raw bytes are never parsed)."""
        seen = seen or set()
        if decl.qualified in seen:
            return True
        seen.add(decl.qualified)
        members = decl.fields if isinstance(decl, Parcelable) else decl.members
        for f in members:
            if self._holds_extension(f.type, seen):
                return False
        return True

    def _holds_extension(self, ref, seen):
        if ref.kind == "extension":
            return True
        if isinstance(ref.decl, (Parcelable, Union)) and not self.comparable(ref.decl, seen):
            return True
        return any(self._holds_extension(a, seen) for a in ref.args)

    def value_ops(self, decl):
        name = decl.name
        eq = [f"  bool operator==(const {name}&) const = default;"] if self.comparable(decl) else []
        return [
            f"  {RT}::status_t serialize({RT}::Parcel& parcel) const {{ return {RT}::write(parcel, *this); }}",
            f"  static {RT}::Result<{name}> deserialize(const {RT}::Parcel& parcel) {{",
            f"    return {RT}::deserialize<{name}>(parcel);",
            "  }",
            f"  static {RT}::Result<std::optional<{name}>> deserialize_option(const {RT}::Parcel& parcel) {{",
            f"    return {RT}::deserialize_option<{name}>(parcel);",
            "  }",
        ] + eq

    def default(self, f):
        if f.type.array or f.nullable:
            return ""
        k = f.type.kind
        if k in _PRIM:
            return " = 0"
        if k == "enum":
            return "{}"
        return ""

    # --- interfaces --------------------------------------------------------

    def sig(self, m, cls=None, override=False):
        args = [self.arg_decl(a) for a in m.args]
        if m.result is not None:
            args.append(f"{self.value_type(m.result, m.result_nullable)}* ret")
        name = f"{cls}::{m.name}" if cls else m.name
        return f"{RT}::Status {name}({', '.join(args)})" + (" override" if override else "")

    def interface_decl(self, i):
        v = self.pkg.versioned
        out = [f"class{self.export} {i.name} {{", " public:"]
        out.append(f"  static constexpr const char descriptor[] = \"{i.qualified}\";")
        out.append(f"  static constexpr const char name[] = \"{i.name}\";  // its debug text")
        if v:
            out.append(f"  static constexpr int32_t VERSION = {self.pkg.version};")
            out.append(f"  static constexpr const char HASH[] = \"{self.pkg.hash}\";")
        out.append("  enum : uint32_t {")
        out += [f"    TRANSACTION_{m.name} = {m.code}," for m in i.methods]
        out.append("  };")
        out.append("")
        out.append(f"  virtual ~{i.name}() = default;")
        out.append("  // The operations, in table order.")
        out.append(f"  virtual {RT}::SpIBinder as_binder() const {{ return {{}}; }}")
        out.append(f"  virtual {RT}::Status dump(int fd, const std::vector<std::string>& args) {{")
        out.append(f"    return {RT}::default_dump(fd, args);")
        out.append("  }")
        out.append(f"  virtual {RT}::Status shell_command(int in, int out, int err, const std::vector<std::string>& args) {{")
        out.append(f"    return {RT}::default_shell_command(in, out, err, args);")
        out.append("  }")
        for m in i.methods:
            out.append(f"  virtual {self.sig(m)} = 0;")
        if v:
            out.append(f"  virtual {RT}::Status getInterfaceVersion(int32_t* ret) {{")
            out.append(f"    *ret = VERSION;")
            out.append(f"    return {RT}::Status::ok();")
            out.append("  }")
            out.append(f"  virtual {RT}::Status getInterfaceHash(std::string* ret) {{")
            out.append(f"    *ret = HASH;")
            out.append(f"    return {RT}::Status::ok();")
            out.append("  }")
        out.append("  virtual void* try_as_async_server() { return nullptr; }")
        out.append("")
        out.append(f"  static const {RT}::BinderClass* get_class();")
        if not i.served_only:
            out.append(f"  static {RT}::Result<std::shared_ptr<{i.name}>> try_from({RT}::SpIBinder binder);")
            out.append("  // A new object over the same binder; failing to make one is fatal.")
            out.append(f"  std::shared_ptr<{i.name}> to_owned() const {{ return {RT}::to_owned(*this); }}")
        out.append("};")
        out.append("")
        base = i.name[1:] if i.name.startswith("I") else i.name
        if not i.served_only:
            out += self.proxy_decl(i, "Bp" + base)
            out.append("")
        out += self.stub_decl(i, "Bn" + base)
        return out

    def proxy_decl(self, i, bp):
        out = [f"class{self.export} {bp} final : public {i.name} {{", " public:"]
        out.append(f"  explicit {bp}({RT}::SpIBinder binder) : state_(std::move(binder)) {{}}")
        out.append(f"  {RT}::SpIBinder as_binder() const override {{ return state_.binder(); }}")
        for m in i.methods:
            out.append(f"  {self.sig(m, override=True)};")
        if self.pkg.versioned:
            out.append(f"  {RT}::Status getInterfaceVersion(int32_t* ret) override {{ return state_.interface_version(ret); }}")
            out.append(f"  {RT}::Status getInterfaceHash(std::string* ret) override {{ return state_.interface_hash(ret); }}")
        out.append("")
        out.append("  // The two halves of each call around its transaction.")
        for m in i.methods:
            if m.unavailable:
                continue
            args = ", ".join(self.arg_decl(a) for a in m.args)
            out.append(f"  {RT}::Result<{RT}::OwnedParcel> build_parcel_{m.name}({args}) const;")
            res = [f"{RT}::Result<{RT}::OwnedParcel> outcome"]
            if m.result is not None:
                res.append(f"{self.value_type(m.result, m.result_nullable)}* ret")
            out.append(f"  static {RT}::Status read_response_{m.name}({', '.join(res)});")
        out.append("")
        out.append(" private:")
        out.append(f"  {RT}::ProxyState state_;")
        out.append("};")
        return out

    def stub_decl(self, i, bn):
        out = [f"// The local binder object: a binder of this process whose stub owns",
               f"// an implementation; every operation forwards to it unchanged.",
               f"class{self.export} {bn} final : public {i.name} {{", " public:"]
        out.append(f"  static std::shared_ptr<{i.name}> make(std::shared_ptr<{i.name}> impl,")
        out.append(f"                                   {RT}::BinderFeatures features = {{}});")
        out.append(f"  {bn}({RT}::SpIBinder binder, {i.name}* impl) : binder_(std::move(binder)), impl_(impl) {{}}")
        out.append(f"  static const {RT}::BinderClass* get_class() {{ return {i.name}::get_class(); }}")
        out.append(f"  {RT}::SpIBinder as_binder() const override {{ return binder_; }}")
        out.append(f"  {RT}::Status dump(int fd, const std::vector<std::string>& args) override {{")
        out.append("    return impl_->dump(fd, args);")
        out.append("  }")
        out.append(f"  {RT}::Status shell_command(int in, int out, int err, const std::vector<std::string>& args) override {{")
        out.append("    return impl_->shell_command(in, out, err, args);")
        out.append("  }")
        for m in i.methods:
            call = ", ".join([a.name for a in m.args] + (["ret"] if m.result is not None else []))
            out.append(f"  {self.sig(m, override=True)} {{ return impl_->{m.name}({call}); }}")
        if self.pkg.versioned:
            out.append(f"  {RT}::Status getInterfaceVersion(int32_t* ret) override {{ return impl_->getInterfaceVersion(ret); }}")
            out.append(f"  {RT}::Status getInterfaceHash(std::string* ret) override {{ return impl_->getInterfaceHash(ret); }}")
        out.append("  void* try_as_async_server() override { return nullptr; }")
        out.append("")
        out.append("  // The dispatcher: serves one transaction against an implementation.")
        out.append(f"  static {RT}::status_t on_transact({i.name}* impl, uint32_t code,")
        out.append(f"                                      const {RT}::Parcel& in, {RT}::Parcel& out);")
        out.append("")
        out.append(" private:")
        out.append(f"  {RT}::SpIBinder binder_;")
        out.append(f"  {i.name}* impl_;  // owned by the stub that binder_ keeps alive")
        out.append("};")
        return out

    def interface_impl(self, i):
        base = i.name[1:] if i.name.startswith("I") else i.name
        bp, bn = "Bp" + base, "Bn" + base
        names = ", ".join(f"\"{m.name}\"" for m in i.methods)
        stab = "true" if self.pkg.stability == "vintf" else "false"
        out = [f"// ---- {i.name}", ""]
        out.append(f"const {RT}::BinderClass* {i.name}::get_class() {{")
        out.append(f"  static constexpr std::array<const char*, {len(i.methods)}> kNames{{{names}}};")
        out.append(f"  static const {RT}::BinderClass* const cls =")
        register = ",\n      &binder_safe_ndk_compat::set_transaction_code_to_function_name_map" \
            if self.module else ""
        out.append(f"      {RT}::define_class<{i.name}, {bn}>(descriptor, kNames.data(), kNames.size()"
                   f"{register});")
        out.append("  return cls;")
        out.append("}")
        out.append("")
        if not i.served_only:
            out.append(f"{RT}::Result<std::shared_ptr<{i.name}>> {i.name}::try_from({RT}::SpIBinder binder) {{")
            out.append(f"  return {RT}::try_from<{i.name}, {bp}, {bn}>(std::move(binder));")
            out.append("}")
            out.append("")
            out += self.proxy_impl(i, bp)
        out.append(f"std::shared_ptr<{i.name}> {bn}::make(std::shared_ptr<{i.name}> impl,")
        out.append(f"                                {RT}::BinderFeatures features) {{")
        out.append(f"  return {RT}::make_local<{i.name}, {bn}>(std::move(impl), features, /*vintf=*/{stab});")
        out.append("}")
        out.append("")
        out += self.dispatcher(i, bn)
        return out

    def proxy_impl(self, i, bp):
        out = []
        for m in i.methods:
            out.append(f"{self.sig(m, cls=bp)} {{")
            if m.unavailable:
                out.append("  // Unavailable across processes: refused without a transaction.")
                for a in m.args:
                    out.append(f"  (void){a.name};")
                if m.result is not None:
                    out.append("  (void)ret;")
                out.append(f"  return {RT}::Status::from_status({RT}::UNKNOWN_TRANSACTION);")
                out.append("}")
                out.append("")
                continue
            flag = f"{RT}::kOneway" if i.method_oneway(m) else f"{RT}::kTwoWay"
            call = ", ".join(a.name for a in m.args)
            tail = ", ret" if m.result is not None else ""
            out.append(f"  return read_response_{m.name}(")
            out.append(f"      state_.transact(TRANSACTION_{m.name}, build_parcel_{m.name}({call}), {flag}){tail});")
            out.append("}")
            out.append("")
            args = ", ".join(self.arg_decl(a) for a in m.args)
            wires = "".join(", " + self.wire(a.name, a.type, a.nullable) for a in m.args)
            out.append(f"{RT}::Result<{RT}::OwnedParcel> {bp}::build_parcel_{m.name}({args}) const {{")
            out.append(f"  return {RT}::build_parcel(state_.binder(){wires});")
            out.append("}")
            out.append("")
            res = [f"{RT}::Result<{RT}::OwnedParcel> outcome"]
            if m.result is not None:
                res.append(f"{self.value_type(m.result, m.result_nullable)}* ret")
            out.append(f"{RT}::Status {bp}::read_response_{m.name}({', '.join(res)}) {{")
            if i.method_oneway(m):
                out.append(f"  return {RT}::read_oneway_response(std::move(outcome));")
            elif m.result is None:
                out.append(f"  return {RT}::read_response(std::move(outcome));")
            else:
                out.append(f"  return {RT}::read_response(std::move(outcome), "
                           f"{self.wire('*ret', m.result, m.result_nullable)});")
            out.append("}")
            out.append("")
        return out

    def dispatcher(self, i, bn):
        out = [f"{RT}::status_t {bn}::on_transact({i.name}* impl, uint32_t code, const {RT}::Parcel& in,",
               f"                                {RT}::Parcel& out) {{"]
        out.append("  (void)in;  // unused when no method takes arguments")
        out.append(f"  return {RT}::finish_dispatch(out, [&]() -> {RT}::status_t {{")
        out.append("    switch (code) {")
        for m in i.methods:
            if m.unavailable:
                out.append(f"      // {m.name} (code {m.code}) is unavailable across processes: no case.")
                continue
            out.append(f"      case TRANSACTION_{m.name}: {{")
            for a in m.args:
                out.append(f"        {self.value_type(a.type, a.nullable)} {a.name}{self.default(a)};")
            if m.args:
                wires = ", ".join(self.wire(a.name, a.type, a.nullable) for a in m.args)
                out.append(f"        if ({RT}::status_t st = {RT}::read_args(in, {wires}); st != {RT}::OK) return st;")
            call = [a.name for a in m.args]
            if i.method_oneway(m):
                out.append(f"        (void)impl->{m.name}({', '.join(call)});  // one-way: status not sent")
                out.append(f"        return {RT}::OK;")
            elif m.result is None:
                out.append(f"        return {RT}::write_reply(out, impl->{m.name}({', '.join(call)}));")
            else:
                out.append(f"        {self.value_type(m.result, m.result_nullable)} ret{self.default_ref(m.result, m.result_nullable)};")
                call.append("&ret")
                out.append(f"        {RT}::Status status = impl->{m.name}({', '.join(call)});")
                out.append(f"        return {RT}::write_reply(out, status, "
                           f"{self.wire('ret', m.result, m.result_nullable)});")
            out.append("      }")
        if self.pkg.versioned:
            out += [
                f"      case {RT}::kGetInterfaceVersion: {{",
                "        int32_t ret = 0;",
                f"        {RT}::Status status = impl->getInterfaceVersion(&ret);",
                f"        return {RT}::write_reply(out, status, ret);",
                "      }",
                f"      case {RT}::kGetInterfaceHash: {{",
                "        std::string ret;",
                f"        {RT}::Status status = impl->getInterfaceHash(&ret);",
                f"        return {RT}::write_reply(out, status, ret);",
                "      }",
            ]
        out.append("      default:")
        out.append(f"        return {RT}::UNKNOWN_TRANSACTION;")
        out.append("    }")
        out.append("  }());")
        out.append("}")
        out.append("")
        return out

    def default_ref(self, ref, nullable):
        if ref.array or nullable:
            return ""
        if ref.kind in _PRIM:
            return " = 0"
        if ref.kind == "enum":
            return "{}"
        return ""

    # --- files -------------------------------------------------------------

    def header(self):
        pkg = self.pkg
        guard = "IFGEN_" + (self.module.upper() + "_" if self.module else "") + \
            pkg.name.upper().replace(".", "_") + "_H"
        out = [f"// Generated by ifgen from the definitions of {pkg.name}. Do not edit.",
               f"#ifndef {guard}", f"#define {guard}", "",
               "#include <array>", "#include <cstdint>", "#include <memory>",
               "#include <optional>", "#include <string>", "#include <variant>",
               "#include <vector>", "", "#include <binder_safe/binder_safe.h>"]
        for dep in self.dependencies():
            out.append(f"#include <{header_path(dep, self.module)}>")
        ns = namespace(pkg.name, self.module)
        out += ["", f"namespace {ns} {{", ""]
        for d in pkg.decls:
            if isinstance(d, Interface):
                out += self.scoped(d, [f"class {d.name};"])
            elif isinstance(d, Parcelable) and d.params:
                out += self.scoped(d, ["template <" + ", ".join(f"typename {n}" for n in d.params) +
                                       f"> struct {d.name};"])
            elif isinstance(d, (Parcelable, Union)):
                out += self.scoped(d, [f"struct {d.name};"])
        out.append("")
        for d in pkg.decls:
            if isinstance(d, Enum):
                out += self.scoped(d, self.enum(d)) + [""]
            elif isinstance(d, Tag):
                out += self.scoped(d, [f"struct {d.name} {{}};"]) + [""]
        for d in pkg.decls:
            if isinstance(d, Interface):
                out += self.scoped(d, self.interface_decl(d)) + [""]
        for d in self.ordered_values():
            body = self.parcelable(d) if isinstance(d, Parcelable) else self.union(d)
            out += self.scoped(d, body) + [""]
        out += [f"}}  // namespace {ns}", "", f"#endif  // {guard}", ""]
        return "\n".join(out)

    def source(self):
        pkg = self.pkg
        ns = namespace(pkg.name, self.module)
        out = [f"// Generated by ifgen from the definitions of {pkg.name}. Do not edit.",
               f"#include <{header_path(pkg.name, self.module)}>", ""]
        if self.module:
            out += ["#include <binder_safe_ndk_compat/code_names.h>", ""]
        out += [f"namespace {ns} {{", ""]
        for d in pkg.decls:
            if isinstance(d, Interface):
                out += self.scoped(d, self.interface_impl(d))
            elif isinstance(d, Enum) and self.module:
                out += self.scoped(d, self.enum_impl(d))
        out += [f"}}  // namespace {ns}", ""]
        return "\n".join(out)

    def dependencies(self):
        return imported_packages(self.pkg)


def _refuse_native_only(pkg):
    """This style has no form for what only the native-class back end
    carries; say so instead of generating something subtly wrong."""
    for d in pkg.decls:
        if d.outer is not None and not isinstance(d.outer, Interface):
            raise ValueError(f"{d.where}: {d.local_name}: nesting outside interfaces needs the ndk back end")
        if isinstance(d, Interface) and d.outer is not None:
            raise ValueError(f"{d.where}: {d.local_name}: a nested interface needs the ndk back end")
        fields = getattr(d, "fields", []) + getattr(d, "members", [])
        refs = [f.type for f in fields]
        for m in getattr(d, "methods", []):
            refs += [a.type for a in m.args] + ([m.result] if m.result is not None else [])
        for f in fields:
            if f.default is not None or not f.on_wire:
                raise ValueError(f"{f.where}: defaults and @not_on_wire need the ndk back end")
        for r in refs:
            if r.fixed is not None or r.name in ("HardwareBuffer", "NativeWindow"):
                raise ValueError(f"{r.where}: {r.canonical()} needs the ndk back end")
        if set(d.annotations) & {"byte_tag", "fixed_layout"}:
            raise ValueError(f"{d.where}: {d.name}'s annotations need the ndk back end")


def generate(pkg, packages, module=None):
    """Returns (header text, source text) for one package; `module` puts it
    in a library module (see above)."""
    _refuse_native_only(pkg)
    if module is None:
        for d in pkg.decls:
            if d.parent:
                raise ValueError(f"{d.where}: {d.local_name}: nested declarations need a "
                                 "library module")
    g = _Gen(pkg, packages, module)
    return g.header(), g.source()
