"""A strict reader of ASN.1 DER: definite, shortest lengths only, every byte
accounted for, so that one structure has one encoding and nothing can hide
between its elements."""
import calendar
import re
import time

OBJECT_IDENTIFIER, SEQUENCE, SET, OCTET_STRING, INTEGER = 0x06, 0x30, 0x31, 0x04, 0x02
UTC_TIME, GENERALIZED_TIME = 0x17, 0x18


class Malformed(ValueError):
    """Bytes that are not DER."""


def context(number, constructed=True):
    """The tag byte of [number], constructed or primitive."""
    return 0xA0 + number if constructed else 0x80 + number


class Element:
    """One TLV element inside data: its tag byte, where it starts, where its
    value starts, and where it ends."""

    def __init__(self, data, start, value_start, end):
        self.data, self.start, self.value_start, self.end = data, start, value_start, end
        self.tag = data[start]

    @property
    def value(self):
        return self.data[self.value_start:self.end]

    @property
    def encoded(self):
        return self.data[self.start:self.end]

    @property
    def constructed(self):
        return bool(self.tag & 0x20)

    def children(self):
        """The elements of a constructed value, which must fill it."""
        if not self.constructed:
            raise Malformed(f"element of tag {self.tag:#x} at {self.start} is not constructed")
        return elements(self.data, self.value_start, self.end)

    def expect(self, tag):
        if self.tag != tag:
            raise Malformed(f"tag {self.tag:#x} at {self.start}, not {tag:#x}")
        return self


def element(data, start, end):
    """The element at start, which must end by end."""
    if end - start < 2:
        raise Malformed(f"no element at {start}")
    if data[start] & 0x1F == 0x1F:
        raise Malformed(f"a tag of several bytes at {start}")
    first = data[start + 1]
    if first < 0x80:
        length, value_start = first, start + 2
    else:
        count = first & 0x7F
        if count == 0 or count > 4 or start + 2 + count > end:
            raise Malformed(f"an indefinite or overlong length at {start}")
        length = int.from_bytes(data[start + 2:start + 2 + count], "big")
        if length < 0x80 or length >> (8 * (count - 1)) == 0:
            raise Malformed(f"a length not in its shortest form at {start}")
        value_start = start + 2 + count
    if value_start + length > end:
        raise Malformed(f"an element at {start} runs past its container")
    return Element(data, start, value_start, value_start + length)


def elements(data, start, end):
    """The elements that fill data[start:end] exactly."""
    found = []
    while start < end:
        found.append(element(data, start, end))
        start = found[-1].end
    return found


def parse(data):
    """The one element that data holds, with nothing after it."""
    data = bytes(data)
    whole = element(data, 0, len(data))
    if whole.end != len(data):
        raise Malformed(f"{len(data) - whole.end} bytes after the element")
    return whole


def oid(item):
    """An OBJECT IDENTIFIER's dotted form."""
    value = item.expect(OBJECT_IDENTIFIER).value
    if not value or value[-1] & 0x80:
        raise Malformed(f"the object identifier at {item.start} is empty or cut short")
    numbers, current = [], 0
    for byte in value:
        current = (current << 7) | (byte & 0x7F)
        if not byte & 0x80:
            numbers.append(current)
            current = 0
    first = min(numbers[0] // 40, 2)
    return ".".join(map(str, [first, numbers[0] - 40 * first, *numbers[1:]]))


def time_of(item):
    """A UTCTime or GeneralizedTime (in UTC, any fraction of a second
    dropped) in seconds since the epoch."""
    text = item.value.decode("ascii", "replace")
    if item.tag == UTC_TIME:
        text = ("19" if text[:2].isdigit() and int(text[:2]) >= 50 else "20") + text
    elif item.tag != GENERALIZED_TIME:
        raise Malformed(f"tag {item.tag:#x} at {item.start} is no time")
    found = re.fullmatch(r"(\d{14})(\.\d+)?Z", text)
    if not found:
        raise Malformed(f"the time {text!r} at {item.start} is not in UTC to the second")
    try:
        return calendar.timegm(time.strptime(found[1], "%Y%m%d%H%M%S"))
    except ValueError as error:
        raise Malformed(f"the time {text!r} at {item.start} is no date: {error}") from error
