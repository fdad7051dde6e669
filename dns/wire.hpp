#pragma once
// The small part of the DNS message format the split-DNS server needs: reading the one
// question of a query, writing a header, and building replies with or without address
// answers. Pure functions; no state, no locks, no logging.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/net.hpp"

namespace dns {

inline constexpr std::size_t kDnsHeaderLen = 12;

// Header flag bits.
inline constexpr std::uint16_t kFlagQr = 0x8000;
inline constexpr std::uint16_t kFlagAa = 0x0400;
inline constexpr std::uint16_t kFlagTc = 0x0200;
inline constexpr std::uint16_t kFlagRd = 0x0100;
inline constexpr std::uint16_t kFlagRa = 0x0080;

// Reply codes this system writes.
inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint8_t kRcodeNxDomain = 3;
inline constexpr std::uint8_t kRcodeRefused = 5;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kClassIn = 1;

struct DnsHeader {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::uint16_t qdcount = 0;
    std::uint16_t ancount = 0;
    std::uint16_t nscount = 0;
    std::uint16_t arcount = 0;
};

struct DnsQuestion {
    // Labels joined with ".", no trailing dot, A-Z lower-cased, bytes 0x80-0xFF read as
    // Latin-1 (two bytes of UTF-8 each). The root name is the empty text.
    std::string name;
    std::size_t question_start = kDnsHeaderLen;
    // Offset of QTYPE: one past the zero byte that ends the name.
    std::size_t question_end = 0;
    std::uint16_t qtype = 0;
    std::uint16_t qclass = 0;
};

enum class DnsQuestionError {
    Truncated,       // the message ends inside the name or before QTYPE/QCLASS
    LabelTooLong,    // a length byte in 64..191
    NameTooLong,     // the name's wire form grew past 255 bytes
    CompressedName,  // a compression pointer; never followed in a question
};

// Reads the first question, at offset 12. Header fields (QDCOUNT included) and every byte
// after QCLASS are not looked at.
std::expected<DnsQuestion, DnsQuestionError> parse_dns_question(std::span<const std::uint8_t> msg);

// The 12 header bytes, or nothing when the message is shorter.
std::optional<DnsHeader> read_dns_header(std::span<const std::uint8_t> msg);
// Appends the 12 header bytes, big-endian.
void write_dns_header(const DnsHeader& header, std::vector<std::uint8_t>& out);

// Both builders take the request as received (at least 12 bytes) and the offsets of a
// question that parse_dns_question read from it; anything else is a broken invariant.

// A reply without answers: QR, RA, the request's RD and the rcode.
std::vector<std::uint8_t> dns_error_response(std::span<const std::uint8_t> request,
                                             std::size_t question_start, std::size_t question_end,
                                             std::uint8_t rcode);

// A NOERROR reply with one A (or AAAA) record per address, in list order, each named by a
// pointer to the question name.
std::vector<std::uint8_t> dns_answer_response(std::span<const std::uint8_t> request,
                                              std::size_t question_start, std::size_t question_end,
                                              std::span<const base::Ipv4Addr> addrs,
                                              std::uint32_t ttl);
std::vector<std::uint8_t> dns_answer_response(std::span<const std::uint8_t> request,
                                              std::size_t question_start, std::size_t question_end,
                                              std::span<const base::Ipv6Addr> addrs,
                                              std::uint32_t ttl);

}  // namespace dns
