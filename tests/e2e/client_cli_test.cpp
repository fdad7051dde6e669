// tavo-client as a child process: the banner, the command line, the check command and
// the start-up failure lines.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using tavo_e2e::ChildProcess;
using tavo_e2e::Finished;

// The child changes directory before execve, so a relative path here would be looked up in the
// test's temporary directory.
const std::string kBinary = TAVO_CLIENT_BIN;
// Output is compared with this text byte for byte, so a new build id in the client has to be
// entered here too.
const std::string kBanner = "tavo-client build_id=2026-06-11-raknet-direct-v39\n";

// The text ends inside the [[upstreams]] table. Top-level keys must come before it, and whatever
// is appended needs a table header of its own.
const std::string kUpstream =
    "[[upstreams]]\n"
    "id = \"main\"\n"
    "server = \"127.0.0.1:443\"\n"
    "sni = \"static.example.com\"\n"
    "uuid = \"6f1b0c4e-2d3a-4b5c-8d9e-0f1a2b3c4d5e\"\n";

const std::string kValidToml = "mixed_listen = \"127.0.0.1:1080\"\n" + kUpstream;

// It differs from kValidToml in the uuid alone, so a failure can be put down to that value.
const std::string kBadUuidToml = "mixed_listen = \"127.0.0.1:1080\"\n"
                                 "[[upstreams]]\n"
                                 "id = \"main\"\n"
                                 "server = \"127.0.0.1:443\"\n"
                                 "sni = \"static.example.com\"\n"
                                 "uuid = \"not-a-uuid\"\n";

// One test finds and replaces the exact text "version": 1 in here, so its spacing matters.
const std::string kValidJson = R"({
  "version": 1,
  "server": {"id": 7, "node_id": "ams-01", "host": "relay-1.example.com", "port": 443, "transport": "tavo"},
  "client": {"mode": "proxy", "mixed_inbound": {"host": "127.0.0.1", "port": 1080}},
  "policy": {"parental_control": {"enabled": false, "profile": "kids", "block_categories": [],
             "allowed_domains": [], "blocked_domains": [], "safe_search": false, "youtube_restricted": false}},
  "credentials": {"source": "connect", "endpoint": "/api/v1/credentials", "server_id": 7}
})";

// Gives each test a new temporary directory holding a valid default configuration. Children run
// inside it, so relative paths in arguments and in configuration files resolve there.
class ClientCli : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tavo-e2e-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so dir_ can be set only afterwards. The
        // fatal assertion leaves SetUp before anything is written to a wrong place.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // This is the file the client opens when the command line names none.
        write("deploy/tavo-client.toml", kValidToml);
    }
    void TearDown() override {
        // With an error code, a failed removal does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void write(const std::string& rel, const std::string& text) {
        const fs::path p = dir_ / rel;
        fs::create_directories(p.parent_path());
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before a child is started.
        std::ofstream(p, std::ios::binary) << text;
    }

    Finished run(const std::vector<std::string>& args) { return tavo_e2e::run_program(kBinary, args, dir_.string()); }

    fs::path dir_;
};

// A TCP listener on 127.0.0.1:port, so the client's bind of that address fails.
int hold_loopback_port(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // The check is not fatal: if another process already has the port, the test is marked as
    // failed but still gets a descriptor to close.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "port " << port;
    ::listen(fd, 4);
    return fd;
}

// Every failure of the main task: the banner on standard output, one "Error: " line on
// standard error, exit code 1.
void expect_failure(const Finished& f, const std::string& error_line) {
    // Both streams are compared whole, so an additional warning or a second error line fails the
    // test as well.
    EXPECT_EQ(f.exit_code, 1);
    EXPECT_EQ(f.out, kBanner);
    EXPECT_EQ(f.err, error_line + "\n");
}

