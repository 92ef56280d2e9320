"""The little DAG-CBOR and CID handling the command line needs: decoding a
block for display, encoding a CAR header, CIDs between binary and text form,
and unsigned varints."""

import base64
import hashlib
import struct


class CID(bytes):
    """A CID in binary form; shows as its base32 text."""

    def __str__(self):
        return cid_text(self)

    __repr__ = __str__


def cid_text(binary):
    """The multibase base32 (lower case, "b" prefix) text of a binary CID."""
    return "b" + base64.b32encode(bytes(binary)).decode().lower().rstrip("=")


def cid_bytes(text):
    """The binary form of a CID's base32 text; ValueError when it is not one."""
    if not isinstance(text, str) or not text.startswith("b") or len(text) < 8:
        raise ValueError(f"not a CID: {text!r}")
    body = text[1:].upper()
    try:
        return base64.b32decode(body + "=" * (-len(body) % 8))
    except ValueError:
        raise ValueError(f"not a CID: {text!r}") from None


def sha256_cid(block):
    """The CIDv1 (DAG-CBOR, SHA2-256) of a block, binary."""
    return bytes([0x01, 0x71, 0x12, 0x20]) + hashlib.sha256(block).digest()


def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def read_varint(stream):
    """The next unsigned varint of a binary stream; None at a clean end."""
    shift = value = 0
    while True:
        b = stream.read(1)
        if not b:
            if shift:
                raise ValueError("truncated varint")
            return None
        value |= (b[0] & 0x7F) << shift
        if not b[0] & 0x80:
            return value
        shift += 7
        if shift > 63:
            raise ValueError("varint too long")


def read_cid_prefix(data):
    """Splits a CIDv1 off the front of `data`: (binary CID, rest)."""
    pos = 0
    fields = []
    for _ in range(3):  # version, codec, hash code
        shift = value = 0
        while True:
            if pos >= len(data):
                raise ValueError("truncated CID")
            b = data[pos]
            pos += 1
            value |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        fields.append(value)
    if fields[0] != 1:
        raise ValueError(f"unsupported CID version {fields[0]}")
    if pos >= len(data):
        raise ValueError("truncated CID")
    length = data[pos]
    end = pos + 1 + length
    if length >= 0x80 or end > len(data):
        raise ValueError("truncated CID")
    return bytes(data[:end]), data[end:]


def _head(major, n):
    if n < 24:
        return bytes([major << 5 | n])
    for extra, fmt in ((24, ">B"), (25, ">H"), (26, ">I"), (27, ">Q")):
        if n < 1 << (8 * struct.calcsize(fmt)):
            return bytes([major << 5 | extra]) + struct.pack(fmt, n)
    raise ValueError("integer too large")


def encode(value):
    """Canonical DAG-CBOR of ints, text, bytes, lists, text-keyed dicts,
    bools, None and CIDs (enough for a CAR header)."""
    if value is None:
        return b"\xf6"
    if value is True:
        return b"\xf5"
    if value is False:
        return b"\xf4"
    if isinstance(value, CID):
        return b"\xd8\x2a" + _head(2, len(value) + 1) + b"\x00" + value
    if isinstance(value, int):
        return _head(0, value) if value >= 0 else _head(1, -1 - value)
    if isinstance(value, bytes):
        return _head(2, len(value)) + value
    if isinstance(value, str):
        raw = value.encode()
        return _head(3, len(raw)) + raw
    if isinstance(value, list):
        return _head(4, len(value)) + b"".join(encode(v) for v in value)
    if isinstance(value, dict):
        keys = sorted(value, key=lambda k: (len(k.encode()), k.encode()))
        return _head(5, len(keys)) + b"".join(encode(k) + encode(value[k]) for k in keys)
    raise TypeError(f"cannot encode {type(value).__name__}")


def decode(data):
    """Decodes one DAG-CBOR value (links become CID); ValueError when the
    bytes are not one well-formed item."""
    value, end = _decode(memoryview(data), 0, 0)
    if end != len(data):
        raise ValueError("trailing bytes after the value")
    return value


def _decode(buf, pos, depth):
    if depth > 64:
        raise ValueError("nested too deeply")
    if pos >= len(buf):
        raise ValueError("truncated value")
    first = buf[pos]
    major, info = first >> 5, first & 0x1F
    pos += 1
    if major == 7:
        if info in (20, 21, 22):
            return (False, True, None)[info - 20], pos
        if info == 27:
            return struct.unpack(">d", buf[pos : pos + 8])[0], pos + 8
        raise ValueError(f"unsupported simple value {info}")
    if info < 24:
        n = info
    elif info <= 27:
        size = 1 << (info - 24)
        if pos + size > len(buf):
            raise ValueError("truncated value")
        n = int.from_bytes(buf[pos : pos + size], "big")
        pos += size
    else:
        raise ValueError("indefinite lengths are not DAG-CBOR")
    if major == 0:
        return n, pos
    if major == 1:
        return -1 - n, pos
    if major in (2, 3):
        if pos + n > len(buf):
            raise ValueError("truncated value")
        raw = bytes(buf[pos : pos + n])
        return (raw if major == 2 else raw.decode()), pos + n
    if major == 4:
        items = []
        for _ in range(n):
            item, pos = _decode(buf, pos, depth + 1)
            items.append(item)
        return items, pos
    if major == 5:
        out = {}
        for _ in range(n):
            key, pos = _decode(buf, pos, depth + 1)
            out[key], pos = _decode(buf, pos, depth + 1)
        return out, pos
    if major == 6 and n == 42:
        raw, pos = _decode(buf, pos, depth + 1)
        if not isinstance(raw, bytes) or raw[:1] != b"\x00":
            raise ValueError("malformed link")
        return CID(raw[1:]), pos
    raise ValueError(f"unsupported tag {n}")


def to_json(value):
    """A decoded value as JSON data: links as {"/": cid}, bytes as
    {"/": {"bytes": base64}}."""
    if isinstance(value, CID):
        return {"/": str(value)}
    if isinstance(value, bytes):
        return {"/": {"bytes": base64.b64encode(value).decode().rstrip("=")}}
    if isinstance(value, list):
        return [to_json(v) for v in value]
    if isinstance(value, dict):
        return {k: to_json(v) for k, v in value.items()}
    return value
