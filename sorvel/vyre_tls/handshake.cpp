/*
 * Runs the client side of a TLS 1.3 handshake on a connected TCP socket and turns it into a
 * VyreTlsStream. One ClientHandshake object carries the state through hello exchange, encrypted
 * server flight, certificate and Finished checks, the client's own Finished and the application
 * keys. The steps share one growing transcript, and each key or MAC depends on a hash of it taken
 * at a particular point, so appends and hashes cannot be reordered. Errors return at once as
 * VyreTlsError. Reality mode adds a session id rewrite and a final check of the server's session
 * id.
 */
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
#include "sorvel/vyre_tls/handshake_parse.hpp"
#include "sorvel/vyre_tls/key_schedule.hpp"
#include "sorvel/vyre_tls/record_protection.hpp"
#include "sorvel/vyre_tls/x25519.hpp"

namespace sorvel::vyre_tls {
namespace {

using Key32 = std::array<std::uint8_t, 32>;
template <class T>
using Result = std::expected<T, VyreTlsError>;
using Status = std::expected<void, VyreTlsError>;

VyreTlsError parse_error(std::string text) { return VyreTlsError::parse(std::move(text)); }

// Good for one handshake: finish() moves the socket out and the transcript is never reset. run()
// drives the private steps, which communicate through the members rather than through return
// values.
class ClientHandshake {
public:
    // Members are initialised in declaration order, so params_ is filled before flight_ reads it.
    // The flag is taken from params_ because the argument has been moved from by then.
    ClientHandshake(asio::ip::tcp::socket socket, HandshakeParams params)
        : socket_(std::move(socket)), params_(std::move(params)), flight_(params_.verify_certificate) {}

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
    // Takes handshake messages with their 4-byte header but without the record header, as the
    // transcript hash is defined over messages.
    void append(std::span<const std::uint8_t> msg) { transcript_.insert(transcript_.end(), msg.begin(), msg.end()); }
    // Needs a drawn key: before hello_phase() has filled the buffer there are no 32 bytes to view.
    // The view follows the current key and must not be kept across new_key_pair().
    std::span<const std::uint8_t, 32> private_key() const {
        return std::span<const std::uint8_t, 32>(private_key_.data(), 32);
    }

    asio::ip::tcp::socket socket_;
    HandshakeParams params_;

    Key32 random_{};
    Key32 session_id_{};
    // The buffer the first ephemeral private key was drawn into, and the current key.
    base::SecretBytes first_private_key_;
    // A retry replaces this key, so both the ECDHE secret and the reality check use the key
    // belonging to the last ClientHello sent.
    base::SecretBytes private_key_;
    Key32 public_key_{};
    // Raw messages are kept instead of a running hash: the hash function is known only after the
    // ServerHello, and later checks need hashes of shorter prefixes.
    std::vector<std::uint8_t> transcript_;

    std::uint16_t suite_ = 0;
    HashKind hash_ = HashKind::Sha256;
    // The id exactly as the server sent it. In reality mode the transcript copy is overwritten, so
    // this is the one place the signal can still be read from.
    std::vector<std::uint8_t> server_session_id_;
    HandshakeSecrets hs_;
    TrafficKeys server_hs_keys_;
    TrafficKeys client_hs_keys_;

