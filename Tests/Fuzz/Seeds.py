#!/usr/bin/env python3
# Writes the seed corpora of the fuzz targets (Tests/Fuzz/corpus/<target>/). The seeds are
# committed; run this again only to change them. Each seed is one small, well-formed input of the
# layout its target's header comment describes, so that the fuzzer starts from the paths a sound
# input takes.
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    path = os.path.join(HERE, 'corpus', target)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), 'wb') as f:
        f.write(data)


# --- PdbNameFuzz: name buffer size, then a PE image with a CodeView entry ---------------------

def pe_image(pdb, codeview=b'RSDS', pe32plus=True, dos=True):
    lfanew = 0x40 if dos else 0
    opt_size = 240 if pe32plus else 224
    headers = lfanew + 4 + 20 + opt_size
    debug_rva = (headers + 15) & ~15
    cv_rva = debug_rva + 28
    fixed = {b'RSDS': 24, b'NB10': 16, b'MTOC': 20}[codeview]
    cv = codeview + bytes(fixed - 4) + pdb + b'\0'
    size = cv_rva + len(cv)
    image = bytearray(size)
    if dos:
        image[0:2] = b'MZ'
        struct.pack_into('<I', image, 0x3C, lfanew)
    struct.pack_into('<I', image, lfanew, 0x00004550)
    struct.pack_into('<HHIIIHH', image, lfanew + 4, 0x8664 if pe32plus else 0x14C, 0, 0, 0, 0, opt_size, 0x22)
    opt = lfanew + 24
    struct.pack_into('<H', image, opt, 0x20B if pe32plus else 0x10B)
    struct.pack_into('<II', image, opt + 56, size, headers)      # SizeOfImage, SizeOfHeaders
    dirs = opt + (112 if pe32plus else 96)
    struct.pack_into('<I', image, dirs - 4, 16)                  # NumberOfRvaAndSizes
    struct.pack_into('<II', image, dirs + 6 * 8, debug_rva, 28)  # the debug directory
    struct.pack_into('<IIHHIIII', image, debug_rva, 0, 0, 0, 0, 2, len(cv), cv_rva, cv_rva)
    image[cv_rva:cv_rva + len(cv)] = cv
    return bytes(image)


def pdb_seeds():
    write('PdbNameFuzz', 'rsds-backslash', bytes([0xFF]) + pe_image(b'c:\\build\\X64\\TarnelDxe.pdb'))
    write('PdbNameFuzz', 'nb10-slash-dots', bytes([40]) + pe_image(b'/tmp/out/c.d.pdb', b'NB10'))
    write('PdbNameFuzz', 'mtoc-pe32-nodot', bytes([16]) + pe_image(b'TarnelDxe', b'MTOC', pe32plus=False))
    write('PdbNameFuzz', 'no-dos-header', bytes([12]) + pe_image(b'a\\b.pdb', dos=False))


SEEDS = {
    'PdbNameFuzz': pdb_seeds,
}

if __name__ == '__main__':
    for target in (sys.argv[1:] or SEEDS):
        SEEDS[target]()
