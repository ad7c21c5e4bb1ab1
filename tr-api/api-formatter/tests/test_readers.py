"""Files written through CFormatter, opened by independent readers: Python's
wave and csv modules, sox/soxi, and a TDMS reader written from the format."""

import array
import csv
import datetime
import os
import random
import struct
import subprocess
import sys
import wave

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import tdms_reader  # noqa: E402

FIXTURE = os.environ.get("TR_FORMATTER_FIXTURE")
pytestmark = pytest.mark.skipif(not FIXTURE, reason="TR_FORMATTER_FIXTURE not set")

WAV, TDMS, CSV = 0, 1, 2
CHANNEL = {"CH_%d" % (i + 1): i for i in range(10)}
CHANNEL.update(TIME=10, INDEX=11)


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def channel(name, type_name, values, label=""):
    words = [float.hex(float(v)) if type_name in ("FLOAT", "DOUBLE") else str(int(v)) for v in values]
    return "channel %d %s %s %s" % (CHANNEL[name], type_name, label.encode().hex() or "-", " ".join(words))


def run(commands, results=None):
    """Runs the fixture; every open, write and close must succeed unless
    `results` lists the expected "<command> <0|1>" lines."""
    done = subprocess.run([FIXTURE], input="\n".join(commands) + "\n", text=True,
                          capture_output=True, check=True)
    if results is None:
        assert "0" not in [line.split()[1] for line in done.stdout.split("\n") if line], done.stdout
    else:
        assert done.stdout.split("\n")[:-1] == results, done.stdout
    return done


def blocks(mode, rate, path, block_list, endian=None):
    commands = ["formatter %d %d" % (mode, rate)]
    if endian is not None:
        commands.append("endian %d" % endian)
    commands.append("open %s" % path)
    for block in block_list:
        commands.append("clear")
        commands.extend(block)
        commands.append("write")
    commands.append("close")
    return run(commands)


def soxi(path, flag):
    return subprocess.run(["soxi", flag, str(path)], capture_output=True, text=True,
                          check=True).stdout.strip()


def sox_raw(path, *encoding):
    return subprocess.run(["sox", str(path), "-t", "raw", *encoding, "-L", "-"],
                          capture_output=True, check=True).stdout


# --- WAV ---------------------------------------------------------------------

def test_wav_8_bit_in_wave_and_sox(tmp_path):
    rng = random.Random(1)
    path = tmp_path / "u8.wav"
    frames = b""
    block_list = []
    for _ in range(2):
        a = [rng.randrange(256) for _ in range(1000)]
        b = [rng.randrange(256) for _ in range(1000)]
        block_list.append([channel("CH_1", "UI8", a), channel("CH_2", "UI8", b)])
        frames += bytes(v for pair in zip(a, b) for v in pair)
    blocks(WAV, 125000, path, block_list)

    with wave.open(str(path), "rb") as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()) == (2, 1, 125000, 2000)
        assert w.readframes(2000) == frames
    assert soxi(path, "-r") == "125000"
    assert soxi(path, "-c") == "2"
    assert soxi(path, "-b") == "8"
    assert soxi(path, "-s") == "2000"
    assert soxi(path, "-e") == "Unsigned Integer PCM"
    assert sox_raw(path, "-e", "unsigned", "-b", "8") == frames


def test_wav_16_bit_with_unsupported_channel(tmp_path):
    rng = random.Random(2)
    path = tmp_path / "s16.wav"
    expected = []
    block_list = []
    for _ in range(3):
        bytes_ = [rng.randrange(256) for _ in range(700)]
        words = [rng.randrange(65536) for _ in range(500)]
        block_list.append([channel("CH_2", "I32", [1, 2, 3]), channel("CH_4", "UI16", words),
                           channel("CH_1", "UI8", bytes_), channel("INDEX", "UI32", range(700))])
        words += [0] * 200  # the shorter channel carries 0
        for byte, word in zip(bytes_, words):
            expected += [struct.unpack("<h", struct.pack("<H", byte << 8))[0],
                         struct.unpack("<h", struct.pack("<H", word))[0]]
    done = blocks(WAV, 44100, path, block_list)
    assert done.stderr.count("Unsupported format int32 for channel 2\n") == 3

    with wave.open(str(path), "rb") as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()) == (2, 2, 44100, 2100)
        samples = array.array("h", w.readframes(2100))
    assert sys.byteorder == "little"
    assert samples.tolist() == expected
    assert soxi(path, "-b") == "16"
    assert soxi(path, "-e") == "Signed Integer PCM"
    assert soxi(path, "-s") == "2100"
    assert array.array("h", sox_raw(path, "-e", "signed", "-b", "16")).tolist() == expected


