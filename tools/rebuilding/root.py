"""The root: a user namespace whose IDs map to none of this machine's
users, and mmdebstrap making the root in it from the checked .debs alone."""
import ctypes
import errno
import fcntl
import os
import pwd
import shlex
import signal
import stat
import subprocess
import time
from pathlib import Path

from .text import Refused

CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000
PR_SET_PDEATHSIG = 1
KEYCTL_JOIN_SESSION_KEYRING = 1
ID_COUNT = 65536
# As root the namespace's IDs map to one of these ranges: above any that
# adduser or systemd-nspawn hands out, below 2^31. Each rebuild holds a lock
# on its own, so that rebuilds side by side never share their IDs.
ROOT_RANGES = [0x7F000000 + number * ID_COUNT for number in range(64)]
ROOT_LOCKS = Path("/run/lock")
BUILDER = 65534  # nobody:nogroup in Debian's base-passwd, in the namespace and the sandbox
# A command of the namespace's root runs as the first process of a PID
# namespace of its own: killing unshare kills all of it.
OWN_PIDS = ["unshare", "--pid", "--fork", "--kill-child", "--"]
LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.syscall.restype = ctypes.c_long


def keyctl_number():
    """keyctl's system call number here, as libseccomp names it."""
    seccomp = ctypes.CDLL("libseccomp.so.2")
    return seccomp.seccomp_syscall_resolve_name(b"keyctl")


def subordinate(table, tool):
    """The first of the caller's subordinate IDs in table, refused unless the
    table gives a range of at least ID_COUNT in numbers."""
    if subprocess.run(["sh", "-c", f"command -v {tool}"], stdout=subprocess.DEVNULL,
                      stdin=subprocess.DEVNULL).returncode != 0:
        raise Refused(f"not root, and {tool} is missing, which a sandbox of its own users needs; run as "
                      "root, or install the Debian package uidmap")
    try:
        user = pwd.getpwuid(os.getuid()).pw_name
    except KeyError:
        user = str(os.getuid())
    try:
        lines = Path(table).read_text(errors="replace").splitlines()
    except OSError:
        lines = []
    for line in lines:
        parts = line.split(":")
        if len(parts) != 3 or parts[0] not in (user, str(os.getuid())):
            continue
        if not (parts[1].isdigit() and parts[2].isdigit()) or int(parts[1]) + int(parts[2]) > 1 << 32:
            raise Refused(f"{table} gives {user} the range {line!r}, not USER:FIRST:COUNT in numbers")
        if int(parts[1]) > 0 and int(parts[2]) >= ID_COUNT:
            return int(parts[1])
    raise Refused(f"not root, and {table} gives {user} no {ID_COUNT} subordinate IDs, which a sandbox of "
                  "its own users needs; run as root, or give the user a range "
                  f"(usermod --add-subuids 100000-165535 --add-subgids 100000-165535 {user})")


