#!/usr/bin/env python3
"""tools/build-musl refuses a cached musl source whose files are not the
ones its pinned .dsc lists: each file of a copy of the source is changed in
turn (its bytes, then its size), and the build must stop before it starts.

    tests/build_musl_cache_test.py   # exits 77 (skipped) where no copy of the source is at hand
"""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
BUILD_MUSL = SOURCE / "tools/build-musl"
VERSION = "1.2.3-1"
DSC = f"musl_{VERSION}.dsc"
SKIPPED = 77


def source_at_hand():
    """A copy of the source the build already uses: this tree's, else the user's cache."""
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    for folder in (SOURCE / "build/musl/.riscv64.cache/source", Path(cache) / "matrix-report" / f"musl_{VERSION}"):
        if (folder / DSC).is_file():
            return folder
    return None


def changed(path, how):
    data = bytearray(path.read_bytes())
    if how == "a byte":
        data[len(data) // 2] ^= 1
    else:
        data += b"\0"
    path.write_bytes(bytes(data))


def main():
    found = source_at_hand()
    if found is None:
        print("no copy of musl's source at hand (tools/build-musl fetches one on a release)")
        return SKIPPED
    files = sorted(path.name for path in found.iterdir() if path.name != DSC)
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
                cache = Path(home) / "matrix-report" / f"musl_{VERSION}"
                shutil.copytree(found, cache)
                changed(cache / name, how)
                environment = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_CACHE_HOME": home,
                               "CMAKE_BUILD_PARALLEL_LEVEL": "2"}
                done = subprocess.run([sys.executable, "-I", str(tool), "--output", str(Path(home) / "out"),
                                       "riscv64"], env=environment, cwd=home, capture_output=True, text=True,
                                      stdin=subprocess.DEVNULL)
                if done.returncode == 0 or f"{cache / name} is not the file {DSC} lists" not in done.stderr:
                    failures.append(f"{name} with {how} changed: exit {done.returncode}, {done.stderr.strip()!r}")
    for failure in failures:
        print(f"build-musl took a changed source: {failure}")
    if not failures:
        print(f"build-musl refused each of {len(files)} files of its source with a byte or its size changed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
