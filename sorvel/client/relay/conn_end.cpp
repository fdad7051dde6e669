/*
 * Decides whether the error that ended a client connection deserves a line, and builds that line.
 * The error is opened by its type, wrapper by wrapper, until an I/O kind or the multiplexer's
 * closed state settles the answer; whatever is not recognised gets reported.
 */
#include "sorvel/client/relay/conn_end.hpp"

#include "base/debug.hpp"
#include "sorvel/transport/errors.hpp"

namespace client::relay {

std::string ContextError::debug() const { return base::debug_str(display()); }

namespace {

bool is_quiet_transport(const sorvel::transport::TransportError& e) {
    if (const auto* io = e.get_if<sorvel::transport::TransportError::Io>())
        return base::is_quiet_disconnect(io->error.kind());
    // A TLS error is quiet only through an I/O error it carries; without one it is a real failure
    // and is reported.
    if (const auto* tls = e.get_if<sorvel::transport::TransportError::Tls>())
        return tls->io && base::is_quiet_disconnect(tls->io->kind());
    return false;
}

bool is_quiet_mux(const sorvel::transport::MuxError& e) {
    if (e.get_if<sorvel::transport::MuxError::Closed>() != nullptr) return true;
    if (const auto* t = e.get_if<sorvel::transport::MuxError::Transport>()) return is_quiet_transport(t->error);
    return false;
}

}  // namespace

bool is_quiet_disconnect_error(const base::BoxError& error) {
    if (const auto* io = error.downcast<base::IoError>()) return base::is_quiet_disconnect(io->kind());
    if (const auto* mux = error.downcast<sorvel::transport::MuxError>()) return is_quiet_mux(*mux);
    if (const auto* t = error.downcast<sorvel::transport::TransportError>()) return is_quiet_transport(*t);
    // Recursion handles nesting: "open stream failed: " around a closed MuxError comes back in
    // here, matches the MuxError test and ends as true.
    if (const auto* c = error.downcast<ContextError>()) return is_quiet_disconnect_error(c->inner);
    // Composed from several failures (a tunnel and its fallback): quiet when any of them is,
    // as a text containing any quiet error's text would be.
    if (const auto* c = error.downcast<base::ComposedError>()) {
        for (const base::BoxError& source : c->sources)
            if (is_quiet_disconnect_error(source)) return true;
    }
    // Also reached by a composed error with no quiet source, or with no sources.
    return false;
}

std::string conn_end_line(const base::BoxError& error, bool verbose) {
    if (!verbose && is_quiet_disconnect_error(error)) return {};
    return "client conn ended: " + error.display();
}

}  // namespace client::relay
