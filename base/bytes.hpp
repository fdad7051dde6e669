#pragma once
// The byte codec under every wire format: a reader and a writer of fixed-width integers
// and byte runs, both bounds-checked. Integers are big-endian (`be`: TLS, DNS, SOCKS5, the
// inner protocol, multiplexer frames) or little-endian (`le`: the record header, the
// control frame length).
//
// Neither ever touches a byte outside its span or vector. Both report what did not fit
// with a sticky failed() mark, so a codec reads or writes a group of fields and asks once,
// where it decides its own error:
// - a read past the end reads nothing and returns zero (or an empty span), and so does
//   every later read;
// - a write past the end of a caller's buffer is dropped, and so is every later write;
// - a value with more bits than its field (a 24-bit field, a length prefix) is written
//   as its low bits and marks the writer failed; later writes go on.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace base {

class ByteReader {
public:
    ByteReader() = default;
    explicit ByteReader(std::span<const std::uint8_t> in) noexcept : in_(in) {}

    std::uint8_t u8() { return static_cast<std::uint8_t>(read_uint<1, false>()); }
    std::uint16_t u16be() { return static_cast<std::uint16_t>(read_uint<2, true>()); }
    std::uint16_t u16le() { return static_cast<std::uint16_t>(read_uint<2, false>()); }
    std::uint32_t u24be() { return static_cast<std::uint32_t>(read_uint<3, true>()); }
    std::uint32_t u24le() { return static_cast<std::uint32_t>(read_uint<3, false>()); }
    std::uint32_t u32be() { return static_cast<std::uint32_t>(read_uint<4, true>()); }
    std::uint32_t u32le() { return static_cast<std::uint32_t>(read_uint<4, false>()); }
    std::uint64_t u64be() { return read_uint<8, true>(); }
    std::uint64_t u64le() { return read_uint<8, false>(); }

    // The next n bytes, pointing into the input; empty when they are not all there.
    std::span<const std::uint8_t> take(std::size_t n) {
        if (failed_ || n > remaining()) {
            failed_ = true;
            return {};
        }
        const auto out = in_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    // Every byte left (none once failed).
    std::span<const std::uint8_t> take_rest() { return take(failed_ ? 0 : remaining()); }
    void skip(std::size_t n) { (void)take(n); }

    bool failed() const { return failed_; }
    // Bytes consumed so far, and bytes left after them.
    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return in_.size() - pos_; }
    bool empty() const { return pos_ == in_.size(); }

private:
    template <std::size_t N, bool BigEndian>
    std::uint64_t read_uint() {
        const auto b = take(N);
        if (b.empty()) return 0;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < N; ++i) {
            const std::uint64_t byte = b[BigEndian ? i : N - 1 - i];
            v = (v << 8) | byte;
        }
        return v;
    }

    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

class ByteWriter {
public:
    // Appends to `out`; what was in it before stays and is not counted in size().
    explicit ByteWriter(std::vector<std::uint8_t>& out) noexcept : vec_(&out), start_(out.size()) {}
    // Fills `buf` from its first byte.
    explicit ByteWriter(std::span<std::uint8_t> buf) noexcept : buf_(buf) {}

    void u8(std::uint8_t v) { write_uint<1, false>(v); }
    void u16be(std::uint16_t v) { write_uint<2, true>(v); }
    void u16le(std::uint16_t v) { write_uint<2, false>(v); }
    void u24be(std::uint32_t v) { write_u24<true>(v); }
    void u24le(std::uint32_t v) { write_u24<false>(v); }
    void u32be(std::uint32_t v) { write_uint<4, true>(v); }
    void u32le(std::uint32_t v) { write_uint<4, false>(v); }
    void u64be(std::uint64_t v) { write_uint<8, true>(v); }
    void u64le(std::uint64_t v) { write_uint<8, false>(v); }

    void bytes(std::span<const std::uint8_t> b) {
        if (vec_) {
            vec_->insert(vec_->end(), b.begin(), b.end());
        } else if (std::uint8_t* p = grow(b.size())) {
            std::copy(b.begin(), b.end(), p);
        }
    }
    void bytes(std::string_view s) {
        bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }

    // A body preceded by its length: the prefix is reserved, `body()` writes the body
    // through this writer, then the prefix gets the body's byte count.
    template <class F>
    void u8_prefixed(F&& body) { prefixed<1, false>(body); }
    template <class F>
    void u16be_prefixed(F&& body) { prefixed<2, true>(body); }
    template <class F>
    void u16le_prefixed(F&& body) { prefixed<2, false>(body); }
    template <class F>
    void u24be_prefixed(F&& body) { prefixed<3, true>(body); }
    template <class F>
    void u32be_prefixed(F&& body) { prefixed<4, true>(body); }
    template <class F>
    void u32le_prefixed(F&& body) { prefixed<4, false>(body); }

    bool failed() const { return failed_; }
    // Bytes written through this writer.
    std::size_t size() const { return vec_ ? vec_->size() - start_ : pos_; }

private:
    // Room for n more bytes, or null (and failed) when the buffer has none.
    std::uint8_t* grow(std::size_t n) {
        if (vec_) {
            const std::size_t at = vec_->size();
            vec_->resize(at + n);
            return vec_->data() + at;
        }
        if (out_of_room_ || n > buf_.size() - pos_) {
            out_of_room_ = failed_ = true;
            return nullptr;
        }
        std::uint8_t* p = buf_.data() + pos_;
        pos_ += n;
        return p;
    }

    // Byte `offset` of what this writer has written.
    std::uint8_t* at(std::size_t offset) { return vec_ ? vec_->data() + start_ + offset : buf_.data() + offset; }

    template <std::size_t N, bool BigEndian>
    static void store(std::uint8_t* p, std::uint64_t v) {
        for (std::size_t i = 0; i < N; ++i) p[BigEndian ? N - 1 - i : i] = static_cast<std::uint8_t>(v >> (8 * i));
    }

    template <std::size_t N, bool BigEndian>
    void write_uint(std::uint64_t v) {
        if (std::uint8_t* p = grow(N)) store<N, BigEndian>(p, v);
    }

    template <bool BigEndian>
    void write_u24(std::uint32_t v) {
        if (v > 0xFFFFFF) failed_ = true;
        write_uint<3, BigEndian>(v);
    }

    template <std::size_t N, bool BigEndian, class F>
    void prefixed(F& body) {
        static_assert(N < sizeof(std::size_t));
        const std::size_t prefix_at = size();
        if (!grow(N)) return;
        body();
        const std::size_t len = size() - prefix_at - N;
        if (len >> (8 * N) != 0) failed_ = true;
        store<N, BigEndian>(at(prefix_at), len);
    }

    std::vector<std::uint8_t>* vec_ = nullptr;
    std::size_t start_ = 0;
    std::span<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    bool out_of_room_ = false;
    bool failed_ = false;
};

}  // namespace base
