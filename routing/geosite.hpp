#pragma once
// Geosite lists: plain-text files, one per tag, of domain names, domain suffixes and
// regular expressions that a rule names by tag.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace re2 {
class RE2;
}

namespace routing {

// Lets hash containers keyed by std::string be searched with a string_view.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

struct GeositeTag {
    std::string name;                                      // the file's stem; case-sensitive
    std::string path;                                      // as configured, for error texts
    std::vector<std::string> suffixes;                     // lower case, longest first (ties in file order)
    std::vector<std::shared_ptr<const re2::RE2>> regexes;  // in file order
    StringSet exact;                                       // lower case

    // `name` must already be ASCII-lower-cased. An exact entry matches byte for byte; a
    // suffix matches the same name or one that ends with "." and the suffix, trailing
    // dots of both ignored; a pattern matches when it is found anywhere in the name.
    bool matches(std::string_view name) const;
};

// The tag name of a path: the last component without its last "." and what follows
// (".hidden" keeps its whole name). None for a path without a last component (empty,
// "/", ".", or one ending in "..").
std::optional<std::string_view> path_file_stem(std::string_view path);

// Largest geosite file read: far above any real list, low enough that a wrong path (a
// device, a huge file) fails at once instead of filling memory.
inline constexpr std::uint64_t kMaxGeositeFileBytes = 64ull * 1024 * 1024;

// Reads and parses one regular file of at most kMaxGeositeFileBytes. Lines are trimmed; empty and "#" lines are skipped;
// "exact:", "suffix:" and "regex:" (lower case only) select the list, any other line is
// a suffix. Fails with "filename does not have a UTF-8 stem", "read: {}", "utf8: {}" or
// "line {}: invalid regex: {}".
std::expected<GeositeTag, std::string> load_geosite_file(std::string_view path);

// Parses a file's contents (after the UTF-8 check) into the three lists of `tag`.
std::expected<void, std::string> parse_geosite_text(std::string_view text, GeositeTag& tag);

}  // namespace routing
