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


# ---- images with a chosen resource tree and section layout ----------------------------------


def resource_section(types, section_rva, reverse=False):
    """Serialises a resource tree for a section at `section_rva`. `types` lists (type, names) in
    table order, names lists (name, languages), languages lists (language, data); a type or a
    name is an ID (int) or a name (str). With `reverse` everything after the root directory is
    laid out back to front, so data and subdirectories come before the directories that point to
    them."""
    items = []  # (key, size) in layout order

    def entries_of(path):
        node = types
        for step in path:
            node = dict(node)[step]
        return node

    def walk(path, depth):
        entries = entries_of(path)
        items.append((("dir",) + path, 16 + 8 * len(entries)))
        for name, child in entries:
            if isinstance(name, str):
                items.append((("str",) + path + (name,), 2 + 2 * len(name)))
            if depth < 2:
                walk(path + (name,), depth + 1)
            else:
                items.append((("data",) + path + (name,), 16))
                items.append((("blob",) + path + (name,), len(child)))

    walk((), 0)
    if reverse:
        items[1:] = items[:0:-1]
    offsets, position = {}, 0
    for key, size in items:
        offsets[key] = position
        position += size + (-size % 4)
    out = bytearray(position)
    for key, _ in items:
        kind, path = key[0], key[1:]
        at = offsets[key]
        if kind == "dir":
            entries = entries_of(path)
            named = sum(isinstance(n, str) for n, _ in entries)
            chunk = struct.pack("<IIHHHH", 0, 0, 0, 0, named, len(entries) - named)
            for name, _ in entries:
                name_field = (0x80000000 | offsets[("str",) + path + (name,)]
                              if isinstance(name, str) else name)
                if len(path) < 2:
                    target = 0x80000000 | offsets[("dir",) + path + (name,)]
                else:
                    target = offsets[("data",) + path + (name,)]
                chunk += struct.pack("<II", name_field, target)
        elif kind == "str":
            chunk = struct.pack("<H", len(path[-1])) + path[-1].encode("utf-16-le")
        elif kind == "data":
            blob = dict(entries_of(path[:-1]))[path[-1]]
            chunk = struct.pack("<IIII", section_rva + offsets[("blob",) + path], len(blob), 0, 0)
        else:
            chunk = dict(entries_of(path[:-1]))[path[-1]]
        out[at:at + len(chunk)] = chunk
    return bytes(out)


def build_pe_image(types, pe32_plus=True, leading_section=False, reverse=False, payload=b""):
    """A PE image whose .rsrc section holds the tree `types` (see resource_section). With
    `leading_section` a .text section comes first, so the resources sit at another RVA and file
    offset than in build_pe."""
    headers_size = 0x200
    sections = []  # (name, rva, data)
    if leading_section:
        sections.append((b".text", 0x1000, b"\xc3" + b"\0" * 0x3FF))
    rsrc_rva = 0x3000 if leading_section else 0x1000
    rsrc_raw = resource_section(types, rsrc_rva, reverse)
    sections.append((b".rsrc", rsrc_rva, _align(rsrc_raw, 0x200)))

    opt_size = 240 if pe32_plus else 224
    coff = struct.pack("<HHIIIHH", 0x8664 if pe32_plus else 0x14C, len(sections), 0, 0, 0,
                       opt_size, 0x22 if pe32_plus else 0x102)
    image_size = rsrc_rva + len(_align(rsrc_raw, 0x1000))
    if pe32_plus:
        opt = struct.pack("<HBBIIIII", 0x20B, 14, 0, 0, 0, 0, 0, 0)
        opt += struct.pack("<QII", 0x140000000, 0x1000, 0x200)
    else:
        opt = struct.pack("<HBBIIIIII", 0x10B, 14, 0, 0, 0, 0, 0, 0, 0)
        opt += struct.pack("<III", 0x400000, 0x1000, 0x200)
    opt += struct.pack("<HHHHHHIIIIHH", 6, 0, 0, 0, 6, 0, 0, image_size, headers_size, 0, 2, 0)
    if pe32_plus:
        opt += struct.pack("<QQQQII", 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    else:
        opt += struct.pack("<IIIIII", 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    dirs = [(0, 0)] * 16
    dirs[2] = (rsrc_rva, len(rsrc_raw))
    opt += b"".join(struct.pack("<II", a, b) for a, b in dirs)
    table, body, raw_pointer = b"", b"", headers_size
    for name, rva, data in sections:
        table += struct.pack("<8sIIIIIIHHI", name, len(data), rva, len(data), raw_pointer, 0, 0,
                             0, 0, 0x40000040)
        body += data
        raw_pointer += len(data)
    dos = b"MZ" + b"\0" * 58 + struct.pack("<I", 0x40)
    headers = _align(dos + b"PE\0\0" + coff + opt + table, headers_size)
    return headers + body + payload
