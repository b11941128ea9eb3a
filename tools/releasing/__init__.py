"""The release: what it is made of and how it is made. tools/release runs
main.main(); the checks import what this package gives them below, so a
machine, an artifact or a variable to clear is named once.

The same commit gives the same bytes with the same Debian packages (the
buildinfo lists them), at any path, time, locale, umask or CPU count, and
whatever the caller's build flags or git settings; or the release refuses
before it builds and says why. The one time in the files is the commit's,
or the caller's SOURCE_DATE_EPOCH (a rebuilder takes it from the buildinfo).
The set is built in a temporary folder and moved into the output folder when
complete; of what that folder holds, only the files of an earlier release
there (those its SHA256SUMS lists with their bytes, the buildinfo that
records the same checksums, and the signature beside them) are replaced or
removed.
"""

from .environment import CLEARED, KEPT, PINNED
from .records import comparable
from .tables import (DEBIAN_REVISION, LINUX_MACHINES, PACKAGE, SOURCE, WINDOWS_LINKED, WINDOWS_PRESET, Artifact,
                     Machine, artifacts, machine_rows, source_version)

__all__ = ["CLEARED", "KEPT", "PINNED", "comparable", "DEBIAN_REVISION", "LINUX_MACHINES", "PACKAGE", "SOURCE",
           "WINDOWS_LINKED", "WINDOWS_PRESET", "Artifact", "Machine", "artifacts", "machine_rows", "source_version"]
