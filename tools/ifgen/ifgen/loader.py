"""Finds and merges the definition files of packages."""

import os

from .model import DefinitionError, derive_hash, resolve
from .parser import parse


def load(dirs):
    """Parses every *.ifg file under `dirs` and returns the resolved
    packages by name. Several files may hold parts of one package."""
    packages = {}
    for d in dirs:
        for root, _, files in sorted(os.walk(d)):
            for f in sorted(files):
                if f.endswith(".ifg"):
                    path = os.path.join(root, f)
                    with open(path, encoding="utf-8") as fh:
                        _merge(packages, parse(fh.read(), path))
    resolve(packages)
    for pkg in packages.values():
        if pkg.versioned and pkg.hash is None:
            pkg.hash = derive_hash(pkg)
    return packages


def _merge(packages, part):
    pkg = packages.get(part.name)
    if pkg is None:
        packages[part.name] = part
        return
    for attr in ("version", "hash", "stability"):
        new = getattr(part, attr)
        if new is not None:
            if getattr(pkg, attr) is not None:
                raise DefinitionError(part.files[0], f"{attr} of {part.name} given twice")
            setattr(pkg, attr, new)
    for decl in part.decls:
        if pkg.find(decl.local_name) is not None:
            raise DefinitionError(decl.where, f"{decl.local_name} is declared twice")
        pkg.decls.append(decl)
    for key, value in part.options.items():
        if pkg.options.get(key, value) != value:
            raise DefinitionError(part.files[0], f"option {key} of {part.name} given twice")
        pkg.options[key] = value
    pkg.imports += [i for i in part.imports if i not in pkg.imports]
    pkg.files += part.files