    // From the encrypted flight.
    ServerFlightReader flight_;
};

// Private and public key change together; the next ClientHello must carry the new public key or
// the two sides would derive different secrets.
void ClientHandshake::new_key_pair() {
    private_key_ = base::SecretBytes(32);
    base::random_fill(private_key_.span());
    public_key_ = x25519_public_key(private_key());
}

// async_write completes when the whole buffer is written or an error occurs. The caller keeps the
// bytes alive until then, since just a view is passed.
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
    co_return server_hello_message(*rec);
}

// Reads records until the flight reader reports the server's Finished. One cipher and one counter
// serve the entire flight, because the nonce is derived from the record's position: the first
// record opens with 0, the second with 1.
asio::awaitable<Status> ClientHandshake::read_encrypted_flight() {
    RecordCipher cipher(server_hs_keys_);
    std::uint64_t seq = 0;
    for (;;) {
        auto rec = co_await read_handshake_record(socket_);
        if (!rec) co_return std::unexpected(VyreTlsError::io(std::move(rec.error())));
        // An alert can arrive unencrypted at this stage, so it is recognised before decryption and
        // reported with its own level and description.
        if (rec->content_type() == kContentAlert) co_return std::unexpected(alert_from_body(rec->body));
        if (rec->content_type() != kContentApplicationData)
            co_return std::unexpected(
                parse_error(fmt::format("expected app_data for encrypted HS, got {}", rec->content_type())));
        // The header is passed along because TLS 1.3 authenticates it as additional data. A failed
        // open ends the handshake, so the counter never has to be rolled back.
        if (!open_record_in_place(cipher, seq++, rec->header, rec->body))
            co_return std::unexpected(VyreTlsError::aead_decrypt());
        // Decryption leaves the body at its full size with the tag at its end; the view cuts the
        // tag off.
        const std::span<const std::uint8_t> plaintext(rec->body.data(), rec->body.size() - kAeadTagLen);
        // The reader works with the shared transcript and reports positions in it, which run() and
        // check_certificate_verify() later use as prefix lengths. False means that more records
        // are needed.
        auto done = flight_.read_record(plaintext, transcript_);
        if (!done) co_return std::unexpected(std::move(done.error()));
        if (*done) co_return Status{};
    }
}

// In standard mode a passed chain check proves only that a public chain was sent; the
// CertificateVerify proves the server holds the leaf's key for this very handshake.
Status ClientHandshake::check_certificate_verify() const {
    // All failures in this method give the same text, so the caller cannot tell a missing message
    // from a bad signature.
    const auto invalid = [] { return std::unexpected(VyreTlsError::certificate_verification("invalid CertificateVerify")); };
    const auto& cv = flight_.cert_verify();
    const auto& chain = flight_.chain();
    if (!cv || flight_.cert_verify_misplaced() || !chain || chain->empty()) return invalid();
    // The signature covers the transcript up to the position recorded for this message, not the
    // messages that followed, so the full transcript would give the wrong hash.
    const Bytes hash = transcript_hash(hash_, std::span<const std::uint8_t>(transcript_).first(cv->transcript_len));
    if (!certificate_verify_valid(chain->front(), cv->scheme, cv->signature, hash)) return invalid();
    return {};
}

asio::awaitable<Status> ClientHandshake::hello_phase() {
    // Random, first key pair and, in reality mode, the all-zero session id; nothing sent yet.
    const HelloProfile profile = default_hello_profile();
    // The random is drawn once and reused if a retry follows. It is also the salt of the reality
    // check, so it must stay unchanged until the end.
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
    // Kept because the builder may have drawn it: the answer to a retry has to repeat it, and
    // reality mode writes it into the ServerHello.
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
        // Skips the message type and the 3-byte length; the parsers work on the body alone.
        const std::span<const std::uint8_t> body = std::span<const std::uint8_t>(*msg).subspan(4);
        const bool is_retry = is_hello_retry_request(body);
        auto parsed = parse_hello(body, is_retry);
        if (!parsed) co_return std::unexpected(std::move(parsed.error()));
        if (!is_retry) {
            fields = std::move(*parsed);
            // Copied before the message is rewritten further down.
            server_session_id_.assign(fields.session_id.begin(), fields.session_id.end());
            server_hello = std::move(*msg);
            break;
        }
        // Limits the loop to two passes. The retry has already been parsed here, so a malformed
        // second one is reported as a parse failure instead.
        if (retried) co_return std::unexpected(parse_error("second HelloRetryRequest not allowed"));
        retried = true;
        // The retry request enters the transcript whole (no message_hash); a fresh key pair
        // and the same random and session id answer it.
        append(*msg);
        new_key_pair();
        // Passing session_id_ explicitly stops the builder from drawing a new one. The cookie, if
        // the server sent one, is echoed back.
        const ClientHelloRecord second =
            build_client_hello(profile, random_, public_key_, session_id_, params_.server_name, parsed->cookie);
        append(second.message());
        if (auto w = co_await write_plain(second.record); !w) co_return std::unexpected(std::move(w.error()));
    }
    suite_ = fields.suite;
    // Must come before the first transcript_hash call; until now hash_ holds just its default.
    hash_ = hash_for_suite(suite_);
    if (params_.reality) {
        // Changes the local copy that goes into the transcript, not the parsed fields. It has to
        // happen before the append, or the handshake keys would be derived from the bytes as
        // received.
        if (!normalize_server_hello_session_id(server_hello, session_id_))
            co_return std::unexpected(parse_error("failed to normalize ServerHello session_id for transcript"));
    }
    append(server_hello);