TEST_F(ClientCli, CheckAcceptsTomlAndJsonWithTheExactLines) {
    write("plain.toml", kValidToml);
    // The file starts with all four blanks that JSON allows: space, line feed, tab and carriage
    // return.
    write("spaced.json", "  \n\t\r\n" + kValidJson);
    struct Case {
        const char* name;
        std::string path;
        std::string ok_line;
    };
    // The last path leads to the same file as the first. It can be opened because SetUp created
    // the deploy directory, and the reply must repeat it unchanged.
    const std::vector<Case> cases = {
        {"toml", "plain.toml", "tavo-client toml config check ok: plain.toml\n"},
        {"json after JSON blanks", "spaced.json", "tavo-client json config check ok: spaced.json\n"},
        {"path as given, not made absolute", "./deploy/../plain.toml",
         "tavo-client toml config check ok: ./deploy/../plain.toml\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Finished f = run({"--check-config", c.path});
        EXPECT_EQ(f.exit_code, 0);
        EXPECT_EQ(f.out, kBanner + c.ok_line);
        EXPECT_EQ(f.err, "");
    }
}

TEST_F(ClientCli, CheckLoadsTheRoutingOfATomlFile) {
    // Rules over a geosite list and the GeoIP database, all present: the check passes.
    write("lists/ads.txt", "# ads\nsuffix:ads.example\nexact:tracker.example\n");
    // The list path is relative to the child's working directory, while the database path is
    // joined at compile time, so TAVO_ROUTING_TESTDATA must expand to a string literal.
    write("routed.toml", kValidToml +
                             "[routing]\n"
                             "default_action = { kind = \"proxy\", upstream = \"main\" }\n"
                             "geosite_files = [\"lists/ads.txt\"]\n"
                             "geoip_db_path = \"" TAVO_ROUTING_TESTDATA "/geoip-country.mmdb\"\n"
                             "[[routing.rules]]\nmatch_geosite = [\"ads\"]\naction = { kind = \"block\" }\n"
                             "[[routing.rules]]\nmatch_geoip = [\"DE\"]\naction = { kind = \"direct\" }\n");
    const Finished f = run({"--check-config=routed.toml"});
    EXPECT_EQ(f.exit_code, 0) << f.err;
    EXPECT_EQ(f.out, kBanner + "tavo-client toml config check ok: routed.toml\n");
}

// Each input fails at a different stage, from opening the file through decoding and parsing to
// lowering and loading the routing lists. The full error text is compared, so a change of wording
// in any of these stages shows up here.
TEST_F(ClientCli, CheckFailuresEndWithTheErrorsDebugForm) {
    // The name takes 12 columns, followed by a space, '=' and another space, so the missing value
    // is reported at column 16, where the line break stands. The 5 in the next file is at the same
    // column.
    write("syntax.toml", "mixed_listen = \n");
    write("wrong-type.toml", "mixed_listen = 5\n" + kUpstream);
    write("no-upstream.toml", "mixed_listen = \"127.0.0.1:1080\"\n");
    write("bad-uuid.toml", kBadUuidToml);
    // The TOML is well formed and has an upstream; what fails is opening the list, which no test
    // step creates.
    write("bad-routing.toml", kValidToml +
                                   "[routing]\ndefault_action = { kind = \"direct\" }\n"
                                   "geosite_files = [\"lists/missing.txt\"]\n");
    // The closing brace after the trailing comma is the 15th character, the column the error must
    // name.
    write("bad-syntax.json", "{\"version\": 1,}");
    // Cuts kValidJson around "version": 1, which is 12 characters long, and puts version 2 in its
    // place. The rest stays valid, so the version check is what refuses it.
    write("bad-check.json", "\n" + kValidJson.substr(0, kValidJson.find("\"version\": 1")) + "\"version\": 2" +
                                kValidJson.substr(kValidJson.find("\"version\": 1") + 12));
    // In UTF-8 the no-break space is the bytes C2 A0. The JSON reader stops at the first, which is
    // not valid text by itself, so the expected message shows the replacement character.
    write("nbsp.json", "\u00a0" + kValidJson);
    // A lone E9 byte before a line break is not valid UTF-8. It stands in a comment, so the case
    // also shows that the whole file is decoded, not just its values.
    write("latin1.toml", "# caf\xe9\n" + kValidToml);
    fs::create_directories(dir_ / "a-directory");

    struct Case {
        const char* name;
        std::string path;
        std::string error_line;
    };
    // Codes 2 and 21 are Linux's ENOENT and EISDIR. The raw strings with the x delimiter contain a
    // parenthesis followed by a quote, which would end a plain raw string early.
    const std::vector<Case> cases = {
        {"missing file", "missing.toml", R"(Error: config: failed to read `missing.toml`: Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
        {"a directory", "a-directory", R"(Error: config: failed to read `a-directory`: Os { code: 21, kind: Uncategorized, message: "Is a directory" })"},
        {"empty path", "", R"(Error: config: failed to read ``: Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
        {"not UTF-8", "latin1.toml", R"(Error: config: failed to read `latin1.toml`: Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" })"},
        {"TOML syntax", "syntax.toml", R"(Error: TomlError { message: "Error while parsing key-value pair: expected value, saw '\\n'", keys: [], line: 1, column: 16 })"},
        {"TOML wrong type", "wrong-type.toml", R"(Error: TomlError { message: "invalid type: integer `5`, expected socket address", keys: ["mixed_listen"], line: 1, column: 16 })"},
        {"lowering", "no-upstream.toml", R"(Error: "config: no upstreams configured.  Add at least one `[[upstreams]]` or supply legacy `server`/`sni`/`uuid` fields")"},
        {"malformed user id", "bad-uuid.toml", R"x(Error: "upstream `main`: invalid UUID: expected 32 hex chars (with or without hyphens)")x"},
        {"routing", "bad-routing.toml", R"x(Error: "routing: failed to load geosite `lists/missing.txt`: read: No such file or directory (os error 2)")x"},
        {"JSON syntax", "bad-syntax.json", R"(Error: JsonFormError { message: "parse error at line 1, column 15: syntax error while parsing object key - unexpected '}'; expected string literal", path: "" })"},
        {"JSON check", "bad-check.json", R"(Error: Custom { kind: InvalidData, error: "unsupported TAVO JSON config version 2" })"},
        {"NBSP before the brace goes to the JSON reader", "nbsp.json", "Error: JsonFormError { message: \"parse error at line 1, column 1: syntax error while parsing value - "
         "invalid literal; last read: '\ufffd'\", path: \"\" }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The "=" form keeps path and option in one argument, so the empty path arrives as
        // "--check-config=" and is not mistaken for a missing one.
        expect_failure(run({"--check-config=" + c.path}), c.error_line);
    }
}

TEST_F(ClientCli, ArgumentFormsChooseModeAndPath) {
    // The default file and this one are both valid, so the path repeated in the reply is what
    // tells which was chosen.
    write("alt.toml", kValidToml);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string checked_path;  // empty: not a successful check
    };
    // A bare --check-config does not take a following option as its path, so "--config alt.toml"
    // after it still counts. In the last case missing.toml does not exist, so the check would fail
    // if the earlier path were opened.
    const std::vector<Case> cases = {
        {"check", {"check"}, "deploy/tavo-client.toml"},
        {"--check", {"--check"}, "deploy/tavo-client.toml"},
        {"check-config", {"check-config"}, "deploy/tavo-client.toml"},
        {"--check-config last", {"--check-config"}, "deploy/tavo-client.toml"},
        {"--check-config PATH", {"--check-config", "alt.toml"}, "alt.toml"},
        {"--check-config=PATH", {"--check-config=alt.toml"}, "alt.toml"},
        {"check --config PATH", {"check", "--config", "alt.toml"}, "alt.toml"},
        {"--config PATH check", {"--config", "alt.toml", "check"}, "alt.toml"},
        {"--config=PATH --check", {"--config=alt.toml", "--check"}, "alt.toml"},
        {"--check-config skips an option", {"--check-config", "--config", "alt.toml"}, "alt.toml"},
        {"last path wins", {"--config=missing.toml", "--check-config", "alt.toml"}, "alt.toml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Finished f = run(c.args);
        EXPECT_EQ(f.exit_code, 0) << f.err;
        EXPECT_EQ(f.out, kBanner + "tavo-client toml config check ok: " + c.checked_path + "\n");
    }
}

TEST_F(ClientCli, NormalRunReadsTomlLowersItAndStartsFromIt) {
    // The default file of the working directory and "--config" paths are read as TOML,
    // then lowered and started. The listen ports are held here, so every start that gets
    // as far as the mixed listener ends there with exit code 1 and says which address.
    const int held_1080 = hold_loopback_port(1080);
    // This port belongs to the deprecated key in legacy.toml, 1080 to the default file. Both stay
    // held until the end of the test.
    const int held_1081 = hold_loopback_port(1081);
    write("legacy.toml", "socks5_listen = \"127.0.0.1:1081\"\n" + kUpstream);
    // The file parses but names no upstream, so it fails in lowering, before the held ports
    // matter.
    write("empty-upstreams.toml", "pool_max_size = 4\n");
    write("form.json", kValidJson);
    // 98 is Linux's number for EADDRINUSE.
    const std::string in_use = R"(Error: Os { code: 98, kind: AddrInUse, message: "Address already in use" })";
    const std::string no_upstreams =
        R"(Error: "config: no upstreams configured.  Add at least one `[[upstreams]]` or supply legacy `server`/`sni`/`uuid` fields")";

    const Finished started = run({});
    EXPECT_EQ(started.exit_code, 1);
    // Only the beginning is fixed, since a start prints the configuration after the banner; for
    // the same reason standard error is compared at its end.
    EXPECT_TRUE(started.out.starts_with(kBanner + "tavo-client config: ")) << started.out;
    EXPECT_TRUE(started.err.ends_with(in_use + "\n")) << started.err;
    // Both spellings of the option must lead to the same file and so to the same error.
    expect_failure(run({"--config", "empty-upstreams.toml"}), no_upstreams);
    expect_failure(run({"--config=empty-upstreams.toml"}), no_upstreams);
    // "--config" takes "--check" as its path and leaves check mode off.
    expect_failure(run({"--config", "--check"}),
                   R"(Error: config: failed to read `--check`: Os { code: 2, kind: NotFound, message: "No such file or directory" })");
    // An upstream whose user id the connection code could never use stops the start,
    // before any listener or connection.
    write("bad-uuid.toml", kBadUuidToml);
    // The file asks for the held port 1080, so getting this error in place of "Address already in
    // use" shows that the id is checked before the bind.
    expect_failure(run({"--config", "bad-uuid.toml"}),
                   R"x(Error: "upstream `main`: invalid UUID: expected 32 hex chars (with or without hyphens)")x");
    // The JSON form is only for the check command.
    const Finished json = run({"--config", "form.json"});
    // The same text passes --check-config in another test, but a normal run hands it to the TOML
    // parser. The details of that parser's message are left open.
    EXPECT_EQ(json.exit_code, 1);
    EXPECT_TRUE(json.err.starts_with("Error: TomlError { ")) << json.err;

    // Lowering's warnings come first, each a line of its own on standard error, and the
    // deprecated key's address is the one the listener tries.
    const Finished legacy = run({"--config", "legacy.toml"});
    EXPECT_EQ(legacy.exit_code, 1);
    EXPECT_TRUE(legacy.out.starts_with(kBanner + "tavo-client config: ")) << legacy.out;
    EXPECT_TRUE(legacy.err.starts_with("warn: `socks5_listen` is deprecated; using 127.0.0.1:1081 as the unified port."))
        << legacy.err;
    // The leading line break makes sure the final error starts on its own line after the warnings.
    EXPECT_TRUE(legacy.err.ends_with("\n" + in_use + "\n")) << legacy.err;
    ::close(held_1080);
    ::close(held_1081);
}

TEST_F(ClientCli, BannerIsFlushedAtOnce) {
    // A normal run does not end by itself: the banner can be read meanwhile only if the
    // line was flushed at once, although standard output is a pipe.
    write("run.toml", "mixed_listen = \"127.0.0.1:0\"\n" + kUpstream);
    // Port 0 lets the system pick a free port, so the start cannot collide with another process.
    // The client keeps running, so the test does not call wait; the destructor kills and reaps it.
    ChildProcess child(kBinary, {"--config", "run.toml"}, dir_.string());
    // A banner still sitting in the client's buffer would never reach the pipe, and the call would
    // return nothing after ten seconds.
    const auto banner = child.read_out_line(std::chrono::seconds(10));
    ASSERT_TRUE(banner.has_value());
    // read_out_line removes the line break, which is put back for the comparison.
    EXPECT_EQ(*banner + "\n", kBanner);
}

// "a.a.a" with `parts` parts.
std::string dotted_key(std::size_t parts) {
    // Three parts give "a.a.a"; in general the length is twice the parts less one, so a million
    // parts make 1,999,999 characters.
    std::string out = "a";
    for (std::size_t i = 1; i < parts; ++i) out += ".a";
    return out;
}

// Files a careless or hostile user may point the check at: each must end at once with
// one "Error: " line, under an address-space limit that reading without bound would break
// through (as the reader's recursion breaks through the stack, and a FIFO would hang).
TEST_F(ClientCli, CheckRefusesHostileFilesQuicklyUnderAMemoryLimit) {
    const std::string prlimit = "/usr/bin/prlimit";
    if (!fs::exists(prlimit)) GTEST_SKIP() << "prlimit is not installed";
    constexpr std::uintmax_t kMiB = 1024 * 1024;
    // A check needs about 100 MiB of address space here, mostly the runtime threads'
    // stacks; the margin grows with the thread count. A sanitizer's shadow memory needs
    // far more address space than any limit: there only the time limit applies.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const std::vector<std::string> limit_args = {"--as=unlimited"};
#else
    // The limit is in bytes: with 8 hardware threads it is 256 + 16 * 8 = 384 MiB.
    // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 1.
    const std::vector<std::string> limit_args = {
        "--as=" + std::to_string((256 + 16 * std::max(1u, std::thread::hardware_concurrency())) * kMiB)};
#endif
    // Returns the name it was given, so a call can stand right where a path is needed. The empty
    // write comes first because it creates the file and its directories, which resize_file does
    // not.
    const auto sparse = [&](const std::string& name, std::uintmax_t size) {
        write(name, "");
        fs::resize_file(dir_ / name, size);  // truncate(2): a hole, no disk space
        return name;
    };
    // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would wait
    // until the time limit.
    ASSERT_EQ(::mkfifo((dir_ / "config.fifo").c_str(), 0600), 0);
    write("deep-header.toml", kValidToml + "[" + dotted_key(50'000) + "]\n");
    // 50,000 parts overflowed the stack of the check as users built it; a million (2 MB)
    // overflow any build's.
    write("deep-key.toml", dotted_key(1'000'000) + " = 1\n" + kValidToml);
    // The files built with this differ from one another only in the last line, which names the
    // list or database to load.
    const auto routed = [&](const std::string& line) { return kValidToml + "[routing]\ndefault_action = [\"direct\"]\n" + line; };
    write("geosite-device.toml", routed("geosite_files = [\"/dev/zero\"]\n"));
    write("geosite-fifo.toml", routed("geosite_files = [\"config.fifo\"]\n"));
    // One byte over the limit, 67,108,865 bytes, tests the boundary itself and not just a very
    // large file.
    write("geosite-huge.toml", routed("geosite_files = [\"" + sparse("lists/huge.txt", 64 * kMiB + 1) + "\"]\n"));
    write("geoip-device.toml", routed("geoip_db_path = \"/dev/zero\"\n"));
    // The database has a limit of its own, 512 MiB, so this file is one byte larger than that.
    write("geoip-huge.toml", routed("geoip_db_path = \"" + sparse("huge.mmdb", 512 * kMiB + 1) + "\"\n"));

    const auto not_regular = [](const std::string& path) {
        return "Error: config: failed to read `" + path + R"(`: Custom { kind: InvalidInput, error: "not a regular file" })";
    };
    const auto too_large = [](const std::string& path) {
        return "Error: config: failed to read `" + path +
               R"(`: Custom { kind: InvalidData, error: "file is larger than the limit of 64 MiB" })";
    };
    // 25 parts give 49 characters, and cutting them to 48 leaves 24 pairs of "a.". Both deep keys
    // begin this way, so they share the text and differ only in the position that follows.
    const std::string too_deep = "Error: TomlError { message: \"key `" + dotted_key(25).substr(0, 48) +
                                 "...` is nested deeper than 128 levels\", keys: [], ";
    struct Case {
        const char* name;
        std::string path;
        std::string error_line;
    };
    // The sparse calls in the list run while it is being built, so those files exist before the
    // first child starts.
    const std::vector<Case> cases = {
        {"a device", "/dev/zero", not_regular("/dev/zero")},
        {"a FIFO", "config.fifo", not_regular("config.fifo")},
        {"just over 64 MiB", sparse("huge.toml", 64 * kMiB + 1), too_large("huge.toml")},
        {"8 GiB", sparse("enormous.toml", 8192 * kMiB), too_large("enormous.toml")},
        {"a header of 50,000 parts", "deep-header.toml", too_deep + "line: 7, column: 2 }"},
        {"a dotted key of 1,000,000 parts", "deep-key.toml", too_deep + "line: 1, column: 1 }"},
        {"geosite list on a device", "geosite-device.toml",
         R"x(Error: "routing: failed to load geosite `/dev/zero`: read: not a regular file")x"},
        {"geosite list on a FIFO", "geosite-fifo.toml",
         R"x(Error: "routing: failed to load geosite `config.fifo`: read: not a regular file")x"},
        {"geosite list over 64 MiB", "geosite-huge.toml",
         R"x(Error: "routing: failed to load geosite `lists/huge.txt`: read: file is larger than the limit of 64 MiB")x"},
        {"GeoIP database on a device", "geoip-device.toml",
         R"x(Error: "routing: failed to load geoip `/dev/zero`: IoError: not a regular file")x"},
        {"GeoIP database over 512 MiB", "geoip-huge.toml",
         R"x(Error: "routing: failed to load geoip `huge.mmdb`: IoError: file is larger than the limit of 512 MiB")x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        std::vector<std::string> args = limit_args;
        // The "--" ends prlimit's own options, so --check-config reaches the client. prlimit then
        // replaces itself with the client, which makes the exit code and output below the client's
        // own.
        args.insert(args.end(), {"--", kBinary, "--check-config", c.path});
        ChildProcess child(prlimit, args, dir_.string());
        // The two times catch different things: a child that hangs is killed after 20 seconds,
        // while one that does finish must still have done so within 5.
        const Finished f = child.wait(std::chrono::seconds(20));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(f.exit_code, 1);
        EXPECT_EQ(f.out, kBanner);
        // The cut keeps a failure report readable if the client prints a key of two million
        // characters. The expected lines are all shorter than 1000 characters, so the comparison
        // stays exact.
        EXPECT_EQ(f.err.substr(0, 1000), c.error_line + "\n");
    }
}

}  // namespace
