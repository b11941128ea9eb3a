"""The commit the release is built from, its one time, and the checkout's
fitness to be released."""
import dataclasses
import os
import subprocess
from pathlib import Path

from .common import Refused, run
from .tables import SOURCE


@dataclasses.dataclass
class Origin:
    """The commit, the one time and where each came from, by the build's own
    rule (cmake/source_date.cmake), and the git command that rule pins."""
    epoch: str
    date_from: str
    commit: str
    commit_time: str
    commit_from: str
    no_checkout: str
    git: list  # the pinned git command
    git_environment: dict  # what that command runs with

    @classmethod
    def find(cls, work):
        results = work / "source-date"
        results.mkdir(parents=True)
        run(["cmake", "-D", f"SOURCE_DIR={SOURCE}", "-D", f"OUTPUT_DIR={results}",
             "-P", str(SOURCE / "cmake/source_date.cmake")])
        read = lambda name: (results / name).read_text(encoding="utf-8").rstrip("\n")
        words = read("GIT_COMMAND").split("\n")
        start = words.index("git")
        settings = dict(word.split("=", 1) for word in words[:start])
        return cls(read("SOURCE_DATE_EPOCH"), read("SOURCE_DATE_FROM"), read("COMMIT"),
                   read("COMMIT_TIME"), read("COMMIT_FROM"), read("NO_CHECKOUT"), words[start:],
                   dict(os.environ, **settings))

    def git_output(self, *arguments, text=True):
        """What the pinned git prints, run in the source folder."""
        return subprocess.run(self.git + list(arguments), cwd=SOURCE, env=self.git_environment,
                              check=True, stdout=subprocess.PIPE, text=text).stdout

    def where(self):
        if self.date_from == "SOURCE_DATE_EPOCH":
            where = "the caller's SOURCE_DATE_EPOCH"
            if self.commit_time == self.epoch:
                where += ", the commit's time"
            elif self.commit_time:
                where += f", not the commit's time ({self.commit_time})"
            return where
        if self.date_from == "git":
            return "the commit's time, from git"
        return f"the commit's time, from {self.date_from} (a source archive)"


def check_checkout(origin):
    """Refuses a checkout whose tracked files differ from the commit, or
    whose own attributes would change what git archive packs."""
    changed = origin.git_output("status", "--porcelain", "--untracked-files=no")
    if changed.strip():
        raise Refused("tracked files are changed and not committed, so the release would not be "
                      f"the commit's:\n{changed.rstrip()}\n  Commit them or set them aside (git stash).")
    attributes = Path(SOURCE, origin.git_output("rev-parse", "--git-path", "info/attributes").rstrip("\n"))
    if attributes.is_file() and any(line.strip() and not line.strip().startswith("#")
                                    for line in attributes.read_text(errors="replace").splitlines()):
        raise Refused(f"{attributes} would change what git archive packs; empty it.")