class UserNamespace:
    """A user namespace whose IDs 0 to 65535 map to IDs of this machine that
    no user of it has: as root a free range, otherwise the caller's range in
    /etc/subuid and /etc/subgid (through newuidmap and newgidmap). Its root
    has every capability over what the namespace owns and none over the
    machine. Each command in it runs in a session of its own, without the
    caller's terminal or session keyring."""

    def __init__(self):
        if os.getuid() == 0:
            self.uid_base = self.gid_base = self.free_range()
        else:
            self.uid_base = subordinate("/etc/subuid", "newuidmap")
            self.gid_base = subordinate("/etc/subgid", "newgidmap")
        self.keyctl = keyctl_number()

    def free_range(self):
        """The first of ROOT_RANGES that no user or process of this machine
        has an ID in and no other rebuild holds (its lock is held until exit)."""
        taken = {entry.pw_uid for entry in pwd.getpwall()}
        for status in Path("/proc").glob("[0-9]*/status"):
            try:
                uids = next(line for line in status.read_text().splitlines() if line.startswith("Uid:"))
            except (OSError, StopIteration):
                continue
            taken.update(int(uid) for uid in uids.split()[1:])
        for base in ROOT_RANGES:
            if any(base <= uid < base + ID_COUNT for uid in taken):
                continue
            # /run/lock is anyone's to write in: a link, a FIFO or a file of
            # anyone else's under the lock's name is passed over, never followed.
            try:
                lock = os.open(ROOT_LOCKS / f"rebuild-ids-{base}",
                               os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK, 0o600)
            except OSError:
                continue
            found = os.fstat(lock)
            try:
                if not stat.S_ISREG(found.st_mode) or found.st_uid != 0 or found.st_nlink != 1:
                    raise BlockingIOError
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                os.close(lock)
                continue
            self.lock = lock
            return base
        raise Refused(f"every range of IDs the sandbox may map its users to ({ROOT_RANGES[0]} to "
                      f"{ROOT_RANGES[-1] + ID_COUNT - 1}) is taken here, by users, processes or other rebuilds "
                      f"(or {ROOT_LOCKS}/rebuild-ids-* are not root's own files)")

    def run(self, command, user=0, network=False, stdout=None, environment=None, limits=None, keep=()):
        """Runs command as user of a new namespace (without a network of the
        machine's unless network), stdin /dev/null, in a session and with a
        session keyring of its own, killed with the rebuild; the namespace's
        root in a PID namespace of its own. limits (a Watch) watches it.
        Returns its exit status."""
        if user == 0:
            command = OWN_PIDS + list(command)
        ready_read, ready_write = os.pipe()
        go_read, go_write = os.pipe()
        environment = dict(environment or {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8"})
        parent = os.getpid()
        pid = os.fork()
        if pid == 0:
            self.child(command, user, network, stdout, environment, limits, keep, parent,
                       (ready_read, ready_write, go_read, go_write))
        os.close(ready_write)
        os.close(go_read)
        waited = False
        try:
            if os.read(ready_read, 1) == b"u":
                self.map_ids(pid)
                if limits is not None:
                    limits.enter(pid)
                os.write(go_write, b"g")
            if limits is not None:
                limits.start(pid)
            status = os.waitpid(pid, 0)[1]
            waited = True
            return os.waitstatus_to_exitcode(status)
        finally:
            os.close(ready_read)
            os.close(go_write)
            if not waited:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            if limits is not None:
                limits.stop()

    def child(self, command, user, network, stdout, environment, limits, keep, parent, pipes):
        """The child: unshare, wait for the map, become user, exec; never returns."""
        ready_read, ready_write, go_read, go_write = pipes
        try:
            os.close(ready_read)
            os.close(go_write)
            os.setsid()
            null = os.open("/dev/null", os.O_RDONLY)
            os.dup2(null, 0)
            os.close(null)
            flags = CLONE_NEWUSER | (0 if network else CLONE_NEWNET)
            if LIBC.unshare(flags) != 0:
                os.write(2, f"rebuild: unshare: {os.strerror(ctypes.get_errno())}\n".encode())
                os._exit(125)
            os.write(ready_write, b"u")
            if os.read(go_read, 1) != b"g":
                os._exit(125)
            # A session keyring of its own: the caller's keys are not its.
            # Where keyctl is refused here already, the command has none either.
            if LIBC.syscall(self.keyctl, KEYCTL_JOIN_SESSION_KEYRING, None) < 0 \
                    and ctypes.get_errno() not in (errno.ENOSYS, errno.EPERM):
                os.write(2, f"rebuild: keyctl: {os.strerror(ctypes.get_errno())}\n".encode())
                os._exit(125)
            os.setgroups([])
            os.setresgid(user, user, user)
            os.setresuid(user, user, user)
            # Killed when the rebuild ends, however it ends (after the change
            # of IDs, which clears this).
            LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
            if os.getppid() != parent:
                os._exit(125)
            if stdout is not None:
                os.dup2(stdout, 1)
                os.dup2(stdout, 2)
            for descriptor in keep:
                os.set_inheritable(descriptor, True)
            os.execvpe(command[0], command, environment)
        except BaseException as error:  # noqa: B036 - the child never returns
            os.write(2, f"rebuild: in the namespace: {error}\n".encode())
        os._exit(126)

    def map_ids(self, pid):
        if os.getuid() == 0:
            Path(f"/proc/{pid}/uid_map").write_text(f"0 {self.uid_base} {ID_COUNT}\n")
            Path(f"/proc/{pid}/gid_map").write_text(f"0 {self.gid_base} {ID_COUNT}\n")
            return
        for tool, base in (("newuidmap", self.uid_base), ("newgidmap", self.gid_base)):
            subprocess.run([tool, str(pid), "0", str(base), str(ID_COUNT)], check=True, stdin=subprocess.DEVNULL)

    def processes(self):
        """The machine's processes that run as one of the namespace's users."""
        found = []
        for status in Path("/proc").glob("[0-9]*/status"):
            try:
                with open(status) as file:
                    uid = int(next(line for line in file if line.startswith("Uid:")).split()[1])
            except (OSError, StopIteration, ValueError):
                continue
            if self.uid_base <= uid < self.uid_base + ID_COUNT:
                found.append(int(status.parent.name))
        return found

    def end_all(self, seconds=5):
        """Kills what is left of the namespace's processes (those a stop cut
        short) and waits until they are gone."""
        deadline = time.monotonic() + seconds
        while True:
            left = self.processes()
            if not left or time.monotonic() > deadline:
                return
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.05)

    def remove(self, path):
        """Removes everything in path, owned by the namespace's users, and
        path where they can (in a folder of the caller's, the caller then
        removes the empty folder)."""
        if os.path.lexists(path):
            with open(os.devnull, "w") as null:
                self.run(["rm", "-rf", "--one-file-system", str(path)], stdout=null.fileno())


def make_root(namespace, info, chosen, lists, stage, sources, root, log):
    """mmdebstrap makes the root from the staged .debs alone in the namespace,
    without a network ("custom" variant: no apt, nothing else); its /sys is
    not the machine's."""
    q = shlex.quote
    command = ["mmdebstrap", "--mode=unshare", "--variant=custom", "--format=directory",
               "--architectures=" + ",".join(info.fetched_architectures),
               "--skip=update", "--skip=essential/unlink", "--skip=chroot/mount/sys",
               "--skip=download/empty", "--skip=cleanup/apt/lists",
               # /bin, /lib and /sbin as links into /usr, as Debian 12 has them; dpkg
               # without syncing each file, since the root is thrown away.
               "--hook-dir=/usr/share/mmdebstrap/hooks/merged-usr", "--dpkgopt=force-unsafe-io",
               "--setup-hook=" + f'mkdir -p "$1/var/lib/apt/lists" && cp {q(str(lists))}/*_* "$1/var/lib/apt/lists/"',
               "--setup-hook=" + f'mkdir -p "$1/var/cache/apt/archives" && cp {q(str(stage))}/*.deb '
                                 '"$1/var/cache/apt/archives/"',
               "--include=" + ",".join(chosen)]
    command += ["--customize-hook=" + f'chroot "$1" dpkg --add-architecture {arch}'
                for arch in info.other_architectures]
    command += [info.suites[0][1], str(root)] + sources
    environment = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/", "TMPDIR": str(root.parent / "tmp"),
                   "LC_ALL": "C.UTF-8"}
    log.write(f"$ {shlex.join(command)}\n")
    log.flush()
    return namespace.run(command, network=False, stdout=log.fileno(), environment=environment)


def installed_in(root):
    """What the root's dpkg holds, "name:arch version" lines."""
    done = subprocess.run(["dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W",
                           "-f", "${Package}:${Architecture} ${Version}\n"], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, errors="replace")
    return [line for line in done.stdout.split("\n") if line]


def check_root(info, installed):
    """How the root's packages stand beside the buildinfo's list: lines of
    packages held at another version, lacking, or held beyond the list."""
    def key(name, arch):
        return name if arch in ("", None, info.build_arch, "all") else f"{name}:{arch}"
    wanted = {key(name, arch): version for name, arch, version in info.packages}
    held = {}
    for line in installed:
        label, _, version = line.partition(" ")
        name, _, arch = label.partition(":")
        held[key(name, arch)] = version
    lines = []
    for name in sorted(wanted.keys() | held.keys()):
        if name not in held:
            lines.append(f"{name} (= {wanted[name]}): not installed")
        elif name not in wanted:
            lines.append(f"{name} (= {held[name]}): installed, not in the buildinfo")
        elif held[name] != wanted[name]:
            lines.append(f"{name} (= {wanted[name]}): {held[name]} installed")
    return lines
