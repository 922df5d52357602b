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


# --- configuration strings --------------------------------------------------------------------

APEI_GUID = struct.pack('<IHH8B', 0x5D8A3D77, 0x98C5, 0x4548, 0xB1, 0x68, 0xE5, 0x16, 0xF9, 0x36, 0xC3, 0x10)
# A vendor node (its GUID {5D8A...}) and the end node.
VENDOR_PATH = bytes([0x01, 0x04, 0x14, 0x00]) + APEI_GUID + bytes([0x7F, 0xFF, 0x04, 0x00])


def hex_bytes(data):
    return ''.join('%02x' % b for b in data)


def hex_name(name):
    return ''.join('%04x' % ord(c) for c in name)


def header(guid=APEI_GUID, name='ApeiConfig', path=VENDOR_PATH):
    return 'GUID=%s&NAME=%s&PATH=%s' % (hex_bytes(guid), hex_name(name), hex_bytes(path))


def text(s):
    # One input byte per character, as the targets read text.
    return s.encode('latin-1')


def config_string_seeds():
    def seed(name, flags, config, store='ApeiConfig'):
        write('ConfigStringFuzz', name, bytes([flags]) + APEI_GUID + text(store) + b'\0' + text(config))
    seed('apei-blocks', 3, header() + '&OFFSET=0&WIDTH=5&VALUE=0101000100')
    seed('overlapping-blocks', 3, header() + '&OFFSET=0002&WIDTH=0004&VALUE=11223344&OFFSET=0&WIDTH=3&VALUE=ABCDEF'
         '&OFFSET=6&WIDTH=1&VALUE=7&ALTCFG=0000')
    seed('name-value', 2, header(name='') + '&Speed=00000000000000ff&Title=004100420000', store='Speed')
    seed('upper-case-guid', 1, header().upper().replace('GUID', 'GUID').replace('&NAME', '&NAME'))


# --- HII packages ------------------------------------------------------------------------------

def package(kind, body):
    return struct.pack('<I', (len(body) + 4) | (kind << 24)) + body


def package_list(guid, packages):
    body = b''.join(packages)
    return guid + struct.pack('<I', 24 + len(body)) + body + struct.pack('<I', 4 | (0xDF << 24))


def string_package(language, strings, secondary=''):
    tags = (language + (';' + secondary if secondary else '')).encode() + b'\0'
    hdr_size = 4 + 4 + 4 + 32 + 2 + len(tags)   # counted from the package header on
    head = struct.pack('<II', hdr_size, hdr_size) + bytes(32) + struct.pack('<H', 0) + tags
    blocks = b''
    for text in strings:
        if text is None:
            blocks += bytes([0x22, 1])                  # SKIP1: one id without a string
        else:
            blocks += bytes([0x14]) + text.encode('utf-16-le') + b'\0\0'
    blocks += bytes([0x30, 0x01, 0x05, 0x00, 0x00])     # EXT1 block: defines no string
    blocks += bytes([0x00])
    return package(0x04, head + blocks)


def op(code, body, scope=False):
    return bytes([code, (len(body) + 2) | (0x80 if scope else 0)]) + body


def question(varstore, info, prompt=2):
    return struct.pack('<HHHHHB', prompt, 3, 1, varstore, info, 0)


def one_of(varstore, info, size_code, minimum=0, maximum=0, code=0x05):
    width = 1 << size_code
    fmt = {1: 'B', 2: 'H', 4: 'I', 8: 'Q'}[width]
    return op(code, question(varstore, info) + bytes([size_code]) + struct.pack('<3' + fmt, minimum, maximum, 0), True)


def option(value, flags=0):
    return op(0x09, struct.pack('<HBB', 4, flags, 0) + struct.pack('<B', value))


END = op(0x29, b'')
FORMSET_GUID = struct.pack('<IHH8B', 0x5BA35D1F, 0xEE9A, 0x40DB, 0x91, 0x6B, 0x7B, 0x42, 0x41, 0x16, 0xDD, 0x67)


