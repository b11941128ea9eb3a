"""The steps of tools/run-tests, run side by side where one does not need
another: each in a session of its own, its output in build/run-tests/<step>.log
(printed when it fails), a step that needs a failed one skipped. A test or
check in a step that cannot run here (tools/skips.py) writes why into
build/run-tests/<step>.skips; the table counts them and lists them below it.
A step starts when the cores the running steps keep busy leave room for it,
so that a machine with few cores runs few at once. Prints the table of steps with
their wall and CPU times (the step's and all it waited for) at the end, and
exits 1 when a step failed.

Run by tools/run-tests, after the installs:

    tools/run-tests.py [STEP...]         (named steps and those they need; all by default)
    tools/run-tests.py --check [STEP...] (only whether every step named exists)
"""
import dataclasses
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(SOURCE / "tools"))
sys.dont_write_bytecode = True
from releasing.tables import machine_rows  # noqa: E402

OUTPUT = Path("build/run-tests")  # relative to SOURCE: the steps run there
RELEASE = OUTPUT / "release"  # the release every check that only reads one is given
CORES = len(os.sched_getaffinity(0))


@dataclasses.dataclass
class Step:
    """A command, the steps it needs first, and the cores it keeps busy
    while it runs: its CPU time over its wall time in a run on 15 cores."""
    name: str
    command: str  # for bash, in the source tree
    needs: tuple = ()
    cores: float = 1.0
    environment: dict = dataclasses.field(default_factory=dict)


# The shared release: made from a fresh clone of HEAD, as the checks make
# theirs. (A signed one is the check of signing's own: only a key in KEYS
# signs, so tools/check-release builds it from a source archive with a
# throwaway key added.)
MAKE_RELEASE = f"""
rm -rf {RELEASE}
release=$PWD/{RELEASE}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
git clone -q . "$scratch/matrix-report"
(cd "$scratch/matrix-report" && tools/release --output "$release")
"""


