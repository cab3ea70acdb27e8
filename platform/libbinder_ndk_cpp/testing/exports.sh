# Shared by the exports tests of native-class binding libraries (sourced).
# A library exports its generated classes and nothing of the dispatchers,
# binder classes and their user data.

# expect_exported "$symbols" WANT... : each WANT appears among the symbols.
expect_exported() {
  syms="$1"; shift
  for want in "$@"; do
    if ! printf '%s\n' "$syms" | grep -qF -- "$want"; then
      echo "missing export: $want"; fail=1
    fi
  done
}

# expect_internals_hidden "$symbols"
expect_internals_hidden() {
  for unwanted in onTransact _class ICInterfaceData; do
    if printf '%s\n' "$1" | grep -q -- "$unwanted"; then
      echo "exported by mistake:"; printf '%s\n' "$1" | grep -- "$unwanted"; fail=1
    fi
  done
}
