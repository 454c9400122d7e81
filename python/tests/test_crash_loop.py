"""A bounded crash loop: writers killed with SIGKILL at random moments lose no
acknowledged operation and leave a store that passes its integrity check.
The long run is `make crash-loop CYCLES=1000` (see crash_loop.py)."""

import os

import _vellamor
import crash_loop

# 30 cycles of at most 0.5 s of writing each: about 30 s in all.
CYCLES = 30
SEED = int(os.environ.get("VELLAMOR_CRASH_SEED", "20261218"))


def test_sigkill_loses_no_acknowledged_operation(tmp_path):
    totals = crash_loop.run(
        str(tmp_path / "db"), CYCLES, seed=SEED, threads=6, max_run_seconds=0.5
    )
    summary = f"seed {SEED}\n" + totals.summary()
    assert totals.failures == 0, summary
    assert totals.cycles == CYCLES
    # The children did work: the figures above are not vacuous.
    assert totals.acknowledged > CYCLES * 100, summary


def test_loop_reports_lost_resurrected_and_wrong_values(tmp_path):
    """The loop's own check catches each kind of damage, planted behind its
    back between two cycles."""
    path = str(tmp_path / "db")
    loop = crash_loop.CrashLoop(
        path, seed=7, threads=2, max_run_seconds=0.3, eviction_every=0
    )
    loop.run(2)
    assert loop.totals.failures == 0, loop.totals.summary()
    present = sorted(k for k, s in loop.keys.items() if s.value is not None)
    absent = sorted(k for k, s in loop.keys.items() if s.value is None)
    assert len(present) >= 2 and absent, loop.totals.summary()

    store = _vellamor.Store.open(path)
    try:
        store.delete(present[0])  # a lost write
        store.put(present[1], b"not what was written")  # a wrong value
        store.put(absent[0], b"back from the dead")  # a lost delete
        loop.in_flight = {}
        loop._verify(99, store)
    finally:
        store.close()
    assert (
        loop.totals.lost_writes,
        loop.totals.wrong_values,
        loop.totals.lost_deletes,
    ) == (1, 1, 1), loop.totals.summary()
