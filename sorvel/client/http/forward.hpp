#pragma once
// The client-to-server side of a forwarded HTTP connection, read request by request.
//
// A kept-alive connection to the proxy may carry requests for different servers, but
// once the first request is forwarded the connection is joined to that one server. So
// every later request head is read whole and checked before any of it goes on: it must
// name the same target (host and port) as the first, and its body must be delimited
// (Content-Length, chunked, or none). A head that names another target, or that cannot
// be read, refuses the rest of the connection; nothing of it is forwarded. Each head that
// passes goes on rewritten like the first (origin form, no Proxy-Authorization). After a
// request that carries Upgrade the connection is no longer HTTP and the rest passes raw.

#include <cstdint>
#include <span>

#include "kvxtp/kvxtp.hpp"
#include "sorvel/client/http/head.hpp"

namespace http {

class ForwardReader {
public:
    enum class State : std::uint8_t { Forwarding, Raw, Refused };

    // `first` is the framing of the first request, whose head has already been forwarded;
    // the bytes that follow that head are the first ones fed.
    ForwardReader(kvxtp::TargetAddr target, std::uint16_t port, BodyFraming first);

    // Consumes `in` and appends to `out` what may be sent to the server now. A head is
    // held back until it is complete and checked. Once Refused, nothing more is consumed.
    void feed(std::span<const std::uint8_t> in, Bytes& out);

    State state() const { return state_; }
    bool refused() const { return state_ == State::Refused; }

private:
    enum class Phase : std::uint8_t { Head, Length, ChunkSize, ChunkData, ChunkDataEnd, Trailer, Raw };

    void start_body(const BodyFraming& framing);
    void end_of_request();
    void refuse();
    // Each step consumes from the front of `in` and appends what may go on to `out`.
    // A completed head leaves the bytes that followed it in `carry`.
    void step_head(std::span<const std::uint8_t>& in, Bytes& out, Bytes& carry);
    void step_line(std::span<const std::uint8_t>& in, Bytes& out);

    kvxtp::TargetAddr target_;
    std::uint16_t port_;
    State state_ = State::Forwarding;
    Phase phase_ = Phase::Head;
    bool upgrade_after_ = false;  // the current request carries Upgrade
    std::uint64_t remaining_ = 0;  // Length and ChunkData: body bytes still to pass
    Bytes line_;                   // a chunk-size or trailer line being gathered
    std::size_t trailer_bytes_ = 0;
    Bytes head_;                   // a later head being gathered
};

}  // namespace http
