"""The environment the build runs in: what is cleared and pinned, the
number of jobs, and the plain path the source is reached through."""
import os
import re
import tempfile

from .common import Refused, say
from .tables import SOURCE


# What CMake, the compilers, the linkers, make, git, gzip, tar, dpkg and
# Python read from the environment: cleared, so that the caller's build
# environment stays out. SOURCE_DATE_EPOCH and CMAKE_BUILD_PARALLEL_LEVEL are
# read on purpose.
CLEARED = re.compile(r"""(
    CC | CXX | CPP | CFLAGS | CXXFLAGS | CPPFLAGS | LDFLAGS | LDLIBS | RC | RCFLAGS | ASM.* |
    OBJC | OBJCXX | OBJCFLAGS | OBJCXXFLAGS | FC | FFLAGS | CUDA.* | HIP.* | ISPC.* | SWIFTC | CSFLAGS |
    CMAKE_.* | CTEST_.* | DESTDIR | VERBOSE | CPATH | C_INCLUDE_PATH | CPLUS_INCLUDE_PATH |
    LIBRARY_PATH | COMPILER_PATH | GCC_.* | DEPENDENCIES_OUTPUT | SUNPRO_DEPENDENCIES |
    LD_RUN_PATH | LD_LIBRARY_PATH | MAKEFLAGS | MFLAGS | GNUMAKEFLAGS | MAKEFILES | MAKELEVEL |
    GIT_.* | GZIP | TAR_OPTIONS | XZ_OPT | XZ_DEFAULTS | DPKG_.* | PYTHON.* | LANG | LANGUAGE
)""", re.VERBOSE)
KEPT = {"SOURCE_DATE_EPOCH", "CMAKE_BUILD_PARALLEL_LEVEL"}
# What every tool of the build sees instead: the tools of the Debian packages
# the buildinfo names, whatever else the caller's PATH finds first.
PINNED = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "TZ": "UTC"}

def clear_environment():
    """Clears and pins the environment; returns the names cleared."""
    cleared = sorted(name for name in os.environ if name not in KEPT and CLEARED.fullmatch(name))
    for name in cleared:
        del os.environ[name]
    os.environ.update(PINNED)
    os.umask(0o022)
    return [name for name in cleared if name not in ("LANG", "LANGUAGE")]

def jobs():
    """The number of jobs to build with, and the caller's parallel level if given."""
    given = os.environ.pop("CMAKE_BUILD_PARALLEL_LEVEL", "")
    if not given:
        count = len(os.sched_getaffinity(0))  # those it may run on (taskset, a container's share)
        say(f"jobs: {count} (the CPUs)")
        return count, None
    if not given.isdigit() or int(given) == 0:
        raise Refused(f"CMAKE_BUILD_PARALLEL_LEVEL is not a number of jobs: {given}")
    say(f"jobs: {given} (CMAKE_BUILD_PARALLEL_LEVEL)")
    return int(given), given

PLAIN = re.compile(r"[A-Za-z0-9/._+-]+")


def plain_link(folder):
    """A link to the source folder whose path holds no character a
    compiler's or make's command line would split, expand or quote (the
    caller's path may hold any): the build reaches the source through it."""
    link = folder / "source"
    link.symlink_to(SOURCE, target_is_directory=True)
    return link


def plain_temporary_folder():
    """A new private folder with a plain path, in TMPDIR where that is plain."""
    base = tempfile.gettempdir()
    return tempfile.TemporaryDirectory(prefix="matrix-report-release.",
                                       dir=base if PLAIN.fullmatch(base) else "/tmp")