def test_wav_float_in_sox(tmp_path):
    rng = random.Random(3)
    path = tmp_path / "float.wav"
    expected = []
    block_list = []
    for _ in range(2):
        floats = [f32(rng.uniform(-1, 1)) for _ in range(400)]
        doubles = [rng.uniform(-1, 1) for _ in range(300)]
        words = [rng.choice([rng.randrange(0, 0x8000), rng.randrange(0x8001, 0x10000)]) for _ in range(400)]
        bytes_ = [rng.choice([rng.randrange(0, 0x80), rng.randrange(0x81, 0x100)]) for _ in range(400)]
        block_list.append([channel("CH_5", "UI8", bytes_), channel("CH_1", "FLOAT", floats),
                           channel("CH_4", "UI16", words), channel("CH_2", "DOUBLE", doubles)])
        doubles += [0.0] * 100
        for i in range(400):
            signed_word = words[i] - 65536 if words[i] >= 0x8000 else words[i]
            signed_byte = bytes_[i] - 256 if bytes_[i] >= 0x80 else bytes_[i]
            expected += [floats[i], f32(doubles[i]), f32(signed_word / 32767.0), f32(signed_byte / 127.0)]
    blocks(WAV, 250000, path, block_list)

    assert soxi(path, "-r") == "250000"
    assert soxi(path, "-c") == "4"
    assert soxi(path, "-b") == "32"
    assert soxi(path, "-e") == "Floating Point PCM"
    assert soxi(path, "-s") == "800"
    # sox passes samples through its 32-bit integer form and back to float:
    # equal within half a float step near 1.0.
    got = array.array("f", sox_raw(path, "-e", "floating-point", "-b", "32")).tolist()
    assert len(got) == len(expected)
    assert max(abs(g - e) for g, e in zip(got, expected)) <= 2.0 ** -25


# --- CSV ---------------------------------------------------------------------

def test_csv_in_csv_module(tmp_path):
    rng = random.Random(4)
    path = tmp_path / "table.csv"
    block_list = []
    rows = []
    for block in range(2):
        n = 50
        index = list(range(block * n, block * n + n))
        time = [i / 125000.0 for i in index]
        volts = [f32(rng.uniform(-5, 5)) for _ in range(n)]
        counts = [rng.randrange(-2 ** 63, 2 ** 63) for _ in range(n)]
        short = [rng.randrange(256) for _ in range(n - 10)]
        block_list.append([channel("CH_3", "UI8", short), channel("CH_2", "I64", counts, 'n,"q"'),
                           channel("CH_1", "FLOAT", volts, "U [V]"), channel("TIME", "DOUBLE", time),
                           channel("INDEX", "UI32", index)])
        short += [0] * 10
        for i in range(n):
            rows.append([str(index[i]), "%f" % time[i], "%f" % volts[i], str(counts[i]), str(short[i])])
    blocks(CSV, 125000, path, block_list)

    raw = path.read_bytes()
    assert raw.count(b"\r\n") == 101 and raw.endswith(b"\r\n") and b"\n" not in raw.replace(b"\r\n", b"")
    with open(path, newline="") as f:
        table = list(csv.reader(f))
    assert table[0] == ["INDEX", "TIME", "U [V]", 'n,"q"', "CH3"]
    assert table[1:] == rows


# --- TDMS --------------------------------------------------------------------

TYPE_OF = {"UI8": 1, "UI16": 2, "UI32": 7, "I32": 3, "UI64": 8, "I64": 4, "FLOAT": 9, "DOUBLE": 10}


def signed(value, bits):
    return value - (1 << bits) if value >= 1 << (bits - 1) else value


