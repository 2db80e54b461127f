"""VeskConnectionPool and VeskRoom without a media server: joining, its argument and error cases,
shutdown, the room's state and its item streams."""
import asyncio
import gc
import socket
import time

import pytest

import vesk_voice as vv
from vesk_voice import VeskCipher, VeskConnectionPool, VeskError, VeskTokenGenerator

GEN = VeskTokenGenerator.generate()
# Nothing listens here: a gateway request is refused at once.
REFUSING_GATEWAY = "http://127.0.0.1:1/"


def token(rid="room-a", **claims):
    import json
    return GEN.sign(json.dumps({"uid": "u", "rid": rid, **claims}))


@pytest.fixture
def pool():
    p = VeskConnectionPool()
    yield p
    p.shutdown()


@pytest.fixture
def silent():
    """A TCP listener that accepts and never answers, and a UDP port that never answers."""
    tcp = socket.socket()
    tcp.bind(("127.0.0.1", 0))
    tcp.listen(16)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    yield f"http://127.0.0.1:{tcp.getsockname()[1]}/", f"127.0.0.1:{udp.getsockname()[1]}"
    tcp.close()
    udp.close()


def silent_room(pool, silent):
    """A room that stays joining: its server and its gateway never answer."""
    gateway, media = silent
    return pool.join_room(gateway, token(adr=media, cid="c", aud=["sfu"]))


# ---- join_room arguments -------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, error, fragment", [
    ({"gateway": 1}, TypeError, "gateway"),
    ({"token": b"t"}, TypeError, "token"),
    ({"room_name": 3}, TypeError, "room_name"),
    ({"user_data": bytearray(b"x")}, TypeError, "user_data"),
    ({"user_data": "x"}, TypeError, "user_data"),
    ({"position": [1, 2]}, ValueError, "position"),
    ({"position": [1, 2, 3, 4]}, ValueError, "position"),
    ({"position": 5}, TypeError, "position"),
    ({"position": "abc"}, TypeError, "position"),
    ({"position": [1, "2", 3]}, TypeError, "position"),
    ({"cipher": object()}, TypeError, "cipher"),
    ({"bogus": 1}, TypeError, "bogus"),
])
def test_argument_errors_name_the_argument(pool, kwargs, error, fragment):
    args = {"gateway": REFUSING_GATEWAY, "token": token(), **kwargs}
    with pytest.raises(error, match=fragment):
        pool.join_room(**args)


def test_missing_arguments_raise_type_error(pool):
    with pytest.raises(TypeError):
        pool.join_room(REFUSING_GATEWAY)
    with pytest.raises(TypeError):
        VeskConnectionPool(1)


@pytest.mark.parametrize("kwargs", [
    {"position": [1, 2, 3]},
    {"position": (1.5, 2.5, 9)},
    {"position": None, "user_data": None, "room_name": None, "cipher": None},
    {"user_data": b""},
    {"user_data": b"\x00data"},
])
def test_accepted_arguments_join(pool, kwargs):
    room = pool.join_room(REFUSING_GATEWAY, token(), **kwargs)
    assert isinstance(room, vv.VeskRoom)
    assert room.name == "room-a"


# ---- gateway URL and token -----------------------------------------------------------------

@pytest.mark.parametrize("gateway, message", [
    ("", "empty host"),
    ("host/path?x=://", "relative URL without a base"),
    ("https://host:99999/", "invalid port number"),
    ("https://[::1/", "invalid IPv6 address"),
    ("https://1.2.3.4.5/", "invalid IPv4 address"),
    ("https://a b/", "invalid domain character"),
    ("host:70000", "invalid port number"),
    ("https://b\u00fccher.xn--a/", "invalid international domain name"),
])
def test_gateway_that_does_not_parse(pool, gateway, message):
    with pytest.raises(VeskError) as e:
        pool.join_room(gateway, token())
    assert str(e.value) == f"invalid gateway URL: {message}"
    assert e.value.args == (str(e.value),)


@pytest.mark.parametrize("gateway", [
    "gateway.example", "gateway.example:8443", "127.0.0.1:1", "ftp://x.example/", "custom+scheme://x/",
    "b\u00fccher.example", "https://fa\u00df.example:8443/connect",
])
def test_gateways_that_parse(pool, gateway):
    assert pool.join_room(gateway, token()).name == "room-a"


@pytest.mark.parametrize("make_token, fragment", [
    (lambda: "not-a-token", None),
    (lambda: "a.b", None),
    (lambda: "!!!.e30.x", None),
    (lambda: GEN.sign('{"uid": "u"}'), "rid"),
])
def test_tokens_that_do_not_decode(pool, make_token, fragment):
    with pytest.raises(VeskError) as e:
        pool.join_room(REFUSING_GATEWAY, make_token())
    text = str(e.value)
    assert not text.startswith("invalid access key")
    if fragment:
        assert fragment in text


