"""The output: the files of the names the release makes, copied out of what
the build left only up to the size the record gives, never through a link,
into a folder that no one but the caller can write in; and the table."""
import hashlib
import os
import stat
from pathlib import Path

from .text import Refused

# What a file that the record gives no size of may hold at most: the
# buildinfo the build writes, an index under a folder of the release.
UNSIZED_LIMIT = 16 << 20


def open_folder(path, parent=None):
    """A descriptor of the folder, opened without following a link."""
    return os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=parent)


def walk_to(top, name, make=False):
    """A descriptor of the folder that holds name (a path of plain names)
    under the folder top, reached without following a link (its folders
    made, with make), and the file's own name; None and the error where
    a folder on the way is not there or no folder."""
    parts = name.split("/")
    folder = os.dup(top)
    try:
        for part in parts[:-1]:
            if make:
                try:
                    os.mkdir(part, 0o755, dir_fd=folder)
                except FileExistsError:
                    pass
            inner = open_folder(part, folder)
            os.close(folder)
            folder = inner
    except OSError as error:
        os.close(folder)
        return None, error
    return folder, parts[-1]


def only_the_callers(path):
    """Refuses path (the output folder, or the folder it is made in) where
    anyone but the caller (and root) can write in it."""
    try:
        found = os.lstat(path)
    except FileNotFoundError:
        return False
    if not stat.S_ISDIR(found.st_mode):
        raise Refused(f"{path} is not a folder (or is a link)")
    if found.st_uid not in (os.getuid(), 0) or found.st_mode & 0o022:
        raise Refused(f"{path} is {found.st_uid}'s, mode {found.st_mode & 0o7777:o}: someone other than you "
                      "can write in it, and so change the rebuild's files; name a folder of your own with --output")
    return True


def new_output(path, make=False):
    """A descriptor of the output folder, found empty or (with make) made
    here, never through a link, in a folder only the caller can write in;
    without make only the check, and None."""
    path = Path(os.path.abspath(path))
    only_the_callers(path.parent)
    if only_the_callers(path) and path.lstat().st_uid != os.getuid():
        raise Refused(f"{path} is not yours; name a folder of your own with --output")
    made = False
    if make:
        try:
            os.mkdir(path, 0o755)
            made = True
        except FileExistsError:
            pass
    try:
        descriptor = open_folder(path)
    except FileNotFoundError:
        if make:
            raise
        return path, None, False
    except OSError as error:
        raise Refused(f"{path} is not a folder (or is a link): {error.strerror}")
    if os.listdir(descriptor):
        os.close(descriptor)
        raise Refused(f"{path} is not empty; name a new or empty folder with --output")
    if not make:
        os.close(descriptor)
        return path, None, False
    return path, descriptor, made


def holes(descriptor, size):
    """Whether the open file has a hole before its end (a sparse file)."""
    try:
        return os.lseek(descriptor, 0, os.SEEK_HOLE) < size
    except OSError:
        return False
    finally:
        os.lseek(descriptor, 0, os.SEEK_SET)


def take_file(folder, name, output, limit):
    """Copies the regular file name (a path) from the build's folder into the
    output folder, as a new file of the caller's, mode 0644, when it holds
    at most limit bytes and no hole; None, or why it was dropped."""
    source_folder, base = walk_to(folder, name)
    if source_folder is None:
        return None if isinstance(base, FileNotFoundError) else "its folder is not a folder of the build's own"
    try:
        try:
            source = os.open(base, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=source_folder)
        except FileNotFoundError:
            return None
        except OSError as error:
            return error.strerror
    finally:
        os.close(source_folder)
    with os.fdopen(source, "rb") as file:
        found = os.fstat(file.fileno())
        if not stat.S_ISREG(found.st_mode):
            return "not a regular file"
        if found.st_size > limit:
            return f"{found.st_size} B, more than the {limit} B the record gives"
        if holes(file.fileno(), found.st_size):
            return "a sparse file"
        target_folder, base = walk_to(output, name, make=True)
        if target_folder is None:
            return f"not written: {base.strerror}"
        try:
            target = os.open(base, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644, dir_fd=target_folder)
        finally:
            os.close(target_folder)
        with os.fdopen(target, "wb") as copy:
            os.fchmod(copy.fileno(), 0o644)
            left = limit
            while left > 0:
                block = file.read(min(left, 1 << 20))
                if not block:
                    break
                copy.write(block)
                left -= len(block)
    return None


def take_output(build, info, limits, output):
    """Copies out of the build's --output folder the files of the names the
    release makes (limits: name: bytes at most); returns what was dropped,
    with why (names only of the release's, or quoted when shown)."""
    descriptors = []
    try:
        for part in (str(build), info.top, info.output_folder):
            descriptors.append(open_folder(part, descriptors[-1] if descriptors else None))
    except OSError as error:
        for descriptor in descriptors:
            os.close(descriptor)
        return [f"the build's {info.output_folder} folder ({error.strerror}: not a folder of its own)"]
    folder = descriptors[-1]
    dropped = []
    try:
        tops = {name.split("/")[0] for name in limits}
        dropped += [f"{entry} (not a name the release makes)" for entry in sorted(os.listdir(folder))
                    if entry not in tops]
        for name, limit in limits.items():
            why = take_file(folder, name, output, limit)
            if why:
                dropped.append(f"{name} ({why})")
    finally:
        for descriptor in descriptors:
            os.close(descriptor)
    return dropped


def sum_in(output, name):
    """The SHA-256 and size of the regular file name in the output folder,
    opened without following a link; None if there is none."""
    folder, base = walk_to(output, name)
    if folder is None:
        return None
    try:
        descriptor = os.open(base, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=folder)
    except OSError:
        return None
    finally:
        os.close(folder)
    with os.fdopen(descriptor, "rb") as file:
        if not stat.S_ISREG(os.fstat(file.fileno()).st_mode):
            return None
        digest, size = hashlib.sha256(), 0
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
            size += len(block)
    return digest.hexdigest(), size


def compare(reference, info, archive_sha, output):
    """The table's rows, (file, verdict), against reference (name: SHA-256),
    and the SHA256SUMS lines of what the rebuild has, in the reference's order."""
    rows, sums = [], []
    for name, sha256 in reference.items():
        found = sum_in(output, name)
        if found is None and name == info.source_archive:
            rows.append((name, "same (the input, checked before the build)"))
            sums.append(f"{archive_sha}  {name}")
            continue
        if found is None:
            rows.append((name, "missing"))
            continue
        sums.append(f"{found[0]}  {name}")
        if found[0] == sha256:
            rows.append((name, "same"))
        else:
            rows.append((name, f"different: {found[1]} bytes, SHA-256 {found[0][:16]}..., not {sha256[:16]}..."))
    return rows, sums


def write_new(output, name, text):
    descriptor = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644, dir_fd=output)
    with os.fdopen(descriptor, "w") as file:
        file.write(text)