def test_tdms_every_type_property_and_value(tmp_path):
    rng = random.Random(5)
    path = tmp_path / "capture.tdms"
    makers = {
        "UI8": lambda: rng.randrange(256), "UI16": lambda: rng.randrange(65536),
        "UI32": lambda: rng.randrange(2 ** 32), "I32": lambda: rng.randrange(-2 ** 31, 2 ** 31),
        "UI64": lambda: rng.randrange(2 ** 64), "I64": lambda: rng.randrange(-2 ** 63, 2 ** 63),
        "FLOAT": lambda: f32(rng.uniform(-1e6, 1e6)), "DOUBLE": lambda: rng.uniform(-1e300, 1e300),
    }
    layout = [("CH_1", "UI8", ""), ("CH_2", "UI16", ""), ("CH_3", "UI32", "it's"), ("CH_4", "I32", ""),
              ("CH_5", "UI64", ""), ("CH_6", "I64", "I 64"), ("CH_7", "FLOAT", ""), ("CH_8", "DOUBLE", ""),
              ("TIME", "DOUBLE", ""), ("INDEX", "UI32", "")]
    expected = {}
    block_list = []
    for block in range(3):
        commands = []
        # The last block leaves out two channels: a changed object list.
        for name, type_name, label in layout if block < 2 else layout[2:]:
            values = [makers[type_name]() for _ in range(17 + block)]
            commands.append(channel(name, type_name, values, label))
            key = label or {"TIME": "TIME", "INDEX": "INDEX"}.get(name, "CH%d" % (CHANNEL.get(name, 0) + 1))
            if type_name == "UI8":
                values = [signed(v, 8) for v in values]
            if type_name == "UI16":
                values = [signed(v, 16) for v in values]
            expected.setdefault(key, (type_name, []))[1].extend(values)
        block_list.append(commands)
    before = datetime.datetime.now(datetime.timezone.utc)
    blocks(TDMS, 125000000, path, block_list)
    after = datetime.datetime.now(datetime.timezone.utc)

    reader = tdms_reader.read(path)
    assert len(reader.segments) == 3
    assert [hex(s.toc) for s in reader.segments] == ["0xa", "0xa", "0xe"]
    group = reader.objects["/'Group'"]
    assert group.properties["osc_rate"] == 125000000
    stamp = tdms_reader.timestamp(group.properties["time"])
    assert before - datetime.timedelta(seconds=1) <= stamp <= after
    channels = {tdms_reader.split_path(p)[1]: o for p, o in reader.objects.items() if p != "/'Group'"}
    assert sorted(channels) == sorted(expected)
    for key, (type_name, values) in expected.items():
        assert channels[key].type_code == TYPE_OF[type_name], key
        assert channels[key].values == values, key
    assert [tdms_reader.split_path(p) for p in reader.objects][:4] == [
        ["Group"], ["Group", "CH1"], ["Group", "CH2"], ["Group", "it's"]]


def test_tdms_worked_sizes(tmp_path):
    path = tmp_path / "one.tdms"
    values = [f32(i * 0.25) for i in range(1000)]
    blocks(TDMS, 1000, path, [[channel("CH_1", "FLOAT", values)]])
    assert path.stat().st_size == 4146
    reader = tdms_reader.read(path)
    (segment,) = reader.segments
    assert (segment.toc, segment.version, segment.raw_offset, segment.next_offset) == (0x0A, 4713, 118, 4118)
    assert reader.objects["/'Group'/'CH1'"].values == values
    assert list(reader.objects["/'Group'"].properties) == ["osc_rate", "time"]


def test_tdms_reset_on_the_same_file(tmp_path):
    path = tmp_path / "reset.tdms"
    run(["formatter %d 1000" % TDMS, "open %s" % path,
         channel("CH_1", "I32", [1, 2]), channel("CH_2", "I32", [3, 4]), "write",
         "reset", "clear", channel("CH_1", "I32", [5, 6]), "write", "close"])
    reader = tdms_reader.read(path)
    # The second segment declares its own list: no phantom CH2 values.
    assert [hex(s.toc) for s in reader.segments] == ["0xa", "0xe"]
    assert reader.objects["/'Group'/'CH1'"].values == [1, 2, 5, 6]
    assert reader.objects["/'Group'/'CH2'"].values == [3, 4]


@pytest.mark.parametrize("between", [[], ["reset"]], ids=["blocks", "reset_on_the_same_file"])
def test_tdms_type_change_refused_and_file_still_readable(tmp_path, between):
    path = tmp_path / "types.tdms"
    done = run(["formatter %d 1000" % TDMS, "open %s" % path,
                channel("CH_1", "FLOAT", [0.5, 1.5]), "write", *between,
                "clear", channel("CH_1", "DOUBLE", [2.5]), "write",
                "clear", channel("CH_1", "FLOAT", [3.5]), "write", "close"],
               results=["open 1", "write 1", "write 0", "write 1", "close 1"])
    assert done.stderr == ("[ERROR] CTDMSWriter: channel CH1 changed its sample type within one output, "
                           "write rejected\n")
    reader = tdms_reader.read(path)
    assert len(reader.segments) == 2
    assert reader.objects["/'Group'/'CH1'"].type_code == 9
    assert reader.objects["/'Group'/'CH1'"].values == [0.5, 1.5, 3.5]
