"""How the rebuild speaks: every line it prints quoted, so that no byte a
stranger wrote (a file name, a field, a build's message) reaches the
terminal as it is."""
import re

from releasing.common import Refused, speaker

__all__ = ["Refused", "say", "shown", "show", "plain_name", "release_path"]

_say = speaker("rebuild")
NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._+~-]*")


def shown(text):
    """text with backslashes and every character that is not printable
    (control, format, separator, unassigned) escaped as Python writes it."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "surrogateescape")
    return "".join("\\\\" if c == "\\" else c if c.isprintable() else ascii(c)[1:-1] for c in str(text))


def say(text):
    _say(shown(text))


def show(text=""):
    print(shown(text), flush=True)


def plain_name(name, what):
    """A file name that stays in the folder it is looked up in."""
    if not NAME.fullmatch(name) or name in (".", ".."):
        raise Refused(f"the buildinfo's {what} {name!r} is not a plain file name")
    return name


def release_path(name, what):
    """A path under the release's folder: plain names joined by slashes
    (an index of the release's apt repository under dists/, say)."""
    parts = name.split("/")
    if len(parts) > 8 or not all(NAME.fullmatch(part) and part not in (".", "..") for part in parts):
        raise Refused(f"the {what} {name!r} is not a plain file name or a path of plain names under the release")
    return name
