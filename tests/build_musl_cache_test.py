#!/usr/bin/env python3
"""tools/build-musl refuses a cached musl source whose files are not the
ones its pinned .dsc lists: each file of a copy of the source is changed in
turn (its bytes, then its size), and the build must stop before it starts.
The copy is the one the build itself uses, fetched first where it is missing.

    tests/build_musl_cache_test.py   # exits 77 (skipped) where the source cannot be fetched; under CI=true, 1
"""
import importlib.machinery
import importlib.util
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.dont_write_bytecode = True
SOURCE = Path(__file__).resolve().parent.parent
BUILD_MUSL = SOURCE / "tools/build-musl"
sys.path.insert(0, str(SOURCE / "tools"))
import skips  # noqa: E402

SKIPPED = 77


def build_musl():
    """tools/build-musl as a module."""
    loader = importlib.machinery.SourceFileLoader("build_musl", str(BUILD_MUSL))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("build_musl", loader))
    loader.exec_module(module)
    return module


def source_at_hand(musl, machine):
    """The copy of the source the build uses (this tree's, else the user's
    cache), fetched and checked as the build fetches it; with why not, where
    it cannot be had."""
    try:
        return musl.fetch(musl.source_files(machine)), None
    except SystemExit as failure:
        return None, str(failure.code)


def changed(path, how):
    data = bytearray(path.read_bytes())
    if how == "a byte":
        data[len(data) // 2] ^= 1
    else:
        data += b"\0"
    path.write_bytes(bytes(data))


def main():
    musl = build_musl()
    machine = min(musl.MACHINES)  # a machine whose musl the tool builds: the source is the same for all
    found, why = source_at_hand(musl, machine)
    if found is None:
        return skips.skipped("build_musl_cache", f"needs musl's source, which cannot be fetched: {why}",
                             SKIPPED)
    version, dsc = musl.VERSION, musl.DSC
    files = sorted(path.name for path in found.iterdir() if path.name != dsc)
    failures = []
    for name in files:
        for how in ("a byte", "the size"):
            with tempfile.TemporaryDirectory(prefix="build-musl-cache.") as home:
                # The tool from a tree of its own, which holds no copy of the
                # source: the tool, and the machine table with its reader.
                tool = Path(home) / "tree/tools/build-musl"
                shutil.copytree(SOURCE / "tools/releasing", tool.parent / "releasing")
                shutil.copyfile(BUILD_MUSL, tool)
                shutil.copyfile(SOURCE / "machines.txt", tool.parent.parent / "machines.txt")
                cache = Path(home) / "matrix-report" / f"musl_{version}"
                shutil.copytree(found, cache)
                changed(cache / name, how)
                environment = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_CACHE_HOME": home,
                               "CMAKE_BUILD_PARALLEL_LEVEL": "2"}
                done = subprocess.run([sys.executable, "-I", str(tool), "--output", str(Path(home) / "out"),
                                       machine], env=environment, cwd=home, capture_output=True, text=True,
                                      stdin=subprocess.DEVNULL)
                if done.returncode == 0 or f"{cache / name} is not the file {dsc} lists" not in done.stderr:
                    failures.append(f"{name} with {how} changed: exit {done.returncode}, {done.stderr.strip()!r}")
    for failure in failures:
        print(f"build-musl took a changed source: {failure}")
    if not failures:
        print(f"build-musl refused each of {len(files)} files of its source with a byte or its size changed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
