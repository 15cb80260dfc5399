"""The allocated-blocks check of the leak suites.

A leak of one block per call grows the interpreter's count of allocated blocks by the batch size
in every batch. Anything else in the process (a cache that settles late, a dictionary resized
once, another thread's allocations while a batch runs) moves it once, by some dozens, and not
again. So a batch that grows the count by more than the slack is followed by further batches,
and only a growth that every one of them shows is a leak.
"""

import gc
import sys
from typing import Callable

# Batches run after a first one grew the count (a leak grows each of them).
RETRIES = 3


def blocks() -> int:
    gc.collect()
    return sys.getallocatedblocks()


def block_growth(run_batch: Callable[[], object], slack: int) -> list[int]:
    """Runs batches until one grows the allocated blocks by at most `slack`, at most 1 + RETRIES;
    returns each batch's growth (every one above `slack` only if the calls leak)."""
    growth: list[int] = []
    before = blocks()
    for _ in range(1 + RETRIES):
        run_batch()
        after = blocks()
        growth.append(after - before)
        if growth[-1] <= slack:
            break
        before = after
    return growth
