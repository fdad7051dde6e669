#pragma once
// Test helpers for the split-DNS code: a scripted resolver on loopback that answers each
// query with datagrams the test chooses (from its own port or another one, at once or
// later), reply builders, and a reader for the replies the server writes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/net.hpp"

namespace dns::testing {

// A received query as the scripted resolver saw it.
struct SeenQuery {
    std::vector<std::uint8_t> bytes;
    std::string name;  // as parse_dns_question reads it
    std::uint16_t qtype = 0;
};

struct ScriptedSend {
    std::vector<std::uint8_t> bytes;
    bool from_other_port = false;  // sent from a second socket on the same address
    std::chrono::milliseconds delay{0};
};

using Script = std::function<std::vector<ScriptedSend>(const SeenQuery&)>;

// A UDP resolver on 127.0.0.1 (or ::1) run by its own thread.
class ScriptedResolver {
public:
    explicit ScriptedResolver(Script script, bool ipv6 = false);
    ~ScriptedResolver();
    ScriptedResolver(const ScriptedResolver&) = delete;
    ScriptedResolver& operator=(const ScriptedResolver&) = delete;

    base::SocketAddr addr() const { return addr_; }
    std::vector<SeenQuery> seen() const;
    std::vector<std::string> seen_names() const;

private:
    void run();

    Script script_;
    int fd_ = -1;
    int other_fd_ = -1;
    base::SocketAddr addr_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<SeenQuery> seen_;
    std::thread thread_;
};

// One resource record of a reply, named by a pointer to the question name.
struct Record {
    std::uint16_t type = 1;
    std::vector<std::uint8_t> data;
    std::uint32_t ttl = 60;
};
Record a_record(base::Ipv4Addr addr);
Record aaaa_record(base::Ipv6Addr addr);
Record cname_record(const std::string& target);

// A reply to `query`: its id and question, QR|RD|RA, the rcode and the records.
// `ancount` overrides the record count written in the header.
std::vector<std::uint8_t> make_reply(std::span<const std::uint8_t> query, std::uint8_t rcode,
                                     const std::vector<Record>& records,
                                     std::optional<std::uint16_t> ancount = std::nullopt);

// A query as a stub resolver writes it (RD set).
std::vector<std::uint8_t> make_query(std::uint16_t id, const std::string& name, std::uint16_t qtype,
                                     std::uint16_t qdcount = 1);

// What a test checks of a reply.
struct ParsedAnswer {
    std::uint16_t type = 0;
    std::uint32_t ttl = 0;
    std::vector<std::uint8_t> data;
};
struct ParsedReply {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::uint8_t rcode = 0;
    std::uint16_t qdcount = 0;
    std::vector<std::uint8_t> question;  // the question section's bytes (first question)
    std::vector<ParsedAnswer> answers;
};
// Reads a reply whose answer names are pointers or plain names; nullopt when malformed.
std::optional<ParsedReply> parse_reply(std::span<const std::uint8_t> reply);

base::Ipv4Addr answer_v4(const ParsedAnswer& a);

// The bytes of the first question of a message (name, type, class).
std::vector<std::uint8_t> question_bytes(std::span<const std::uint8_t> msg);

}  // namespace dns::testing
