// Connection: one accepted TCP connection, served until the peer or a request ends it.
//
// Requests are answered in order, pipelined answers in one write. There are no time-outs: a
// connection may stay open and silent for ever, so an idle one must cost little. Between requests
// a connection is only its socket and a pending readiness wait; it borrows an Exchange (buffers,
// request context) while it reads or answers, and runs as a coroutine only while a request or an
// answer is unfinished.
//
// An answer that closes the connection (a refused request, "Connection: close", HTTP/1.0) is
// followed by a bounded goodbye: the sending side is shut, and whatever the client still sends
// is read and discarded for up to kGoodbyeTime and kGoodbyeBytes before the socket is closed.
// Closing with unread input would make the kernel reset the connection, and a reset can destroy
// the answer before the client has read it.
//
// Failures end the one connection only: a peer that leaves, a failed read or write, and an
// exception (in practice std::bad_alloc) thrown while answering.
#pragma once

#include <asio/basic_waitable_timer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>

#include "http/router.h"

namespace qor::http {

// Sockets and coroutines bound to the io_context's own executor type: their handlers then carry
// one pointer where a polymorphic executor would carry dozens of bytes, for every pending wait.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<asio::ip::tcp, Executor>;
template <typename T>
using Awaitable = asio::awaitable<T, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
// The completion token of the layer's coroutines: I/O results come back as values, never as
// exceptions.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable_t<Executor>());

inline constexpr std::chrono::milliseconds kGoodbyeTime{2000};
inline constexpr size_t kGoodbyeBytes = size_t{64} * 1024;

// Serves `socket` through `router`. `live` counts the connections open, this one from now until
// its socket is closed. The router, the counter and the socket's io_context must outlive every
// connection served with them; destroying the io_context ends the connections still pending.
void ServeConnection(Socket socket, const Router& router, std::atomic<size_t>& live);

// Logs the exception that ended a task of the HTTP layer ("internal error: ..."); nothing for
// none. Used as the completion of every coroutine the layer starts, since a coroutine started
// detached would drop its exception unseen.
void ReportTaskFailure(const std::exception_ptr& e) noexcept;

}  // namespace qor::http
