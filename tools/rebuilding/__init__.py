"""Rebuilds a release from its buildinfo and source archive in a sandbox and
says, file by file, whether the rebuild gave the bytes that the user's trusted
record names.

    tools/rebuild [--keyring FILE --sums SHA256SUMS] [--allow-newer]
                  [--output DIR] [--deb-cache DIR] [--time-limit SECONDS]
                  [--process-limit COUNT] [--disk-limit BYTES]
                  BUILDINFO [SOURCE-ARCHIVE]

SOURCE-ARCHIVE defaults to the buildinfo's X-Source-Archive beside it. Both
come from a stranger, and the archive's tools/release is the stranger's code:
nothing they hold is trusted until checked, nothing they hold runs or is
read outside the sandbox, and nothing they write reaches the caller's
terminal unquoted or steers the build beyond what is signed or fixed here.
The tool imports only its own checkout's code (this package and
releasing.common).

1. Trust (trust.py). With --sums, SHA256SUMS.asc beside it is verified with
   gpgv against the --keyring file alone, by gpgv's status lines (a revoked
   or expired key or signature is no good one); the buildinfo's sums must be
   the signed ones and the source archive must have its signed sum; the
   verdict is against the signed sums, every file they list (an apt index
   under dists/ too). A clear-signed buildinfo is verified when a keyring is
   given; text outside its signed part is refused either way. Without
   --sums the verdict says that it rests on the buildinfo's own, unsigned
   record.
2. The buildinfo (record.py), read with python3-debian: the build command is
   the release's own, tools/release --output dist, and the environment the
   tool's, with only the variables the release records, each of its one
   form (SOURCE_DATE_EPOCH, LC_ALL=C, TZ=UTC, CMAKE_BUILD_PARALLEL_LEVEL);
   anything else is refused before anything is fetched.
3. Sources and packages (packages.py). X-Apt-Sources may name only the
   Debian archive's and its security archive's suites of one Debian release
   (main), reached as this machine's apt reaches them and trusted by the
   Debian archive's key alone. Every Installed-Build-Depends version is
   looked up in the signed indexes; one the archive no longer serves is
   named with the one served, and the rebuild stops unless --allow-newer is
   given. The .debs are copied from /var/cache/apt/archives (root's files)
   or the --deb-cache folder (the caller's files, never through a link)
   when their SHA-256 is the index's, the rest downloaded by apt.
4. The root (root.py). mmdebstrap makes it from those .debs alone, without a
   network, in a user namespace whose IDs map to none of this machine's
   users and a PID namespace of its own, stdin /dev/null, in a session and
   with a session keyring of its own.
5. The build (sandbox.py). bubblewrap runs, in that root made read-only, the
   unpacking of the source archive and the build command: its own user, PID,
   mount, IPC, UTS, cgroup and network namespaces, its own /proc and /dev,
   no /sys, no capabilities, no_new_privs, writable only /build and /tmp, a
   system-call filter (no io_uring, keys, ptrace, mounts, new namespaces,
   BPF, perf or vsock), and limits on its time, its processes and the bytes it
   writes; going over one stops the rebuild with a refusal that names it.
6. The output (output.py). Of what the build leaves, only regular files of
   the names the release makes, each at most the size the record gives and
   without holes, are copied into DIR (./rebuild by default, new or empty,
   in a folder no one but the caller can write in), never through a link,
   as new files of the caller's with mode 0644; everything else is named
   (quoted) and dropped. DIR also gets SHA256SUMS in the release's form and
   order (the source archive's line the input's), and rebuild.log. The
   table says "same", "different" or "missing" for each file; the last line
   is the verdict; the exit status is 0 only when every file is the same.

SIGINT, SIGTERM or SIGHUP stops the rebuild within seconds and removes
everything it made. As root the user namespace maps its IDs to a range no user or process
of the machine has; as any other user, to the user's range in /etc/subuid and
/etc/subgid through newuidmap and newgidmap (the Debian package uidmap). The
host needs bubblewrap, mmdebstrap, apt, debian-archive-keyring, gpgv,
libseccomp2, python3-debian and Debian's Python 3.
"""