def test_tokens_are_not_checked_at_the_join(pool):
    expired = token(exp=1)
    other_key = VeskTokenGenerator.generate().sign('{"uid": "u", "rid": "room-a"}')
    h, p, s = token().split(".")
    bad_signature = f"{h}.{p}.{s[::-1]}"
    for t in (expired, other_key, bad_signature):
        assert pool.join_room(REFUSING_GATEWAY, t).name == "room-a"


def test_room_name_choice(pool):
    two = token(rid=["r1", "r2"])
    with pytest.raises(VeskError, match="^token does not contain the specified room name$"):
        pool.join_room(REFUSING_GATEWAY, two)
    assert pool.join_room(REFUSING_GATEWAY, two, room_name="r2").name == "r2"
    with pytest.raises(VeskError, match="^token does not contain the specified room name$"):
        pool.join_room(REFUSING_GATEWAY, two, room_name="r3")
    assert pool.join_room(REFUSING_GATEWAY, token(rid=["only"])).name == "only"


# ---- cipher binding ------------------------------------------------------------------------

def test_a_cipher_serves_one_room(pool):
    cipher = VeskCipher()
    with pytest.raises(VeskError, match="^invalid gateway URL: empty host$"):
        pool.join_room("", token(), cipher=cipher)
    # The failed join gave the cipher up again.
    pool.join_room(REFUSING_GATEWAY, token(), cipher=cipher)
    with pytest.raises(VeskError, match="^cipher is already bound to another room$"):
        pool.join_room(REFUSING_GATEWAY, token(), cipher=cipher)
    with pytest.raises(VeskError, match="^cipher is already bound to another room$"):
        VeskConnectionPool().join_room(REFUSING_GATEWAY, token(), cipher=cipher)


# ---- ids, shutdown, async with ---------------------------------------------------------------

def test_room_ids_increase(pool):
    ids = [pool.join_room(REFUSING_GATEWAY, token()).id for _ in range(3)]
    VeskConnectionPool().shutdown()  # a pool takes an id from the same counter
    ids.append(pool.join_room(REFUSING_GATEWAY, token()).id)
    assert ids == sorted(ids) and len(set(ids)) == 4
    assert ids[3] - ids[2] >= 2


def test_shutdown_twice_and_join_after_shutdown():
    pool = VeskConnectionPool()
    room = pool.join_room(REFUSING_GATEWAY, token())
    assert pool.shutdown() is None
    assert pool.shutdown() is None
    with pytest.raises(VeskError, match="^connection pool has been shut down$"):
        pool.join_room(REFUSING_GATEWAY, token())
    # The room outlives the pool object.
    del pool
    gc.collect()
    assert room.name == "room-a"


def test_shutdown_is_bounded_with_servers_that_never_answer(silent):
    pool = VeskConnectionPool()
    rooms = [silent_room(pool, silent) for _ in range(3)]
    rooms.append(pool.join_room(silent[0], token()))
    time.sleep(0.3)
    start = time.monotonic()
    pool.shutdown()
    assert time.monotonic() - start < 2.0


def test_async_with_shuts_the_pool_down_and_lets_exceptions_through():
    async def main():
        async with VeskConnectionPool() as pool:
            assert isinstance(pool, VeskConnectionPool)
            pool.join_room(REFUSING_GATEWAY, token())
        with pytest.raises(VeskError, match="shut down"):
            pool.join_room(REFUSING_GATEWAY, token())
        with pytest.raises(KeyError):
            async with VeskConnectionPool():
                raise KeyError("inside")
        other = VeskConnectionPool()
        exit_awaitable = other.__aexit__(None, None, None)
        with pytest.raises(VeskError, match="shut down"):
            other.join_room(REFUSING_GATEWAY, token())
        assert await exit_awaitable is False
        assert await other.__aenter__() is other
    asyncio.run(main())


def test_awaitables_need_a_running_loop(pool):
    room = pool.join_room(REFUSING_GATEWAY, token())
    for call in (room.joined, room.rpcs().__anext__, room.datagrams().__anext__, pool.__aenter__):
        with pytest.raises(RuntimeError):
            call()


# ---- the room ------------------------------------------------------------------------------

def test_room_before_joining(pool, silent):
    room = silent_room(pool, silent)
    assert (room.customer, room.own_peer_id, room.media_ids, room.stats) == (None, None, None, None)
    assert room.send_datagram(b"\x00voice") is None
    assert room.send_rpc([2, "SendMessage", {"message": b"hi"}]) is None
    with pytest.raises(TypeError, match="data"):
        room.send_datagram(bytearray(b"x"))
    with room as bound:
        assert bound is None
    with pytest.raises(ZeroDivisionError):
        with room:
            1 / 0


