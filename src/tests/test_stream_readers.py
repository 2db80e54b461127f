"""Reading a room's streams: several awaiters on one iterator with cancellations in between, items
that are ready when asked for, many event loops at once, a reader whose loop closes or is left
behind unclosed, loops that cannot watch a socket with add_reader, and a room that nobody reads."""
import asyncio
import contextvars
import gc
import json
import os
import struct
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

from rooms_support import UNDER_ASAN, inject, join, next_call, next_item, pack, room_name, rpcs_from_now, voice_packets
from vesk_voice import VeskError


async def sender_and_receiver(testbed, receiving, sending, count):
    """A receiving and a sending room of a new room, and `count` voice datagrams for the sender."""
    rid = room_name()
    receiver, _, _ = await join(testbed, receiving, rid, uid="r")
    sender, _, media = await join(testbed, sending, rid, uid="s")
    # The server relays to the receiver once it has told the sender about it.
    await next_call(sender.rpcs(), "RoomUpdated")
    await asyncio.sleep(0.2)
    return receiver, sender, voice_packets(media, count)


class Feed:
    """A room being read through one of its iterators and a way to put numbered items on it."""

    @staticmethod
    async def rpcs(testbed, pools):
        room, peer, _ = await join(testbed, pools(), room_name())
        it = await rpcs_from_now(testbed, room, peer)

        def send(numbers):
            for n in numbers:
                inject(testbed, peer, [2, "Seq", {"n": n}])
        return Feed(room, it, send, lambda item: item[2]["n"])

    @staticmethod
    async def datagrams(testbed, pools):
        receiver, sender, packets = await sender_and_receiver(testbed, pools(), pools(), 400)
        index = {p: n for n, p in enumerate(packets)}
        assert len(index) == len(packets)

        def send(numbers):
            for n in numbers:
                sender.send_datagram(packets[n])
        return Feed(receiver, receiver.datagrams(), send, lambda d: index[d.data], keep=sender)

    def __init__(self, room, it, send, number, keep=None):
        self.room, self.it, self.send, self.number, self.keep = room, it, send, number, keep


KINDS = [Feed.rpcs, Feed.datagrams]

# Where a reader's task comes from: plain tasks take their first step in a later loop iteration; eager tasks
# (the task factory that 3.12 added) take it inside create_task, up to their first wait.
TASK_FACTORIES = {"plain tasks": None}
if hasattr(asyncio, "eager_task_factory"):
    TASK_FACTORIES["eager tasks"] = asyncio.eager_task_factory


class LoopWithoutAddReader(asyncio.SelectorEventLoop):
    """A loop that watches no socket for a caller, like the proactor loop on Windows: the streams'
    readers wake it through sock_recv instead."""
    refused = 0
    lock = threading.Lock()  # loops of several threads count here

    def add_reader(self, fd, callback, *args):
        with LoopWithoutAddReader.lock:
            LoopWithoutAddReader.refused += 1
        raise NotImplementedError


LOOPS = {"selector": asyncio.SelectorEventLoop, "without add_reader": LoopWithoutAddReader}


def run_on(loop_kind, coro, debug=None):
    """asyncio.run on a new loop of the kind; for a loop without add_reader, checks that the streams
    found none."""
    refused = LoopWithoutAddReader.refused
    with asyncio.Runner(debug=debug, loop_factory=LOOPS[loop_kind]) as runner:
        result = runner.run(coro)
    if loop_kind == "without add_reader":
        assert LoopWithoutAddReader.refused > refused
    return result


