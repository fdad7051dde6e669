/*
 * Owns a byte buffer for secrets and zeroes it before the memory is given up. Each path that drops
 * or replaces the contents calls wipe() first, because the vector itself frees memory without
 * clearing it. Growth must go through resize(), which avoids the vector's own reallocation.
 */
#pragma once
// Bytes that hold key material: wiped on destruction, on move-from and on clear.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace base {

void secure_wipe(void* p, std::size_t n);

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t n) : bytes_(n, 0) {}
    explicit SecretBytes(std::span<const std::uint8_t> src) : bytes_(src.begin(), src.end()) {}
    SecretBytes(std::initializer_list<std::uint8_t> il) : bytes_(il) {}
    SecretBytes(const SecretBytes& o) : bytes_(o.bytes_) {}
    // The buffer changes owner without a copy, so there is nothing to wipe; clear() makes the
    // source definitely empty.
    SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
    SecretBytes& operator=(const SecretBytes& o) {
        // Without this test, self-assignment would wipe the very bytes it is about to copy.
        if (this != &o) {
            // The assignment may free the old buffer or shrink into it, so the old bytes go first.
            wipe();
            bytes_ = o.bytes_;
        }
        return *this;
    }
    SecretBytes& operator=(SecretBytes&& o) noexcept {
        if (this != &o) {
            wipe();
            bytes_ = std::move(o.bytes_);
            o.bytes_.clear();
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }
    // A view into the buffer: resizing, assigning or destroying the object can leave it dangling.
    std::span<std::uint8_t> span() { return bytes_; }
    std::span<const std::uint8_t> span() const { return bytes_; }
    operator std::span<const std::uint8_t>() const { return bytes_; }  // NOLINT

    // Zeroes the bytes and makes the value empty.
    void clear() {
        wipe();
        bytes_.clear();
    }
    // Resizing never leaves an unwiped copy behind: growth reallocates through a wiped copy.
    void resize(std::size_t n);

    friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return a.bytes_ == b.bytes_; }

private:
    // Zeroes size() bytes, not the capacity. This suffices as long as every shrink wipes the bytes
    // it drops.
    void wipe() {
        if (!bytes_.empty()) secure_wipe(bytes_.data(), bytes_.size());
    }
    std::vector<std::uint8_t> bytes_;
};

}  // namespace base
