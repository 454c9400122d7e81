"""A full disk: a store on a small tmpfs is filled until put raises "No space
left on device". Then every call raises vellamor.IOError or works, close()
completes, nothing acknowledged is lost, and once space is free again writes
succeed without a reopen.

Mounting needs root and a kernel that allows it; elsewhere the test skips
(the engine's tests cover the same with a fault-injecting file system).
Bounded: a 4 MiB file system fills in well under a second.
"""

import os
import subprocess

import pytest

import vellamor


@pytest.fixture
def small_disk(tmp_path):
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mounted = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(mount_point)],
        capture_output=True,
    )
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + mounted.stderr.decode().strip())
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", "-l", str(mount_point)], check=False)


def fill(store, acknowledged, prefix):
    """Puts distinct values until one fails; returns that failure."""
    for i in range(1_000_000):
        key, value = f"{prefix}{i}", os.urandom(400).hex()
        try:
            store.put(key, value)
        except vellamor.VellamorError as error:
            return error
        acknowledged[key] = value
    raise AssertionError("the disk never filled")


def test_full_disk_errors_then_resumes_without_reopen(small_disk):
    path = str(small_disk / "db")
    filler = small_disk / "filler"
    store = vellamor.open(path)
    filler.write_bytes(b"\0" * (2 << 20))
    acknowledged = {}

    error = fill(store, acknowledged, "k")
    assert type(error) is vellamor.IOError
    assert "No space left on device" in str(error)
    assert acknowledged

    # Writes and flush raise the module's IOError; reads go on working. It
    # used to abort the process (an assertion of a debug RocksDB) in flush.
    for call in (lambda: store.put("x", "y"), store.flush, lambda: store.delete("k0")):
        with pytest.raises(vellamor.IOError):
            call()
    first = next(iter(acknowledged))
    assert store.get(first, decode=True) == acknowledged[first]
    assert store.count_keys() == len(acknowledged)

    # Space comes back: the next write goes through, no reopen needed (it
    # used to keep failing until the store was reopened).
    filler.unlink()
    store.put("after", "a")
    acknowledged["after"] = "a"
    store.flush()
    store.delete(first)
    del acknowledged[first]

    # Filled up again, and closed while full: close completes.
    filler.write_bytes(b"\0" * (1 << 20))
    fill(store, acknowledged, "m")
    store.close()
    assert store.closed
    # The reopen replays the log into table files, which takes room of its
    # own: the disk grows.
    filler.unlink()
    subprocess.run(
        ["mount", "-o", "remount,size=32m", str(small_disk)], check=True
    )

    with vellamor.open(path) as again:
        lost = [k for k, v in acknowledged.items() if again.get(k, None) != v.encode()]
        assert lost == []
        assert again.count_keys() == len(acknowledged)