def apei_form(store_name=b'ApeiConfig', guid=APEI_GUID):
    return package(0x02, b''.join([
        op(0x0E, FORMSET_GUID + struct.pack('<HHB', 1, 2, 0), True),
        op(0x5C, struct.pack('<HH', 0, 0)),                                  # default store 0
        op(0x24, guid + struct.pack('<HH', 1, 5) + store_name + b'\0'),       # varstore, 5 bytes
        op(0x01, struct.pack('<HH', 1, 1), True),                            # form
        one_of(1, 0, 0), option(0, 0x10), option(1), END,
        one_of(1, 1, 0), option(0, 0x10), option(1), option(2), option(3), option(4), option(5), END,
        one_of(1, 2, 0), option(0), option(1), option(2), option(3, 0x10), END,
        one_of(1, 3, 0, 0, 1, code=0x07),
        op(0x5B, struct.pack('<HBB', 0, 0, 1)), END,                         # numeric with a default
        op(0x06, question(1, 4) + bytes([0x01])),                            # check box, default on
        END, END]))


def name_value_form():
    return package(0x02, b''.join([
        op(0x0E, FORMSET_GUID + struct.pack('<HHB', 1, 2, 0), True),
        op(0x25, struct.pack('<H', 2) + APEI_GUID),                          # name/value store 2
        op(0x01, struct.pack('<HH', 1, 1), True),
        op(0x07, struct.pack('<HHHHHB', 2, 3, 1, 2, 1, 0) + bytes([1]) + struct.pack('<3H', 10, 20, 1), True), END,
        op(0x1C, struct.pack('<HHHHHB', 2, 3, 2, 2, 2, 0) + bytes([0, 4, 0]), True), END,
        END, END]))


APEI_STRINGS = string_package('en-US', ['Speed', 'Title', 'APEI Support'], secondary='x-UEFI-ns')
FR_STRINGS = string_package('fr-FR', ['Vitesse', None, 'Prise en charge APEI'])
GUID_PACKAGE = package(0x01, APEI_GUID + b'tag')


def hii_database_seeds():
    def seed(name, flags, language, packages):
        write('HiiDatabaseFuzz', name, bytes([flags]) + language + b'\0' + package_list(FORMSET_GUID, packages))
    seed('page-for-driver', 1, b'en-US', [APEI_STRINGS, apei_form()])
    seed('two-languages', 3, b'fr', [FR_STRINGS, APEI_STRINGS, GUID_PACKAGE])
    seed('name-value-no-driver', 0, b'', [APEI_STRINGS, name_value_form()])


def hii_packages_seeds():
    def array(package, length=None):
        return bytes([len(package)]) + package + struct.pack('<I', len(package) + 4 if length is None else length)

    def seed(name, flags, arrays):
        write('HiiPackagesFuzz', name, bytes([flags]) + FORMSET_GUID + b''.join(arrays))
    small_strings = string_package('en-US', ['Speed'])
    seed('strings-then-form', 1, [array(small_strings), array(name_value_form())])
    seed('empty-array-between', 0, [array(GUID_PACKAGE), array(b'', 4), array(small_strings)])
    seed('short-length', 1, [array(GUID_PACKAGE + b'spare', len(GUID_PACKAGE) + 4)])


def config_to_block_seeds():
    def seed(name, size, response):
        write('ConfigToBlockFuzz', name, struct.pack('<H', size) + text(response))
    seed('apei-record', 5, header() + '&OFFSET=0000&WIDTH=0005&VALUE=0001000101')
    seed('size-probe-overlap', 0, header() + '&OFFSET=2&WIDTH=4&VALUE=1122334&OFFSET=0&WIDTH=3&VALUE=abcdef')
    seed('header-only', 16, header(name='Store', path=bytes([0x7F, 0xFF, 0x04, 0x00])))


