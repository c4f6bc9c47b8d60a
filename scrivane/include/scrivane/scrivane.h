// scrivane: named loggers by category, six levels, one line format, appenders
// made from configuration records.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <ostream>
#include <source_location>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace scrivane {

// Levels. A message of level L passes a logger of level M when L <= M.
inline constexpr int64_t NoLog = 0;
inline constexpr int64_t Error = 1;
inline constexpr int64_t Warn = 2;
inline constexpr int64_t Info = 3;
inline constexpr int64_t Debug = 4;
inline constexpr int64_t Trace = 5;

// A log item naming a signal: its default form is the conventional name
// ("hangup", "terminated"), its integer forms (%d, %x) the number.
struct Signal {
  int Number;
};

// The place of a call in the source: std::source_location where the
// library has it; else (Clang 14 over GCC 12's library) the same members
// from the builtins that std::source_location is made of.
#if defined(__cpp_lib_source_location)
using SourcePlace = std::source_location;
#else
class SourcePlace {
 public:
  static constexpr SourcePlace current(const char* file = __builtin_FILE(),
                                       const char* function = __builtin_FUNCTION(),
                                       unsigned line = __builtin_LINE()) noexcept {
    SourcePlace place;
    place.file_ = file;
    place.function_ = function;
    place.line_ = line;
    return place;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};
#endif

class Field;
namespace detail {
struct RecordCodec;
template <class... T>
struct Formatted;
template <class T>
inline constexpr bool isFormatted = false;
template <class... T>
inline constexpr bool isFormatted<Formatted<T...>> = true;
}  // namespace detail

// One value of a log call. It keeps its kind, and owns its content, so an
// appender may keep an event after Append returns.
class Item {
 public:
  // A value of another type, rendered through its operator<< at the call.
  struct Streamed {
    std::string Text;
    const std::type_info* Type;
  };
  // A named value (a Field), its value rendered at the call.
  struct Named {
    enum class Kind : uint8_t { Text, Number, Bool };
    std::string Text;  // "name=value", the default form
    uint32_t NameSize = 0;
    Kind ValueKind = Kind::Text;

    std::string_view name() const { return std::string_view(Text).substr(0, NameSize); }
    std::string_view valueText() const { return std::string_view(Text).substr(NameSize + 1); }
  };
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, std::error_code, Signal,
                             Streamed, Named>;

  Item() = default;  // the empty text

  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, Item>)
      Item(T&& v)  // NOLINT(google-explicit-constructor): items convert implicitly
      : value_(convert(std::forward<T>(v))) {}

  const Value& value() const { return value_; }
  const std::string* text() const { return std::get_if<std::string>(&value_); }

  // The default form, as "%v" renders it.
  friend std::ostream& operator<<(std::ostream& os, const Item& item);

 private:
  template <class T>
  static constexpr bool streamable = requires(std::ostream& os, const T& v) {
    os << v;
  };

  // Builds the text where it stays: a text made first and then moved into
  // the variant costs a second copy.
  template <class... A>
  static Value text(A&&... args) {
    return Value(std::in_place_type<std::string>, std::forward<A>(args)...);
  }

