#pragma once
// How the mixed listener reports the end of a client connection, and the one error
// wrapper its handlers add ("open stream failed: {}").
//
// An error that only says the peer went away (connection aborted or reset, broken pipe,
// or the multiplexer's closed connection) is an ordinary disconnect: it is written only in
// verbose mode. The decision follows the error's kind, looking through the wrappers that
// carry an inner error, so it holds on every platform whatever the operating system's
// texts say.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace client::relay {

// "{context}{inner}": a context text in front of the inner error's display text.
struct ContextError {
    std::string context;  // e.g. "open stream failed: "
    base::BoxError inner;

    std::string display() const { return context + inner.display(); }
    std::string debug() const;
};

// True for an ordinary disconnect: an I/O error of kind connection aborted, connection
// reset or broken pipe, the multiplexer's closed error, or any of these inside a transport
// error or a ContextError, or among the errors a ComposedError was made from.
bool is_quiet_disconnect_error(const base::BoxError& error);

// "client conn ended: {}" for the error, or nothing when it is an ordinary disconnect
// and verbose mode is off.
std::string conn_end_line(const base::BoxError& error, bool verbose);

}  // namespace client::relay