def settle_off_loop():
    """Blocks the loop a while, so that what arrives now is queued (or taken by a waiting body)
    while the loop cannot hand anything over."""
    time.sleep(0.5)


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("kind", KINDS, ids=["rpcs", "datagrams"])
def test_concurrent_awaiters_with_cancellations_get_every_item_once_in_order(testbed, pools, kind, loop_kind):
    async def main():
        feed = await kind(testbed, pools)
        it = feed.it
        # Eight awaiters wait on an empty stream; two leave at once.
        first = [it.__anext__() for _ in range(8)]
        assert not any(f.done() for f in first)
        assert first[1].cancel() and first[4].cancel()
        feed.send(range(0, 30))
        settle_off_loop()
        # The head of the line has taken item 0 by now, and leaves before it gets it: the item
        # goes to the next awaiter in line. Another one leaves while waiting for its turn.
        assert first[0].cancel() and first[2].cancel()
        # Awaiters asked for later come after those still in line.
        later = [it.__anext__() for _ in range(40)]
        assert not any(f.done() for f in later)
        for f in later[5::7]:
            assert f.cancel()
        waiting = [f for f in first + later if not f.cancelled()]
        got = await asyncio.wait_for(asyncio.gather(*waiting[:30]), 30)
        assert [feed.number(x) for x in got] == list(range(30))
        # The rest of the line is served by what comes next.
        rest = waiting[30:]
        assert len(rest) == 9
        feed.send(range(30, 39))
        got = await asyncio.wait_for(asyncio.gather(*rest), 30)
        assert [feed.number(x) for x in got] == list(range(30, 39))

        # With nobody in line, items already queued are handed over at once, in order; once one
        # awaiter has to wait (its item has not arrived yet), all after it wait in line too.
        feed.send(range(100, 130))
        settle_off_loop()
        ready = [it.__anext__() for _ in range(30)]
        done = [f.done() for f in ready]
        assert done == sorted(done, reverse=True)
        if done[0]:
            assert not ready[0].cancel()  # too late: the item is the future's
        got = await asyncio.wait_for(asyncio.gather(*ready), 30)
        assert [feed.number(x) for x in got] == list(range(100, 130))

        # Someone waiting in line comes first, even when items are queued behind them.
        head = it.__anext__()
        feed.send(range(130, 133))
        settle_off_loop()
        behind = [it.__anext__() for _ in range(2)]
        assert not any(f.done() for f in behind)
        got = await asyncio.wait_for(asyncio.gather(head, *behind), 30)
        assert [feed.number(x) for x in got] == [130, 131, 132]
    run_on(loop_kind, main())


