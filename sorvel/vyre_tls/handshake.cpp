#include "sorvel/vyre_tls/handshake.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <memory>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/bytes.hpp"
#include "base/random.hpp"
#include "rt/socket_io.hpp"
#include "sorvel/vyre_tls/cert_check.hpp"
#include "sorvel/vyre_tls/client_hello.hpp"
#include "sorvel/vyre_tls/key_schedule.hpp"
#include "sorvel/vyre_tls/record_protection.hpp"
#include "sorvel/vyre_tls/x25519.hpp"

namespace sorvel::vyre_tls {
namespace {

using Key32 = std::array<std::uint8_t, 32>;
template <class T>
using Result = std::expected<T, VyreTlsError>;
using Status = std::expected<void, VyreTlsError>;

constexpr std::uint8_t kContentAlert = 21;
constexpr std::uint8_t kContentHandshake = 22;
constexpr std::uint8_t kContentApplicationData = 23;
constexpr std::uint8_t kMsgServerHello = 2;
constexpr std::uint8_t kMsgCertificate = 11;
constexpr std::uint8_t kMsgCertificateVerify = 15;
constexpr std::uint8_t kMsgFinished = 20;
constexpr std::uint16_t kExtSupportedVersions = 43;
constexpr std::uint16_t kExtCookie = 44;
constexpr std::uint16_t kExtKeyShare = 51;
constexpr std::uint16_t kGroupX25519 = 0x001d;

// The random of a HelloRetryRequest (SHA-256 of "HelloRetryRequest").
constexpr Key32 kHelloRetryRandom = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                     0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                     0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

VyreTlsError parse_error(std::string text) { return VyreTlsError::parse(std::move(text)); }

bool is_supported_suite(std::uint16_t s) { return s == 0x1301 || s == 0x1302 || s == 0x1303; }

VyreTlsError alert_from(const std::vector<std::uint8_t>& body) {
    if (body.size() < 2) return VyreTlsError::alert(255, 255);
    return VyreTlsError::alert(body[0], body[1]);
}

// The fields of a ServerHello or HelloRetryRequest that the client reads.
struct HelloFields {
    std::span<const std::uint8_t> session_id;
    std::uint16_t suite = 0;
    bool tls13 = false;
    bool has_key_share = false;
    Key32 server_key{};                            // ServerHello
    std::optional<std::vector<std::uint8_t>> cookie;  // HelloRetryRequest
};

// Parses the body (after the 4-byte header) of a ServerHello or a HelloRetryRequest.
Result<HelloFields> parse_hello(std::span<const std::uint8_t> body, bool retry) {
    HelloFields f;
    base::ByteReader r(body);
    r.skip(2 + 32);  // legacy version, random
    const std::size_t s = r.u8();
    if (r.failed()) return std::unexpected(parse_error("no session_id"));
    f.session_id = r.take(s);
    if (r.failed()) return std::unexpected(parse_error("session_id overflow"));
    f.suite = r.u16be();
    if (r.failed()) return std::unexpected(parse_error("no cipher suite"));
    if (!is_supported_suite(f.suite)) {
        if (retry)
            return std::unexpected(parse_error(fmt::format("HelloRetryRequest cipher 0x{:04x} not supported", f.suite)));
        return std::unexpected(VyreTlsError::unsupported_cipher_suite(f.suite));
    }
    r.skip(1);  // legacy compression method
    const std::size_t ext_len = r.u16be();
    if (r.failed()) return std::unexpected(parse_error("no extensions length"));
    base::ByteReader block(r.take(ext_len));
    if (r.failed()) return std::unexpected(parse_error("extensions overflow"));

    // Fewer than 4 bytes left over after the last extension are ignored.
    while (block.remaining() >= 4) {
        const std::uint16_t type = block.u16be();
        const auto data = block.take(block.u16be());
        if (block.failed()) return std::unexpected(parse_error("extension data overflow"));
        base::ByteReader d(data);
        if (type == kExtSupportedVersions) {
            if (d.u16be() == 0x0304) f.tls13 = true;
        } else if (type == kExtCookie && retry) {
            f.cookie.emplace(data.begin(), data.end());
        } else if (type == kExtKeyShare && retry) {
            if (data.size() != 4) return std::unexpected(parse_error("HelloRetryRequest key_share must be 4 bytes"));
            const std::uint16_t group = d.u16be();
            if (group != kGroupX25519) return std::unexpected(VyreTlsError::unsupported_group(group));
            if (d.u16be() != 0)
                return std::unexpected(parse_error("HelloRetryRequest key_share must have zero-length exchange"));
            f.has_key_share = true;
        } else if (type == kExtKeyShare) {
            const std::uint16_t group = d.u16be();
            const std::uint16_t key_len = d.u16be();
            if (d.failed()) return std::unexpected(parse_error("key_share too short"));
            if (group != kGroupX25519) return std::unexpected(VyreTlsError::unsupported_group(group));
            const auto key = d.take(32);
            if (d.failed() || key_len != 32) return std::unexpected(parse_error("X25519 key not 32 bytes"));
            std::copy(key.begin(), key.end(), f.server_key.begin());
            f.has_key_share = true;
        }
    }
    if (retry) {
        if (!f.tls13) return std::unexpected(parse_error("HelloRetryRequest missing TLS 1.3 supported_versions"));
        if (!f.has_key_share) return std::unexpected(parse_error("HelloRetryRequest missing key_share"));
    } else {
        if (!f.tls13) return std::unexpected(parse_error("no supported_versions extension confirming TLS 1.3"));
        if (!f.has_key_share) return std::unexpected(parse_error("no key_share"));
    }
    return f;
}

// The certificate list of a Certificate message body, end-entity first.
Result<std::vector<DerCertificate>> parse_certificate(std::span<const std::uint8_t> body) {
    if (body.empty()) return std::unexpected(parse_error("Certificate handshake body is empty"));
    base::ByteReader r(body);
    r.skip(r.u8());  // certificate_request_context
    const std::size_t list_len = r.u24be();
    if (r.failed()) return std::unexpected(parse_error("Certificate handshake truncated (context/list length)"));
    base::ByteReader list(r.take(list_len));
    if (r.failed()) return std::unexpected(parse_error("Certificate list length overflow"));
    if (list_len == 0)
        return std::unexpected(VyreTlsError::certificate_verification("server sent empty certificate chain"));
    std::vector<DerCertificate> chain;
    while (!list.empty()) {
        const std::size_t clen = list.u24be();
        if (list.failed()) return std::unexpected(parse_error("Certificate entry header truncated"));
        const auto der = list.take(clen);
        if (list.failed()) return std::unexpected(parse_error("Certificate entry length overflow"));
        chain.emplace_back(der.begin(), der.end());
        const std::size_t elen = list.u16be();
        if (list.failed()) return std::unexpected(parse_error("Certificate extensions length truncated"));
        list.skip(elen);
        if (list.failed()) return std::unexpected(parse_error("Certificate extensions overflow"));
    }
    return chain;
}

class ClientHandshake {
public:
    ClientHandshake(asio::ip::tcp::socket socket, HandshakeParams params)
        : socket_(std::move(socket)), params_(std::move(params)) {}

