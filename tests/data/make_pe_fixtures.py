#!/usr/bin/env python3
"""Writes the PE fixtures of the version reader's tests into tests/data/pe (or the folder given),
and checks every one that has a version against pefile, the independent reader. The files are
committed; run this again only to change them."""
import sys
from pathlib import Path

import pefile

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import pe_fixture  # noqa: E402

V = pe_fixture.version_info


def mixed_tree(first_name=7):
    """Other types around RT_VERSION, a named type first, two names and two languages."""
    return [
        ("MYDATA", [(1, [(0, b"hello")])]),
        (3, [(1, [(0x409, b"icon")])]),
        (16, [(first_name, [(0x409, V("2.0.0.1")), (0x407, V("9.9.9.9"))]),
              (1, [(0x409, V("8.8.8.8"))])]),
        (24, [(1, [(0x409, b"<xml/>")])]),
    ]


def bad_signature():
    blob = bytearray(V("1.2.3.4"))
    blob[40:44] = (0x12345678).to_bytes(4, "little")
    return bytes(blob)


FIXTURES = {
    "pe32plus.exe": (pe_fixture.build_pe("1.2.3.4", pe32_plus=True), "1.2.3.4"),
    "pe32.exe": (pe_fixture.build_pe("65535.0.255.65534", pe32_plus=False),
                 "65535.0.255.65534"),
    "mixed_pe32.exe": (pe_fixture.build_pe_image(mixed_tree(), pe32_plus=False,
                                                 leading_section=True, reverse=True), "2.0.0.1"),
    "mixed_pe32plus.exe": (pe_fixture.build_pe_image(mixed_tree(), pe32_plus=True), "2.0.0.1"),
    "named_first.exe": (pe_fixture.build_pe_image(mixed_tree(first_name="VERSION"),
                                                  leading_section=True), "2.0.0.1"),
    "no_version.exe": (pe_fixture.build_pe_image(mixed_tree()[:2] + mixed_tree()[3:]), None),
    "bad_signature.exe": (pe_fixture.build_pe(version_blob=bad_signature()), None),
}


def pefile_version(data):
    pe = pefile.PE(data=data)
    infos = getattr(pe, "VS_FIXEDFILEINFO", None)
    if not infos:
        return None
    info = infos[0]
    return "%d.%d.%d.%d" % (info.FileVersionMS >> 16, info.FileVersionMS & 0xFFFF,
                            info.FileVersionLS >> 16, info.FileVersionLS & 0xFFFF)


def main():
    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent / "pe"
    folder.mkdir(parents=True, exist_ok=True)
    for name, (data, version) in FIXTURES.items():
        if version is not None and pefile_version(data) != version:
            raise SystemExit(f"{name}: pefile reads {pefile_version(data)}, expected {version}")
        (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