  template <class T>
  static Value convert(T&& v) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      return v;
    } else if constexpr (std::is_same_v<D, char>) {
      return text(1, v);
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      return static_cast<int64_t>(v);
    } else if constexpr (std::is_integral_v<D>) {
      return static_cast<uint64_t>(v);
    } else if constexpr (std::is_floating_point_v<D>) {
      return static_cast<double>(v);
    } else if constexpr (std::is_same_v<D, std::string>) {
      return text(std::forward<T>(v));
    } else if constexpr (std::is_convertible_v<const D&, const char*>) {
      const char* s = v;
      return text(s != nullptr ? s : "(null)");
    } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
      return text(std::string_view(v));
    } else if constexpr (std::is_same_v<D, std::filesystem::path>) {
      return v.string();
    } else if constexpr (std::is_same_v<D, std::error_code>) {
      return v;
    } else if constexpr (std::is_error_code_enum_v<D>) {
      return make_error_code(v);
    } else if constexpr (std::is_same_v<D, Signal>) {
      return v;
    } else if constexpr (std::is_same_v<D, Field>) {
      return std::forward<T>(v).named();
    } else if constexpr (detail::isFormatted<D>) {
      // Not a text: its output is no printf-like template.
      return Streamed{v.text(), &typeid(std::string)};
    } else if constexpr (streamable<D>) {
      std::ostringstream os;
      os << v;
      return Streamed{std::move(os).str(), &typeid(D)};
    } else if constexpr (std::is_enum_v<D>) {
      return convert(static_cast<std::underlying_type_t<D>>(v));
    } else {
      static_assert(streamable<D>,
                    "a log item must be text, a number, bool, error_code, "
                    "Signal, an enum, or have an operator<<");
    }
  }

  // The flight recorder rebuilds the items it kept.
  friend struct detail::RecordCodec;
  explicit Item(std::in_place_t, Value value) : value_(std::move(value)) {}

  Value value_;
};

namespace detail {
// A field's name: a letter, then letters, digits, '_' or '.', at most 32 in
// all, so that it is a key in every form a line takes.
constexpr bool isFieldName(std::string_view name) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (name.empty() || name.size() > 32 || !letter(name[0])) return false;
  for (const char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '.') return false;
  }
  return true;
}
// The field of a name and a value; a name from `escapedName` that breaks
// the rule is written in its escaped form.
Item::Named makeNamed(std::string_view name, bool escapedName, const Item& value);
}  // namespace detail

