"""The sandbox the build runs in: bubblewrap in the root made read-only,
a system-call filter, and limits on its time, processes and disk."""
import ctypes
import os
import platform
import shlex
import signal
import threading
import time
from pathlib import Path

from .root import BUILDER
from .text import Refused

# Refused to the build with EPERM: what reaches the kernel's or another
# process's state beyond the build's own (keys, io_uring, tracing, mounts,
# namespaces, BPF, perf, a socket to a virtual machine's host). clone3 gets
# ENOSYS, so that the C library falls back to clone, whose flags the filter
# can read.
REFUSED_CALLS = (
    "io_uring_setup", "io_uring_enter", "io_uring_register", "keyctl", "add_key", "request_key",
    "ptrace", "process_vm_readv", "process_vm_writev", "mount", "umount", "umount2", "pivot_root",
    "fsopen", "fsmount", "fsconfig", "fspick", "move_mount", "open_tree", "mount_setattr",
    "unshare", "setns", "perf_event_open", "bpf", "userfaultfd", "kexec_load", "kexec_file_load",
    "init_module", "finit_module", "delete_module", "lookup_dcookie", "quotactl",
)
CLONE_NEWUSER = 0x10000000
# A virtual machine's sockets to its host, which no network namespace holds.
AF_VSOCK = 40
# The other architectures a process here may run code of (their system
# calls get the same filter).
OTHER_ABIS = {"x86_64": (b"x86", b"x32"), "aarch64": (b"arm",)}
SCMP_ACT_ALLOW = 0x7FFF0000
SCMP_CMP_EQ, SCMP_CMP_MASKED_EQ = 4, 7
ENOSYS, EPERM = 38, 1


class ArgumentCompare(ctypes.Structure):
    """libseccomp's struct scmp_arg_cmp."""
    _fields_ = [("arg", ctypes.c_uint), ("op", ctypes.c_int), ("datum_a", ctypes.c_uint64),
                ("datum_b", ctypes.c_uint64)]


def seccomp_filter():
    """A descriptor of the filter as a BPF program, for bubblewrap's --seccomp,
    made by the machine's libseccomp (libseccomp2)."""
    try:
        lib = ctypes.CDLL("libseccomp.so.2")
    except OSError:
        raise Refused("libseccomp.so.2 is missing, which makes the build's system-call filter "
                      "(the Debian package libseccomp2)")
    lib.seccomp_init.restype = ctypes.c_void_p
    lib.seccomp_init.argtypes = [ctypes.c_uint32]
    context = lib.seccomp_init(SCMP_ACT_ALLOW)
    for name in ("seccomp_arch_add", "seccomp_rule_add_array", "seccomp_export_bpf", "seccomp_release"):
        getattr(lib, name).argtypes = [ctypes.c_void_p] + {
            "seccomp_arch_add": [ctypes.c_uint32],
            "seccomp_rule_add_array": [ctypes.c_uint32, ctypes.c_int, ctypes.c_uint, ctypes.c_void_p],
            "seccomp_export_bpf": [ctypes.c_int], "seccomp_release": []}[name]
    lib.seccomp_arch_resolve_name.restype = ctypes.c_uint32
    try:
        for abi in OTHER_ABIS.get(platform.machine(), ()):
            lib.seccomp_arch_add(context, lib.seccomp_arch_resolve_name(abi))
        for name in REFUSED_CALLS:
            rule(lib, context, name, EPERM)
        rule(lib, context, "clone3", ENOSYS)
        rule(lib, context, "clone", EPERM, ArgumentCompare(0, SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER))
        rule(lib, context, "socket", EPERM, ArgumentCompare(0, SCMP_CMP_EQ, AF_VSOCK, 0))
        descriptor = os.memfd_create("rebuild-seccomp", 0)
        if lib.seccomp_export_bpf(context, descriptor) != 0:
            raise Refused("libseccomp could not make the build's system-call filter")
    finally:
        lib.seccomp_release(context)
    os.lseek(descriptor, 0, os.SEEK_SET)
    return descriptor