    asio::awaitable<Result<VyreTlsStream>> run();

private:
    asio::awaitable<Status> write_plain(std::span<const std::uint8_t> bytes);
    asio::awaitable<Result<std::vector<std::uint8_t>>> read_server_hello_message();
    // Steps through the ServerHello and the handshake keys.
    asio::awaitable<Status> hello_phase();
    asio::awaitable<Status> read_encrypted_flight();
    Status check_certificate_verify() const;
    Result<VyreTlsStream> finish(const ApplicationSecrets& app);
    // The client's Finished, sealed under its handshake keys.
    std::vector<std::uint8_t> client_finished_record(std::span<const std::uint8_t> through_finished) const;
    void new_key_pair();
    void append(std::span<const std::uint8_t> msg) { transcript_.insert(transcript_.end(), msg.begin(), msg.end()); }
    std::span<const std::uint8_t, 32> private_key() const {
        return std::span<const std::uint8_t, 32>(private_key_.data(), 32);
    }

    asio::ip::tcp::socket socket_;
    HandshakeParams params_;

    Key32 random_{};
    Key32 session_id_{};
    // The buffer the first ephemeral private key was drawn into, and the current key.
    base::SecretBytes first_private_key_;
    base::SecretBytes private_key_;
    Key32 public_key_{};
    std::vector<std::uint8_t> transcript_;

