"""The Debian packages whose code the programs carry."""
import dataclasses
import subprocess
import urllib.parse
from pathlib import Path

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
        """The package URL that names this package, for scanners to match
        against the distribution's security data: its release as distro, and
        its source package as upstream where the binary's name differs (with
        the source's version where that differs too)."""
        def quoted(text):
            return urllib.parse.quote(text, safe="")
        qualifiers = f"arch={self.arch}&distro={distribution()}"
        if self.source != self.name or self.source_version != self.version:
            upstream = self.source + (f"@{self.source_version}" if self.source_version != self.version else "")
            qualifiers += f"&upstream={quoted(upstream)}"
        return f"pkg:deb/debian/{self.name}@{quoted(self.version)}?{qualifiers}"


def distribution():
    """The build machine's Debian release as package URLs name it (debian-12)."""
    fields = {}
    for line in Path("/etc/os-release").read_text().splitlines():
        name, _, value = line.partition("=")
        fields[name] = value.strip().strip('"')
    if fields.get("ID") != "debian" or not fields.get("VERSION_ID", "").isdigit():
        raise Refused("/etc/os-release names no Debian release (ID=debian, VERSION_ID), which the bill of "
                      "materials names the packages' distribution by")
    return f"debian-{fields['VERSION_ID']}"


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