def validate_form_seeds():
    def seed(name, flags, store_name, store, elements, form, default_id=0):
        write('ValidateFormFuzz', name, bytes([flags]) + struct.pack('<H', default_id) + text(store_name) + b'\0' +
              bytes([len(store)]) + store + text(elements) + b'\0' + form[4:])
    seed('apei-valid', 0, 'ApeiConfig', bytes([1, 0, 3, 1, 1]), '', apei_form())
    seed('apei-one-of-out-of-range', 0, 'ApeiConfig', bytes([2, 0, 3, 1, 1]), '', apei_form())
    seed('export-all', 1, 'ApeiConfig', bytes([0, 5, 0, 0, 0]), '', apei_form(), default_id=0)
    seed('export-one-of-out-of-range', 1, 'ApeiConfig', bytes([1, 6, 3, 1, 1]), '', apei_form())
    seed('export-no-store-of-the-driver', 1, 'ApeiConfig', bytes([2, 0, 3, 1, 1]), '', apei_form(store_name=b'Other'))
    seed('name-value-raw', 2, '', b'', '&Speed=000c&Title=004100420000', name_value_form())
    seed('raw-blocks-refused-save', 6, 'ApeiConfig', b'', '&OFFSET=0&WIDTH=2&VALUE=0101&OFFSET=3&WIDTH=1&VALUE=7',
         apei_form())


# --- flash device map ----------------------------------------------------------------------------

VARIABLE_REGION = struct.pack('<IHH8B', 0xD9DDACA2, 0x0816, 0x48F3, 0xAD, 0xED, 0x6B, 0x71, 0x65, 0x6B, 0x24, 0x8A)
SKU_STORE_REGION = struct.pack('<IHH8B', 0x773C5374, 0x81D1, 0x4D43, 0xB2, 0x93, 0xF3, 0xD7, 0x4F, 0x18, 0x1D, 0x6B)


def flash_map(entries, entry_size=84, entry_offset=28, hash_method=0):
    # Base address, checksum and digests are the target's to fill in.
    body = b''
    for kind, region_id, offset, size, attributes in entries:
        entry = kind + region_id + struct.pack('<QQI', offset, size, attributes) + bytes(32)
        body += entry + bytes(entry_size - len(entry))
    size = entry_offset + len(body)
    head = b'QFDM' + struct.pack('<IIIB3xQ', size, entry_offset, entry_size, hash_method, 0)
    return head + bytes(entry_offset - len(head)) + body


def sku_id(sku, store, flags=0):
    return struct.pack('<HHH', sku, store, flags) + bytes(10)


def flash_map_seeds():
    def seed(name, flags, store, data):
        write('FlashMapBytesFuzz', name, bytes([flags]) + struct.pack('<H', store) + data)
    seed('variable-and-stores', 0x14, 1, flash_map([
        (VARIABLE_REGION, bytes(16), 0, 256, 0),
        (SKU_STORE_REGION, sku_id(0, 1), 256, 128, 0),
        (SKU_STORE_REGION, sku_id(1, 1, 0x8000), 384, 64, 0),
        (SKU_STORE_REGION, sku_id(1, 1), 448, 64, 1)]))
    seed('a-b-a-a-wide-stride', 0x04, 2, flash_map([
        (VARIABLE_REGION, bytes(16), 16, 16, 0), (SKU_STORE_REGION, sku_id(0, 2), 32, 16, 0),
        (VARIABLE_REGION, bytes(16), 48, 16, 1), (VARIABLE_REGION, bytes(16), 64, 0, 0)], entry_size=100, entry_offset=32))
    seed('wrong-digests-hash-method-1', 0x00, 1, flash_map([(VARIABLE_REGION, bytes(16), 0, 32, 0)], hash_method=1))
    seed('no-entries', 0x24, 1, flash_map([]))


# --- HiiConfigFuzz: a selector byte, then a spelled configuration string or form packages ---------