    std::uint16_t suite_ = 0;
    HashKind hash_ = HashKind::Sha256;
    std::vector<std::uint8_t> server_session_id_;
    HandshakeSecrets hs_;
    TrafficKeys server_hs_keys_;
    TrafficKeys client_hs_keys_;

    // From the encrypted flight.
    std::optional<std::vector<DerCertificate>> chain_;
    std::vector<std::uint8_t> server_verify_data_;
    Bytes finished_hash_;  // T2: through the message before the server's Finished
    // CertificateVerify seen right after the Certificate: scheme, signature and the
    // transcript hash through the Certificate.
    struct CertVerify {
        std::uint16_t scheme = 0;
        std::vector<std::uint8_t> signature;
        Bytes hash;
    };
    std::optional<CertVerify> cert_verify_;
    bool cert_verify_misplaced_ = false;
};

void ClientHandshake::new_key_pair() {
    private_key_ = base::SecretBytes(32);
    base::random_fill(private_key_.span());
    public_key_ = x25519_public_key(private_key());
}

asio::awaitable<Status> ClientHandshake::write_plain(std::span<const std::uint8_t> bytes) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), rt::kAsTuple);
    if (ec) co_return std::unexpected(VyreTlsError::io(base::IoError::from_error_code(ec)));
    if (n != bytes.size())
        co_return std::unexpected(
            VyreTlsError::io(base::IoError::custom(base::IoErrorKind::WriteZero, "write zero bytes")));
    co_return Status{};
}

asio::awaitable<Result<std::vector<std::uint8_t>>> ClientHandshake::read_server_hello_message() {
    auto rec = co_await read_handshake_record(socket_);
    if (!rec) co_return std::unexpected(VyreTlsError::io(std::move(rec.error())));
    if (rec->content_type() == kContentAlert) co_return std::unexpected(alert_from(rec->body));
    if (rec->content_type() != kContentHandshake)
        co_return std::unexpected(parse_error(fmt::format("expected Handshake, got {}", rec->content_type())));
    base::ByteReader r(rec->body);
    const std::uint8_t type = r.u8();
    const std::size_t len = r.u24be();
    if (r.failed()) co_return std::unexpected(parse_error("handshake too short"));
    if (type != kMsgServerHello)
        co_return std::unexpected(parse_error(fmt::format("expected ServerHello (2), got {}", type)));
    if (r.remaining() < len) co_return std::unexpected(parse_error("ServerHello truncated"));
    if (len < 34) co_return std::unexpected(parse_error("ServerHello body too short"));
    // Bytes after the message in the same record are ignored.
    co_return std::vector<std::uint8_t>(rec->body.begin(), rec->body.begin() + 4 + len);
}

