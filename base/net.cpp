/*
 * Parses and prints IP and socket addresses, and hashes them for use as keys. Each parse function
 * runs a cursor over the text and succeeds only if the grammar matches and no input is left over;
 * otherwise it returns an error naming the form that was expected. The cursor's readers put the
 * position back on failure, which lets one reader try another form at the same place. IPv6 text is
 * read as 16-bit groups and stored as 16 bytes, high byte first, and printing shortens runs of
 * zero groups again.
 */
#include "base/net.hpp"

#include <functional>

#include <fmt/format.h>

#include "base/check.hpp"

namespace base {
namespace {

// A small cursor parser in the shape of the strict grammar: every reader either
// consumes what it recognises or restores the position and fails.
class Cursor {
public:
    // Keeps only a view, so the text must outlive the cursor.
    explicit Cursor(std::string_view s) : s_(s) {}
    bool done() const { return pos_ == s_.size(); }
    std::size_t pos() const { return pos_; }
    void reset(std::size_t p) { pos_ = p; }
    bool eat(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // End of input and a character that is not a hex digit both give nullopt, so callers can stop
    // on either without a bounds check.
    std::optional<int> peek_hex_digit() const {
        if (pos_ >= s_.size()) return std::nullopt;
        return hex_value(s_[pos_]);
    }
    static std::optional<int> hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return std::nullopt;
    }

    // Decimal number: at most max_digits digits (0 = unlimited), no leading zero unless
    // allow_zero_prefix, value at most max_value.
    std::optional<std::uint32_t> read_decimal(int max_digits, bool allow_zero_prefix, std::uint32_t max_value) {
        const std::size_t start = pos_;
        // 64 bits suffice for unlimited digits: the value is checked after each digit, so it is at
        // most a 32-bit maximum before the next multiplication by ten.
        std::uint64_t value = 0;
        int digits = 0;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
            // Extra digits are left unread rather than refused here. With a limit of 3, "1234"
            // yields 123 and the caller then trips over the 4.
            if (max_digits && digits == max_digits) break;
            value = value * 10 + static_cast<std::uint64_t>(s_[pos_] - '0');
            ++digits;
            ++pos_;
            // Stops at the first digit that goes over: with a maximum of 255, "300" passes 3 and
            // 30 and fails at 300.
            if (value > max_value) {
                pos_ = start;
                return std::nullopt;
            }
        }
        // A lone "0" is accepted, but "01" is not unless leading zeros are allowed.
        if (digits == 0 || (!allow_zero_prefix && digits > 1 && s_[start] == '0')) {
            pos_ = start;
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(value);
    }

    // Reads one to four hex digits, so the value never exceeds 0xffff and the final cast loses
    // nothing. A fifth digit stays unread and makes the surrounding parse fail.
    std::optional<std::uint16_t> read_hex_group() {
        const std::size_t start = pos_;
        std::uint32_t value = 0;
        int digits = 0;
        while (digits < 4) {
            auto d = peek_hex_digit();
            if (!d) break;
            value = value * 16 + static_cast<std::uint32_t>(*d);
            ++digits;
            ++pos_;
        }
        if (digits == 0) {
            pos_ = start;
            return std::nullopt;
        }
        return static_cast<std::uint16_t>(value);
    }

    // Reads exactly four octets with a dot before all but the first. Any failure goes back to the
    // start of the whole address, not just of the octet, so read_groups can retry the same text as
    // hex.
    std::optional<Ipv4Addr> read_ipv4() {
        const std::size_t start = pos_;
        Ipv4Addr a;
        for (int i = 0; i < 4; ++i) {
            if (i && !eat('.')) {
                pos_ = start;
                return std::nullopt;
            }
            auto v = read_decimal(3, false, 255);
            if (!v) {
                pos_ = start;
                return std::nullopt;
            }
            a.octets[i] = static_cast<std::uint8_t>(*v);
        }
        return a;
    }

