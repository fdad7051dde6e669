/*
 * Keeps scripted answers with a use count beside each, and turns that state, and a record of
 * calls, into line-based text and back. Each line is a key, a space and a value; strings go
 * through escape() on the way out and unescape() on the way in, so a newline inside a value cannot
 * split its line. take() picks an answer and raises its count, so a caller that stores the script
 * as text has to parse, take and then serialize again, or limited answers would never run out.
 */
#include "tests/support/fake_tool_script.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace tavo_test {
namespace {

// One field per line: every byte that is not visible ASCII, and the backslash, as \xHH.
std::string escape(std::string_view s) {
    std::string out;
    for (const char ch : s) {
        // Where char is signed, byte 0xe9 would otherwise widen to ffffffe9 and be cut to \xff by
        // the small buffer.
        const auto c = static_cast<unsigned char>(ch);
        if (c > 0x20 && c < 0x7f && c != '\\') {
            out.push_back(ch);
        } else {
            // Room for the backslash, the x, two digits and the terminating null; a space becomes
            // \x20 and a backslash \x5c.
            char buf[5];
            std::snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

std::optional<std::string> unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out.push_back(s[i]);
            continue;
        }
        // An escape takes four characters, so a value ending in "\x4" is rejected before anything
        // past its end is read.
        if (i + 4 > s.size() || s[i + 1] != 'x') return std::nullopt;
        unsigned value = 0;
        const auto r = std::from_chars(s.data() + i + 2, s.data() + i + 4, value, 16);
        // from_chars stops at the first character that is no hex digit; without the pointer check
        // "\x4g" would pass as 4.
        if (r.ec != std::errc{} || r.ptr != s.data() + i + 4) return std::nullopt;
        out.push_back(static_cast<char>(value));
        // The loop's own increment steps over the fourth character.
        i += 3;
    }
    return out;
}

// Accepts only text that is a number to its last character: "", "12x" and values out of range for
// T all give nullopt.
template <class T>
std::optional<T> number(std::string_view s) {
    T v{};
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// The pairs are views into `text`, which must outlive them. Blank lines are dropped, and a line
// without a space becomes a key with an empty value.
std::vector<std::pair<std::string_view, std::string_view>> fields(std::string_view text) {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.empty()) continue;
        const auto sp = line.find(' ');
        out.emplace_back(line.substr(0, sp), sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1));
    }
    return out;
}

}  // namespace

std::string ToolCall::joined() const {
    std::string out = program;
    for (const auto& a : args) out += " " + a;
    return out;
}

FakeToolScript::FakeToolScript(std::vector<ToolAnswer> answers)
    : answers_(std::move(answers)), used_(answers_.size(), 0) {}

std::optional<ToolAnswer> FakeToolScript::take(std::string_view program, const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < answers_.size(); ++i) {
        const auto& a = answers_[i];
        // The length check has to come before std::equal, which reads as many elements of `args`
        // as the prefix has.
        if (a.program != program || a.args_prefix.size() > args.size()) continue;
        if (!std::equal(a.args_prefix.begin(), a.args_prefix.end(), args.begin())) continue;
        // A used-up answer is passed over, not final: with two matching answers of times 1 and
        // times 0, the first call gets the first and later calls get the second.
        if (a.times != 0 && used_[i] >= a.times) continue;
        ++used_[i];
        return a;
    }
    return std::nullopt;
}

std::string FakeToolScript::serialize() const {
    std::string out;
    for (std::size_t i = 0; i < answers_.size(); ++i) {
        const auto& a = answers_[i];
        // "answer" has to lead its block, because parse() gives each following field to the latest
        // answer.
        out += "answer " + escape(a.program) + "\n";
        for (const auto& p : a.args_prefix) out += "arg " + escape(p) + "\n";
        out += "times " + std::to_string(a.times) + "\n";
        out += "used " + std::to_string(used_[i]) + "\n";
        out += "exit " + std::to_string(a.exit_code) + "\n";
        out += "out " + escape(a.out) + "\n";
        out += "err " + std::to_string(a.err_bytes) + "\n";
        out += "sleep " + std::to_string(a.sleep_ms) + "\n";
        out += std::string("fail ") + (a.fail_start ? "1" : "0") + "\n";
    }
    return out;
}

// Strict: one bad escape, bad number or unknown key rejects the whole script. Empty text is valid
// and gives a script without answers.
std::optional<FakeToolScript> FakeToolScript::parse(std::string_view text) {
    FakeToolScript script;
    for (const auto& [key, value] : fields(text)) {
        if (key == "answer") {
            auto program = unescape(value);
            if (!program) return std::nullopt;
            script.answers_.push_back(ToolAnswer{.program = std::move(*program)});
            script.used_.push_back(0);
            continue;
        }
        if (script.answers_.empty()) return std::nullopt;
        auto& a = script.answers_.back();
        if (key == "arg" || key == "out") {
            auto v = unescape(value);
            if (!v) return std::nullopt;
            if (key == "arg") {
                a.args_prefix.push_back(std::move(*v));
            } else {
                a.out = std::move(*v);
            }
            continue;
        }
        if (key == "fail") {
            a.fail_start = value == "1";
            continue;
        }
        // The keys still left all carry numbers, so an unknown key fails either here or in the
        // last branch.
        const auto n = number<long long>(value);
        if (!n) return std::nullopt;
        if (key == "times") {
            a.times = static_cast<int>(*n);
        } else if (key == "used") {
            script.used_.back() = static_cast<int>(*n);
        } else if (key == "exit") {
            a.exit_code = static_cast<std::int32_t>(*n);
        } else if (key == "err") {
            a.err_bytes = static_cast<std::size_t>(*n);
        } else if (key == "sleep") {
            a.sleep_ms = static_cast<int>(*n);
        } else {
            return std::nullopt;
        }
    }
    return script;
}

std::string serialize_call(const ToolCall& call) {
    std::string out = "call " + escape(call.program) + "\n";
    for (const auto& a : call.args) out += "arg " + escape(a) + "\n";
    return out;
}

std::vector<ToolCall> parse_calls(std::string_view text) {
    std::vector<ToolCall> calls;
    for (const auto& [key, value] : fields(text)) {
        // Unlike parse(), this keeps going: a damaged argument leaves a placeholder, so the
        // arguments after it keep their positions.
        auto v = unescape(value).value_or("<unreadable>");
        if (key == "call") {
            calls.push_back(ToolCall{std::move(v), {}});
        } else if (key == "arg" && !calls.empty()) {
            calls.back().args.push_back(std::move(v));
        }
    }
    return calls;
}

}  // namespace tavo_test