    // Handshake keys.
    auto shared = x25519_shared_secret(private_key(), fields.server_key);
    if (!shared) co_return std::unexpected(parse_error("X25519 shared secret is all zero"));
    // The hash covers the hellos and nothing later, since the encrypted flight can be read only
    // with keys derived from it.
    hs_ = derive_handshake_secrets(hash_, *shared, transcript_hash(hash_, transcript_));
    // The raw ECDHE secret is dropped as soon as the handshake secrets exist instead of living
    // until the coroutine ends.
    shared->clear();
    // Just the receiving direction is needed for the next step; run() derives the client's keys
    // after the server's Finished has been accepted.
    auto server_keys = derive_traffic_keys(hs_.server_handshake_traffic, suite_);
    if (!server_keys) co_return std::unexpected(std::move(server_keys.error()));
    server_hs_keys_ = std::move(*server_keys);

    co_return Status{};
}

// The argument is already a hash, taken over the transcript including the server's Finished. With
// SHA-256 the message is 4 + 32 bytes, plus one type byte and a 16-byte tag: a 53-byte body and a
// 58-byte record.
std::vector<std::uint8_t> ClientHandshake::client_finished_record(std::span<const std::uint8_t> through_finished) const {
    const base::SecretBytes verify = finished_verify_data(hash_, hs_.client_handshake_traffic, through_finished);
    std::vector<std::uint8_t> inner;
    base::ByteWriter in(inner);
    in.u8(kMsgFinished);
    in.u24be_prefixed([&] { in.bytes(verify.span()); });
    // The real content type travels encrypted at the end of the plaintext; the outer header says
    // application data.
    in.u8(kContentHandshake);
    const std::size_t body_len = inner.size() + kAeadTagLen;
    std::vector<std::uint8_t> record(kRecordHeaderLen + body_len);
    base::ByteWriter header{std::span<std::uint8_t>(record).first(kRecordHeaderLen)};
    header.u8(kContentApplicationData);
    header.u16be(0x0303);
    // The length includes the tag and has to be final before sealing, because the header is
    // authenticated as it stands here.
    header.u16be(static_cast<std::uint16_t>(body_len));
    // Sequence 0: the nonce is the iv itself.
    RecordCipher cipher(client_hs_keys_);
    const auto nonce = record_nonce(cipher.iv(), 0);
    // Ciphertext and tag go directly behind the header, into the space sized above.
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
        // A missing Certificate message gets its own error, separate from a chain that was sent
        // and refused.
        if (!flight_.chain())
            co_return std::unexpected(
                VyreTlsError::certificate_verification("missing Certificate message in TLS handshake"));
        if (auto r = verify_server_certificate(params_.server_name, *flight_.chain(), params_.trusted_certificates); !r)
            co_return std::unexpected(std::move(r.error()));
        if (!params_.reality) {
            if (auto r = check_certificate_verify(); !r) co_return std::unexpected(std::move(r.error()));
        }
    }

    // The server's Finished, compared in constant time.
    const Bytes finished_hash =
        transcript_hash(hash_, std::span<const std::uint8_t>(transcript_).first(flight_.finished_transcript_len()));
    const base::SecretBytes expected = finished_verify_data(hash_, hs_.server_handshake_traffic, finished_hash);
    // The sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both
    // buffers. A value of the wrong length is reported as an invalid MAC too.
    const auto& verify_data = flight_.server_verify_data();
    if (verify_data.size() != expected.size() ||
        CRYPTO_memcmp(verify_data.data(), expected.data(), expected.size()) != 0)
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