def hii_config_seeds():
    # Bytes 0-14 are the words of the target's spelling; 26 + n is its character n ("0".."9", "a"..).
    GUID, NAME, PATH, OFFSET, WIDTH, VALUE, APEI_GUID_HEX, NAME_AB, END_PATH, SPEED = 0, 1, 2, 3, 4, 5, 12, 11, 9, 14

    def chars(digits):
        return bytes(26 + int(d, 16) for d in digits)

    def seed(name, data):
        write('HiiConfigFuzz', name, data)
    seed('apei-block', bytes([0, GUID, APEI_GUID_HEX, NAME, NAME_AB, PATH, END_PATH, OFFSET]) + chars('0') +
         bytes([WIDTH]) + chars('2') + bytes([VALUE]) + chars('abcd'))
    seed('speed-value', bytes([0, GUID, APEI_GUID_HEX, NAME, PATH, END_PATH, SPEED]) + chars('05'))
    # The store the target walks the forms for: {A0A0A0A0-B1B1-C2C2-D3D3-E4E4E4E4E4E4}, "S".
    store = struct.pack('<IHH8B', 0xA0A0A0A0, 0xB1B1, 0xC2C2, 0xD3, 0xD3, 0xE4, 0xE4, 0xE4, 0xE4, 0xE4, 0xE4)
    seed('apei-form', bytes([1]) + apei_form(b'S', store))
    seed('name-value-form', bytes([1]) + name_value_form())


# --- FlashMapLayoutFuzz: layout byte, SKU byte, then entries described for the builder ----------

def flash_map_layout_seeds():
    def entry(kind, size, sku, any_store, flags):
        return bytes([kind, size, sku, any_store]) + struct.pack('<H', flags)

    def seed(name, layout, sku, entries):
        write('FlashMapLayoutFuzz', name, bytes([layout, sku]) + b''.join(entries))
    seed('variable-and-stores', 0, 1, [entry(1, 64, 0, 0, 0), entry(2, 16, 0, 1, 0), entry(2, 16, 1, 1, 0x8000)])
    seed('wrong-digest-hash-method-1', 0x08, 0, [entry(1 | 8, 32, 0, 0, 0), entry(3, 0, 0, 0, 0x7FFF)])


# --- ApeiConfigFuzz: the stored record, then operations on the running driver -------------------

def apei_config_seeds():
    READ, SAVE, REBOOT, REPLACE, WRITE = 0, 1, 2, 3, 4

    def read(kind, offset=0, width=0):
        return bytes([READ, kind | (offset << 2) | (width << 5)])

    def save(*blocks):
        data = bytes([SAVE, len(blocks) - 1])
        for offset, value in blocks:
            data += bytes([offset, len(value) - 1]) + value
        return data

    def seed(name, record, *operations):
        write('ApeiConfigFuzz', name, bytes([len(record)]) + record + b''.join(operations))
    seed('first-boot-read-save', b'', read(0), save((0, b'\0')), read(2, 0, 5), bytes([REBOOT]), read(1))
    seed('short-record-reads', bytes([1, 8, 0]), read(2, 3, 2), read(0), read(2, 1, 2))
    seed('invalid-record-then-repaired', bytes([2, 0, 0, 0, 0]), bytes([REPLACE, 5, 0, 0x20, 0, 2, 1]), read(0))
    seed('oversize-record', bytes([1, 0, 0, 0, 0, 0]), save((1, b'\x00\x01'), (4, b'\x01')), bytes([REBOOT]))
    seed('record-shortened-while-running', bytes([1, 0x40, 0, 3, 1]), read(0), bytes([WRITE, 3, 1, 0, 0]), read(2, 3, 2))
    seed('save-not-offered', bytes([1, 0, 0, 3, 1]), save((0, b'\x07')), bytes([REBOOT]), read(0))


# --- VariableStoreFuzz: the SKU, then regions for the flash map builder -------------------------

