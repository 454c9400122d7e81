"""Damages a closed store's database files in ways RocksDB recognises, so that
opening it again reports a particular status."""

import os
import struct

_BLOCK_SIZE = 32768
_HEADER_SIZE = 7  # masked CRC32C (4), payload length (2), record type (1)


def _crc32c_table():
    table = []
    for i in range(256):
        crc = i
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
        table.append(crc)
    return table


_CRC32C_TABLE = _crc32c_table()


def _masked_crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc = _CRC32C_TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    crc ^= 0xFFFFFFFF
    return ((((crc >> 15) | (crc << 17)) & 0xFFFFFFFF) + 0xA282EAD8) & 0xFFFFFFFF


def break_current_file(path):
    """CURRENT no longer ends with a newline: RocksDB reports Corruption."""
    with open(os.path.join(path, "CURRENT"), "w") as f:
        f.write("MANIFEST-000001")


def rename_comparator(path):
    """Rewrites the comparator name recorded in the MANIFEST (with valid record
    checksums), so that opening with the bytewise comparator reports
    InvalidArgument for a comparator mismatch."""
    with open(os.path.join(path, "CURRENT")) as f:
        manifest = os.path.join(path, f.read().strip())
    with open(manifest, "rb") as f:
        data = bytearray(f.read())
    old, new = b"leveldb.BytewiseComparator", b"leveldb.BytewiseComparatoX"
    offset, renamed = 0, 0
    while offset + _HEADER_SIZE <= len(data):
        left_in_block = _BLOCK_SIZE - offset % _BLOCK_SIZE
        if left_in_block < _HEADER_SIZE:  # block trailer padding
            offset += left_in_block
            continue
        _, length, record_type = struct.unpack_from("<IHB", data, offset)
        start = offset + _HEADER_SIZE
        payload = bytes(data[start : start + length])
        if old in payload:
            payload = payload.replace(old, new)
            data[start : start + length] = payload
            struct.pack_into(
                "<I", data, offset, _masked_crc32c(bytes([record_type]) + payload)
            )
            renamed += 1
        offset = start + length
    assert renamed, "no comparator name found in " + manifest
    with open(manifest, "wb") as f:
        f.write(data)


def damage_table_files(path):
    """Flips the first bytes of every table file, which start with a data
    block: reads of the records in them report Corruption (block checksum
    mismatch) while the database still opens. The records must be in table
    files, not only in the write-ahead log: opening a store and closing it
    again moves them there (recovery flushes the log into tables)."""
    tables = [name for name in os.listdir(path) if name.endswith(".sst")]
    assert tables, "no table files in " + path
    for name in tables:
        with open(os.path.join(path, name), "r+b") as f:
            head = f.read(16)
            f.seek(0)
            f.write(bytes(b ^ 0xFF for b in head))
