// Two configuration files the check command and start-up read. Even first byte: the rest
// is the versioned JSON form; text that passes the check must read into the same records
// again once written out plainly, and must be valid JSON to an independent reader. Odd
// first byte: the rest is a geosite list (valid UTF-8, as the file reader demands); read
// whole it must give what its two halves, cut at a line end, give together, and every
// exact entry and plain suffix must match itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "config/json_form.hpp"
#include "routing/geosite.hpp"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

nlohmann::ordered_json to_json(const config::TavoNativeJsonConfig& c) {
    const auto& p = c.policy.parental_control;
    return {
        {"version", c.version},
        {"server",
         {{"id", c.server.id},
          {"node_id", c.server.node_id},
          {"host", c.server.host},
          {"port", c.server.port},
          {"transport", c.server.transport}}},
        {"client",
         {{"mode", c.client.mode},
          {"mixed_inbound", {{"host", c.client.mixed_inbound.host}, {"port", c.client.mixed_inbound.port}}}}},
        {"policy",
         {{"parental_control",
           {{"enabled", p.enabled},
            {"profile", p.profile},
            {"block_categories", p.block_categories},
            {"allowed_domains", p.allowed_domains},
            {"blocked_domains", p.blocked_domains},
            {"safe_search", p.safe_search},
            {"youtube_restricted", p.youtube_restricted}}}}},
        {"credentials",
         {{"source", c.credentials.source},
          {"endpoint", c.credentials.endpoint},
          {"server_id", c.credentials.server_id}}},
    };
}

void json_config(std::string_view text) {
    const auto checked = config::check_json_config(text);
    const auto parsed = config::parse_native_json_config(text);
    if (!parsed) {
        require(!checked);
        (void)parsed.error().display(), (void)parsed.error().debug();
        return;
    }
    require(checked.has_value() == config::validate_native_json_config(*parsed).has_value());
    if (!checked) (void)checked.error().display();
    require(nlohmann::json::accept(text));

    const std::string plain = to_json(*parsed).dump();
    const auto again = config::parse_native_json_config(plain);
    require(again && to_json(*again).dump() == plain);
    require(config::check_json_config(plain).has_value() == checked.has_value());
}

struct Lists {
    std::vector<std::string> suffixes;
    std::vector<std::string> exact;
    std::size_t regexes = 0;
    bool ok = false;
};

Lists read_lists(std::string_view text) {
    routing::GeositeTag tag;
    Lists out;
    out.ok = routing::parse_geosite_text(text, tag).has_value();
    out.suffixes = tag.suffixes;
    out.exact.assign(tag.exact.begin(), tag.exact.end());
    std::sort(out.exact.begin(), out.exact.end());
    out.regexes = tag.regexes.size();
    if (out.ok) {
        for (const auto& e : tag.exact) require(tag.matches(e));
        for (const auto& s : tag.suffixes) {
            const bool plain = !s.empty() && s.front() != '.' && s.back() != '.';
            if (plain) require(tag.matches(s) && tag.matches("x." + s));
        }
    }
    return out;
}

void geosite(std::string_view text, std::size_t cut_hint) {
    if (!base::is_valid_utf8(text)) return;
    const Lists whole = read_lists(text);
    if (!whole.ok) return;
    // Cut after a line end; the halves read apart must give the same lists together
    // (suffixes longest first, ties in file order).
    const std::size_t nl = text.find('\n', cut_hint % (text.size() + 1));
    if (nl == std::string_view::npos) return;
    const Lists a = read_lists(text.substr(0, nl + 1));
    const Lists b = read_lists(text.substr(nl + 1));
    require(a.ok && b.ok);
    std::vector<std::string> merged;
    // Both halves are already longest first; a stable merge keeps the first half's ties first.
    std::merge(a.suffixes.begin(), a.suffixes.end(), b.suffixes.begin(), b.suffixes.end(), std::back_inserter(merged),
               [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
    require(merged == whole.suffixes);
    std::vector<std::string> exact = a.exact;
    exact.insert(exact.end(), b.exact.begin(), b.exact.end());
    std::sort(exact.begin(), exact.end());
    exact.erase(std::unique(exact.begin(), exact.end()), exact.end());
    require(exact == whole.exact);
    require(a.regexes + b.regexes == whole.regexes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        geosite(text, data[0] >> 1);
    } else {
        json_config(text);
    }
    return 0;
}
