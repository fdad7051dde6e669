/*
 * Exercises the reader and the checks separately, then their combination. Most tests start from
 * one valid document on disk, change a single place through a JSON pointer, write it back to text
 * and compare the exact message, so an unexpected second fault would show up. Cases that a JSON
 * tree cannot express, such as repeated keys or unusual number spellings, are built as raw text
 * instead. The last tests call the host and domain checks directly.
 */
#include "config/json_form.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace config {
namespace {

using Json = nlohmann::ordered_json;

// Binary mode keeps the file's bytes as they are. A missing file is recorded as a failure but does
// not stop the test: the result is then empty text, on which valid_doc() throws.
std::string valid_text() {
    std::ifstream in(std::string(TAVO_CONFIG_TESTDATA) + "/native_valid.json", std::ios::binary);
    EXPECT_TRUE(in);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The ordered type keeps the file's key order when the document is dumped again, which matters
// because the reader reports the first fault in text order.
Json valid_doc() { return Json::parse(valid_text()); }

// The reader's message for a document, or "" when it reads.
std::string reader_message(const std::string& text) {
    auto parsed = parse_native_json_config(text);
    return parsed ? "" : parsed.error().message;
}

// The first failing check's text for a document that reads, or "" when every check passes.
std::string check_message(const Json& doc) {
    // Going through text puts the changed document through the real reader, so the record being
    // checked is one that a user's file could produce.
    auto parsed = parse_native_json_config(doc.dump());
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().display());
    // This text equals no expected message, so a document that unexpectedly fails to read cannot
    // pass as a check result.
    if (!parsed) return "<reader error>";
    auto ok = validate_native_json_config(*parsed);
    if (ok) return "";
    // Tested here once for every failing check that goes through this helper.
    EXPECT_EQ(ok.error().kind(), base::IoErrorKind::InvalidData);
    return ok.error().display();
}

// Every key path of the objects in `doc`, as JSON pointers.
void object_key_pointers(const Json& j, const std::string& prefix, std::vector<std::string>& out) {
    // Scalars and arrays end the recursion, so list elements get no pointer. Names are appended
    // without escaping, which works because the field names hold neither '/' nor '~'.
    if (!j.is_object()) return;
    for (const auto& [key, value] : j.items()) {
        out.push_back(prefix + "/" + key);
        object_key_pointers(value, prefix + "/" + key, out);
    }
}

TEST(JsonForm, ValidDocumentReadsAndPasses) {
    auto parsed = parse_native_json_config(valid_text());  // leading JSON white space included
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    EXPECT_EQ(parsed->version, 1);
    EXPECT_EQ(parsed->server.id, 7);
    EXPECT_EQ(parsed->server.host, "relay-1.example.com");
    EXPECT_EQ(parsed->server.port, 443);
    EXPECT_EQ(parsed->client.mixed_inbound.port, 1080);
    EXPECT_EQ(parsed->policy.parental_control.block_categories, (std::vector<std::string>{"adult", "gambling"}));
    EXPECT_TRUE(parsed->policy.parental_control.safe_search);
    EXPECT_EQ(parsed->credentials.endpoint, "/api/v1/credentials");
    EXPECT_TRUE(check_json_config(valid_text()).has_value());
}

TEST(JsonFormReader, EveryKeyIsRequired) {
    std::vector<std::string> pointers;
    object_key_pointers(valid_doc(), "", pointers);
    // Fixes the size of the sample: without it, a key lost from the file would silently go
    // untested. The sum goes object by object, from the top level down to the credentials.
    ASSERT_EQ(pointers.size(), 25u);  // 5 + 5 + 2 + 2 + 1 + 7 + 3
    for (const auto& ptr : pointers) {
        SCOPED_TRACE(ptr);
        Json doc = valid_doc();
        const Json::json_pointer p(ptr);
        // For a top-level key the parent pointer is empty and stands for the whole document.
        // Erasing "/server" takes its five keys along, and the message must then name `server`
        // itself.
        doc[p.parent_pointer()].erase(p.back());
        auto parsed = parse_native_json_config(doc.dump());
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message, "missing field `" + p.back() + "`");
    }
}