// The server's secret gives the read keys and the client's the write keys; swapping them would
// make the first record in either direction fail to open.
Result<VyreTlsStream> ClientHandshake::finish(const ApplicationSecrets& app) {
    // Application keys and the exporter.
    auto read_keys = derive_traffic_keys(app.server_application_traffic, suite_);
    auto write_keys = derive_traffic_keys(app.client_application_traffic, suite_);
    // Both results are checked before the socket is moved, so on failure it still belongs to the
    // handshake object and closes with it.
    if (!read_keys) return std::unexpected(std::move(read_keys.error()));
    if (!write_keys) return std::unexpected(std::move(write_keys.error()));
    std::optional<base::SecretBytes> exported;
    if (params_.exporter_label) {
        std::optional<ByteView> context;
        // Without a configured context the optional stays empty, so the exporter can see that none
        // was given.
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

// Overwrites in place and keeps the length, so the message header stays correct. All checks come
// before the write: when it returns false the message is unchanged.
bool normalize_server_hello_session_id(std::vector<std::uint8_t>& message,
                                       std::span<const std::uint8_t, 32> client_session_id) {
    base::ByteReader r(message);
    const std::uint8_t type = r.u8();
    const std::size_t len = r.u24be();
    if (r.failed() || type != kMsgServerHello) return false;
    // Version 2, random 32, length byte 1 and id 32 make 67 bytes, so a body of 66 or fewer cannot
    // hold a full id. The second test refuses a message shorter than its header claims.
    if (len <= 66 || r.remaining() < len) return false;
    // header (4) | legacy version (2) | random (32) | session id length
    constexpr std::size_t kIdLenAt = 4 + 2 + 32;
    // The length byte is at offset 38. Another id length would need bytes shifted and lengths
    // rewritten, so it is refused.
    if (message[kIdLenAt] != 32) return false;
    // Fills offsets 39 to 70.
    std::copy(client_session_id.begin(), client_session_id.end(), message.begin() + kIdLenAt + 1);
    return true;
}

// Checks that the session id begins with an HMAC which needs the ECDHE secret between this
// client's key and the configured reality key. The key comes from HKDF with the client random as
// salt, so a tag from one handshake does not fit another.
bool verify_reality_signal(std::span<const std::uint8_t, 32> client_private_key,
                           std::span<const std::uint8_t, 32> reality_public_key,
                           std::span<const std::uint8_t, 32> client_random,
                           std::span<const std::uint8_t> server_session_id) {
    // The tag takes up the first 16 bytes; anything after them is covered by the HMAC.
    if (server_session_id.size() < 16) return false;
    // A reality key that gives an all-zero secret can prove nothing.
    auto shared = x25519_shared_secret(client_private_key, reality_public_key);
    if (!shared) return false;
    const base::SecretBytes prk = hkdf_extract(HashKind::Sha256, client_random, *shared);
    const base::SecretBytes key = hkdf_expand(HashKind::Sha256, prk, as_bytes(kRealityLabel), 32);
    std::vector<std::uint8_t> zeroed(server_session_id.begin(), server_session_id.end());
    // The tag cannot cover itself, so its place counts as zeros. For a 32-byte id the input is 16
    // zero bytes followed by bytes 16 to 31 as received.
    std::fill_n(zeroed.begin(), 16, 0);
    const base::SecretBytes tag = hmac_digest(HashKind::Sha256, key, zeroed);
    // SHA-256 gives 32 bytes, of which the first 16 are compared, in constant time.
    return CRYPTO_memcmp(tag.data(), server_session_id.data(), 16) == 0;
}

asio::awaitable<std::expected<VyreTlsStream, VyreTlsError>> vyre_tls_client_handshake(asio::ip::tcp::socket socket,
                                                                                      HandshakeParams params) {
    // The object is owned by this coroutine's frame, so it outlives each suspension inside run().
    // Socket and parameters are taken by value, and on an error the socket is destroyed, and so
    // closed, with the object.
    auto hs = std::make_unique<ClientHandshake>(std::move(socket), std::move(params));
    co_return co_await hs->run();
}

}  // namespace sorvel::vyre_tls
