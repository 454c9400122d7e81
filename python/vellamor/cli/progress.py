"""Progress of a long task on stderr, by one shape (`Progress`): a tqdm bar
on a terminal, a plain line every few seconds otherwise, or nothing; and the
adapters from the store's callbacks (running totals, the check's phases)."""

from __future__ import annotations

import sys
import time
from typing import IO, Optional

from vellamor.cli.output import format_bytes

# Seconds between two progress lines when the output is not a terminal.
PLAIN_PROGRESS_INTERVAL = 2.0


class Progress:
    """Progress of a long task on stderr: a bar on a terminal, a plain line
    every few seconds otherwise, or nothing."""

    def update(self, items: int, size: int) -> None:
        raise NotImplementedError

    def set_total(self, items: int) -> None:
        """A new estimate of the number of items (0: unknown)."""

    def close(self) -> None:
        raise NotImplementedError


class NoProgress(Progress):
    def update(self, items: int, size: int) -> None:
        pass

    def close(self) -> None:
        pass


class BarProgress(Progress):
    """A tqdm bar: over bytes with the item count beside it when the total
    size is known, else over items."""

    def __init__(self, label: str, unit: str, total_items: int,
                 total_size: Optional[int], stream: IO[str]) -> None:
        from tqdm import tqdm  # type: ignore[import-untyped]

        self._unit = unit
        self._total_items = total_items
        self._items = 0
        self._by_size = total_size is not None
        self._bar = tqdm(
            total=total_size if self._by_size else (total_items or None),
            desc=label,
            unit="B" if self._by_size else f" {unit}",
            unit_scale=self._by_size,
            unit_divisor=1024,
            file=stream,
            dynamic_ncols=True,
            leave=True,
        )
        if self._by_size:
            self._bar.set_postfix_str(self._postfix(), refresh=False)

    def _postfix(self) -> str:
        if not self._total_items:  # unknown: a stream read to its end
            return f"{self._items:,} {self._unit}"
        return f"{self._items:,}/{self._total_items:,} {self._unit}"

    def update(self, items: int, size: int) -> None:
        self._items += items
        if self._by_size:
            self._bar.set_postfix_str(self._postfix(), refresh=False)
            self._bar.update(size)
        else:
            self._bar.update(items)

    def set_total(self, items: int) -> None:
        self._total_items = items
        if not self._by_size:
            self._bar.total = items or None
            self._bar.refresh()

    def close(self) -> None:
        self._bar.refresh()
        self._bar.close()


class PlainProgress(Progress):
    """One line now and then, for logs and pipes, and one at the end."""

    def __init__(self, label: str, unit: str, total_items: int,
                 total_size: Optional[int], stream: IO[str],
                 interval: float = PLAIN_PROGRESS_INTERVAL) -> None:
        self._label = label
        self._unit = unit
        self._total_items = total_items
        self._total_size = total_size
        self._stream = stream
        self._interval = interval
        self._items = 0
        self._size = 0
        self._start = time.monotonic()
        self._last = self._start

    def set_total(self, items: int) -> None:
        self._total_items = items

    def _line(self, now: float) -> str:
        elapsed = max(now - self._start, 1e-9)
        total = f"{self._total_items:,}" if self._total_items else "?"
        text = f"{self._label}: {self._items:,}/{total} {self._unit}"
        if self._total_size is not None:
            text += (f", {format_bytes(self._size)}/"
                     f"{format_bytes(self._total_size)}, "
                     f"{format_bytes(self._size / elapsed)}/s")
        return text + f", {elapsed:.1f}s"

    def update(self, items: int, size: int) -> None:
        self._items += items
        self._size += size
        now = time.monotonic()
        if now - self._last >= self._interval:
            self._last = now
            print(self._line(now), file=self._stream, flush=True)

    def close(self) -> None:
        print(self._line(time.monotonic()) + " (done)", file=self._stream,
              flush=True)


class RunningTotals:
    """Moves a Progress by running totals, as the store's callbacks report
    them: each call adds what the totals grew by since the last."""

    def __init__(self, progress: Progress) -> None:
        self._progress = progress
        self._items = 0
        self._size = 0

    def __call__(self, items: int, size: int = 0) -> None:
        more_items = max(items - self._items, 0)
        more_size = max(size - self._size, 0)
        if more_items or more_size:
            self._progress.update(more_items, more_size)
            self._items += more_items
            self._size += more_size


def progress_mode(mode: str, piped: str) -> str:
    """What a --progress choice shows: its `auto` is a bar on a terminal and
    `piped` (plain or none) otherwise."""
    if mode == "auto":
        return "bar" if sys.stderr.isatty() else piped
    return mode


def make_progress(mode: str, piped: str, label: str, unit: str,
                  total_items: int,
                  total_size: Optional[int] = None) -> Progress:
    """The progress of `mode` (a --progress choice; see progress_mode)."""
    stream = sys.stderr
    mode = progress_mode(mode, piped)
    if mode == "bar":
        return BarProgress(label, unit, total_items, total_size, stream)
    if mode == "plain":
        return PlainProgress(label, unit, total_items, total_size, stream)
    return NoProgress()


class PhaseProgress:
    """The progress callback of Store.check: one bar (or line) per phase,
    each over that phase's records, whose total is an estimate that may grow.
    """

    def __init__(self, mode: str, piped: str) -> None:
        self._mode = mode
        self._piped = piped
        self._phase: Optional[str] = None
        self._progress: Progress = NoProgress()
        self._shown = RunningTotals(self._progress)
        self._total = 0

    def __call__(self, phase: str, done: int, total: int) -> None:
        if phase != self._phase:
            self.close()
            self._phase = phase
            self._progress = make_progress(self._mode, self._piped,
                                           f"check {phase}", "records", total)
            self._shown = RunningTotals(self._progress)
            self._total = total
        if total != self._total:
            self._total = total
            self._progress.set_total(total)
        self._shown(done)

    def close(self) -> None:
        if self._phase is not None:
            self._progress.close()
            self._phase = None