TEST(JsonFormReader, UnknownKeysInEveryObject) {
    // Also pins the three forms of the list: a single name stands alone, two are joined by "or",
    // and longer lists begin with "one of".
    const std::pair<const char*, const char*> objects[] = {
        {"", "one of `version`, `server`, `client`, `policy`, `credentials`"},
        {"/server", "one of `id`, `node_id`, `host`, `port`, `transport`"},
        {"/client", "`mode` or `mixed_inbound`"},
        {"/client/mixed_inbound", "`host` or `port`"},
        {"/policy", "`parental_control`"},
        {"/policy/parental_control",
         "one of `enabled`, `profile`, `block_categories`, `allowed_domains`, `blocked_domains`, `safe_search`, "
         "`youtube_restricted`"},
        {"/credentials", "one of `source`, `endpoint`, `server_id`"},
    };
    for (const auto& [ptr, expected] : objects) {
        SCOPED_TRACE(ptr);
        Json doc = valid_doc();
        // The new key is appended after the existing ones, so the reader has accepted all valid
        // fields of that object before it meets this one.
        doc[Json::json_pointer(ptr)]["Extra"] = 1;
        EXPECT_EQ(reader_message(doc.dump()), std::string("unknown field `Extra`, expected ") + expected);
    }
}

TEST(JsonFormReader, RefusesRepeatedKeysAndMalformedText) {
    std::string text = valid_text();
    // The NUL case gives its length of 8, one NUL and seven letters, because building the string
    // from the pointer alone would stop at the NUL. The overflow case with key "x" shows that a
    // bad number is reported before the unknown key holding it.
    const struct {
        const char* name;
        std::string text;
        std::string message;  // "" for "some syntax error"
    } cases[] = {
        {"repeated top-level key", "{\"version\": 1, \"version\": 1}", "duplicate field `version`"},
        {"repeated nested key", R"({"server": {"id": 1, "host": "a", "id": 1}})", "duplicate field `id`"},
        {"same key in sibling objects is fine, then missing", R"({"server": {"id": 1}, "client": {"id": 1}})",
         "missing field `node_id`"},
        {"trailing content", text + "x", ""},
        {"two documents", text + text, ""},
        {"NUL byte after the document", text + std::string("\0garbage", 8), ""},
        {"empty", "", ""},
        {"byte order mark", "\xEF\xBB\xBF" + text, ""},
        {"no-break space before the document", "\u00a0" + text, ""},
        {"array document", "[]", "invalid type: sequence, expected struct TavoNativeJsonConfig"},
        {"number beyond a double", R"({"version": 1e400})", "number overflow parsing '1e400'"},
        {"the same inside a skipped place", R"({"version": 1, "x": [-2e999]})", "number overflow parsing '-2e999'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = reader_message(c.text);
        // For syntax errors only the refusal is required, so the parser's wording may change
        // without breaking these cases.
        if (c.message.empty())
            EXPECT_FALSE(got.empty());
        else
            EXPECT_EQ(got, c.message);
    }
    // The path names the object with the repeat, not the repeated key, which is already in the
    // message.
    auto nested = parse_native_json_config(R"({"policy": {"parental_control": {"enabled": true, "enabled": false}}})");
    ASSERT_FALSE(nested.has_value());
    EXPECT_EQ(nested.error().path, "policy.parental_control");
}

TEST(JsonFormReader, ValuesOfTheWrongKind) {
    // Covers both kinds of refusal: "invalid value" for an integer outside its range and "invalid
    // type" for anything else. 256, 65536 and 9223372036854775808 each lie one above the largest
    // accepted value. The float 1.0 is dumped as "1.0", so it stays a float on the way through
    // text.
    const struct {
        const char* ptr;
        Json value;
        const char* message;
    } cases[] = {
        {"/version", 256, "invalid value: integer `256`, expected u8"},
        {"/version", -1, "invalid value: integer `-1`, expected u8"},
        {"/version", "1", "invalid type: string \"1\", expected u8"},
        {"/version", 1.0, "invalid type: floating point `1.0`, expected u8"},
        {"/server/port", 65536, "invalid value: integer `65536`, expected u16"},
        {"/server/id", 7.5, "invalid type: floating point `7.5`, expected i64"},
        {"/server/id", 9223372036854775808ull, "invalid value: integer `9223372036854775808`, expected i64"},
        {"/credentials/server_id", true, "invalid type: boolean `true`, expected i64"},
        {"/server/host", nullptr, "invalid type: null, expected a string"},
        {"/policy/parental_control/enabled", "true", "invalid type: string \"true\", expected a boolean"},
        {"/policy/parental_control/block_categories", "adult", "invalid type: string \"adult\", expected a sequence"},
        {"/policy/parental_control/allowed_domains", Json::array({1}), "invalid type: integer `1`, expected a string"},
        {"/client/mixed_inbound", Json::array(), "invalid type: sequence, expected struct TavoNativeJsonMixedInbound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ptr) + " = " + c.value.dump());
        Json doc = valid_doc();
        doc[Json::json_pointer(c.ptr)] = c.value;
        EXPECT_EQ(reader_message(doc.dump()), c.message);
    }
    // Whole numbers written with an exponent or a fraction are not integers.
    std::string text = valid_text();
    // These are put into the text by hand, since a number stored in a Json value would lose its
    // spelling when dumped. All three equal 1, the version otherwise accepted.
    for (const char* spelled : {"1e0", "1.0", "10E-1"}) {
        SCOPED_TRACE(spelled);
        std::string t = text;
        // The replaced piece, from the opening quote to the digit, is 12 characters long. The file
        // must spell it with exactly one space; otherwise find() gives npos and replace() throws.
        t.replace(t.find("\"version\": 1"), 12, std::string("\"version\": ") + spelled);
        // Only the start is compared, because the printed value is not the point here.
        EXPECT_TRUE(reader_message(t).starts_with("invalid type: floating point `"));
    }
    // The server object also lacks its other fields, but the bad port is met while its keys are
    // read, before the search for missing ones.
    auto err = parse_native_json_config(R"({"server": {"port": 70000}})");
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().path, "server.port");
    EXPECT_EQ(err.error().display(), "invalid value: integer `70000`, expected u16 at server.port");
    EXPECT_EQ(err.error().debug(),
              "JsonFormError { message: \"invalid value: integer `70000`, expected u16\", path: \"server.port\" }");
}

TEST(JsonFormChecks, EachCheckWithItsText) {
    // 250 letters and ".com" make 254 bytes, one over the limit; substr(1) in the table drops one
    // letter and gives the longest accepted host, 253.
    const std::string long_host = std::string(250, 'a') + ".com";  // 254 bytes
    // Each row changes one value and leaves the rest valid. Accepted rows matter as much as
    // refused ones: they show where white space is trimmed (host, endpoint) and where the
    // comparison is exact (transport, mode, source).
    const struct {
        const char* ptr;
        Json value;
        std::string message;  // "" when the change passes
    } cases[] = {
        {"/version", 2, "unsupported TAVO JSON config version 2"},
        {"/version", 0, "unsupported TAVO JSON config version 0"},
        {"/server/id", 0, "server.id must be a positive numeric connect id"},
        {"/server/id", -1, "server.id must be a positive numeric connect id"},
        {"/server/node_id", " \u3000", "server.node_id must be a non-empty string"},
        {"/server/host", " \t", "server.host must be 1..253 characters"},
        {"/server/host", long_host, "server.host must be 1..253 characters"},
        {"/server/host", long_host.substr(1), ""},
        {"/server/host", "  relay.example.com\n", ""},
        {"/server/host", "203.0.113.9", ""},
        {"/server/host", "::1", ""},
        {"/server/host", "2001:db8::1", ""},
        {"/server/host", "[::1]", "server.host contains unsupported characters"},
        {"/server/host", "relay_1.example", "server.host contains unsupported characters"},
        {"/server/host", "r\u00e9lay.example", "server.host contains unsupported characters"},
        {"/server/host", "a..example", "server.host contains an invalid DNS label"},
        {"/server/host", "relay.example.", "server.host contains an invalid DNS label"},
        {"/server/host", "-relay.example", "server.host contains an invalid DNS label"},
        {"/server/host", "relay-.example", "server.host contains an invalid DNS label"},
        {"/server/host", std::string(100, 'x') + ".example", ""},  // no per-label length limit
        {"/server/port", 0, "server.port must be in 1..65535"},
        {"/server/port", 65535, ""},
        {"/server/transport", "TAVO", "server.transport must be `tavo`"},
        {"/server/transport", " tavo", "server.transport must be `tavo`"},
        {"/client/mode", "vpn", ""},
        {"/client/mode", "Proxy", "client.mode must be `proxy` or `vpn`"},
        {"/client/mode", "proxy ", "client.mode must be `proxy` or `vpn`"},
        {"/client/mixed_inbound/port", 0, "client.mixed_inbound.port must be in 1..65535"},
        {"/policy/parental_control/profile", " ", "policy.parental_control.profile is required when enabled"},
        {"/policy/parental_control/block_categories", Json::array({"drugs", "Adult"}),
         "unsupported parental block category `Adult`"},
        {"/policy/parental_control/block_categories", Json::array({"phishing", "malware", "malware"}), ""},
        {"/policy/parental_control/block_categories", Json::array(), ""},
        {"/credentials/source", "Connect", "credentials.source must be `connect`"},
        {"/credentials/endpoint", "  /api ", ""},
        {"/credentials/endpoint", "api/v1", "credentials.endpoint must be an absolute API path"},
        {"/credentials/endpoint", "", "credentials.endpoint must be an absolute API path"},
        {"/credentials/server_id", 8, "credentials.server_id must match server.id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ptr) + " = " + c.value.dump());
        Json doc = valid_doc();
        // Assigning through the pointer replaces the value in place, so the key keeps its position
        // in the document.
        doc[Json::json_pointer(c.ptr)] = c.value;
        EXPECT_EQ(check_message(doc), c.message);
    }
}

TEST(JsonFormChecks, DisabledParentalControlStillChecksItsLists) {
    Json doc = valid_doc();
    doc["policy"]["parental_control"]["enabled"] = false;
    // An empty profile passes only because the switch is off; the table test above shows a blank
    // one failing in the valid document.
    doc["policy"]["parental_control"]["profile"] = "";
    EXPECT_EQ(check_message(doc), "");
    doc["policy"]["parental_control"]["blocked_domains"] = Json::array({"ok.example", "bad_domain"});
    EXPECT_EQ(check_message(doc), "policy.parental_control.blocked_domains contains unsupported characters");
    // The bad blocked domain is still there, so this also shows that categories are checked before
    // domains.
    doc["policy"]["parental_control"]["block_categories"] = Json::array({"news"});
    EXPECT_EQ(check_message(doc), "unsupported parental block category `news`");
}

TEST(JsonFormChecks, FirstFailureInOrderWins) {
    // Three faults are planted in the reverse of the order in which they are checked, so the
    // result follows the checks and not the order of the edits.
    Json doc = valid_doc();
    doc["credentials"]["server_id"] = 9;
    doc["client"]["mode"] = "tun";
    doc["server"]["port"] = 0;
    EXPECT_EQ(check_message(doc), "server.port must be in 1..65535");
    // A fourth fault, earlier in the order, takes over from the port.
    doc["version"] = 3;
    EXPECT_EQ(check_message(doc), "unsupported TAVO JSON config version 3");

    // check_json_config boxes a failed check as an InvalidData I/O error.
    auto boxed = check_json_config(doc.dump());
    ASSERT_FALSE(boxed.has_value());
    // downcast gives a null pointer for another error type, so the assertion below proves which
    // kind was boxed.
    const auto* io = boxed.error().downcast<base::IoError>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(boxed.error().debug(), "Custom { kind: InvalidData, error: \"unsupported TAVO JSON config version 3\" }");
    // An empty object is valid JSON but lacks every field, so it stops in the reader and its error
    // is boxed under the reader's own type.
    auto reader_err = check_json_config("{}");
    ASSERT_FALSE(reader_err.has_value());
    EXPECT_NE(reader_err.error().downcast<JsonFormError>(), nullptr);
}

TEST(JsonFormChecks, MixedInboundHost) {
    // The rows separate two refusals: text that does not parse as an address, such as a name, a
    // bracketed form or one with a leading space, and a real address that is not loopback.
    const struct {
        const char* host;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"127.0.0.1", nullptr},
        {"127.255.3.4", nullptr},
        {"::1", nullptr},
        {"0:0:0:0:0:0:0:1", nullptr},
        {"10.0.0.1", "client.mixed_inbound.host must be loopback"},
        {"::2", "client.mixed_inbound.host must be loopback"},
        {"::ffff:127.0.0.1", "client.mixed_inbound.host must be loopback"},
        {"localhost", "client.mixed_inbound.host must be an IP address"},
        {" 127.0.0.1", "client.mixed_inbound.host must be an IP address"},
        {"[::1]", "client.mixed_inbound.host must be an IP address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto r = check_mixed_inbound_host(c.host);
        if (!c.error) {
            EXPECT_TRUE(r.has_value());
        } else {
            // Stops before error() is read, which is not allowed on a result that holds success.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

TEST(JsonFormChecks, ParentalDomainEntries) {
    // Only the end of each message is listed, since the start is the same for the whole table. Of
    // the malformed names, "a..b" fails the early test for double dots, while ".example.com" gets
    // as far as the label test.
    const struct {
        const char* entry;
        const char* suffix;  // nullptr: accepted
    } cases[] = {
        {"example.com", nullptr},
        {" example.com ", nullptr},
        {"1.2.3.4", nullptr},  // digits and dots
        {"a..b", "contains an invalid domain"},
        {"", "contains an invalid domain"},
        {"   ", "contains an invalid domain"},
        {".example.com", "contains an invalid DNS label"},
        {"example.com-", "contains an invalid DNS label"},
        {"ex_ample.com", "contains unsupported characters"},
        {"::1", "contains unsupported characters"},  // never taken as an IP literal
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        auto r = check_parental_domain("allowed_domains", c.entry);
        if (!c.suffix) {
            EXPECT_TRUE(r.has_value());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), std::string("policy.parental_control.allowed_domains ") + c.suffix);
        }
    }
    // 254 and 253 bytes stand on either side of the limit. The accepted one is a single label, so
    // the length of a label is not limited by itself.
    auto too_long = check_parental_domain("blocked_domains", std::string(254, 'a'));
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().display(), "policy.parental_control.blocked_domains contains an invalid domain");
    EXPECT_TRUE(check_parental_domain("blocked_domains", std::string(253, 'a')).has_value());

    // allowed entries are checked before blocked ones
    Json doc = valid_doc();
    // The first entry is valid, so the expected message also shows that the check goes on to later
    // entries of the list.
    doc["policy"]["parental_control"]["allowed_domains"] = Json::array({"ok", "-x"});
    doc["policy"]["parental_control"]["blocked_domains"] = Json::array({"a..b"});
    EXPECT_EQ(check_message(doc), "policy.parental_control.allowed_domains contains an invalid DNS label");
}

}  // namespace
}  // namespace config
