#include "control/messages.hpp"

#include <bitset>
#include <climits>
#include <cstdint>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "base/check.hpp"
#include "base/debug.hpp"

namespace control {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The keys whose repetition refuses a request, wherever in the object they stand.
constexpr std::array<std::string_view, 3> kWatchedKeys{"kind", "active", "mode"};

// Thrown out of the parse callback at the second occurrence of a watched key.
struct RepeatedKey {
    std::string key;
};

std::unexpected<RequestError> refuse(std::string message) { return std::unexpected(RequestError{std::move(message)}); }

std::expected<Request, RequestError> read_request(const Json& doc) {
    if (!doc.is_object()) return refuse("the request is not a JSON object");
    const auto kind_it = doc.find("kind");
    if (kind_it == doc.end()) return refuse("missing field `kind`");
    if (!kind_it->is_string()) return refuse("`kind` is not a string");
    const auto& kind = kind_it->get_ref<const std::string&>();

    if (kind == "ping") return PingRequest{};
    if (kind == "status") return StatusRequest{};
    if (kind == "quit") return QuitRequest{};
    if (kind == "set_active") {
        const auto it = doc.find("active");
        if (it == doc.end()) return refuse("missing field `active`");
        if (!it->is_boolean()) return refuse("`active` is not a boolean");
        return SetActiveRequest{it->get<bool>()};
    }
    if (kind == "set_mode") {
        const auto it = doc.find("mode");
        if (it == doc.end()) return refuse("missing field `mode`");
        if (!it->is_string()) return refuse("`mode` is not a string");
        const auto& mode = it->get_ref<const std::string&>();
        if (mode == "proxy") return SetModeRequest{ControlMode::Proxy};
        if (mode == "tun") return SetModeRequest{ControlMode::Tun};
        return refuse("unknown mode " + base::debug_str(mode));
    }
    return refuse("unknown kind " + base::debug_str(kind));
}

OrderedJson optional_text(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

OrderedJson status_json(const StatusReport& report) {
    OrderedJson out = OrderedJson::object();
    out["kind"] = "status";
    out["active"] = report.active;
    out["mode"] = std::string(mode_text(report.mode));
    out["default_action"] = report.default_action;
    OrderedJson upstreams = OrderedJson::array();
    for (const auto& u : report.upstreams) {
        OrderedJson entry = OrderedJson::object();
        entry["id"] = u.id;
        entry["server"] = u.server;
        entry["warm_connections"] = u.warm_connections;
        entry["last_error"] = optional_text(u.last_error);
        entry["tls_mode"] = u.tls_mode;
        upstreams.push_back(std::move(entry));
    }
    out["upstreams"] = std::move(upstreams);
    out["active_upstream_id"] = optional_text(report.active_upstream_id);
    OrderedJson counters = OrderedJson::object();
    for (const auto& [name, value] : report.transport_counters) counters[std::string(name)] = value;
    out["transport_counters"] = std::move(counters);
    out["playrush_warning"] = optional_text(report.playrush_warning);
    return out;
}

}  // namespace

std::string_view mode_text(ControlMode mode) { return mode == ControlMode::Tun ? "tun" : "proxy"; }

std::string RequestError::debug() const { return "RequestError(" + base::debug_str(message) + ")"; }

std::expected<Request, RequestError> parse_request(std::string_view body) {
    // JSON allows only white space around the value; the reader would skip a byte order
    // mark without a word.
    if (body.starts_with("\xEF\xBB\xBF")) return refuse("byte order mark before the request");
    // Valid JSON never holds a raw NUL byte, and the reader would take one for the end of
    // the input and ignore whatever follows it.
    if (body.find('\0') != std::string_view::npos) return refuse("NUL byte in the request");

    std::bitset<kWatchedKeys.size()> seen;
    // Keys of the outermost object are read at depth 1. Keys a request never uses are
    // dropped as they come, so a large skipped value is parsed but never kept.
    const auto watch_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event != Json::parse_event_t::key || depth != 1) return true;
        const auto& key = parsed.get_ref<const std::string&>();
        for (std::size_t i = 0; i < kWatchedKeys.size(); ++i) {
            if (key != kWatchedKeys[i]) continue;
            if (seen.test(i)) throw RepeatedKey{key};
            seen.set(i);
            return true;
        }
        return false;
    };

    Json doc;
    try {
        doc = Json::parse(body.begin(), body.end(), watch_keys);
    } catch (const RepeatedKey& repeated) {
        return refuse("duplicate field `" + repeated.key + "`");
    } catch (const Json::exception& err) {
        return refuse(err.what());
    }
    return read_request(doc);
}

std::string serialize_response(const Response& response) {
    OrderedJson out = std::visit(
        [](const auto& r) -> OrderedJson {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, StatusResponse>) {
                return status_json(r.report);
            } else {
                OrderedJson o = OrderedJson::object();
                if constexpr (std::is_same_v<T, PongResponse>) o["kind"] = "pong";
                if constexpr (std::is_same_v<T, OkResponse>) o["kind"] = "ok";
                if constexpr (std::is_same_v<T, ErrResponse>) {
                    o["kind"] = "err";
                    o["message"] = r.message;
                }
                return o;
            }
        },
        response);
    // Every text here is valid UTF-8 (configuration values and fixed texts); replacing
    // rather than throwing keeps a reply possible whatever happens.
    return out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::array<std::uint8_t, kFrameLengthBytes> encode_frame_length(std::uint32_t length) {
    std::array<std::uint8_t, kFrameLengthBytes> out{};
    base::ByteWriter(std::span<std::uint8_t>(out)).u32le(length);
    return out;
}

std::uint32_t decode_frame_length(std::span<const std::uint8_t, kFrameLengthBytes> bytes) {
    return base::ByteReader(bytes).u32le();
}

std::vector<std::uint8_t> frame_message(std::string_view body) {
    TAVO_CHECK(body.size() <= UINT32_MAX, "a control message must be shorter than 4 GiB");
    std::vector<std::uint8_t> out;
    out.reserve(kFrameLengthBytes + body.size());
    base::ByteWriter w(out);
    w.u32le_prefixed([&] { w.bytes(body); });
    return out;
}

}  // namespace control