    // Reads up to `limit` 16-bit groups separated by ':', the last two of which may be
    // written as an IPv4 address. Returns the count and whether an IPv4 tail ended it.
    std::pair<int, bool> read_groups(std::uint16_t* groups, int limit) {
        for (int i = 0; i < limit; ++i) {
            const std::size_t before = pos_;
            if (i < limit - 1) {
                const std::size_t p = pos_;
                if (i > 0 && !eat(':')) {
                    pos_ = before;
                    return {i, false};
                }
                if (auto v4 = read_ipv4()) {
                    groups[i] = static_cast<std::uint16_t>((v4->octets[0] << 8) | v4->octets[1]);
                    groups[i + 1] = static_cast<std::uint16_t>((v4->octets[2] << 8) | v4->octets[3]);
                    return {i + 2, true};
                }
                pos_ = p;
            }
            if (i > 0 && !eat(':')) {
                // The position returns to before the separator, not after it. In "1::2" the first
                // colon is eaten, no digit follows, and both colons must still be there for
                // read_ipv6 to see "::".
                pos_ = before;
                return {i, false};
            }
            auto g = read_hex_group();
            if (!g) {
                pos_ = before;
                return {i, false};
            }
            groups[i] = *g;
        }
        return {limit, false};
    }

    // Reads the groups before a "::" and, unless all eight are present, those after it. For "1::2"
    // the head has one group, the tail may have up to six and has one, so group 0 is 1, group 7 is
    // 2 and the rest stay zero.
    std::optional<Ipv6Addr> read_ipv6() {
        const std::size_t start = pos_;
        std::uint16_t head[8] = {};
        auto [head_size, head_v4] = read_groups(head, 8);
        std::uint16_t all[8] = {};
        if (head_size == 8) {
            for (int i = 0; i < 8; ++i) all[i] = head[i];
            return make(all);
        }
        if (head_v4) {
            pos_ = start;
            return std::nullopt;
        }
        if (!(eat(':') && eat(':'))) {
            pos_ = start;
            return std::nullopt;
        }
        // "::" stands for at least one group.
        std::uint16_t tail[8] = {};
        // One group is reserved for the "::" itself: after a head of three groups, at most four
        // may follow.
        const int limit = 8 - (head_size + 1);
        auto [tail_size, tail_v4] = read_groups(tail, limit);
        (void)tail_v4;
        for (int i = 0; i < head_size; ++i) all[i] = head[i];
        // The tail is aligned to the end, which leaves the zeros of the gap between head and tail.
        for (int i = 0; i < tail_size; ++i) all[8 - tail_size + i] = tail[i];
        return make(all);
    }

private:
    // Splits eight groups into sixteen octets, high byte first, so the layout does not depend on
    // the machine's byte order.
    static Ipv6Addr make(const std::uint16_t* g) {
        Ipv6Addr a;
        for (int i = 0; i < 8; ++i) {
            a.octets[2 * i] = static_cast<std::uint8_t>(g[i] >> 8);
            a.octets[2 * i + 1] = static_cast<std::uint8_t>(g[i]);
        }
        return a;
    }
    std::string_view s_;
    std::size_t pos_ = 0;
};

std::unexpected<AddrParseError> fail(AddrParseError::Kind k) { return std::unexpected(AddrParseError{k}); }

}  // namespace

std::string Ipv4Addr::to_string() const {
    return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

bool Ipv6Addr::is_unspecified() const {
    for (auto b : octets)
        if (b) return false;
    return true;
}

bool Ipv6Addr::is_loopback() const {
    for (int i = 0; i < 15; ++i)
        if (octets[i]) return false;
    return octets[15] == 1;
}

std::optional<Ipv4Addr> Ipv6Addr::to_ipv4_mapped() const {
    for (int i = 0; i < 10; ++i)
        if (octets[i]) return std::nullopt;
    // The mapped form is ten zero bytes, two 0xff bytes and then the four IPv4 octets.
    if (octets[10] != 0xff || octets[11] != 0xff) return std::nullopt;
    return Ipv4Addr{{octets[12], octets[13], octets[14], octets[15]}};
}

std::string Ipv6Addr::to_string() const {
    // Mapped addresses keep their dotted tail, a form that parse_ipv6 reads back to the same
    // bytes.
    if (auto v4 = to_ipv4_mapped()) return "::ffff:" + v4->to_string();
    // The longest run of two or more zero groups becomes "::"; the first wins a tie.
    int best_start = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (segment(i) != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && segment(j) == 0) ++j;
        // The strict comparison keeps the earlier run when two are equally long.
        if (j - i > best_len) best_start = i, best_len = j - i;
        i = j;
    }
    // A single zero group is printed as "0", not shortened.
    if (best_len < 2) best_start = -1;
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // The loop's own increment adds the last step past the run. In 2001:db8:0:0:0:0:0:1
            // the run starts at 2 and is 5 long, so i goes to 6 and then to 7.
            i += best_len - 1;
            continue;
        }
        // No separator is added right after "::", which already ends in a colon; this gives
        // "2001:db8::1".
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", segment(i));
    }
    return out;
}