asio::awaitable<Status> ClientHandshake::read_encrypted_flight() {
    RecordCipher cipher(server_hs_keys_);
    std::uint64_t seq = 0;
    bool last_was_certificate = false;
    for (;;) {
        auto rec = co_await read_handshake_record(socket_);
        if (!rec) co_return std::unexpected(VyreTlsError::io(std::move(rec.error())));
        if (rec->content_type() == kContentAlert) co_return std::unexpected(alert_from(rec->body));
        if (rec->content_type() != kContentApplicationData)
            co_return std::unexpected(
                parse_error(fmt::format("expected app_data for encrypted HS, got {}", rec->content_type())));
        if (!open_record_in_place(cipher, seq++, rec->header, rec->body))
            co_return std::unexpected(VyreTlsError::aead_decrypt());
        std::size_t end = rec->body.size() - kAeadTagLen;
        while (end > 0 && rec->body[end - 1] == 0) --end;
        if (end == 0) co_return std::unexpected(parse_error("empty inner plaintext"));
        // The last nonzero byte is the inner content type; it is not examined.
        const std::span<const std::uint8_t> content(rec->body.data(), end - 1);

        for (base::ByteReader r(content); !r.empty();) {
            const std::size_t start = r.position();
            const std::uint8_t type = r.u8();
            const std::size_t mlen = r.u24be();
            if (r.failed())
                co_return std::unexpected(parse_error("truncated HS message header in encrypted record"));
            const auto body = r.take(mlen);
            if (r.failed())
                co_return std::unexpected(parse_error("HS message length overflows record payload"));
            const auto msg = content.subspan(start, 4 + mlen);

            if (type == kMsgFinished) {
                finished_hash_ = transcript_hash(hash_, transcript_);
                append(msg);
                server_verify_data_.assign(body.begin(), body.end());
                co_return Status{};  // whatever follows in the record is ignored
            }
            if (type == kMsgCertificate && params_.verify_certificate) {
                auto chain = parse_certificate(body);
                if (!chain) co_return std::unexpected(std::move(chain.error()));
                chain_ = std::move(*chain);
                cert_verify_.reset();
            }
            if (type == kMsgCertificateVerify) {
                base::ByteReader cv(body);
                const std::uint16_t scheme = cv.u16be();
                const auto signature = cv.take(cv.u16be());
                if (last_was_certificate && !cv.failed() && cv.empty()) {
                    cert_verify_ = CertVerify{scheme, {signature.begin(), signature.end()},
                                              transcript_hash(hash_, transcript_)};
                } else {
                    cert_verify_misplaced_ = true;
                }
            }
            append(msg);
            last_was_certificate = type == kMsgCertificate;
        }
    }
}

// In standard mode a passed chain check proves only that a public chain was sent; the
// CertificateVerify proves the server holds the leaf's key for this very handshake.
Status ClientHandshake::check_certificate_verify() const {
    const auto invalid = [] { return std::unexpected(VyreTlsError::certificate_verification("invalid CertificateVerify")); };
    if (!cert_verify_ || cert_verify_misplaced_ || !chain_ || chain_->empty()) return invalid();
    if (!certificate_verify_valid(chain_->front(), cert_verify_->scheme, cert_verify_->signature, cert_verify_->hash))
        return invalid();
    return {};
}

asio::awaitable<Status> ClientHandshake::hello_phase() {
    // Random, first key pair and, in reality mode, the all-zero session id; nothing sent yet.
    const HelloProfile profile = default_hello_profile();
    base::random_fill(random_);
    first_private_key_ = base::SecretBytes(32);
    base::random_fill(first_private_key_.span());
    private_key_ = first_private_key_;
    public_key_ = x25519_public_key(private_key());
    std::optional<Key32> given_session_id;
    if (params_.reality) given_session_id = Key32{};

    // The first ClientHello, in plaintext; its message starts the transcript.
    const ClientHelloRecord first =
        build_client_hello(profile, random_, public_key_, given_session_id, params_.server_name, std::nullopt);
    session_id_ = first.session_id;
    append(first.message());
    if (auto w = co_await write_plain(first.record); !w) co_return std::unexpected(std::move(w.error()));

    // The ServerHello, after at most one HelloRetryRequest.
    bool retried = false;
    std::vector<std::uint8_t> server_hello;
    HelloFields fields;
    for (;;) {
        auto msg = co_await read_server_hello_message();
        if (!msg) co_return std::unexpected(std::move(msg.error()));
        const std::span<const std::uint8_t> body = std::span<const std::uint8_t>(*msg).subspan(4);
        const bool is_retry = std::equal(kHelloRetryRandom.begin(), kHelloRetryRandom.end(), body.begin() + 2);
        auto parsed = parse_hello(body, is_retry);
        if (!parsed) co_return std::unexpected(std::move(parsed.error()));
        if (!is_retry) {
            fields = std::move(*parsed);
            server_session_id_.assign(fields.session_id.begin(), fields.session_id.end());
            server_hello = std::move(*msg);
            break;
        }
        if (retried) co_return std::unexpected(parse_error("second HelloRetryRequest not allowed"));
        retried = true;
        // The retry request enters the transcript whole (no message_hash); a fresh key pair
        // and the same random and session id answer it.
        append(*msg);
        new_key_pair();
        const ClientHelloRecord second =
            build_client_hello(profile, random_, public_key_, session_id_, params_.server_name, parsed->cookie);
        append(second.message());
        if (auto w = co_await write_plain(second.record); !w) co_return std::unexpected(std::move(w.error()));
    }
    suite_ = fields.suite;
    hash_ = hash_for_suite(suite_);
    if (params_.reality) {
        if (!normalize_server_hello_session_id(server_hello, session_id_))
            co_return std::unexpected(parse_error("failed to normalize ServerHello session_id for transcript"));
    }
    append(server_hello);

    // Handshake keys.
    auto shared = x25519_shared_secret(private_key(), fields.server_key);
    if (!shared) co_return std::unexpected(parse_error("X25519 shared secret is all zero"));
    hs_ = derive_handshake_secrets(hash_, *shared, transcript_hash(hash_, transcript_));
    shared->clear();
    auto server_keys = derive_traffic_keys(hs_.server_handshake_traffic, suite_);
    if (!server_keys) co_return std::unexpected(std::move(server_keys.error()));
    server_hs_keys_ = std::move(*server_keys);

    co_return Status{};
}

