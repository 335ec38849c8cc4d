"""A plain Python reader and writer of the Encoder's state bytes, so tests can compare states
without regard to the order of hash-table entries and build states by hand."""

import struct


def u64(x):
    """A count or code as the state writes it: eight bytes, little-endian."""
    return struct.pack("<Q", x)


def parse_state(data: bytes):
    """Returns (text_columns, encode_maps, decode_maps, strategy); the maps are dicts of dicts
    (code None for a missing marker) and text_columns is None when the state has no
    EncodingInfo. Raises on any malformed state."""
    pos = 0

    def take(n):
        nonlocal pos
        if pos + n > len(data):
            raise ValueError("short state")
        chunk = data[pos:pos + n]
        pos += n
        return chunk

    def read_u64():
        return struct.unpack("<Q", take(8))[0]

    def text():
        return take(read_u64()).decode("utf-8")

    text_columns = encode_maps = decode_maps = None
    if take(1) == b"\x01":
        text_columns = [read_u64() for _ in range(read_u64())]
        encode_maps = {}
        for _ in range(read_u64()):
            column, table = read_u64(), {}
            for _ in range(read_u64()):
                key = text()
                table[key] = read_u64() if take(1) == b"\x01" else None
            encode_maps[column] = table
        decode_maps = {}
        for _ in range(read_u64()):
            column, table = read_u64(), {}
            for _ in range(read_u64()):
                code = read_u64()
                table[code] = text()
            decode_maps[column] = table
    strategy = struct.unpack("<I", take(4))[0]
    return text_columns, encode_maps, decode_maps, strategy


def build_state(text_columns, encode_maps, decode_maps, strategy=0):
    """The state bytes of an EncodingInfo given as lists and dicts, entries in dict order."""
    def text(s):
        raw = s.encode("utf-8", "surrogatepass") if isinstance(s, str) else s
        return u64(len(raw)) + raw

    out = [b"\x01", u64(len(text_columns))] + [u64(c) for c in text_columns]
    out.append(u64(len(encode_maps)))
    for column, table in encode_maps.items():
        out += [u64(column), u64(len(table))]
        for key, code in table.items():
            out += [text(key), b"\x00" if code is None else b"\x01" + u64(code)]
    out.append(u64(len(decode_maps)))
    for column, table in decode_maps.items():
        out += [u64(column), u64(len(table))]
        for code, key in table.items():
            out += [u64(code), text(key)]
    out.append(struct.pack("<I", strategy))
    return b"".join(out)


def encoding_of(encoder):
    """The EncodingInfo held by an Encoder, read from its state, order-free."""
    return parse_state(encoder.__getstate__())[:3]