def steps():
    """Every step, the first to start first where several are ready: the
    release and its checks lead, as the longest chain of the run."""
    # The machines' musl workflows, named by their Preset field as
    # tools/machine-presets names them.
    musl = [row["Preset"] for row in machine_rows()]
    # The machines whose musl tools/build-musl builds, and the step that
    # builds it, by the machine's preset.
    built = [row for row in machine_rows() if row.get("Musl-From-Source")]
    libc = {row["Preset"]: f"{row['Preset']}-libc" for row in built}
    # Packagers' environments: releases side by side, fewer on fewer cores.
    rows_at_once = max(1, min(6, CORES // 3))  # as check-release-environments chooses
    return [
        Step("release", MAKE_RELEASE, cores=1.7),
        Step("check-release-environments", f"tools/check-release-environments --release {RELEASE}",
             ("release",), cores=1.5 * rows_at_once,
             environment={"RELEASE_ROWS_AT_ONCE": str(rows_at_once)}),
        Step("check-rebuild", f"tools/check-rebuild --release {RELEASE}", ("release",), cores=1.3),
        Step("check-release", f"tools/check-release --release {RELEASE}", ("release",), cores=1.6),
        Step("check-reprotest", f"tools/check-reprotest --release {RELEASE}", ("release",), cores=1),
        Step("check-piuparts", f"tools/check-piuparts --release {RELEASE}", ("release",), cores=0.9),
        Step("check-apt-repository", f"tools/check-apt-repository --release {RELEASE}", ("release",), cores=0.7),
        # As root (else skipped): a bookworm root, and a release of a higher version to upgrade to.
        Step("check-apt-install", f"tools/check-apt-install --release {RELEASE}", ("release",), cores=3.5),
        # After the release, whose own build of it fills the user's cache of
        # musl's source: two first fetches side by side may each replace the other's.
        *[Step(libc[row["Preset"]], f"tools/build-musl {row['Debian']}", ("release",), cores=1.7)
          for row in built],
        Step("sanitize", "cmake --workflow --preset sanitize", cores=1.4),
        Step("native", "cmake --workflow --preset native", cores=0.6),
        Step("win32", "cmake --workflow --preset win32", cores=0.9),
        Step("native-dynamic", "cmake --workflow --preset native-dynamic", cores=0.6),
        # Configured afresh: the toolchain files set the first flags of a cache.
        *[Step(preset, f"cmake --workflow --preset {preset} --fresh",
               (libc[preset],) if preset in libc else (), cores=0.4) for preset in musl],
        Step("check-fresh-build", "tools/check-fresh-build", cores=0.8),
        Step("analyse", "tools/analyse", ("native", "musl-x86_64"), cores=4.8),
        # The musl programs' sizes and transcripts (tools/list-machines) and the
        # benchmarks' tables, the shipped program's against both floors (goals
        # reported, never enforced): printed, and checked against the docs' copies.
        Step("doc-figures", "tools/doc-figures", ("native", *musl), cores=1),
    ]


@dataclasses.dataclass
class Outcome:
    said: str  # passed, FAILED (exit N), skipped (...)
    wall: float = 0.0
    cpu: float = 0.0
    skips: list = dataclasses.field(default_factory=list)  # what did not run in it, and why


def skips_file(step):
    return SOURCE / OUTPUT / f"{step.name}.skips"


def clock(start):
    elapsed = int(time.monotonic() - start)
    return f"{elapsed // 60:2d}:{elapsed % 60:02d}"


def run(chosen):
    """Runs the steps; returns {name: Outcome}."""
    start = time.monotonic()
    (SOURCE / OUTPUT).mkdir(parents=True, exist_ok=True)
    waiting = list(chosen)
    running = {}  # pid: (step, process, started)
    outcomes = {}

    def ready(step):
        return all(need in outcomes for need in step.needs)

    try:
        while waiting or running:
            for step in list(waiting):
                if not ready(step):
                    continue
                failed = [need for need in step.needs if outcomes[need].said != "passed"]
                if failed:
                    waiting.remove(step)
                    outcomes[step.name] = Outcome(f"skipped ({' '.join(failed)} did not pass)")
                    print(f"{clock(start)} skipped {step.name}", flush=True)
                    continue
                busy = sum(entry[0].cores for entry in running.values())
                if running and busy >= CORES:
                    break
                waiting.remove(step)
                log = open(SOURCE / OUTPUT / f"{step.name}.log", "wb")
                skips_file(step).unlink(missing_ok=True)
                environment = dict(os.environ, **step.environment, MATRIX_REPORT_SKIPS=str(skips_file(step)))
                process = subprocess.Popen(["bash", "-euo", "pipefail", "-c", step.command], cwd=SOURCE,
                                           stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                           env=environment, start_new_session=True)
                log.close()
                running[process.pid] = (step, process, time.monotonic())
                print(f"{clock(start)} started {step.name}", flush=True)
            if not running:
                continue
            pid, status, usage = os.wait4(-1, 0)
            if pid not in running:
                continue
            step, process, started = running.pop(pid)
            process.returncode = os.waitstatus_to_exitcode(status)  # reaped here, not by Popen
            recorded = skips_file(step).read_text().splitlines() if skips_file(step).exists() else []
            outcome = Outcome("passed" if process.returncode == 0 else f"FAILED (exit {process.returncode})",
                              time.monotonic() - started, usage.ru_utime + usage.ru_stime, recorded)
            outcomes[step.name] = outcome
            print(f"{clock(start)} {outcome.said} {step.name} ({outcome.wall:.0f} s)", flush=True)
            if process.returncode != 0:
                log = SOURCE / OUTPUT / f"{step.name}.log"
                print(f"==== {log.relative_to(SOURCE)}", flush=True)
                sys.stdout.buffer.write(log.read_bytes())
                print(f"==== end of {log.relative_to(SOURCE)}", flush=True)
    finally:
        for step, process, started in running.values():
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
    return outcomes, time.monotonic() - start


def with_needs(every, names):
    """The named steps and every step they need, in the run's order."""
    by_name = {step.name: step for step in every}
    unknown = [name for name in names if name not in by_name]
    if unknown:
        sys.exit(f"run-tests: no step {' '.join(unknown)}; the steps: {' '.join(by_name)}")
    wanted, queue = set(), list(names)
    while queue:
        name = queue.pop()
        if name not in wanted:
            wanted.add(name)
            queue.extend(by_name[name].needs)
    return [step for step in every if step.name in wanted]


def stop(number, frame):
    sys.exit(128 + number)  # through run's finally, which ends the running steps


def main(names):
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    chosen = with_needs(steps(), names) if names else steps()
    print(f"run-tests: {len(chosen)} steps on {CORES} cores; logs in {OUTPUT}/", flush=True)
    outcomes, wall = run(chosen)
    table = ["| step | outcome | wall s | CPU s |", "|---|---|--:|--:|"]
    for step in chosen:
        outcome = outcomes[step.name]
        said = f"{outcome.said}, {len(outcome.skips)} skipped" if outcome.skips else outcome.said
        table.append(f"| {step.name} | {said} | {outcome.wall:.1f} | {outcome.cpu:.1f} |")
    cpu = sum(outcome.cpu for outcome in outcomes.values())
    table.append(f"| all, side by side on {CORES} cores | | {wall:.1f} | {cpu:.1f} |")
    skipped = [f"  {step.name}: {line}" for step in chosen for line in outcomes[step.name].skips]
    if skipped:
        table += ["", "skipped, for want of what they need (under CI=true each fails instead):", *skipped]
    (SOURCE / OUTPUT / "times.md").write_text("\n".join(table) + "\n")
    print("\n" + "\n".join(table))
    failed = [name for name, outcome in outcomes.items() if outcome.said != "passed"]
    if failed:
        print(f"run-tests: not passed: {' '.join(failed)}")
        return 1
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--check"]:  # tools/run-tests's look at the names, before it installs anything
        with_needs(steps(), sys.argv[2:])
        sys.exit(0)
    sys.exit(main(sys.argv[1:]))