def rule(lib, context, name, error, compare=None):
    number = lib.seccomp_syscall_resolve_name(name.encode())
    if number < 0:
        return
    arguments = ctypes.byref(compare) if compare is not None else None
    if lib.seccomp_rule_add_array(context, 0x00050000 | error, number, 1 if compare else 0, arguments) != 0:
        raise Refused(f"libseccomp could not add the rule for {name} to the build's system-call filter")


# Where the caller can make a cgroup of the pids controller: cgroup v1's
# pids hierarchy, or a cgroup v2 hierarchy with pids at its top.
PIDS_HIERARCHIES = (Path("/sys/fs/cgroup/pids"), Path("/sys/fs/cgroup"))


def pids_cgroup(limit):
    """A new cgroup of the pids controller that holds at most limit
    processes, where the caller may make one; else None."""
    for hierarchy in PIDS_HIERARCHIES:
        if not (hierarchy / "cgroup.procs").is_file():
            continue
        if hierarchy.name != "pids" and "pids" not in (hierarchy / "cgroup.subtree_control").read_text().split():
            continue
        group = hierarchy / f"rebuild.{os.getpid()}"
        try:
            group.mkdir()
            (group / "pids.max").write_text(f"{limit}\n")
            return group
        except OSError:
            try:
                group.rmdir()
            except OSError:
                pass
    return None


def remove_group(group, seconds=5):
    """Removes the cgroup once the killed processes in it are gone."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            group.rmdir()
            return
        except OSError:
            if time.monotonic() > deadline:
                return
            time.sleep(0.05)


def refused_forks(group):
    """How many forks the cgroup's limit refused."""
    try:
        return int(dict(line.split() for line in (group / "pids.events").read_text().splitlines()).get("max", "0"))
    except (OSError, ValueError):
        return 0


class Watch:
    """The build's limits: a time (the whole build killed after it), a
    number of processes (a pids cgroup where the caller can make one, whose
    refused forks tell; the sandbox's RLIMIT_NPROC, set inside it where the
    count is the build's alone; and watched) and the bytes of /build
    (watched, and looked at once more when the build ends) and of /tmp and
    /dev/shm (their size). What went over, if anything, is in over: the
    build is killed then."""

    def __init__(self, seconds, processes, disk, build, uid):
        self.seconds, self.processes, self.disk = seconds, processes, disk
        self.build, self.uid = build, uid
        self.over, self.peak, self.most = None, 0, 0
        self.done = threading.Event()
        self.thread = None
        self.group = pids_cgroup(processes)

    def enter(self, pid):
        """Puts the build's first process, before it runs, in the cgroup."""
        if self.group is not None:
            (self.group / "cgroup.procs").write_text(f"{pid}\n")

    def start(self, pid):
        """Watches the build's first process, through a descriptor of its
        own: once the rebuild has waited for it, its number may be another's."""
        self.pidfd, self.started = os.pidfd_open(pid), time.monotonic()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def stop(self):
        self.done.set()
        if self.thread is not None:
            self.thread.join()
            os.close(self.pidfd)
        if self.over is None:
            used = bytes_under(self.build)
            self.peak = max(self.peak, used)
            if used > self.disk:
                self.over = self.disk_over()
        if self.group is not None:
            if self.over is None and refused_forks(self.group):
                self.over = self.processes_over()
            remove_group(self.group)

    def processes_over(self):
        return f"the build reached its limit of {self.processes} processes (--process-limit)"
    def disk_over(self):
        return f"the build went over its disk limit of {self.disk // 1000000} MB in /build (--disk-limit)"

    def watch(self):
        while not self.done.wait(0.2):
            over = self.check()
            if over:
                self.over = over
                try:
                    signal.pidfd_send_signal(self.pidfd, signal.SIGKILL)
                except ProcessLookupError:  # it ended meanwhile
                    pass
                return

    def check(self):
        if time.monotonic() - self.started > self.seconds:
            return f"the build went over its time limit of {self.seconds} s (--time-limit)"
        count = processes_of(self.uid)
        self.most = max(self.most, count)
        if count >= self.processes or (self.group is not None and refused_forks(self.group)):
            return self.processes_over()
        used = bytes_under(self.build)
        self.peak = max(self.peak, used)
        if used > self.disk:
            return self.disk_over()
        return None