def variable_store_seeds():
    VARIABLE, STORE, OTHER = 0, 1, 2

    def volume(size, header_length=0x48):
        data = bytearray(size)
        if size >= 50:
            struct.pack_into('<H', data, 48, header_length)
        return bytes(data)

    def region(kind, contents, sku=0, any_store=True, flags=0, unverified=False, wrong=False):
        return bytes([kind | (4 if unverified else 0) | (8 if wrong else 0), sku, 1 if any_store else 0]) + \
            struct.pack('<H', flags) + bytes([len(contents)]) + contents

    def seed(name, sku, *regions):
        write('VariableStoreFuzz', name, bytes([sku]) + b''.join(regions))
    seed('variable-and-store', 0, region(VARIABLE, bytes(64)), region(STORE, volume(72)))
    seed('store-short-of-its-header', 0, region(VARIABLE, bytes(16)), region(STORE, volume(40)))
    seed('sku-fallback-wrong-digest', 2, region(OTHER, bytes(8)), region(STORE, volume(80, 0x50), sku=1),
         region(STORE, volume(96), sku=2, wrong=True), region(STORE, volume(64), flags=0x8000), region(STORE, volume(72, 0x40)))


# --- HandlerStringsFuzz: flags, the stored record, then a spelled configuration string ------------

def handler_strings_seeds():
    # Bytes 0-15 are the target's words; 24 + n its character n of "0123456789abcdef...".
    HEADER, GUID, NAME, PATH, OFFSET, WIDTH, VALUE, AND = 0, 1, 2, 3, 4, 5, 6, 7
    GUID_HEX, NAME_HEX, PATH_HEX, HIDDEN = 9, 10, 11, 15

    def chars(digits):
        return bytes(24 + int(d, 16) for d in digits)

    def seed(name, flags, record, text):
        write('HandlerStringsFuzz', name, bytes([flags, len(record)]) + record + text)
    seed('read-bare-header', 2, bytes([1, 0, 0, 0, 0]), b'')
    seed('read-one-block', 2, bytes([1, 8, 0, 2, 1]), bytes([OFFSET]) + chars('1') + bytes([WIDTH]) + chars('2'))
    seed('read-short-record', 2, bytes([0, 1, 0]), bytes([OFFSET]) + chars('3') + bytes([WIDTH]) + chars('2'))
    seed('save-one-field', 3, bytes([1, 0, 0, 0, 0]), bytes([OFFSET]) + chars('3') + bytes([WIDTH]) + chars('1') + bytes([VALUE]) + chars('2'))
    seed('save-two-blocks-no-record', 3, b'', bytes([OFFSET]) + chars('0') + bytes([WIDTH]) + chars('1') + bytes([VALUE]) + chars('1') +
         bytes([OFFSET]) + chars('1') + bytes([WIDTH]) + chars('2') + bytes([VALUE]) + chars('0100'))
    seed('save-hidden-name-value', 1, bytes([1, 0, 0, 0, 0]), bytes([GUID, GUID_HEX, NAME, PATH, PATH_HEX, HIDDEN]) + chars('05'))


SEEDS = {
    'PdbNameFuzz': pdb_seeds,
    'ConfigStringFuzz': config_string_seeds,
    'HiiDatabaseFuzz': hii_database_seeds,
    'HiiPackagesFuzz': hii_packages_seeds,
    'ConfigToBlockFuzz': config_to_block_seeds,
    'ValidateFormFuzz': validate_form_seeds,
    'FlashMapBytesFuzz': flash_map_seeds,
    'HiiConfigFuzz': hii_config_seeds,
    'FlashMapLayoutFuzz': flash_map_layout_seeds,
    'ApeiConfigFuzz': apei_config_seeds,
    'VariableStoreFuzz': variable_store_seeds,
    'HandlerStringsFuzz': handler_strings_seeds,
}

if __name__ == '__main__':
    for target in (sys.argv[1:] or SEEDS):
        SEEDS[target]()
