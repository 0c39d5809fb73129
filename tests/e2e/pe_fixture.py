"""Builds small PE files (PE32 or PE32+) whose version resource carries a chosen fixed file
version, for tests that need a target executable of a known version."""
import struct

RT_VERSION = 16


def _utf16z(text):
    return text.encode("utf-16-le") + b"\0\0"


def _align(data, n):
    return data + b"\0" * (-len(data) % n)


def version_info(file_version, product_version=None):
    """VS_VERSIONINFO with VS_FIXEDFILEINFO for versions given as "a.b.c.d"."""
    def split(v):
        a, b, c, d = (int(x) for x in v.split("."))
        return (a << 16) | b, (c << 16) | d
    fms, fls = split(file_version)
    pms, pls = split(product_version or file_version)
    fixed = struct.pack("<13I", 0xFEEF04BD, 0x00010000, fms, fls, pms, pls,
                        0x3F, 0, 0x40004, 1, 0, 0, 0)
    body = _align(_utf16z("VS_VERSION_INFO"), 1)
    header_len = 6 + len(body)
    pad = b"\0" * (-header_len % 4)
    total = header_len + len(pad) + len(fixed)
    return struct.pack("<HHH", total, len(fixed), 0) + body + pad + fixed


def build_pe(file_version="1.0.0.0", pe32_plus=True, payload=b"", extra_size=0,
             version_blob=None):
    """A PE image with one .rsrc section holding RT_VERSION/1/0x409. `payload` and
    `extra_size` zero bytes are appended after the section (overlay), to vary size and digest."""
    blob = version_blob if version_blob is not None else version_info(file_version)
    section_rva = 0x1000
    # Resource tree: root -> type 16 -> name 1 -> language 0x409 -> data entry.
    def directory(entry_id, target):
        return struct.pack("<IIHHHH", 0, 0, 0, 0, 0, 1) + struct.pack("<II", entry_id, target)
    root = directory(RT_VERSION, 0x80000000 | 24)
    level2 = directory(1, 0x80000000 | 48)
    level3 = directory(0x409, 72)
    data_offset = 72 + 16
    data_entry = struct.pack("<IIII", section_rva + data_offset, len(blob), 0, 0)
    rsrc = _align(root + level2 + level3 + data_entry + blob, 0x200)

    headers_size = 0x200
    magic = 0x20B if pe32_plus else 0x10B
    opt_size = 240 if pe32_plus else 224
    coff = struct.pack("<HHIIIHH", 0x8664 if pe32_plus else 0x14C, 1, 0, 0, 0, opt_size,
                       0x22 if pe32_plus else 0x102)
    image_size = section_rva + len(rsrc)
    if pe32_plus:
        opt = struct.pack("<HBBIIIII", magic, 14, 0, 0, 0, 0, 0, 0)
        opt += struct.pack("<QII", 0x140000000, 0x1000, 0x200)
    else:
        opt = struct.pack("<HBBIIIIII", magic, 14, 0, 0, 0, 0, 0, 0, 0)
        opt += struct.pack("<III", 0x400000, 0x1000, 0x200)
    opt += struct.pack("<HHHHHHIIIIHH", 6, 0, 0, 0, 6, 0, 0, image_size, headers_size, 0, 2, 0)
    if pe32_plus:
        opt += struct.pack("<QQQQII", 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    else:
        opt += struct.pack("<IIIIII", 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    dirs = [(0, 0)] * 16
    dirs[2] = (section_rva, len(root + level2 + level3 + data_entry + blob))
    opt += b"".join(struct.pack("<II", a, b) for a, b in dirs)
    assert len(opt) == opt_size
    section = struct.pack("<8sIIIIIIHHI", b".rsrc", len(rsrc), section_rva, len(rsrc),
                          headers_size, 0, 0, 0, 0, 0x40000040)
    dos = b"MZ" + b"\0" * 58 + struct.pack("<I", 0x40)
    headers = _align(dos + b"PE\0\0" + coff + opt + section, headers_size)
    return headers + rsrc + payload + b"\0" * extra_size


def write_pe(path, file_version="1.0.0.0", **kwargs):
    with open(path, "wb") as out:
        out.write(build_pe(file_version, **kwargs))
    return path