def processes_of(uid):
    """How many processes of the machine have uid as their real user ID."""
    count = 0
    for status in Path("/proc").glob("[0-9]*/status"):
        try:
            with open(status) as file:
                for line in file:
                    if line.startswith("Uid:"):
                        count += int(line.split()[1]) == uid
                        break
        except (OSError, ValueError):
            continue
    return count


def bytes_under(path):
    """The bytes the files and folders under path take on the disk (never
    through a link): a folder's entries take blocks as a file's bytes do."""
    used = 0
    for folder, folders, files in os.walk(path, onerror=lambda error: None):
        for name in folders + files:
            try:
                used += os.lstat(os.path.join(folder, name)).st_blocks * 512
            except OSError:
                continue
    return used


def build_in_sandbox(namespace, info, root, build, inputs, sources, log, watch):
    """Unpacks the source archive in /build and runs the release's build
    command in its top folder, in bubblewrap inside root as the namespace's
    nobody: only /build and /tmp writable, only the tool's environment
    (PATH, HOME and the buildinfo's checked variables). The Debian source
    packages fetched for it are put, inside, where the build looks for them."""
    q = shlex.quote
    top = info.top
    # The process limit set inside the sandbox, where the kernel counts the
    # build's processes alone (dash's ulimit names it -p, bash's -u).
    script = [f"ulimit -p {watch.processes} 2>/dev/null || ulimit -u {watch.processes}",
              f"tar -C /build -xzf /input/{q(info.source_archive)}"]
    for arch in sources:
        cache = f"/build/{top}/build/musl/.{arch}.cache/source"
        # Where the archive planted something in the way, the build goes on
        # without the source, and fails on its own.
        script.append(f"{{ mkdir -p {q(cache)} && cp /sources/{arch}/* {q(cache)}/; }} || "
                      f"echo 'rebuild: the source of musl for {arch} could not be put in place' >&2")
    script.append(f"cd {q('/build/' + top)} && exec " + shlex.join(info.command))
    environment = {"PATH": "/usr/bin:/bin", "HOME": "/build", **info.environment}
    seccomp = seccomp_filter()
    try:
        command = sandbox_command(root, build, inputs, sources, environment, seccomp, watch.disk)
        command += ["/bin/sh", "-ec", "\n".join(script)]
        log.write(f"$ {shlex.join(command)}\n")
        log.flush()
        return namespace.run(command, user=BUILDER, stdout=log.fileno(), environment={"PATH": "/usr/bin:/bin"},
                             limits=watch, keep=(seccomp,))
    finally:
        os.close(seccomp)


def sandbox_command(root, build, inputs, sources, environment, seccomp, disk):
    """bubblewrap's command line: the root read-only, a /dev, /proc and /tmp of
    the sandbox's own, no /sys; /build writable, the inputs read-only."""
    command = ["bwrap", "--unshare-all", "--unshare-user", "--die-with-parent", "--new-session",
               "--hostname", "rebuild", "--uid", str(BUILDER), "--gid", str(BUILDER), "--cap-drop", "ALL",
               "--ro-bind", str(root), "/", "--dev", "/dev", "--size", str(disk), "--tmpfs", "/dev/shm",
               "--proc", "/proc", "--size", str(disk), "--tmpfs", "/tmp",
               "--bind", str(build), "/build", "--ro-bind", str(inputs), "/input"]
    for arch, folder in sources.items():
        command += ["--ro-bind", str(folder), f"/sources/{arch}"]
    command += ["--chdir", "/build", "--clearenv", "--seccomp", str(seccomp)]
    for name, value in environment.items():
        command += ["--setenv", name, value]
    return command + ["--"]
