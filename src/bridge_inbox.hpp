// The awaitables of the room streams' __anext__, handed their items by the thread that routes
// them, without the bridge runtime.
//
// Each event loop that waits for stream items gets an inbox (net::Inbox) with a socket pair:
// a waiting __anext__ joins its stream's line of waiters under its loop's inbox, the item goes
// from the router (or from whoever gives one back) straight into that inbox, and an idle inbox
// is woken with one byte. The loop watches the reading end with add_reader; a loop without
// add_reader (the Windows proactor loop) reads it with sock_recv, whose coroutine the inbox
// drives itself: no task that a program could cancel, or that asyncio would find pending when
// the loop closes. One callback then hands the inbox's items on, each in the context copied at
// its call, and gives back those whose futures are done (cancelled) by then.
//
// An item handed to a future that a task awaits, and nothing else, stays the stream's until the
// task has had its chance to resume with it: a callback that runs just before the task does
// gives it back, first in line, when the task is about to be cancelled instead (asyncio.timeout,
// or task.cancel() while the loop was busy).
//
// The inbox's Python object holds its loop weakly and lives as long as the loop's reader
// registration (or pending read): once the loop closes, or is collected unclosed, the inbox
// goes, and what it held goes back to the streams. The waiters ahead of a loop's own in a
// stream's line that can no longer take an item (their future is done, or their loop has closed
// or gone) are passed, whatever their number, when the loop's reader asks and whenever an item
// goes to one of them; while a waiter of a loop that is only stopped holds an item ahead of it,
// the loop looks again every kRecheckSeconds.
//
// Called with the GIL held, on the thread of the running loop.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "src/native/network.hpp"

#include <memory>

namespace vesk::bridge {

// Converts one stream item into a new Python object, or null with the error set.
template <class T>
using ItemToPython = PyObject* (*)(const T& item);

// The awaitable of one __anext__ of `stream` on the calling thread's running loop (its
// RuntimeError when there is none): a future already done when an item is ready and nobody
// comes before the caller, else one that the item reaches through the loop's inbox; after a run
// of ready items (net::kReadyRun) the next one takes that way too, so the loop gets a turn. Resolves
// to None once the stream has ended; an item that does not convert fails this future only.
PyObject* next_stream_item(const std::shared_ptr<net::DatagramStream>& stream,
                           ItemToPython<net::DatagramQueueItem> to_python);
PyObject* next_stream_item(const std::shared_ptr<net::RpcStream>& stream, ItemToPython<net::RpcQueueItem> to_python);

}  // namespace vesk::bridge
