/*
 * Turns a geosite text file into a GeositeTag and decides whether a name belongs to it. Loading
 * takes the tag name from the path, reads the file up to a size limit, checks it as UTF-8 and
 * hands it to the line parser; the first step that fails supplies the error. Exact and suffix
 * entries are stored in lower case but patterns stay as written, so matching depends on the caller
 * passing a lower-case name.
 */
#include "routing/geosite.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <re2/re2.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/read_file.hpp"

namespace routing {

namespace {

#ifdef _WIN32
// A backslash separates components here only; elsewhere it is an ordinary filename character and
// stays in the stem.
constexpr std::string_view kSeparators = "/\\";
#else
constexpr std::string_view kSeparators = "/";
#endif

// Describes the first invalid UTF-8 sequence, or none when the text is valid.
std::optional<std::string> utf8_error(std::string_view s) {
    if (auto bad = base::check_utf8(s)) return bad->display();
    return std::nullopt;
}

// Both with every trailing "." removed: equal, or the name ends with "." and the suffix.
bool suffix_matches_stripped(std::string_view name, std::string_view suffix) {
    while (!suffix.empty() && suffix.back() == '.') suffix.remove_suffix(1);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name == suffix) return true;
    // The size test keeps the index from wrapping. For "x.a.b" and "a.b" the byte at 5 - 3 - 1 = 1
    // is the dot; in "xa.b" byte 0 is "x", so there is no match. An empty suffix fails on a
    // non-empty name, whose last byte can't be a dot after stripping.
    return suffix.size() < name.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.';
}

}  // namespace

// One hash probe comes first, then the linear scans; the order affects cost, not the answer.
bool GeositeTag::matches(std::string_view lower_name) const {
    if (!exact.empty() && exact.contains(lower_name)) return true;
    for (const auto& suffix : suffixes) {
        if (suffix_matches_stripped(lower_name, suffix)) return true;
    }
    const re2::StringPiece subject(lower_name.data(), lower_name.size());
    for (const auto& re : regexes) {
        if (re2::RE2::PartialMatch(subject, *re)) return true;
    }
    return false;
}

// The result is a view into `path`, so the caller's text must outlive it.
std::optional<std::string_view> path_file_stem(std::string_view path) {
    // The last component; "." components in the middle or at the end name no file.
    std::optional<std::string_view> last;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of(kSeparators, start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view comp = path.substr(start, end - start);
        // ".." is kept as a component, so "dir/.." ends without a stem while "a/../b.txt" gives
        // "b".
        if (!comp.empty() && comp != ".") last = comp;
        start = end + 1;
    }
    if (!last || *last == "..") return std::nullopt;
    const std::size_t dot = last->rfind('.');
    if (dot == std::string_view::npos || dot == 0) return last;
    return last->substr(0, dot);
}

// The lists are built in locals and moved into `tag` at the end, so a bad pattern leaves `tag`
// unchanged.
std::expected<void, std::string> parse_geosite_text(std::string_view text, GeositeTag& tag) {
    std::vector<std::string> suffixes;
    std::vector<std::shared_ptr<const re2::RE2>> regexes;
    StringSet exact;
    std::size_t line_no = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // Counted before blank and comment lines are skipped, so errors give the line's position
        // in the file.
        ++line_no;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = base::trim_unicode_whitespace(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.starts_with("exact:")) {
            exact.insert(base::ascii_lower(base::trim_unicode_whitespace(line.substr(6))));
        } else if (line.starts_with("suffix:")) {
            suffixes.push_back(base::ascii_lower(base::trim_unicode_whitespace(line.substr(7))));
        } else if (line.starts_with("regex:")) {
            // Not lower-cased, since that would change escapes such as \D into \d.
            const std::string_view pattern = base::trim_unicode_whitespace(line.substr(6));
            re2::RE2::Options options;
            options.set_log_errors(false);
            auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
            if (!re->ok()) return std::unexpected(fmt::format("line {}: invalid regex: {}", line_no, re->error()));
            regexes.push_back(std::move(re));
        } else {
            suffixes.push_back(base::ascii_lower(line));
        }
    }
    std::stable_sort(suffixes.begin(), suffixes.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    tag.suffixes = std::move(suffixes);
    tag.regexes = std::move(regexes);
    tag.exact = std::move(exact);
    return {};
}

std::expected<GeositeTag, std::string> load_geosite_file(std::string_view path) {
    const auto stem = path_file_stem(path);
    // Checked before the read, so an unusable name fails without opening the file.
    if (!stem || utf8_error(*stem)) return std::unexpected(std::string("filename does not have a UTF-8 stem"));
    auto content = platform::read_whole_file(path, kMaxGeositeFileBytes);
    if (!content) return std::unexpected("read: " + content.error().display());
    if (auto bad = utf8_error(*content)) return std::unexpected("utf8: " + *bad);
    GeositeTag tag;
    tag.name = std::string(*stem);
    tag.path = std::string(path);
    if (auto parsed = parse_geosite_text(*content, tag); !parsed) return std::unexpected(parsed.error());
    return tag;
}

}  // namespace routing
