/*
 * Builds I/O errors from OS codes, error kinds, free text or std::error_code, and prints them in a
 * user form and a debug form. A factory fixes the kind, code and message when the error is made;
 * display and debug later only format these stored values, choosing the layout by repr_. The
 * kKinds table supplies the names and default texts of kinds, while kind_from_errno and os_message
 * translate a platform's codes, with separate Windows and POSIX versions. The text-only errors at
 * the end share the quoting of debug_str.
 */
#include "base/error.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/debug.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#endif

namespace base {
namespace {

// One row of the kind table: name goes into debug output, description is the message of an error
// made from a kind alone.
struct KindText {
    IoErrorKind kind;
    std::string_view name;
    std::string_view description;
};

// Rows are found by searching on kind, so their order is free except for the last: kind_text falls
// back to it, so Uncategorized must stay at the end. A new kind without a row here would print as
// Uncategorized.
constexpr std::array kKinds = {
    KindText{IoErrorKind::NotFound, "NotFound", "entity not found"},
    KindText{IoErrorKind::PermissionDenied, "PermissionDenied", "permission denied"},
    KindText{IoErrorKind::ConnectionRefused, "ConnectionRefused", "connection refused"},
    KindText{IoErrorKind::ConnectionReset, "ConnectionReset", "connection reset"},
    KindText{IoErrorKind::HostUnreachable, "HostUnreachable", "host unreachable"},
    KindText{IoErrorKind::NetworkUnreachable, "NetworkUnreachable", "network unreachable"},
    KindText{IoErrorKind::ConnectionAborted, "ConnectionAborted", "connection aborted"},
    KindText{IoErrorKind::NotConnected, "NotConnected", "not connected"},
    KindText{IoErrorKind::AddrInUse, "AddrInUse", "address in use"},
    KindText{IoErrorKind::AddrNotAvailable, "AddrNotAvailable", "address not available"},
    KindText{IoErrorKind::NetworkDown, "NetworkDown", "network down"},
    KindText{IoErrorKind::BrokenPipe, "BrokenPipe", "broken pipe"},
    KindText{IoErrorKind::AlreadyExists, "AlreadyExists", "entity already exists"},
    KindText{IoErrorKind::WouldBlock, "WouldBlock", "operation would block"},
    KindText{IoErrorKind::InvalidInput, "InvalidInput", "invalid input parameter"},
    KindText{IoErrorKind::InvalidData, "InvalidData", "invalid data"},
    KindText{IoErrorKind::TimedOut, "TimedOut", "timed out"},
    KindText{IoErrorKind::WriteZero, "WriteZero", "write zero"},
    KindText{IoErrorKind::Interrupted, "Interrupted", "operation interrupted"},
    KindText{IoErrorKind::Unsupported, "Unsupported", "unsupported"},
    KindText{IoErrorKind::UnexpectedEof, "UnexpectedEof", "unexpected end of file"},
    KindText{IoErrorKind::OutOfMemory, "OutOfMemory", "out of memory"},
    KindText{IoErrorKind::Other, "Other", "other error"},
    KindText{IoErrorKind::Uncategorized, "Uncategorized", "uncategorized error"},
};

// The reference points into a table with static lifetime, so the string views handed out by
// kind_name and kind_description stay valid for the whole run.
const KindText& kind_text(IoErrorKind kind) {
    for (const auto& k : kKinds)
        if (k.kind == kind) return k;
    return kKinds.back();
}

#ifdef _WIN32
// Windows' texts for the socket codes the program meets and for a directory opened as a
// file. FormatMessageW gives them on Windows itself; some systems that run Windows
// programs (Wine) have no message for the Winsock range, where "Unknown error 10048"
// would say less than Linux's strerror does.
constexpr std::pair<int, std::string_view> kKnownTexts[] = {
    {336, "An operation is not supported on a directory."},
    {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10022, "An invalid argument was supplied."},
    {10035, "A non-blocking socket operation could not be completed immediately."},
    {10045, "The attempted operation is not supported for the type of object referenced."},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, "The requested address is not valid in its context."},
    {10050, "A socket operation encountered a dead network."},
    {10051, "A socket operation was attempted to an unreachable network."},
    {10053, "An established connection was aborted by the software in your host machine."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10057,
     "A request to send or receive data was disallowed because the socket is not connected and (when sending on a "
     "datagram socket using a sendto call) no address was supplied."},
    {10060,
     "A connection attempt failed because the connected party did not properly respond after a period of time, or "
     "established connection failed because connected host has failed to respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {10065, "A socket operation was attempted to an unreachable host."},
};

// The system's own text for a Windows or Winsock error code, in UTF-8, without the line
// break FormatMessage ends it with.
std::string os_message(int code) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call allocates the buffer and stores its address
    // here, which is why the address of this pointer is passed, cast to a wchar_t*. It stays null
    // if the call fails.
    wchar_t* text = nullptr;
    // IGNORE_INSERTS leaves placeholders such as %1 in the text as they are; without it the call
    // would look for arguments that are not passed.
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text) {
        // The first conversion only measures the UTF-8 size, the second fills the string. The
        // length n is passed explicitly, so no terminating NUL is counted or written.
        const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        if (bytes > 0) {
            out.resize(static_cast<std::size_t>(bytes));
            ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), bytes, nullptr, nullptr);
        }
    }
    // Runs whether or not the conversion worked, since the buffer belongs to this function once
    // the call has set it.
    if (text) ::LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    // The system's text wins. The table below is consulted only when there was none or nothing was
    // left after trimming, so on most systems the wording follows the user's language.
    if (!out.empty()) return out;
    for (const auto& [known, known_text] : kKnownTexts)
        if (known == code) return std::string(known_text);
    // The last resort still carries the number, so the error can be looked up.
    return fmt::format("Unknown error {}", code);
}
#else
std::string os_message(int code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* s = strerror_r(code, buf, sizeof buf);
    // Copied into a string before returning, because s may point into buf, which ends with this
    // function.
    return s ? std::string(s) : fmt::format("Unknown error {}", code);
}
#endif

}  // namespace

