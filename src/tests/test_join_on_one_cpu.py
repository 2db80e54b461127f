"""Joins while the pool's thread and the local media server share one CPU with the caller: the wake-up of the
pool thread when join_room hands it the room can run the whole join (the server is on the same CPU) before
join_room returns. Every such join must still be reported by joined()."""
import asyncio
import os

import pytest

from rooms_support import LocalTestbed
from vesk_voice import VeskConnectionPool

JOINS = 200


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_joins_finished_before_join_room_returns_are_reported():
    before = os.sched_getaffinity(0)
    # Affinity is per thread and inherited: the pool thread and the server process made below share this CPU
    # with this thread.
    os.sched_setaffinity(0, {min(before)})
    tb = pool = None
    try:
        tb = LocalTestbed()
        pool = VeskConnectionPool()

        async def main():
            first = pool.join_room(tb.info["gateway"], tb.direct_token("u", "cpu-0"))
            await asyncio.wait_for(first.joined(), 20)  # the connection stands from here on
            for i in range(1, JOINS):
                room = pool.join_room(tb.info["gateway"], tb.direct_token("u", f"cpu-{i}"))
                try:
                    # A lost report never comes: the bound only ends the wait.
                    await asyncio.wait_for(room.joined(), 10)
                except asyncio.TimeoutError:
                    pytest.fail(f"join {i} of {JOINS} never reported; the server has "
                                f"{[r['id'] for r in tb.control('ROOMS') if r['id'] == f'cpu-{i}']}")
                room.close()
        asyncio.run(main())
    finally:
        if pool is not None:
            pool.shutdown()
        if tb is not None:
            tb.close()
        os.sched_setaffinity(0, before)