// The name of a field, checked when the program is compiled: a literal that
// is not a letter followed by letters, digits, '_' or '.' (at most 32) does
// not compile.
class FieldName {
 public:
  template <std::size_t N>
  consteval FieldName(const char (&name)[N])  // NOLINT(google-explicit-constructor)
      : text_(name, N - 1) {
    if (!detail::isFieldName(text_)) {
      throw "a field name is a letter, then letters, digits, '_' or '.', at most 32";
    }
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// A field name known only at run time; one that breaks the rule of
// FieldName is written escaped (see the README).
struct RuntimeName {
  std::string_view Text;
};

// A named value beside a call's items: Info("served", Field("status", 200))
// ends the text line with " status=200". It is no template's value.
class Field {
 public:
  template <class T>
  Field(FieldName name, T&& value)
      : named_(detail::makeNamed(name.text(), false, Item(std::forward<T>(value)))) {}
  template <class T>
  Field(RuntimeName name, T&& value)
      : named_(detail::makeNamed(name.Text, true, Item(std::forward<T>(value)))) {}

  const Item::Named& named() const& { return named_; }
  Item::Named&& named() && { return std::move(named_); }

 private:
  Item::Named named_;
};

namespace detail {
template <class T>
inline constexpr bool isField = std::is_same_v<std::remove_cvref_t<T>, Field>;

inline constexpr std::size_t inlineItems = 4;
// Up to inlineItems items in place. Only the items held are built, copied
// and destroyed: a call pays nothing for the places it leaves empty.
class InlineItems {
 public:
  InlineItems() noexcept {}  // every place stays unbuilt
  // The delegation makes a throwing item destroy those built before it.
  // Fields after the other items, so that the message's items come first.
  template <class... T>
  explicit InlineItems(std::in_place_t, T&&... values) : InlineItems() {
    static_assert(sizeof...(T) <= inlineItems);
    (emplaceIf<false>(std::forward<T>(values)), ...);
    (emplaceIf<true>(std::forward<T>(values)), ...);
  }
  InlineItems(const InlineItems& other) : InlineItems() { append(other); }
  InlineItems(InlineItems&& other) noexcept : InlineItems() { append(std::move(other)); }
  // Assigns over the items held, so their texts keep their buffers: a
  // queue's slot then allocates nothing once it has held a long line.
  InlineItems& operator=(const InlineItems& other) {
    if (this == &other) return *this;
    const std::size_t kept = std::min(size_, other.size_);
    std::copy_n(other.items_, kept, items_);
    std::destroy(items_ + kept, items_ + size_);
    size_ = kept;
    for (std::size_t i = kept; i < other.size_; ++i) emplace(other.items_[i]);
    return *this;
  }
  InlineItems& operator=(InlineItems&& other) noexcept {
    if (this != &other) {
      clear();
      append(std::move(other));
    }
    return *this;
  }
  ~InlineItems() { clear(); }

  std::span<const Item> items() const { return {items_, size_}; }

  // The caller keeps to inlineItems items.
  template <class T>
  void emplace(T&& value) {
    std::construct_at(items_ + size_, std::forward<T>(value));
    ++size_;
  }
  template <bool fields, class T>
  void emplaceIf(T&& value) {
    if constexpr (isField<T> == fields) emplace(std::forward<T>(value));
  }

 private:
  void append(const InlineItems& other) {
    for (const Item& item : other.items()) emplace(item);
  }
  void append(InlineItems&& other) noexcept {
    for (std::size_t i = 0; i < other.size_; ++i) emplace(std::move(other.items_[i]));
  }
  void clear() noexcept {
    std::destroy_n(items_, size_);
    size_ = 0;
  }

  union {
    Item items_[inlineItems];
  };
  std::size_t size_ = 0;
};
}  // namespace detail

// The items of one event. A few items stay inline, so a typical call
// allocates nothing.
class ItemList {
 public:
  static constexpr std::size_t inlineCapacity = detail::inlineItems;

  ItemList() = default;
  ItemList(std::initializer_list<Item> items);
  explicit ItemList(std::vector<Item> items) : storage_(std::move(items)) {}

  template <class... T>
  static ItemList of(T&&... values) {
    if constexpr (sizeof...(T) <= inlineCapacity) {
      return ItemList(std::in_place_type<Inline>, std::in_place, std::forward<T>(values)...);
    } else {
      std::vector<Item> items;
      items.reserve(sizeof...(T));
      // Fields after the other items, as in place.
      const auto add = [&items]<bool fields, class V>(std::bool_constant<fields>, V&& value) {
        if constexpr (detail::isField<V> == fields) items.emplace_back(std::forward<V>(value));
      };
      (add(std::false_type{}, std::forward<T>(values)), ...);
      (add(std::true_type{}, std::forward<T>(values)), ...);
      return ItemList(std::move(items));
    }
  }

  std::span<const Item> items() const;
  std::size_t size() const { return items().size(); }
  bool empty() const { return size() == 0; }
  const Item& operator[](std::size_t i) const { return items()[i]; }
  auto begin() const { return items().begin(); }
  auto end() const { return items().end(); }

 private:
  using Inline = detail::InlineItems;
  // Builds the items where they stay, so a call moves none of them.
  template <class... A>
  explicit ItemList(std::in_place_type_t<Inline> inlined, A&&... args)
      : storage_(inlined, std::forward<A>(args)...) {}

  std::variant<Inline, std::vector<Item>> storage_;
};

// The record of one accepted log call.
struct LogEvent {
  // The category of the logger that logged. Loggers live until the process
  // ends, so the view stays valid; an event built by hand must keep its
  // category text alive as long as the event.
  std::string_view Category;
  std::chrono::system_clock::time_point Ts;
  int64_t Level = NoLog;  // the level of the call
  ItemList Data;
  // Where the call was made: a call whose first item is a literal text, and
  // a {} call, know it; line 0 where it is not known.
  SourcePlace Where{};
};

class LoggerAppender {
 public:
  LoggerAppender() = default;
  LoggerAppender(const LoggerAppender&) = delete;
  LoggerAppender& operator=(const LoggerAppender&) = delete;
  virtual ~LoggerAppender() = default;

  virtual void Append(const LogEvent& event) = 0;
  virtual void Close() = 0;
  virtual std::string GetName() = 0;
  // Returns once every event appended before the call has been written
  // where the appender writes it, or the appender gave up on it. An
  // appender that writes in Append has nothing to do.
  virtual void Flush() {}
};

// Configuration records. As JSON their fields are named "type", "options",
// "level" and "appenders".
struct LogAppenderConfig {
  std::string Type;
  // A file appender reads the text option "file" (its path).
  std::map<std::string, Item, std::less<>> Options;
};

struct LogConfig {
  std::string Level;  // a level name, any case: "off" .. "trace"
  std::vector<std::string> Appenders;
  // Lines per second the category writes at most, the rest counted in one
  // line a second; 0: no bound. As JSON, "rate".
  uint64_t Rate = 0;
  // The last calls kept in memory at every level, the ones below Level too,
  // and written before an Error of the category and at a crash; 0: none. As
  // JSON, "record".
  uint32_t Record = 0;
};

struct LoggersConfig {
  std::map<std::string, LogAppenderConfig, std::less<>> Appenders;
  std::map<std::string, LogConfig, std::less<>> Categories;
};

using AppenderFactory = std::function<std::shared_ptr<LoggerAppender>(const LogAppenderConfig&)>;

namespace detail {
// A {} call: its template, checked when the program is compiled, and its
// values, formatted only once the level check passed.
template <class... T>
struct Formatted {
  fmt::format_string<T...> Template;
  std::tuple<T&&...> Values;

  std::string text() const {
    return std::apply(
        [this](const auto&... values) {
          return fmt::vformat(fmt::string_view(Template), fmt::make_format_args(values...));
        },
        Values);
  }
};
}  // namespace detail

namespace detail {
// Where a call was made, handed to a logger ahead of the call's items.
struct CallSite {
  SourcePlace Where;
};

// A literal text as a call's first item, and the place of that call: the
// default argument is read where the conversion is, in the caller. The
// length is measured there too, where the compiler knows a literal's, so
// the call need not measure it.
struct LiteralAt {
  template <std::size_t N>
  LiteralAt(const char (&text)[N],  // NOLINT(google-explicit-constructor)
            SourcePlace where = SourcePlace::current())
      : Text(text, std::char_traits<char>::length(text)), Where(where) {}
  std::string_view Text;
  SourcePlace Where;
};

template <class T>
inline constexpr bool isCharArray = false;
template <std::size_t N>
inline constexpr bool isCharArray<char[N]> = true;
template <class... T>
inline constexpr bool literalFirst = false;
template <class F, class... T>
inline constexpr bool literalFirst<F, T...> = isCharArray<std::remove_cvref_t<F>>;

// A {} call's template, checked when the program is compiled, and the
// place of the call.
template <class... T>
struct FormatAt {
  template <class S>
  consteval FormatAt(const S& text,  // NOLINT(google-explicit-constructor)
                     SourcePlace where = SourcePlace::current())
      : Template(text), Where(where) {}
  fmt::format_string<T...> Template;
  SourcePlace Where;
};
}  // namespace detail

// The logging operations by level, for a type that offers
// `log(level, items...)`: loggers, and objects that log through one. The
// calls ending in Fmt take a template in the grammar of std::format and
// libfmt, log.InfoFmt("{} of {}", 3, 4), checked when the program is
// compiled; the others take items, the first a printf-like template when
// it is one. A {} call, and a call whose first item is a literal text,
// hand the logger the place of the call too (detail::CallSite).
template <class Self>
class LogOperations {
 public:
  template <class... T>
  requires(!detail::literalFirst<T...>) [[gnu::always_inline]] void Error(T&&... items) {
    self().log(scrivane::Error, std::forward<T>(items)...);
  }
  template <class... T>
  requires(!detail::literalFirst<T...>) [[gnu::always_inline]] void Warn(T&&... items) {
    self().log(scrivane::Warn, std::forward<T>(items)...);
  }
  template <class... T>
  requires(!detail::literalFirst<T...>) [[gnu::always_inline]] void Info(T&&... items) {
    self().log(scrivane::Info, std::forward<T>(items)...);
  }
  template <class... T>
  requires(!detail::literalFirst<T...>) [[gnu::always_inline]] void Debug(T&&... items) {
    self().log(scrivane::Debug, std::forward<T>(items)...);
  }
  template <class... T>
  requires(!detail::literalFirst<T...>) [[gnu::always_inline]] void Trace(T&&... items) {
    self().log(scrivane::Trace, std::forward<T>(items)...);
  }

  template <class... T>
  [[gnu::always_inline]] void Error(detail::LiteralAt first, T&&... items) {
    self().log(scrivane::Error, detail::CallSite{first.Where}, first.Text,
               std::forward<T>(items)...);
  }
  template <class... T>
  [[gnu::always_inline]] void Warn(detail::LiteralAt first, T&&... items) {
    self().log(scrivane::Warn, detail::CallSite{first.Where}, first.Text,
               std::forward<T>(items)...);
  }
  template <class... T>
  [[gnu::always_inline]] void Info(detail::LiteralAt first, T&&... items) {
    self().log(scrivane::Info, detail::CallSite{first.Where}, first.Text,
               std::forward<T>(items)...);
  }
  template <class... T>
  [[gnu::always_inline]] void Debug(detail::LiteralAt first, T&&... items) {
    self().log(scrivane::Debug, detail::CallSite{first.Where}, first.Text,
               std::forward<T>(items)...);
  }
  template <class... T>
  [[gnu::always_inline]] void Trace(detail::LiteralAt first, T&&... items) {
    self().log(scrivane::Trace, detail::CallSite{first.Where}, first.Text,
               std::forward<T>(items)...);
  }

  template <class... T>
  [[gnu::always_inline]] void ErrorFmt(detail::FormatAt<std::type_identity_t<T>...> tmpl,
                                       T&&... values) {
    self().log(scrivane::Error, detail::CallSite{tmpl.Where},
               formatted(tmpl.Template, std::forward<T>(values)...));
  }
  template <class... T>
  [[gnu::always_inline]] void WarnFmt(detail::FormatAt<std::type_identity_t<T>...> tmpl,
                                      T&&... values) {
    self().log(scrivane::Warn, detail::CallSite{tmpl.Where},
               formatted(tmpl.Template, std::forward<T>(values)...));
  }
  template <class... T>
  [[gnu::always_inline]] void InfoFmt(detail::FormatAt<std::type_identity_t<T>...> tmpl,
                                      T&&... values) {
    self().log(scrivane::Info, detail::CallSite{tmpl.Where},
               formatted(tmpl.Template, std::forward<T>(values)...));
  }
  template <class... T>
  [[gnu::always_inline]] void DebugFmt(detail::FormatAt<std::type_identity_t<T>...> tmpl,
                                       T&&... values) {
    self().log(scrivane::Debug, detail::CallSite{tmpl.Where},
               formatted(tmpl.Template, std::forward<T>(values)...));
  }
  template <class... T>
  [[gnu::always_inline]] void TraceFmt(detail::FormatAt<std::type_identity_t<T>...> tmpl,
                                       T&&... values) {
    self().log(scrivane::Trace, detail::CallSite{tmpl.Where},
               formatted(tmpl.Template, std::forward<T>(values)...));
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
  template <class... T>
  static detail::Formatted<T...> formatted(fmt::format_string<T...> tmpl, T&&... values) {
    return {tmpl, std::forward_as_tuple(std::forward<T>(values)...)};
  }
};

namespace detail {
class Registry;
class RateLimit;
// The system clock's time for an event, read cheaply where the CPU's
// counter allows (see the README's performance section).
std::chrono::system_clock::time_point callTime() noexcept;
// Only the registry makes loggers.
class LoggerKey {
  friend class Registry;
  LoggerKey() = default;
};
}  // namespace detail

namespace detail {
struct Binding;
class RecordRing;
}  // namespace detail

// The appenders a logger writes to now, read by any thread while another
// configures: each read sees one configuration whole.
class AppenderList {
 public:
  using Appenders = std::vector<std::shared_ptr<LoggerAppender>>;
  explicit AppenderList(const std::atomic<const detail::Binding*>& binding) : binding_(binding) {}
  AppenderList(const AppenderList&) = delete;
  AppenderList& operator=(const AppenderList&) = delete;

  Appenders current() const;
  operator Appenders() const { return current(); }  // NOLINT(google-explicit-constructor)
  std::size_t size() const { return current().size(); }
  bool empty() const { return current().empty(); }
  std::shared_ptr<LoggerAppender> operator[](std::size_t i) const { return current().at(i); }
  std::shared_ptr<LoggerAppender> at(std::size_t i) const { return current().at(i); }
  std::shared_ptr<LoggerAppender> front() const { return current().at(0); }
  friend bool operator==(const AppenderList& a, const AppenderList& b) {
    return a.current() == b.current();
  }
  friend bool operator==(const AppenderList& a, const Appenders& b) { return a.current() == b; }

 private:
  const std::atomic<const detail::Binding*>& binding_;
};

// A logger keeps its category for the life of the process; its level
// (SetLevel) and, with a new configuration, its level, appenders and rate
// may change while any thread logs through it without a lock. Loggers are
// owned by the library for the life of the process; obtain one with
// GetLogger.
class Logger : public LogOperations<Logger> {
 public:
  Logger(detail::LoggerKey, std::string category, int64_t level,
         std::vector<std::shared_ptr<LoggerAppender>> appenders, uint64_t rate = 0,
         std::shared_ptr<detail::RecordRing> recorder = nullptr);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The level check is inlined into the caller and comes before any item
  // is converted or copied. A recording category lets every call through
  // it, and the call then decides what it writes.
  template <class... T>
  [[gnu::always_inline]] void log(int64_t callLevel, T&&... items) const {
    if (entry_.load(std::memory_order_relaxed) >= callLevel) {
      accept(callLevel, std::forward<T>(items)...);
    }
  }

  // Hands an event made elsewhere (a line another process logged) to the
  // appenders as a call of this logger would, under its level and rate.
  void relay(const LogEvent& event) const {
    if (level_.load(std::memory_order_relaxed) >= event.Level) dispatch(event);
  }

  // Lines per second at most; 0: no bound.
  uint64_t rate() const;

  // Gives the logger a new level, appenders and rate for every call that
  // starts from now, and returns those it had. Calls already under way may
  // still write to the appenders returned: see detail::waitForCallsInFlight.
  std::unique_ptr<const detail::Binding> rebind(detail::LoggerKey, int64_t level,
                                                std::unique_ptr<const detail::Binding> next);
  // Gives the logger a new level (SetLevel), under the registry's lock.
  void setLevel(detail::LoggerKey, int64_t level);
  // The calls the category recorded and has not written, written now (the
  // crash handler's; `tryOnly` as in detail::RecordRing::takeUnwritten).
  void writeRecorded(detail::LoggerKey, bool tryOnly) const;

  const std::string category;

 private:
  // The level lines are written down to. Relaxed: a new level needs no
  // other memory to be seen with it.
  std::atomic<int64_t> level_;

 public:
  // Read-only: SetLevel changes it, together with the level calls enter at.
  const std::atomic<int64_t>& level{level_};

 private:
  // The level calls enter the library down to: the level, or Trace for a
  // recording category. The check stays one plain load.
  std::atomic<int64_t> entry_;
  std::unique_ptr<const detail::Binding> bound_;  // changed under the registry's lock
  std::atomic<const detail::Binding*> binding_;   // what calls read

 public:
  const AppenderList appenders{binding_};

 private:
  // Reads the clock once and hands one event to every appender in order.
  template <class... T>
  [[gnu::noinline]] void accept(int64_t callLevel, T&&... items) const {
    dispatch(
        LogEvent{category, detail::callTime(), callLevel, ItemList::of(std::forward<T>(items)...)});
  }
  template <class... T>
  [[gnu::noinline]] void accept(int64_t callLevel, detail::CallSite site, T&&... items) const {
    dispatch(LogEvent{category, detail::callTime(), callLevel,
                      ItemList::of(std::forward<T>(items)...), site.Where});
  }
  void dispatch(const LogEvent& event) const;
  // A recording category's call kept; whether it is written, after the
  // recorded calls it is to follow.
  [[gnu::noinline]] bool recordCall(const detail::Binding& binding, const LogEvent& event) const;
  static void write(const detail::Binding& binding, const LogEvent& event);
  // The same under the category's rate.
  [[gnu::noinline, gnu::cold]] static void dispatchLimited(const detail::Binding& binding,
                                                           const LogEvent& event);
};

// Applies a configuration as a whole: makes its appenders, then gives
// every logger, existing ones too, the level, appenders and rate its
// category has in it (a category it does not name, those of "default").
// Threads may log meanwhile: each call writes to the old appenders or to
// the new ones, and the old ones are flushed and closed once no call still
// uses them.
void Configure(const LoggersConfig& config);

// Sets the level of a category's logger (made as GetLogger makes it, when
// it does not exist yet); every thread's next call on it sees the level.
// Other categories, those copied from "default" too, keep theirs.
void SetLevel(std::string_view category, int64_t level);

// The logger of a category; never null. A category that no configuration
// names gets a copy of the "default" logger under its own name.
Logger& GetLogger(std::string_view name);

// Returns once every appender has written what it was given before the
// call: a file appender's lines are in its file, for any process to read.
// Any thread may call it, while others log. A writer that cannot write (a
// full disk) is waited for until it has tried; one that hangs, for a few
// seconds at most.
void Flush();

// Opt-in, once per process (later calls do nothing): on SIGSEGV, SIGBUS,
// SIGILL, SIGFPE and SIGABRT, and at std::terminate, the lines the
// appenders hold are written, then one last line at Error of category
// "scrivane" naming the cause, and the program ends as it would have
// without the handler (the handler installed before is called, or the
// signal's default action taken). The wait is bounded: within about two
// seconds the program ends even when a writer is stuck. The alternate
// signal stack, for a crash by stack overflow, is the calling thread's.
void InstallCrashHandler();

// Registers (or replaces) the appender factory of a type name.
void RegistAppender(std::string typeName, AppenderFactory appenderCreatCb);

// A configuration document that cannot be used. what() reads
// "file: line L, column C: key.path: problem", leaving out what is unknown.
struct ConfigError : std::runtime_error {
  ConfigError(std::string file, std::size_t line, std::size_t column, std::string keyPath,
              std::string problem);

  std::string File;        // empty for a text that came from no file
  std::size_t Line = 0;    // from 1; 0 where no position is known
  std::size_t Column = 0;  // from 1, in characters
  std::string KeyPath;     // "appenders.file.options.queue"; empty for the whole document
  std::string Problem;     // what is wrong
};

// Reads a JSON document of the form
//   {"appenders": {NAME: {"type": TYPE, "options": {KEY: VALUE, ...}}, ...},
//    "categories": {NAME: {"level": LEVEL, "appenders": [NAME, ...]}, ...}}
// Option values keep their kind: text, integer, floating point, bool. Every
// problem throws ConfigError: bad JSON, an unknown or repeated key, a value
// of the wrong kind, an unknown level, a category naming an appender that
// the document does not define, and a bad option of "console" or "file";
// also a text of more than a mebibyte, the bound of a file, so that
// reading one costs a bounded amount of memory.
LoggersConfig ParseConfig(std::string_view text);

// Reads a regular file of at most a mebibyte, parses it, checks that every
// appender type has a registered factory, then applies it with Configure.
// A file that cannot be read or used throws ConfigError and changes
// nothing.
void ConfigureFromFile(const std::filesystem::path& path);

}  // namespace scrivane
