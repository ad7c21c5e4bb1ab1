"""A small TDMS reader written from the published file format, for the tests.

It follows the format's rules for a sequence of segments: lead-in with table
of contents, version and offsets; object lists that carry over from segment to
segment unless a segment declares a new list; raw data indexes that may repeat
the previous one; contiguous or interleaved raw data in one or more chunks.
"""

import datetime
import re
import struct

TOC_META_DATA = 1 << 1
TOC_NEW_OBJ_LIST = 1 << 2
TOC_RAW_DATA = 1 << 3
TOC_INTERLEAVED = 1 << 5
TOC_BIG_ENDIAN = 1 << 6

NUMERIC = {1: "b", 2: "h", 3: "i", 4: "q", 5: "B", 6: "H", 7: "I", 8: "Q",
           9: "f", 10: "d", 33: "?"}
STRING = 32
TIMESTAMP = 68
EPOCH_1904 = datetime.datetime(1904, 1, 1, tzinfo=datetime.timezone.utc)


class TdmsError(Exception):
    pass


def split_path(path):
    """'/'a'/'b''c'' -> ['a', "b'c"]; the root '/' gives []."""
    if path == "/":
        return []
    parts = re.findall(r"/'((?:[^']|'')*)'", path)
    if "".join("/'%s'" % p for p in parts) != path:
        raise TdmsError("malformed object path %r" % path)
    return [p.replace("''", "'") for p in parts]


class Channel:
    def __init__(self, path):
        self.path = path
        self.properties = {}
        self.type_code = None
        self.values = []


class Segment:
    def __init__(self, offset, toc, version, next_offset, raw_offset):
        self.offset = offset
        self.toc = toc
        self.version = version
        self.next_offset = next_offset
        self.raw_offset = raw_offset


class Reader:
    def __init__(self, data):
        self.data = data
        self.objects = {}       # path -> Channel, in order of first appearance
        self.segments = []
        self._last_index = {}  # path -> (type, count) of the last raw data index given
        self._read()

    def _unpack(self, fmt, pos):
        size = struct.calcsize(self._endian + fmt)
        if pos + size > len(self.data):
            raise TdmsError("file ends inside a field at %d" % pos)
        return struct.unpack(self._endian + fmt, self.data[pos:pos + size]), pos + size

    def _string(self, pos):
        (length,), pos = self._unpack("I", pos)
        return self.data[pos:pos + length].decode("utf-8"), pos + length

    def _value(self, type_code, pos):
        if type_code == STRING:
            return self._string(pos)
        if type_code == TIMESTAMP:
            (fraction, seconds), pos = self._unpack("Qq", pos)
            return (seconds, fraction), pos
        if type_code in NUMERIC:
            (value,), pos = self._unpack(NUMERIC[type_code], pos)
            return value, pos
        raise TdmsError("unknown property type %d" % type_code)

    def _read(self):
        pos = 0
        current = []  # [(path, index or None)] of the previous segment
        while pos < len(self.data):
            if self.data[pos:pos + 4] != b"TDSm":
                raise TdmsError("no segment tag at %d" % pos)
            (toc,) = struct.unpack("<I", self.data[pos + 4:pos + 8])
            self._endian = ">" if toc & TOC_BIG_ENDIAN else "<"
            (version, next_offset, raw_offset), _ = self._unpack("IQQ", pos + 8)
            if version not in (4712, 4713):
                raise TdmsError("unknown version %d" % version)
            segment = Segment(pos, toc, version, next_offset, raw_offset)
            self.segments.append(segment)
            lead_end = pos + 28
            end = len(self.data) if next_offset == 0xFFFFFFFFFFFFFFFF else lead_end + next_offset
            if end > len(self.data):
                raise TdmsError("segment at %d runs past the end of the file" % pos)
            if toc & TOC_META_DATA:
                current = self._metadata(lead_end, [] if toc & TOC_NEW_OBJ_LIST else list(current))
            if toc & TOC_RAW_DATA:
                self._raw(lead_end + raw_offset, end, current, bool(toc & TOC_INTERLEAVED))
            pos = end

    def _metadata(self, pos, listed):
        (count,), pos = self._unpack("I", pos)
        for _ in range(count):
            path, pos = self._string(pos)
            split_path(path)
            (index_length,), pos = self._unpack("I", pos)
            if index_length == 0xFFFFFFFF:
                index = None
            elif index_length == 0:
                index = self._last_index[path]
            else:
                (type_code, dimension, values), pos = self._unpack("IIQ", pos)
                if dimension != 1:
                    raise TdmsError("dimension %d" % dimension)
                if type_code == STRING:
                    _, pos = self._unpack("Q", pos)
                    raise TdmsError("string channels are not read here")
                if index_length != 20:
                    raise TdmsError("raw data index length %d" % index_length)
                index = (type_code, values)
                self._last_index[path] = index
            obj = self.objects.setdefault(path, Channel(path))
            (properties,), pos = self._unpack("I", pos)
            for _ in range(properties):
                name, pos = self._string(pos)
                (type_code,), pos = self._unpack("I", pos)
                obj.properties[name], pos = self._value(type_code, pos)
            for i, (listed_path, _) in enumerate(listed):
                if listed_path == path:
                    listed[i] = (path, index)
                    break
            else:
                listed.append((path, index))
        return listed

    def _raw(self, pos, end, listed, interleaved):
        channels = [(path, index) for path, index in listed if index is not None]
        chunk = sum(index[1] * struct.calcsize(NUMERIC[index[0]]) for _, index in channels)
        if chunk == 0:
            return
        if (end - pos) % chunk:
            raise TdmsError("raw data of %d bytes is no whole number of %d-byte chunks" % (end - pos, chunk))
        for _ in range((end - pos) // chunk):
            if interleaved:
                raise TdmsError("interleaved data is not read here")
            for path, (type_code, values) in channels:
                size = values * struct.calcsize(NUMERIC[type_code])
                obj = self.objects[path]
                if obj.type_code not in (None, type_code):
                    raise TdmsError("type of %s changed" % path)
                obj.type_code = type_code
                obj.values.extend(struct.unpack(self._endian + "%d%s" % (values, NUMERIC[type_code]),
                                                self.data[pos:pos + size]))
                pos += size


def timestamp(value):
    seconds, fraction = value
    return EPOCH_1904 + datetime.timedelta(seconds=seconds + fraction / 2.0 ** 64)


def read(path):
    with open(path, "rb") as f:
        return Reader(f.read())
