"""What every step of the release shares: its refusal, its messages and how
it runs a command."""
import hashlib
import subprocess
import sys
from pathlib import Path


class Refused(Exception):
    """The release will not be the commit's, or cannot be made: why."""


def say(text):
    print(f"release: {text}", flush=True)


def run(command, **options):
    """Runs a command of the build; its output is kept unless it fails."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **options)
    if done.returncode != 0:
        sys.stdout.buffer.write(done.stdout)
        raise subprocess.CalledProcessError(done.returncode, command)
    return done.stdout


def output_of(command, **options):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True, **options).stdout


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def speaker(tool):
    """A say() for another tool: its messages start with that tool's name."""
    return lambda text: print(f"{tool}: {text}", flush=True)
