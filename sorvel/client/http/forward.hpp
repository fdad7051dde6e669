#pragma once
// The client-to-server side of a forwarded HTTP connection, read request by request.
//
// A kept-alive connection to the proxy may carry requests for different servers, but
// once the first request is forwarded the connection is joined to that one server. So
// every later request head is read whole and checked before any of it goes on: it must
// name the same target (host and port) as the first, and its body must be delimited
// (Content-Length, chunked, or none). A head that names another target, or that cannot
// be read, refuses the rest of the connection; nothing of it is forwarded. Each head that
// passes goes on rewritten like the first (origin form, the routed Host, no hop-by-hop
// fields); trailers lose their Proxy-Authorization too.
//
// A request that carries Upgrade turns the connection into something else only if the
// server agrees: the reader follows the server's responses (where each one ends, and its
// status), holds what the client sends after such a request until that request's answer
// is known, and passes the rest raw only after a 101; any other answer keeps the
// connection HTTP, request by request.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "base/target_addr.hpp"
#include "sorvel/client/http/head.hpp"

namespace client::http {

class ForwardReader {
public:
    enum class State : std::uint8_t { Forwarding, Raw, Refused };

    // `first` is the framing of the first request, whose head has already been forwarded;
    // the bytes that follow that head are the first ones fed. `host` is the Host value
    // every later head goes on with.
    ForwardReader(base::TargetAddr target, std::uint16_t port, BodyFraming first, std::string host);

    // Consumes `in` and appends to `out` what may be sent to the server now. A head is
    // held back until it is complete and checked; bytes after a request with Upgrade are
    // held until its answer. Once Refused, nothing more is consumed.
    void feed(std::span<const std::uint8_t> in, Bytes& out);

    // The server's bytes, as they go to the client unchanged.
    void feed_response(std::span<const std::uint8_t> in);
    // The server has finished: a request still waiting for its answer gets none.
    void server_ended();

    // A request with Upgrade has been sent whole and its answer has not come yet: the
    // client's further bytes should wait.
    bool awaiting_upgrade() const { return phase_ == Phase::AwaitUpgrade; }
    // Once the answer has come: passes on what was held meanwhile, like feed.
    void resume(Bytes& out);

    State state() const { return state_; }
    bool refused() const { return state_ == State::Refused; }

private:
    enum class Phase : std::uint8_t { Head, Length, ChunkSize, ChunkData, ChunkDataEnd, Trailer, AwaitUpgrade, Raw };
    // Where the server's side stands.
    enum class Reply : std::uint8_t { Head, Length, ChunkSize, ChunkData, ChunkDataEnd, Trailer, ToEnd, Raw, Lost };

    // What the response reader needs to know of each request sent.
    struct Sent {
        bool head_method = false;
        bool upgrade = false;
    };

    void start_body(const BodyFraming& framing);
    void end_of_request();
    void answer_upgrade(bool switched);
    void refuse();
    // Each step consumes from the front of `in` and appends what may go on to `out`.
    // A completed head leaves the bytes that followed it in `carry`.
    void step_head(std::span<const std::uint8_t>& in, Bytes& out, Bytes& carry);
    void step_line(std::span<const std::uint8_t>& in, Bytes& out);
    // The same for the server's side, which only follows.
    void reply_head(std::span<const std::uint8_t>& in, Bytes& carry);
    void reply_line(std::span<const std::uint8_t>& in);
    void reply_lost();

    base::TargetAddr target_;
    std::uint16_t port_;
    std::string host_;
    State state_ = State::Forwarding;
    Phase phase_ = Phase::Head;
    bool upgrade_after_ = false;  // the current request carries Upgrade
    // The server answered the current Upgrade request before its body was sent whole.
    std::optional<bool> early_answer_;
    std::uint64_t remaining_ = 0;  // Length and ChunkData: body bytes still to pass
    Bytes line_;                   // a chunk-size or trailer line being gathered
    std::size_t trailer_bytes_ = 0;
    Bytes head_;                   // a later head being gathered
    Bytes held_;                   // sent after an Upgrade request, before its answer

    std::deque<Sent> sent_;  // requests whose answers have not started yet, oldest first
    Reply reply_ = Reply::Head;
    Bytes reply_buf_;              // a response head or line being gathered
    std::uint64_t reply_left_ = 0;
    std::size_t reply_trailer_ = 0;
};

}  // namespace client::http