def test_an_unreadable_ready_message_fails_its_own_awaiter_only(testbed, pools):
    async def main():
        feed = await Feed.rpcs(testbed, pools)
        peer = feed.room.own_peer_id
        odd = b"\x93\x02" + pack("Odd") + b"\x81\x91\x01\x02"  # {[1]: 2}: a list as a dict key
        testbed.control(f"INJECT_RPC {peer} {odd.hex()}")
        feed.send([7])
        settle_off_loop()
        # Both are queued by now (were they not, the awaiters would wait for them instead).
        bad, good = feed.it.__anext__(), feed.it.__anext__()
        await asyncio.wait_for(asyncio.wait([bad, good]), 30)
        with pytest.raises(VeskError, match="^failed to convert the rpc into a Python object: .*unhashable"):
            bad.result()
        assert feed.number(good.result()) == 7
    asyncio.run(main())


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_readers_on_many_loops_at_once_all_get_their_items(testbed, pools, loop_kind):
    receiving, sending = pools(), pools()
    results, errors = {}, []

    def run(k):
        async def main():
            receiver, sender, packets = await sender_and_receiver(testbed, receiving, sending, 100)
            got = []

            async def read():
                # Two readers share the iterator, so several awaiters of this loop are in each batch.
                it = receiver.datagrams()
                while len(got) < len(packets):
                    a, b = await asyncio.gather(it.__anext__(), it.__anext__())
                    got.extend([a.data, b.data])

            reading = asyncio.ensure_future(read())
            await asyncio.sleep(0)  # the readers wait on the empty stream before anything is sent
            for i in range(0, len(packets), 10):
                for p in packets[i:i + 10]:
                    sender.send_datagram(p)
                await asyncio.sleep(0.01)
            await asyncio.wait_for(reading, 30)
            results[k] = sorted(got) == sorted(packets) and len(got) == len(packets)
        try:
            # In debug mode a loop refuses calls made from a thread other than its own.
            run_on(loop_kind, main(), debug=True)
        except BaseException as e:  # reported below with the thread it happened in
            errors.append((k, repr(e)))

    threads = [threading.Thread(target=run, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors
    assert results == {k: True for k in range(6)}


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("case", ["closed before the item", "closed after the item", "cancelled, not running"])
def test_an_awaiter_on_a_loop_that_is_gone_leaves_its_item_to_the_next_reader(testbed, pools, case, loop_kind):
    feed = asyncio.run(Feed.rpcs(testbed, pools))
    loop = LOOPS[loop_kind]()

    async def ask():
        return feed.it.__anext__()
    orphan = loop.run_until_complete(ask())
    assert not orphan.done()
    if case == "closed before the item":
        loop.close()
    elif case == "cancelled, not running":
        orphan.cancel()  # its loop never runs again, so the body is not told
    feed.send([1])
    # The item is taken for the orphan and handed to its loop: refused when closed, else queued
    # there until the loop closes without running it, or given back at once when cancelled.
    time.sleep(0.3)
    if case == "closed after the item":
        loop.close()

    async def read():
        return [feed.number(await next_item(feed.it)) for _ in range(2)]
    feed.send([2])
    try:
        assert asyncio.run(read()) == [1, 2]
    finally:
        loop.close()


def open_fds():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_a_loop_that_closes_lets_go_of_its_inbox_and_what_it_held(testbed, pools, loop_kind):
    """The loop of a waiting reader closes while an item is on its way to that reader: the inbox goes
    with the loop (its socket pair is closed), and the item goes to the next reader. A loop without
    add_reader lets go once its reading task, left pending by the close, is collected."""
    feed = asyncio.run(Feed.rpcs(testbed, pools))
    gc.collect()
    fds = open_fds()
    loop = LOOPS[loop_kind]()

    async def ask():
        return feed.it.__anext__()
    waiting = loop.run_until_complete(ask())
    feed.send([1])
    time.sleep(0.3)  # item 1 waits in the inbox of a loop that does not run
    loop.close()
    if loop_kind == "without add_reader":
        gc.collect()
    assert not waiting.done()
    assert open_fds() == fds

    async def read():
        return [feed.number(await next_item(feed.it)) for _ in range(2)]
    feed.send([2])
    assert asyncio.run(read()) == [1, 2]


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("kind", KINDS, ids=["rpcs", "datagrams"])
@pytest.mark.filterwarnings("ignore:unclosed event loop:ResourceWarning")  # left unclosed on purpose
def test_a_loop_left_unclosed_with_a_reader_waiting_holds_back_nothing_once_it_is_gone(testbed, pools, kind,
                                                                                     loop_kind):
    """A thread leaves an __anext__ waiting on its own loop and ends without closing the loop: the
    item taken for that reader goes to the next one once the loop can be collected, and the main
    loop reads every later item."""
    feed = asyncio.run(kind(testbed, pools))
    gone = []
    refused = LoopWithoutAddReader.refused

    def worker():
        loop = LOOPS[loop_kind]()

        async def ask():
            return feed.it.__anext__()
        left_waiting = loop.run_until_complete(ask())
        assert not left_waiting.done()
        gone.append(weakref.ref(loop))
    t = threading.Thread(target=worker)
    t.start()
    t.join()
    assert gone and (LoopWithoutAddReader.refused > refused) == (loop_kind == "without add_reader")
    feed.send([0])  # on its way to the reader left behind
    time.sleep(0.3)
    gc.collect()
    assert gone[0]() is None, "the loop left behind is still alive"

    async def read():
        feed.send(range(1, 10))
        return [feed.number(await next_item(feed.it)) for _ in range(10)]
    assert asyncio.run(read()) == list(range(10))


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def numbered_notification(n, size):
    """[2, "Big", {"n": n, "b": `size` bytes}]: as large as the server relays."""
    return b"\x93\x02" + pack("Big") + b"\x82" + pack("n") + pack(n) + pack("b") + b"\xc6" + \
        struct.pack(">I", size) + bytes([n % 256]) * size


def test_a_room_nobody_reads_keeps_its_newest_messages_within_the_byte_bound(testbed, pools):
    """48 messages of 1 MiB for a room whose rpcs() nobody reads while they come: the room holds the
    newest 16 MiB of them, and the process grows by about that, not by all that came."""
    async def main():
        room, peer, _ = await join(testbed, pools(), room_name())
        it = await rpcs_from_now(testbed, room, peer)
        count, size = 48, (1 << 20) - 64
        gc.collect()
        before = rss_kib()
        received = room.stats.udp_rx_bytes
        for n in range(count):
            testbed.control(f"INJECT_RPC {peer} {numbered_notification(n, size).hex()}")
            # Paced by what has arrived, so that the server never holds much for the peer.
            deadline = time.monotonic() + 30
            while room.stats.udp_rx_bytes - received < (n + 1) * size:
                assert time.monotonic() < deadline, n
                await asyncio.sleep(0.005)
        await asyncio.sleep(0.3)
        grown_mib = (rss_kib() - before) / 1024
        kept = []
        while not kept or kept[-1] != count - 1:
            item = await next_item(it)
            assert item[:2] == [2, "Big"] and len(item[2]["b"]) == size
            kept.append(item[2]["n"])
        assert 14 <= len(kept) <= 16 and kept == list(range(count - len(kept), count))
        if not UNDER_ASAN:
            assert grown_mib < 40, grown_mib
    asyncio.run(main())


# ---- waiters that can no longer take their item -------------------------------------------------

def waiter_on_a_stopped_loop(it, loop_kind):
    """A new loop of the kind, stopped again once an __anext__ of `it` waits on it, and that awaiter."""
    loop = LOOPS[loop_kind]()

    async def ask():
        return it.__anext__()
    waiting = loop.run_until_complete(ask())
    assert not waiting.done()
    return loop, waiting


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("when", ["before the item", "after the item"])
@pytest.mark.parametrize("how", ["cancelled", "loop closed"])
def test_a_reader_waiting_behind_a_waiter_that_can_no_longer_take_its_item_gets_the_item(testbed, pools, how, when,
                                                                                           loop_kind):
    """The waiter ahead, on a stopped loop, is cancelled or its loop closed, before its item arrives or once the
    item is on its way to it: the reader behind it, on a running loop, gets the item without asking again."""
    feed = asyncio.run(Feed.rpcs(testbed, pools))
    loop, ahead = waiter_on_a_stopped_loop(feed.it, loop_kind)

    def make_stale():
        if how == "cancelled":
            assert ahead.cancel()
        else:
            loop.close()

    async def read():
        behind = feed.it.__anext__()
        assert not behind.done()
        if when == "before the item":
            make_stale()
        feed.send([1])
        if when == "after the item":
            await asyncio.sleep(0.5)  # the item waits for the reader ahead, whose loop may yet run again
            assert not behind.done()
            make_stale()
        got = [feed.number(await asyncio.wait_for(behind, 5))]
        feed.send([2])
        got.append(feed.number(await next_item(feed.it, 5)))
        return got
    try:
        assert run_on(loop_kind, read()) == [1, 2]
    finally:
        loop.close()


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("count, first_holds_item", [(3, True), (10, True), (10, False)])
def test_a_new_reader_passes_any_number_of_waiters_that_can_no_longer_take_their_item(testbed, pools, count,
                                                                                       first_holds_item, loop_kind):
    """Waiters on stopped loops, all cancelled, the first one perhaps with its item on its way to it: a reader
    that comes after them gets that item, and the next one."""
    feed = asyncio.run(Feed.rpcs(testbed, pools))
    stopped = [waiter_on_a_stopped_loop(feed.it, loop_kind) for _ in range(count)]
    if first_holds_item:
        feed.send([1])
        time.sleep(0.3)  # item 1 is on its way to the first of them
    for _, waiting in stopped:
        assert waiting.cancel()

    async def read():
        if not first_holds_item:
            feed.send([1])
        first = feed.number(await next_item(feed.it, 5))
        # Asked for before it is sent, so that this loop's inbox serves it (and a loop without
        # add_reader reads its wake-ups) however loaded the machine is.
        second = feed.it.__anext__()
        feed.send([2])
        return [first, feed.number(await asyncio.wait_for(second, 5))]
    try:
        assert run_on(loop_kind, read()) == [1, 2]
    finally:
        for loop, _ in stopped:
            loop.close()


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_a_waiter_on_a_loop_that_is_only_stopped_keeps_its_place(testbed, pools, loop_kind):
    """First come, first served: the item goes to the waiter of a loop that is stopped, not closed, when that
    loop runs again; the reader behind it gets the next one."""
    feed = asyncio.run(Feed.rpcs(testbed, pools))
    loop, first = waiter_on_a_stopped_loop(feed.it, loop_kind)

    async def read():
        behind = feed.it.__anext__()
        feed.send([1])
        await asyncio.sleep(0.5)
        assert not behind.done() and not first.done()
        # The stopped loop runs again, on a thread of its own.
        got = []
        t = threading.Thread(target=lambda: got.append(feed.number(loop.run_until_complete(first))))
        t.start()
        await asyncio.get_running_loop().run_in_executor(None, t.join, 10)
        feed.send([2])
        return got + [feed.number(await asyncio.wait_for(behind, 5))]
    try:
        assert run_on(loop_kind, read()) == [1, 2]
    finally:
        loop.close()


# ---- loops without add_reader --------------------------------------------------------------------

def test_a_loop_without_add_reader_serves_its_readers_whatever_tasks_a_program_cancels(testbed, pools):
    async def main():
        feed = await Feed.rpcs(testbed, pools)
        waiting = feed.it.__anext__()
        await asyncio.sleep(0.1)
        # A shutdown helper: cancels every other task and waits for them to end.
        tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        feed.send([1, 2])
        got = [feed.number(await asyncio.wait_for(waiting, 5))]
        return got + [feed.number(await next_item(feed.it, 5))]
    assert run_on("without add_reader", main()) == [1, 2]


QUIET_CHILD = textwrap.dedent("""
    import asyncio, gc, json, sys, time
    sys.path.insert(0, {tests!r})
    import test_stream_readers as t
    from rooms_support import TestbedClient, join, room_name, rpcs_from_now
    import vesk_voice as vv

    tb = TestbedClient(json.loads(sys.argv[1]))
    pool = vv.VeskConnectionPool()

    async def reader_left_waiting():
        room, peer, _ = await join(tb, pool, room_name() + "-quiet")
        it = await rpcs_from_now(tb, room, peer)
        asked = it.__anext__()
        # A shutdown helper cancels every other task; a reader asked before goes on waiting.
        tasks = [x for x in asyncio.all_tasks() if x is not asyncio.current_task()]
        for x in tasks:
            x.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        tb.control(f"INJECT_RPC {{peer}} {{t.pack([2, 'One', {{}}]).hex()}}")
        assert (await asyncio.wait_for(asked, 5))[1] == "One"
        # This one waits as the loop closes.
        return room, it, it.__anext__()

    for kind in t.LOOPS:
        # A loop run by asyncio.run ends with a reader waiting.
        room, it, _ = t.run_on(kind, reader_left_waiting())
        # A loop closed with close(), its reader's item in its inbox.
        loop = t.LOOPS[kind]()
        _, _, left = loop.run_until_complete(reader_left_waiting())
        tb.control(f"INJECT_RPC {{room.own_peer_id}} {{t.pack([2, 'Two', {{}}]).hex()}}")
        time.sleep(0.3)
        loop.close()
        del loop, left
        gc.collect()
    pool.shutdown()
    tb.detach()
    print("done", flush=True)
""")


def test_loops_close_their_inboxes_without_warnings(testbed):
    """Under -X dev with warnings as errors, readers left waiting as their loops end print nothing."""
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-X", "dev", "-W", "error", "-c", QUIET_CHILD.format(tests=tests),
                        json.dumps(testbed.info)], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and r.stdout == "done\n", r.stderr
    assert r.stderr == ""


# ---- reads cancelled as their item arrives ------------------------------------------------------

@pytest.mark.parametrize("tasks", TASK_FACTORIES)
@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("form", ["asyncio.timeout", "task.cancel()"])
@pytest.mark.parametrize("kind", KINDS, ids=["rpcs", "datagrams"])
def test_a_read_cancelled_as_its_item_arrives_leaves_the_item_to_the_next_read(testbed, pools, kind, form, loop_kind,
                                                                                tasks):
    """The item arrives while the loop is busy, and the reading task is cancelled in the loop iteration in which
    the item is handed to it: the item goes back to the stream, first in line. The selector loop hands it on in
    the first iteration after the busy spell, where a timer that fell due meanwhile follows it; a loop without
    add_reader hands it on one iteration later, so the cancellation is put off by one iteration there."""
    async def main():
        loop = asyncio.get_running_loop()
        loop.set_task_factory(TASK_FACTORIES[tasks])
        feed = await kind(testbed, pools)
        selector = loop_kind == "selector"

        async def read_one():
            if form == "task.cancel()":
                return await feed.it.__anext__()
            if selector:
                async with asyncio.timeout(0.1):
                    return await feed.it.__anext__()
            async with asyncio.timeout(None) as timeout:
                loop.call_later(0.1, timeout.reschedule, 0)  # due at once: expires in the next iteration
                return await feed.it.__anext__()

        got = []
        for n in range(3):
            reader = asyncio.ensure_future(read_one())
            if form == "task.cancel()":
                loop.call_later(0.1, reader.cancel if selector else lambda: loop.call_soon(reader.cancel))
            await asyncio.sleep(0)  # the reader waits
            feed.send([n])
            settle_off_loop()  # the item arrives and the timer falls due while the loop is busy
            with pytest.raises(asyncio.CancelledError if form == "task.cancel()" else TimeoutError):
                await reader
            got.append(feed.number(await next_item(feed.it, 5)))
        # A task that is not cancelled resumes with its item, in its own context.
        var = contextvars.ContextVar("var")

        async def read_in_own_context():
            var.set("reader")
            item = await feed.it.__anext__()
            return feed.number(item), var.get()
        reader = asyncio.ensure_future(read_in_own_context())
        await asyncio.sleep(0)
        feed.send([3])
        number, seen = await asyncio.wait_for(reader, 5)
        assert seen == "reader"
        return got + [number]
    assert run_on(loop_kind, main()) == [0, 1, 2, 3]


@pytest.mark.parametrize("tasks", TASK_FACTORIES)
@pytest.mark.parametrize("kind", KINDS, ids=["rpcs", "datagrams"])
def test_a_loop_stopped_as_an_item_arrives_gives_it_to_its_reader_when_run_again(testbed, pools, kind, tasks):
    """The item arrives while the loop is busy, and the loop stops in the iteration in which the item is handed to
    the waiting reader: when the loop runs again the reader gets that item, once; the next read the next one."""
    loop = asyncio.SelectorEventLoop()
    loop.set_task_factory(TASK_FACTORIES[tasks])
    try:
        feed = loop.run_until_complete(kind(testbed, pools))

        async def read():
            return feed.number(await feed.it.__anext__())

        async def arm(n):
            reader = asyncio.ensure_future(read())
            await asyncio.sleep(0)  # the reader waits
            feed.send([n])
            settle_off_loop()  # the item arrives while the loop is busy
            # The loop stops in its next iteration, the one that hands the item over.
            return reader
        got = []
        for n in range(3):
            reader = loop.run_until_complete(arm(n))
            got.append(loop.run_until_complete(asyncio.wait_for(reader, 5)))
        feed.send([3])
        got.append(feed.number(loop.run_until_complete(next_item(feed.it, 5))))
        assert got == [0, 1, 2, 3]
    finally:
        loop.close()


# ---- interpreter exit -----------------------------------------------------------------------------

EXIT_CHILD = textwrap.dedent("""
    import asyncio, json, sys, threading, time
    sys.path.insert(0, {tests!r})
    from rooms_support import TestbedClient, join, pack, room_name
    import vesk_voice as vv

    tb = TestbedClient(json.loads(sys.argv[1]))
    mode = sys.argv[2]
    armed, handed = threading.Event(), threading.Event()

    class SlowFuture(asyncio.Future):
        def set_result(self, result):
            super().set_result(result)
            if not armed.is_set():
                return
            handed.set()
            # Lets go of the GIL inside the hand-over; the interpreter begins to finalize meanwhile, and this
            # thread is ended when it takes the GIL again.
            time.sleep(0.2)

    class Loop(asyncio.SelectorEventLoop):
        def create_future(self):
            return SlowFuture(loop=self)

    class SlowTeardown:
        def __del__(self, sleep=time.sleep):
            sleep(0.5)  # the GIL is free for the daemon thread, which wakes meanwhile

    pool = vv.VeskConnectionPool()
    room, peer, _ = asyncio.run(join(tb, pool, room_name() + "-exit-" + mode))
    ready = threading.Event()

    async def hand_over():
        if mode == "joined()":
            armed.set()
            await room.joined()  # settled on this loop by the bridge
            return
        it = room.rpcs()
        while (waiting := it.__anext__()).done():  # past what the join queued
            pass
        armed.set()
        ready.set()
        await waiting  # handed over by the loop's inbox

    threading.Thread(target=lambda: Loop().run_until_complete(hand_over()), daemon=True).start()
    if mode != "joined()":
        assert ready.wait(10)
        tb.control(f"INJECT_RPC {{peer}} {{pack([2, 'Last', {{}}]).hex()}}")
    assert handed.wait(10)
    tb.detach()
    sys.slow_teardown = SlowTeardown()  # torn down with the sys module, after finalization has begun
    print("leaving", flush=True)
""")


@pytest.mark.parametrize("mode", ["stream item", "joined()"])
def test_the_interpreter_exits_cleanly_while_a_daemon_thread_hands_over(testbed, mode):
    """A daemon thread's loop is inside the hand-over of a stream item, or of joined()'s result, when the main
    thread returns: the thread ends when it takes the GIL again during finalization, and the process exits
    cleanly. VESK_EXIT_RUNS sets the number of runs (5)."""
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for _ in range(int(os.environ.get("VESK_EXIT_RUNS", "5"))):
        r = subprocess.run([sys.executable, "-c", EXIT_CHILD.format(tests=tests), json.dumps(testbed.info), mode],
                           env=env, capture_output=True, text=True, timeout=60)
        assert (r.returncode, r.stdout) == (0, "leaving\n"), r.stderr
        assert "Fatal" not in r.stderr and "FATAL" not in r.stderr, r.stderr