std::vector<std::uint8_t> ClientHandshake::client_finished_record(std::span<const std::uint8_t> through_finished) const {
    const base::SecretBytes verify = finished_verify_data(hash_, hs_.client_handshake_traffic, through_finished);
    std::vector<std::uint8_t> inner;
    base::ByteWriter in(inner);
    in.u8(kMsgFinished);
    in.u24be_prefixed([&] { in.bytes(verify.span()); });
    in.u8(kContentHandshake);
    const std::size_t body_len = inner.size() + kAeadTagLen;
    std::vector<std::uint8_t> record(kRecordHeaderLen + body_len);
    base::ByteWriter header{std::span<std::uint8_t>(record).first(kRecordHeaderLen)};
    header.u8(kContentApplicationData);
    header.u16be(0x0303);
    header.u16be(static_cast<std::uint16_t>(body_len));
    // Sequence 0: the nonce is the iv itself.
    RecordCipher cipher(client_hs_keys_);
    const auto nonce = record_nonce(cipher.iv(), 0);
    cipher.seal(nonce, std::span<const std::uint8_t>(record.data(), kRecordHeaderLen), inner,
                record.data() + kRecordHeaderLen);
    return record;
}

asio::awaitable<Result<VyreTlsStream>> ClientHandshake::run() {
    if (auto r = co_await hello_phase(); !r) co_return std::unexpected(std::move(r.error()));

    // The server's encrypted flight through its Finished.
    if (auto r = co_await read_encrypted_flight(); !r) co_return std::unexpected(std::move(r.error()));

    // The certificate check runs before the Finished value is looked at.
    if (params_.verify_certificate) {
        if (!chain_)
            co_return std::unexpected(
                VyreTlsError::certificate_verification("missing Certificate message in TLS handshake"));
        if (auto r = verify_server_certificate(params_.server_name, *chain_, params_.trusted_certificates); !r)
            co_return std::unexpected(std::move(r.error()));
        if (!params_.reality) {
            if (auto r = check_certificate_verify(); !r) co_return std::unexpected(std::move(r.error()));
        }
    }

    // The server's Finished, compared in constant time.
    const base::SecretBytes expected = finished_verify_data(hash_, hs_.server_handshake_traffic, finished_hash_);
    if (server_verify_data_.size() != expected.size() ||
        CRYPTO_memcmp(server_verify_data_.data(), expected.data(), expected.size()) != 0)
        co_return std::unexpected(VyreTlsError::finished_mac_invalid());

    // Application secrets, then the client's Finished under its handshake keys.
    const Bytes through_finished = transcript_hash(hash_, transcript_);
    ApplicationSecrets app = derive_application_secrets(hash_, hs_.handshake_secret, through_finished);
    auto client_keys = derive_traffic_keys(hs_.client_handshake_traffic, suite_);
    if (!client_keys) co_return std::unexpected(std::move(client_keys.error()));
    client_hs_keys_ = std::move(*client_keys);
    {
        const std::vector<std::uint8_t> record = client_finished_record(through_finished);
        if (auto w = co_await write_plain(record); !w) co_return std::unexpected(std::move(w.error()));
    }

    // The reality signal is checked only once the client's Finished is out.
    if (params_.reality &&
        !verify_reality_signal(private_key(), params_.reality_public_key, random_, server_session_id_))
        co_return std::unexpected(VyreTlsError::reality_signal_invalid());

    // Application keys, exporter, stream.
    co_return finish(app);
}

