#pragma once

#include <poll.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/basic_socket.hpp>
#include <asio/detail/handler_cont_helpers.hpp>
#include <asio/detail/handler_work.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/error_code.hpp>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <asio/version.hpp>
#include <memory>
#include <utility>

namespace common {

// Completes once the socket has input or has been closed, taking none of the input, so a
// waiting connection needs no read buffer of its own; the caller then reads into a buffer of its
// thread, or lets a client library read. Asio's epoll reactor is edge-triggered, and an edge that
// another thread of the loop took while nothing waited is gone. Asio 1.22's readiness wait
// re-arms the descriptor (EPOLL_CTL_MOD) before it sleeps, and the kernel then reports input that
// is already there, so the wait cannot sleep through it; the readable-wait test holds any other
// version to that. (A zero-byte receive, the other buffer-less way, completes at once.)
//
// That re-arming is a system call per wait, and it is needed only when input may be left over.
// With `drained` the caller says it read until the kernel had no more; then any later input is a
// new edge, and the wait needs a look only if the reactor saw an edge while nothing waited, which
// it records per descriptor: the wait then looks with poll(), as a receive of the reactor's own
// would look with recv().
static_assert(ASIO_VERSION >= 102200, "readiness waits must re-arm the descriptor");

namespace readiness_detail {

#if defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING)
constexpr bool kEdgeAware = true;

// Set while this thread starts a wait: the reactor asks a new wait whether it is complete
// already only then, and later only once an edge has arrived.
inline thread_local bool starting = false;

template <class Handler, class IoExecutor>
class ReadableOp : public asio::detail::reactor_op {
public:
    ASIO_DEFINE_HANDLER_PTR(ReadableOp);

    ReadableOp(int fd, Handler& handler, const IoExecutor& io_ex)
        : reactor_op(asio::error_code(), &ReadableOp::Perform, &ReadableOp::Complete),
          fd_(fd),
          handler_(std::move(handler)),
          work_(handler_, io_ex) {}

    // "Exhausted" tells the reactor that the descriptor needs no look before the next wait;
    // `drained` is the caller's promise that makes that true. A look that fails counts as input,
    // so that the caller's read finds out, rather than a wait that may never end.
    static status Perform(reactor_op* base) {
        if (!starting) return done_and_exhausted;
        pollfd p{static_cast<ReadableOp*>(base)->fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) != 0 ? done_and_exhausted : not_done;
    }

    static void Complete(void* owner,
                         asio::detail::operation* base,
                         const asio::error_code& /*ec*/,
                         std::size_t /*bytes*/) {
        auto* o = static_cast<ReadableOp*>(base);
        ptr p = {std::addressof(o->handler_), o, o};
        asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
        // The handler may own the memory of the operation, so it is moved out before that
        // memory goes back.
        asio::detail::binder1<Handler, asio::error_code> call(o->handler_, o->ec_);
        p.h = std::addressof(call.handler_);
        p.reset();
        if (owner != nullptr) {
            asio::detail::fenced_block b(asio::detail::fenced_block::half);
            w.complete(call, call.handler_);
        }
    }

private:
    int fd_;
    Handler handler_;
    asio::detail::handler_work<Handler, IoExecutor> work_;
};

struct Cancel {
    asio::detail::reactor* reactor;
    asio::detail::reactor::per_descriptor_data* data;
    int fd;

    void operator()(asio::cancellation_type_t type) {
        using asio::cancellation_type;
        if (!!(type & (cancellation_type::terminal | cancellation_type::partial |
                       cancellation_type::total))) {
            reactor->cancel_ops_by_key(fd, *data, asio::detail::reactor::read_op, this);
        }
    }
};

// The socket's reactor registration, which Asio keeps to itself.
template <class Protocol, class Executor>
struct SocketAccess : asio::basic_socket<Protocol, Executor> {
    static auto& Of(asio::basic_socket<Protocol, Executor>& s) {
        return (s.*(&SocketAccess::impl_)).get_implementation();
    }
};

template <class Protocol, class Executor, class Handler>
void StartDrainedWait(asio::basic_socket<Protocol, Executor>& socket, Handler handler) {
    using Op = ReadableOp<Handler, Executor>;
    auto& impl = SocketAccess<Protocol, Executor>::Of(socket);
    auto& reactor = asio::use_service<asio::detail::reactor>(
        asio::query(socket.get_executor(), asio::execution::context));
    bool continuation = asio_handler_cont_helpers::is_continuation(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(impl.socket_, handler, socket.get_executor());
    if (slot.is_connected()) {
        p.p->cancellation_key_ =
            &slot.template emplace<Cancel>(&reactor, &impl.reactor_data_, impl.socket_);
    }
    starting = true;
    reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p,
                     continuation, true);
    starting = false;
    p.v = p.p = nullptr;
}
#else
constexpr bool kEdgeAware = false;
#endif

}  // namespace readiness_detail

template <class Protocol, class Executor, class Token>
auto AsyncWaitReadable(asio::basic_socket<Protocol, Executor>& socket,
                       bool drained,
                       Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code)>(
        [&socket, drained](auto handler) {
            if constexpr (readiness_detail::kEdgeAware) {
                if (drained) return readiness_detail::StartDrainedWait(socket, std::move(handler));
            }
            socket.async_wait(asio::socket_base::wait_read, std::move(handler));
        },
        token);
}

}  // namespace common
