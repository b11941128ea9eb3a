"""The Debian packages whose code the programs carry."""
import dataclasses
import subprocess
import urllib.parse

from .common import Refused
from .tables import LICENCES


@dataclasses.dataclass(frozen=True)
class Linked:
    """A Debian package whose code a program carries, linked in statically."""
    name: str
    arch: str
    version: str
    source: str
    source_version: str

    def licence(self):
        for pattern, expression in LICENCES:
            if pattern.fullmatch(self.source):
                return expression
        raise Refused(f"no licence is known for the code of {self.source}, which {self.name} gives")

    def purl(self):
        """The package URL that names this package, for scanners to match."""
        return f"pkg:deb/debian/{self.name}@{urllib.parse.quote(self.version, safe='')}?arch={self.arch}"


def linked_packages(names):
    """The installed packages of these names (name:architecture where given)."""
    found = []
    for name in names:
        listed = subprocess.run(["dpkg-query", "-W", "-f=${Package}\\t${Architecture}\\t${Version}\\t"
                                 "${source:Package}\\t${source:Version}\\n", name],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        if not listed.strip():
            raise Refused(f"the Debian package {name} is not installed (tools/install-prerequisites installs it)")
        found.append(Linked(*listed.splitlines()[0].split("\t")))
    return found
