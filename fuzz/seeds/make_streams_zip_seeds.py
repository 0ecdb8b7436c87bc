"""Writes the seeds of the streams_zip fuzz target: small archives (and
broken variants of them) prefixed with a list of stream operations."""
import io
import os
import struct
import zipfile

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "streams_zip")
os.makedirs(here, exist_ok=True)

OPS = bytes([0, 3, 1, 0, 2, 1, 0, 5, 3, 250, 4, 0, 1, 0, 6, 1, 5, 2, 0, 1, 3, 40, 0, 2])


def archive(entries, method=zipfile.ZIP_DEFLATED):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", method) as z:
        for name, data in entries:
            z.writestr(name, data)
    return b.getvalue()


def seed(name, zip_bytes, ops=OPS):
    with open(os.path.join(here, name), "wb") as f:
        f.write(struct.pack("<H", len(ops)) + ops + zip_bytes)


text = b"".join(b"line %d\n" % i for i in range(40))
good = archive([("a.txt", text), ("dir/b.bin", bytes(range(256))), ("c", b"x\n\ny")])
seed("deflated", good)
seed("stored", archive([("a.txt", text), ("e", b"")], zipfile.ZIP_STORED))
seed("bzip2", archive([("z", text)], zipfile.ZIP_BZIP2))
seed("truncated", good[: len(good) // 2])
seed("no_end_record", good[:-22])
end = good.rfind(b"PK\x05\x06")
bad_cd = bytearray(good)
struct.pack_into("<I", bad_cd, end + 16, 0x7FFFFFF0)  # central directory offset far away
seed("bad_cdir_offset", bytes(bad_cd))
bad_count = bytearray(good)
struct.pack_into("<H", bad_count, end + 10, 0xFFFF)
seed("bad_count", bytes(bad_count))
seed("end_record_at_tail", good + b"PK\x05\x06")  # a signature with no room for its record
long_comment = bytearray(good)
struct.pack_into("<H", long_comment, end + 20, 0xFFFF)
seed("comment_too_long", bytes(long_comment))
damaged = bytearray(good)
for i in range(40, 80):
    damaged[i] ^= 0x5A
seed("damaged_data", bytes(damaged))
bad_local = bytearray(good)
cd = good.find(b"PK\x01\x02")
struct.pack_into("<I", bad_local, cd + 42, len(good) - 10)  # local header near the end
seed("bad_local_offset", bytes(bad_local))
seed("empty", b"")


def declaring(payload, packed, declared):
    """One deflated entry whose headers declare `declared` bytes while its
    data inflates to `payload`, followed by filler up to `packed` bytes."""
    import zlib
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    data = c.compress(payload) + c.flush()
    data += b"\x5a" * (packed - len(data))
    sizes = struct.pack("<III", zlib.crc32(payload), packed, declared)
    local = struct.pack("<IHHHHH", 0x04034B50, 20, 0, 8, 0, 0) + sizes + struct.pack("<HH", 1, 0) + b"d"
    cdir = struct.pack("<IHHHHHH", 0x02014B50, 20, 20, 0, 8, 0, 0) + sizes
    cdir += struct.pack("<HHHHHII", 1, 0, 0, 0, 0, 0, 0) + b"d"
    return local + data + cdir + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(cdir), len(local) + len(data), 0)


# Reads above 1 MiB of deflated entries grow the buffer as the bytes arrive:
# whole reads first, again after a seek to the start, then a short one.
WHOLE = bytes([6, 1, 2, 0, 6, 1, 2, 0, 0, 3, 6, 1])
seed("declared_beyond_data", declaring(text, 2048, 2_000_000), WHOLE)
seed("large_inflate", archive([("zeros", bytes(3 << 20))]), WHOLE)


def zip64(entries):
    """An archive with ZIP64 end records whose entries keep every size and
    offset in their ZIP64 extra fields (the 32-bit fields hold 0xFFFFFFFF)."""
    import zlib
    body, cdir = b"", b""
    for name, data, method in entries:
        packed = zlib.compressobj(9, zlib.DEFLATED, -15) if method == 8 else None
        stored = packed.compress(data) + packed.flush() if packed else data
        n = name.encode()
        crc = zlib.crc32(data)
        extra = struct.pack("<HHQQ", 1, 16, len(data), len(stored))
        body_at = len(body)
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, method, 0, 0, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                            len(n), len(extra)) + n + extra + stored
        cextra = struct.pack("<HHQQQ", 1, 24, len(data), len(stored), body_at)
        cdir += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0, method, 0, 0, crc, 0xFFFFFFFF,
                            0xFFFFFFFF, len(n), len(cextra), 0, 0, 0, 0, 0xFFFFFFFF) + n + cextra
    at = len(body) + len(cdir)
    count = len(entries)
    end64 = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, len(cdir), len(body))
    locator = struct.pack("<IIQI", 0x07064B50, 0, at, 1)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return body + cdir + end64 + locator + end


seed("zip64", zip64([("a.txt", text, 0), ("dir/b.bin", bytes(range(256)) * 8, 8), ("c", b"x\n\ny", 8)]))
flagged = bytearray(good)
struct.pack_into("<H", flagged, 6, 1)  # the first entry encrypted, in its local header
struct.pack_into("<H", flagged, cd + 8, 1)  # and in its directory record
seed("encrypted", bytes(flagged))
bad_crc = bytearray(good)
struct.pack_into("<I", bad_crc, cd + 16, struct.unpack_from("<I", good, cd + 16)[0] ^ 1)
seed("bad_crc", bytes(bad_crc))
