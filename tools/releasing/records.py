"""The records of a release: the bill of materials and the buildinfo."""
import datetime
import email.utils
import hashlib
import json
import uuid

from .common import output_of, sha256
from .linked import linked_packages
from .tables import DEBIAN_REVISION, LINUX_MACHINES, PACKAGE, SOURCE, WINDOWS_LINKED


def iso_time(epoch):
    return datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def sbom(build, made):
    """The bill of materials (CycloneDX 1.5): each package with its
    checksum, the program inside each with its own, and the Debian
    packages whose code is linked into each program, statically, with their
    versions and licences. Every value comes from the build, so the same
    commit gives the same bytes."""
    files, dependencies, libraries = [], [], {}
    linked_of = {artifact.name: build.linked(artifact.machine) if artifact.machine
                 else linked_packages(WINDOWS_LINKED)
                 for artifact in made if artifact.kind in ("tarball", "deb", "zip")}
    for artifact in made:
        # The packages; the source is named by its commit, so that a build
        # from the source archive, which makes none, gives the same bytes.
        if artifact.kind not in ("tarball", "deb", "zip"):
            continue
        component = {"type": "file", "bom-ref": f"file:{artifact.name}", "name": artifact.name,
                     "hashes": [{"alg": "SHA-256", "content": sha256(build.set / artifact.name)}]}
        if artifact.name in build.programs:
            inside, digest = build.programs[artifact.name]
            program = {"type": "application", "bom-ref": f"program:{artifact.name}", "name": PACKAGE,
                       "version": build.version, "hashes": [{"alg": "SHA-256", "content": digest}],
                       "licenses": [{"expression": "MIT"}],
                       "properties": [{"name": "matrix-report:path", "value": inside}]}
            component["components"] = [program]
            used = []
            for package in linked_of[artifact.name]:
                reference = package.purl()
                libraries[reference] = {
                    "type": "library", "bom-ref": reference, "name": package.name, "version": package.version,
                    "purl": reference, "licenses": [{"expression": package.licence()}],
                    "properties": [{"name": "matrix-report:linkage", "value": "static"},
                                   {"name": "matrix-report:debian-source",
                                    "value": f"{package.source} {package.source_version}"}]}
                used.append(reference)
            dependencies.append({"ref": program["bom-ref"], "dependsOn": used})
        files.append(component)
    for artifact in made:
        if artifact.kind == "exe-signature":  # what signs the zip's exe
            [archive] = [zipped for zipped in made if zipped.kind == "zip"]
            files.append({"type": "file", "bom-ref": f"file:{artifact.name}", "name": artifact.name,
                          "hashes": [{"alg": "SHA-256", "content": sha256(build.set / artifact.name)}],
                          "properties": [{"name": "matrix-report:authenticode-signature-of",
                                          "value": f"program:{archive.name}"}]})
    for artifact in made:
        if artifact.kind == "repository-file":  # the apt repository's indexes
            files.append({"type": "file", "bom-ref": f"file:{artifact.name}", "name": artifact.name,
                          "hashes": [{"alg": "SHA-256", "content": sha256(build.set / artifact.name)}]})
    serial = uuid.uuid5(uuid.NAMESPACE_URL, f"matrix-report:{build.version}:{build.origin.commit}:{build.epoch}")
    document = {
        "bomFormat": "CycloneDX", "specVersion": "1.5", "serialNumber": f"urn:uuid:{serial}", "version": 1,
        "metadata": {"timestamp": iso_time(build.epoch),
                     "component": {"type": "application", "bom-ref": "matrix-report", "name": PACKAGE,
                                   "version": build.version, "licenses": [{"expression": "MIT"}]},
                     "properties": [{"name": "matrix-report:commit", "value": build.origin.commit or "unknown"}]},
        "components": files + [libraries[reference] for reference in sorted(libraries)],
        "dependencies": [{"ref": "matrix-report", "dependsOn": [file["bom-ref"] for file in files]}] + dependencies,
    }
    return json.dumps(document, indent=2, ensure_ascii=False) + "\n"


# The buildinfo's fields that say when and where this build ran, how it was
# run, or with what parallelism: they differ from build to build and do not
# shape the bytes.
INFORMATIONAL = ("Build-Date", "Build-Path", "Build-Tainted-By", "X-Build-Command")
INFORMATIONAL_ENVIRONMENT = ("CMAKE_BUILD_PARALLEL_LEVEL",)