@pytest.mark.parametrize("value, error", [
    (object(), TypeError),
    ({1: "x"}, TypeError),
    ([1, {2, 3}], TypeError),
    (bytearray(b"x"), TypeError),
    (2 ** 64, OverflowError),
    (-(2 ** 63) - 1, OverflowError),
])
def test_send_rpc_refuses_what_does_not_convert(pool, value, error):
    room = pool.join_room(REFUSING_GATEWAY, token())
    with pytest.raises(error):
        room.send_rpc(value)


def test_send_rpc_nesting_limit(pool):
    room = pool.join_room(REFUSING_GATEWAY, token())
    deep = []
    for _ in range(1023):
        deep = [deep]
    room.send_rpc(deep)  # 1024 levels
    with pytest.raises(VeskError, match="^invalid rpc format: "):
        room.send_rpc([deep])
    loop = []
    loop.append(loop)
    with pytest.raises(VeskError, match="^invalid rpc format: "):
        room.send_rpc(loop)


def test_joined_raises_the_close_message(pool):
    room = pool.join_room(REFUSING_GATEWAY, token())

    async def main():
        with pytest.raises(VeskError, match="^failed to join room: .+"):
            await asyncio.wait_for(room.joined(), 30)
        # Later calls see the stored Closed state at once.
        with pytest.raises(VeskError, match="^failed to join room: .+"):
            await asyncio.wait_for(room.joined(), 5)
    asyncio.run(main())


def test_freeing_the_room_ends_a_waiting_joined(pool, silent):
    room = silent_room(pool, silent)

    async def main():
        nonlocal room
        waiting = asyncio.ensure_future(room.joined())
        await asyncio.sleep(0.1)
        assert not waiting.done()
        del room
        gc.collect()
        with pytest.raises(VeskError, match="^room has been closed$"):
            await asyncio.wait_for(waiting, 10)
    asyncio.run(main())


def first_status(item):
    assert item[0] == 2 and item[1] == "RoomStatusChanged", item
    return item[2]


def test_rpcs_report_the_room_status_as_lists(pool):
    # The room task is handed over before the room is registered, so its very first report
    # may come too early to be routed; every later one is queued.
    room = pool.join_room(REFUSING_GATEWAY, token())

    async def main():
        it = room.rpcs()
        assert it.__aiter__() is it
        while True:
            item = await asyncio.wait_for(it.__anext__(), 30)
            status = first_status(item)
            assert set(status) <= {"status", "message"}
            if status["status"] == "Joining" and "message" not in status:
                assert item == [2, "RoomStatusChanged", {"status": "Joining"}]
            if status["status"] == "Closed":
                assert isinstance(status["message"], str) and status["message"]
                break
    asyncio.run(main())


def test_iterators_end_with_none_after_the_room_is_freed(pool):
    room = pool.join_room(REFUSING_GATEWAY, token())

    async def main():
        nonlocal room
        rpcs, datagrams = room.rpcs(), room.datagrams()
        with pytest.raises(VeskError, match="^failed to join room: "):
            await asyncio.wait_for(room.joined(), 30)
        seen = [await asyncio.wait_for(rpcs.__anext__(), 10)]
        pending = asyncio.ensure_future(datagrams.__anext__())
        await asyncio.sleep(0.1)
        assert not pending.done()
        del room
        gc.collect()
        assert await asyncio.wait_for(pending, 10) is None
        while (item := await asyncio.wait_for(rpcs.__anext__(), 10)) is not None:
            seen.append(item)
        assert first_status(seen[-1])["status"] == "Closed"
        for _ in range(3):
            assert await rpcs.__anext__() is None
            assert await datagrams.__anext__() is None
    asyncio.run(main())


def test_two_iterators_share_one_queue_first_come_first_served(pool):
    room = pool.join_room(REFUSING_GATEWAY, token())

    async def main():
        its = {"a": room.rpcs(), "b": room.rpcs()}
        pending = {name: asyncio.ensure_future(it.__anext__()) for name, it in its.items()}
        got = []
        while not got or first_status(got[-1][1])["status"] != "Closed":
            done, _ = await asyncio.wait(pending.values(), return_when=asyncio.FIRST_COMPLETED, timeout=30)
            assert done
            for name, fut in list(pending.items()):
                if fut in done:
                    got.append((name, fut.result()))
                    pending[name] = asyncio.ensure_future(its[name].__anext__())
        # The first taker in line gets the first item, and every item arrives once.
        assert got[0][0] == "a"
        assert all(item is not None for _, item in got)
    asyncio.run(main())


def test_room_getters_and_classes(pool):
    room = pool.join_room(REFUSING_GATEWAY, token(rid="named"))
    assert isinstance(room.id, int) and room.id > 0
    assert room.name == "named"
    assert isinstance(room.datagrams(), vv.VeskDatagramStream)
    assert isinstance(room.rpcs(), vv.VeskRpcStream)
    assert room.datagrams() is not room.datagrams()
    with pytest.raises(AttributeError):
        room.name = "x"
