"""The sandbox the build runs in: bubblewrap in the root made read-only,
a system-call filter, and limits on its time, processes and disk."""
import ctypes
import os
import platform
import resource
import shlex
import signal
import threading
import time
from pathlib import Path

from .root import BUILDER
from .text import Refused

# Refused to the build with EPERM: what reaches the kernel's or another
# process's state beyond the build's own (keys, io_uring, tracing, mounts,
# namespaces, BPF, perf). clone3 gets ENOSYS, so that the C library falls
# back to clone, whose flags the filter can read.
REFUSED_CALLS = (
    "io_uring_setup", "io_uring_enter", "io_uring_register", "keyctl", "add_key", "request_key",
    "ptrace", "process_vm_readv", "process_vm_writev", "mount", "umount", "umount2", "pivot_root",
    "fsopen", "fsmount", "fsconfig", "fspick", "move_mount", "open_tree", "mount_setattr",
    "unshare", "setns", "perf_event_open", "bpf", "userfaultfd", "kexec_load", "kexec_file_load",
    "init_module", "finit_module", "delete_module", "lookup_dcookie", "quotactl",
)
CLONE_NEWUSER = 0x10000000
# The other architectures a process here may run code of (their system
# calls get the same filter).
OTHER_ABIS = {"x86_64": (b"x86", b"x32"), "aarch64": (b"arm",)}
SCMP_ACT_ALLOW = 0x7FFF0000
SCMP_CMP_MASKED_EQ = 7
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


class Watch:
    """The build's limits: a time (the whole build killed after it), a
    number of processes (RLIMIT_NPROC of the sandbox's user, whose IDs are
    the rebuild's alone, and watched) and the bytes of /build (watched)
    and of /tmp and /dev/shm (their size). What went over, if anything, is
    in over: the build is killed then."""

    def __init__(self, seconds, processes, disk, build, uid):
        self.seconds, self.processes, self.disk = seconds, processes, disk
        self.build, self.uid = build, uid
        self.over, self.peak, self.most = None, 0, 0
        self.done = threading.Event()
        self.thread = None

    def apply(self):
        """In the child: the process limit of the sandbox's user."""
        resource.setrlimit(resource.RLIMIT_NPROC, (self.processes, self.processes))

    def start(self, pid):
        self.pid, self.started = pid, time.monotonic()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def stop(self):
        self.done.set()
        if self.thread is not None:
            self.thread.join()

    def watch(self):
        while not self.done.wait(0.2):
            over = self.check()
            if over:
                self.over = over
                os.kill(self.pid, signal.SIGKILL)
                return

    def check(self):
        if time.monotonic() - self.started > self.seconds:
            return f"the build went over its time limit of {self.seconds} s (--time-limit)"
        count = processes_of(self.uid)
        self.most = max(self.most, count)
        if count >= self.processes:
            return f"the build reached its limit of {self.processes} processes (--process-limit)"
        used = bytes_under(self.build)
        self.peak = max(self.peak, used)
        if used > self.disk:
            return f"the build went over its disk limit of {self.disk // 1000000} MB in /build (--disk-limit)"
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
    """The bytes the files under path take on the disk (never through a link)."""
    used = 0
    for folder, _, files in os.walk(path, onerror=lambda error: None):
        for name in files:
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
    script = [f"tar -C /build -xzf /input/{q(info.source_archive)}"]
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
