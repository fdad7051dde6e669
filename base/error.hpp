#pragma once
// Error values shared by every component: the system I/O error and the boxed error
// in which errors cross component boundaries.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace base {

// The kinds of I/O failure the system tells apart; names follow the debug form the
// system prints ("Kind(UnexpectedEof)", "kind: InvalidData").
enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    Other,
    Uncategorized,
};

std::string_view kind_name(IoErrorKind kind);         // "UnexpectedEof"
std::string_view kind_description(IoErrorKind kind);  // "unexpected end of file"
IoErrorKind kind_from_errno(int code);

// An I/O error: a kind, an optional operating-system code and a message.
//  - from the OS:   display "Connection refused (os error 111)",
//                   debug   Os { code: 111, kind: ConnectionRefused, message: "Connection refused" }
//  - with a text:   display "early eof", debug Custom { kind: UnexpectedEof, error: "early eof" }
//  - a bare kind:   display "unexpected end of file", debug Kind(UnexpectedEof)
class IoError {
public:
    static IoError from_os(int code);
    static IoError custom(IoErrorKind kind, std::string message);
    static IoError from_kind(IoErrorKind kind);
    // Maps a std::error_code (as Asio reports them) onto the system's forms.
    static IoError from_error_code(const std::error_code& ec);

    IoErrorKind kind() const { return kind_; }
    std::optional<int> os_code() const { return os_code_; }
    const std::string& message() const { return message_; }

    std::string display() const;
    std::string debug() const;

    friend bool operator==(const IoError&, const IoError&) = default;

private:
    enum class Repr { Os, Custom, Simple };
    IoError(Repr repr, IoErrorKind kind, std::optional<int> code, std::string message)
        : repr_(repr), kind_(kind), os_code_(code), message_(std::move(message)) {}
    Repr repr_;
    IoErrorKind kind_;
    std::optional<int> os_code_;
    std::string message_;
};

// The texts of errors whose kind says "the peer went away"; end-of-connection lines
// treat them as quiet. Decided by kind so it holds on every platform.
bool is_quiet_disconnect(IoErrorKind kind);

// A type-erased error. Its display text is the inner error's; its debug form is the
// inner error's debug form (a plain message prints as a quoted string).
// Any T with `std::string display() const` and `std::string debug() const` can be boxed.
class BoxError {
public:
    template <class T>
        requires requires(const T& t) {
            { t.display() } -> std::convertible_to<std::string>;
            { t.debug() } -> std::convertible_to<std::string>;
        }
    BoxError(T err)  // NOLINT: implicit by design, like `?` conversion
        : inner_(std::make_shared<Holder<T>>(std::move(err))) {}

    static BoxError msg(std::string text);

    std::string display() const { return inner_->display(); }
    std::string debug() const { return inner_->debug(); }

    // The inner error when it is a T.
    template <class T>
    const T* downcast() const {
        auto* h = dynamic_cast<const Holder<T>*>(inner_.get());
        return h ? &h->value : nullptr;
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual std::string display() const = 0;
        virtual std::string debug() const = 0;
    };
    template <class T>
    struct Holder final : Base {
        explicit Holder(T v) : value(std::move(v)) {}
        std::string display() const override { return value.display(); }
        std::string debug() const override { return value.debug(); }
        T value;
    };
    std::shared_ptr<const Base> inner_;
};

// A plain text error (what a boxed string is): display is the text, debug the quoted text.
struct TextError {
    std::string text;
    std::string display() const { return text; }
    std::string debug() const;
};

// An error whose text was composed from other errors' texts (a context in front of one
// failure, or the failures of several attempts). It shows as its text, like a TextError,
// but keeps the errors it was made from, so that decisions taken by an error's kind (an
// ordinary disconnect, a closed multiplexer) still see through it.
struct ComposedError {
    std::string text;
    std::vector<BoxError> sources;
    std::string display() const { return text; }
    std::string debug() const;
};

}  // namespace base