std::string_view kind_name(IoErrorKind kind) { return kind_text(kind).name; }
std::string_view kind_description(IoErrorKind kind) { return kind_text(kind).description; }

#ifdef _WIN32
// On Windows the OS codes are those of GetLastError and WSAGetLastError.
IoErrorKind kind_from_errno(int code) {
    // ERROR_ codes and Winsock codes share one switch because their numbers do not overlap: the
    // Winsock ones start at 10000. Codes from either source can therefore be passed without saying
    // which it was.
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return IoErrorKind::NotFound;
        case ERROR_ACCESS_DENIED:
        case WSAEACCES: return IoErrorKind::PermissionDenied;
        case WSAECONNREFUSED: return IoErrorKind::ConnectionRefused;
        case WSAECONNRESET: return IoErrorKind::ConnectionReset;
        case WSAEHOSTUNREACH: return IoErrorKind::HostUnreachable;
        case WSAENETUNREACH: return IoErrorKind::NetworkUnreachable;
        case WSAECONNABORTED: return IoErrorKind::ConnectionAborted;
        case WSAENOTCONN: return IoErrorKind::NotConnected;
        case WSAEADDRINUSE: return IoErrorKind::AddrInUse;
        case WSAEADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
        case WSAENETDOWN: return IoErrorKind::NetworkDown;
        case ERROR_BROKEN_PIPE:
        // Reported when writing to a pipe that the other end is closing, so it counts as broken
        // too.
        case ERROR_NO_DATA: return IoErrorKind::BrokenPipe;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS: return IoErrorKind::AlreadyExists;
        case WSAEWOULDBLOCK: return IoErrorKind::WouldBlock;
        case ERROR_INVALID_PARAMETER:
        case WSAEINVAL: return IoErrorKind::InvalidInput;
        case ERROR_SEM_TIMEOUT:
        case WSAETIMEDOUT: return IoErrorKind::TimedOut;
        case WSAEINTR: return IoErrorKind::Interrupted;
        case ERROR_CALL_NOT_IMPLEMENTED:
        case ERROR_NOT_SUPPORTED:
        case WSAEOPNOTSUPP: return IoErrorKind::Unsupported;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return IoErrorKind::OutOfMemory;
        // The kind is lost here but not the code: from_os keeps the number and the system's text
        // beside it.
        default: return IoErrorKind::Uncategorized;
    }
}
#else
IoErrorKind kind_from_errno(int code) {
    switch (code) {
        case ENOENT: return IoErrorKind::NotFound;
        case EPERM:
        case EACCES: return IoErrorKind::PermissionDenied;
        case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
        case ECONNRESET: return IoErrorKind::ConnectionReset;
        case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
        case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
        case ECONNABORTED: return IoErrorKind::ConnectionAborted;
        case ENOTCONN: return IoErrorKind::NotConnected;
        case EADDRINUSE: return IoErrorKind::AddrInUse;
        case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
        case ENETDOWN: return IoErrorKind::NetworkDown;
        case EPIPE: return IoErrorKind::BrokenPipe;
        case EEXIST: return IoErrorKind::AlreadyExists;
        // On Linux EWOULDBLOCK has the same value as EAGAIN, so this covers both; a second label
        // for it would not compile there.
        case EAGAIN: return IoErrorKind::WouldBlock;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case EINTR: return IoErrorKind::Interrupted;
        case ENOSYS:
        case EOPNOTSUPP: return IoErrorKind::Unsupported;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        default: return IoErrorKind::Uncategorized;
    }
}
#endif