def comparable(buildinfo_text):
    """The buildinfo without the fields that say when and where it was made."""
    kept, skipping = [], False
    for line in buildinfo_text.splitlines():
        if not line.startswith(" "):
            skipping = line.split(":", 1)[0] in INFORMATIONAL
        if skipping or any(line.startswith(f" {name}=") for name in INFORMATIONAL_ENVIRONMENT):
            continue
        kept.append(line)
    return "\n".join(kept)


def dpkg_vendor_hook(hook):
    """What dpkg's Debian vendor hook gives, one item a line (libdpkg-perl)."""
    return output_of(["perl", "-MDpkg::Vendor=run_vendor_hook", "-e",
                      f'print map {{ "$_\\n" }} run_vendor_hook("{hook}")']).split()


def field(name, lines):
    """A deb822 field: its first line empty and one continuation line per entry."""
    return [f"{name}:"] + [f" {line}" for line in lines]


def buildinfo(build, listed, closure, build_architecture, sources, parallel_level):
    """The record of the build in Debian's .buildinfo form (deb-buildinfo(5)):
    what a rebuilder needs to get the same bytes, and the checksums of every
    file SHA256SUMS lists to compare theirs with."""
    checksums = {"Md5": hashlib.md5, "Sha1": hashlib.sha1, "Sha256": hashlib.sha256}
    debs = [artifact.machine.arch for artifact in listed if artifact.kind == "deb"]
    environment = [f'SOURCE_DATE_EPOCH="{build.epoch}"', 'LC_ALL="C"', 'TZ="UTC"']
    if parallel_level:
        environment.append(f'CMAKE_BUILD_PARALLEL_LEVEL="{parallel_level}"')
    lines = ["Format: 1.0", f"Source: {PACKAGE}", f"Binary: {PACKAGE}",
             f"Architecture: {' '.join(debs + ['source'])}", f"Version: {build.version}-{DEBIAN_REVISION}"]
    for name, function in checksums.items():
        lines += field(f"Checksums-{name}", [
            f"{function((build.set / artifact.name).read_bytes()).hexdigest()} "
            f"{(build.set / artifact.name).stat().st_size} {artifact.name}" for artifact in listed])
    lines += ["Build-Origin: Debian", f"Build-Architecture: {build_architecture}",
              f"Build-Date: {email.utils.formatdate(localtime=False).replace('-0000', '+0000')}"]
    # As dpkg-genbuildinfo writes them, by dpkg's own Debian rules: the path
    # only under the folders Debian's builders use (/build/), so that no
    # other path of the builder's machine is recorded; and what of the
    # machine may have changed the build.
    if any(str(SOURCE).startswith(root) for root in dpkg_vendor_hook("builtin-system-build-paths")):
        lines.append(f"Build-Path: {SOURCE}")
    tainted = dpkg_vendor_hook("build-tainted-by")
    if tainted:
        lines += field("Build-Tainted-By", tainted)
    entries = [package.entry(build_architecture) for package in closure]
    lines += field("Installed-Build-Depends", [entry + "," for entry in entries[:-1]] + entries[-1:])
    lines += field("Environment", environment)
    if sources:
        lines += field("X-Apt-Sources", sources)
    foreign = output_of(["dpkg", "--print-foreign-architectures"]).split()
    lines.append(f"X-Foreign-Architectures: {' '.join(foreign)}")
    signature = [artifact.name for artifact in listed if artifact.kind == "exe-signature"]
    lines.append(f"X-Build-Command: {build.command}")
    if signature:
        # The exe is signed: a rebuilder adds --windows-signature with this
        # file to the build command, and the release attaches it to the exe.
        lines.append(f"X-Windows-Signature: {signature[0]}")
    archive = [artifact.name for artifact in listed if artifact.kind == "source"]
    if archive:
        lines.append(f"X-Source-Archive: {archive[0]}")
    built = [machine for machine in LINUX_MACHINES if machine.musl_from_source]
    if built:
        # musl built here from Debian's source package (tools/build-musl), as
        # deb-buildinfo(5) lists a source's files: the .dsc's SHA-256, its name.
        lines += field("X-Musl-Built-From", [
            f"{build.musl_source(machine)['Dsc-Sha256']} {build.musl_source(machine)['Dsc']} "
            f"{machine.arch} ({build.musl_source(machine)['Compiler']})" for machine in built])
    lines += [f"X-Commit: {build.origin.commit or 'unknown'}", f"X-Source-Date-From: {build.origin.date_from}"]
    return "\n".join(lines) + "\n"