Result<VyreTlsStream> ClientHandshake::finish(const ApplicationSecrets& app) {
    // Application keys and the exporter.
    auto read_keys = derive_traffic_keys(app.server_application_traffic, suite_);
    auto write_keys = derive_traffic_keys(app.client_application_traffic, suite_);
    if (!read_keys) return std::unexpected(std::move(read_keys.error()));
    if (!write_keys) return std::unexpected(std::move(write_keys.error()));
    std::optional<base::SecretBytes> exported;
    if (params_.exporter_label) {
        std::optional<ByteView> context;
        if (params_.exporter_context) context = ByteView(*params_.exporter_context);
        exported = export_keying_material(hash_, app.exporter_master, ByteView(*params_.exporter_label), context,
                                          params_.exporter_length);
    }
    // Every secret of the handshake is a SecretBytes and is wiped as the handshake unwinds.
    VyreTlsStream stream(std::move(socket_), *read_keys, *write_keys);
    if (exported) stream.set_exporter_output(std::move(*exported));
    return stream;
}

}  // namespace

bool normalize_server_hello_session_id(std::vector<std::uint8_t>& message,
                                       std::span<const std::uint8_t, 32> client_session_id) {
    base::ByteReader r(message);
    const std::uint8_t type = r.u8();
    const std::size_t len = r.u24be();
    if (r.failed() || type != kMsgServerHello) return false;
    if (len <= 66 || r.remaining() < len) return false;
    // header (4) | legacy version (2) | random (32) | session id length
    constexpr std::size_t kIdLenAt = 4 + 2 + 32;
    if (message[kIdLenAt] != 32) return false;
    std::copy(client_session_id.begin(), client_session_id.end(), message.begin() + kIdLenAt + 1);
    return true;
}

bool verify_reality_signal(std::span<const std::uint8_t, 32> client_private_key,
                           std::span<const std::uint8_t, 32> reality_public_key,
                           std::span<const std::uint8_t, 32> client_random,
                           std::span<const std::uint8_t> server_session_id) {
    if (server_session_id.size() < 16) return false;
    // A reality key that gives an all-zero secret can prove nothing.
    auto shared = x25519_shared_secret(client_private_key, reality_public_key);
    if (!shared) return false;
    const base::SecretBytes prk = hkdf_extract(HashKind::Sha256, client_random, *shared);
    const base::SecretBytes key = hkdf_expand(HashKind::Sha256, prk, as_bytes(kRealityLabel), 32);
    std::vector<std::uint8_t> zeroed(server_session_id.begin(), server_session_id.end());
    std::fill_n(zeroed.begin(), 16, 0);
    const base::SecretBytes tag = hmac_digest(HashKind::Sha256, key, zeroed);
    return CRYPTO_memcmp(tag.data(), server_session_id.data(), 16) == 0;
}

asio::awaitable<std::expected<VyreTlsStream, VyreTlsError>> vyre_tls_client_handshake(asio::ip::tcp::socket socket,
                                                                                      HandshakeParams params) {
    auto hs = std::make_unique<ClientHandshake>(std::move(socket), std::move(params));
    co_return co_await hs->run();
}

}  // namespace sorvel::vyre_tls