// The text is fetched now and stored, so printing later needs no system call. On Linux, code 104
// gives kind ConnectionReset and displays as "Connection reset by peer (os error 104)".
IoError IoError::from_os(int code) {
    return IoError(Repr::Os, kind_from_errno(code), code, os_message(code));
}

// The caller picks the kind and the message independently; there is no OS code, so display shows
// the message alone.
IoError IoError::custom(IoErrorKind kind, std::string message) {
    return IoError(Repr::Custom, kind, std::nullopt, std::move(message));
}

// The message is the table's description: TimedOut displays as "timed out", while its debug form
// is Kind(TimedOut).
IoError IoError::from_kind(IoErrorKind kind) {
    return IoError(Repr::Simple, kind, std::nullopt, std::string(kind_description(kind)));
}

IoError IoError::from_error_code(const std::error_code& ec) {
    // Asio's categories are recognised by name, which needs no Asio header; the standard ones are
    // compared as objects.
    const std::string_view cat = ec.category().name();
    // Standalone Asio reports OS errors (errno / WSA codes) in a category of its own.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
        cat == "asio.system")
        return from_os(ec.value());
    // Asio's own categories: end of stream, and everything else by its message.
    if (cat == "asio.misc" && ec.value() == 2 /* asio::error::eof */)
        return custom(IoErrorKind::UnexpectedEof, "early eof");
    // Only the message survives: the numeric value and the category are not stored.
    return custom(IoErrorKind::Other, ec.message());
}

std::string IoError::display() const {
    switch (repr_) {
        // os_code_ is dereferenced unchecked, so an error with Repr::Os must carry a code, as
        // from_os ensures.
        case Repr::Os: return fmt::format("{} (os error {})", message_, *os_code_);
        case Repr::Custom:
        case Repr::Simple: return message_;
    }
    // Reached only if repr_ holds none of the listed values; it gives the function a result on
    // every path.
    return message_;
}

std::string IoError::debug() const {
    // In the formats below a doubled brace prints as one. custom(Other, "bad \"x\"") gives Custom
    // { kind: Other, error: "bad \"x\"" }, with the message quoted and escaped by debug_str.
    switch (repr_) {
        case Repr::Os:
            return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *os_code_, kind_name(kind_),
                               debug_str(message_));
        case Repr::Custom:
            return fmt::format("Custom {{ kind: {}, error: {} }}", kind_name(kind_), debug_str(message_));
        case Repr::Simple: return fmt::format("Kind({})", kind_name(kind_));
    }
    return message_;
}

// True for the kinds that mean an established connection went away. UnexpectedEof, NotConnected
// and TimedOut are not among them, so a caller that wants those treated alike must test for them
// itself.
bool is_quiet_disconnect(IoErrorKind kind) {
    return kind == IoErrorKind::ConnectionAborted || kind == IoErrorKind::ConnectionReset ||
           kind == IoErrorKind::BrokenPipe;
}

// Wraps plain text as an error, so its debug form is the one of TextError below.
BoxError BoxError::msg(std::string text) { return BoxError(TextError{std::move(text)}); }

// Quoting and escaping keep a line break inside the text from splitting the output.
std::string TextError::debug() const { return debug_str(text); }

// Gives the quoted text alone, with no kind or code, just as TextError does.
std::string ComposedError::debug() const { return debug_str(text); }

}  // namespace base