std::string IpAddr::to_string() const { return is_v4() ? v4().to_string() : v6().to_string(); }

std::string IpAddr::debug() const { return (is_v4() ? "V4(" : "V6(") + to_string() + ")"; }

std::string SocketAddr::to_string() const {
    if (ip.is_v4()) return fmt::format("{}:{}", ip.v4().to_string(), port);
    // The brackets keep the port's colon apart from those of the address.
    return fmt::format("[{}]:{}", ip.v6().to_string(), port);
}

std::string AddrParseError::display() const {
    switch (kind) {
        case Kind::Ip: return "invalid IP address syntax";
        case Kind::Ipv4: return "invalid IPv4 address syntax";
        case Kind::Ipv6: return "invalid IPv6 address syntax";
        case Kind::Socket: return "invalid socket address syntax";
        case Kind::SocketV4: return "invalid IPv4 socket address syntax";
        case Kind::SocketV6: return "invalid IPv6 socket address syntax";
    }
    return "invalid address syntax";
}

std::string AddrParseError::debug() const {
    // Indexed by the enumerator's value, so the names must stay in the order in which Kind
    // declares its values.
    static constexpr const char* names[] = {"Ip", "Ipv4", "Ipv6", "Socket", "SocketV4", "SocketV6"};
    return fmt::format("AddrParseError({})", names[static_cast<int>(kind)]);
}

std::expected<Ipv4Addr, AddrParseError> parse_ipv4(std::string_view s) {
    Cursor c(s);
    auto a = c.read_ipv4();
    // Checking done() refuses trailing text, such as the fifth part of "1.2.3.4.5".
    if (!a || !c.done()) return fail(AddrParseError::Kind::Ipv4);
    return *a;
}

std::expected<Ipv6Addr, AddrParseError> parse_ipv6(std::string_view s) {
    Cursor c(s);
    auto a = c.read_ipv6();
    if (!a || !c.done()) return fail(AddrParseError::Kind::Ipv6);
    return *a;
}

// Tries IPv4 first, then IPv6. The more specific errors of both attempts are dropped, since the
// caller asked for either form.
std::expected<IpAddr, AddrParseError> parse_ip(std::string_view s) {
    if (auto a = parse_ipv4(s)) return IpAddr(*a);
    if (auto a = parse_ipv6(s)) return IpAddr(*a);
    return fail(AddrParseError::Kind::Ip);
}

std::expected<SocketAddr, AddrParseError> parse_socket_addr(std::string_view s) {
    {
        Cursor c(s);
        if (auto a = c.read_ipv4(); a && c.eat(':')) {
            // The port may have leading zeros and any number of digits, as long as its value is at
            // most 65535: "00080" is port 80.
            if (auto p = c.read_decimal(0, true, 0xffff); p && c.done())
                return SocketAddr{*a, static_cast<std::uint16_t>(*p)};
        }
    }
    {
        Cursor c(s);
        if (c.eat('[')) {
            if (auto a = c.read_ipv6(); a && c.eat(']') && c.eat(':')) {
                if (auto p = c.read_decimal(0, true, 0xffff); p && c.done())
                    return SocketAddr{*a, static_cast<std::uint16_t>(*p)};
            }
        }
    }
    return fail(AddrParseError::Kind::Socket);
}

Ipv4Addr v4_of(const SocketAddr& a) {
    // Callers must pass an IPv4 address; the check comes before v4() is read.
    TAVO_CHECK(a.ip.is_v4(), "captured traffic is IPv4");
    return a.ip.v4();
}

}  // namespace base

std::size_t std::hash<base::IpAddr>::operator()(const base::IpAddr& a) const noexcept {
    // The two families start from different seeds, so an IPv4 address and its mapped IPv6 form do
    // not begin from the same state.
    std::size_t h = a.is_v4() ? 4 : 6;
    // Multiplies before mixing in the byte, which makes the result depend on the order of the
    // octets.
    auto mix = [&](std::uint8_t b) { h = h * 1099511628211ull ^ b; };
    if (a.is_v4())
        for (auto b : a.v4().octets) mix(b);
    else
        for (auto b : a.v6().octets) mix(b);
    return h;
}

std::size_t std::hash<base::SocketAddr>::operator()(const base::SocketAddr& a) const noexcept {
    // Scales the address hash before adding the port, so endpoints on one address with different
    // ports get different hashes.
    return std::hash<base::IpAddr>{}(a.ip) * 31 + a.port;
}
