// The one strict JSON layer of the program: every record read from a file or from a command argument,
// and every record written back, goes through here.
//
// A record declares its fields once (key, C++ member, required or defaulted); reading and ordered writing
// both come from that declaration. Reading rules, the same for files and arguments:
//   - a missing key takes the member's default; a required key that is missing is an error;
//   - null is accepted only for std::optional members (and means absent); null never selects a default;
//   - keys the record does not list are skipped; a key given twice in one record object is an error;
//   - records of outside services may relax this (RecordForm): repeated unlisted keys, an array of values;
//   - no conversion between JSON types except an integer where a floating-point number is expected.
// Generic maps (std::map<std::string, T>, nlohmann::json) keep the later value of a key given twice.
// Errors read from text end with "at line L column C" (of the last character of the faulty token).
//
// Writing: records become ordered_json with keys in declaration order; pretty() and compact() give the
// exact text form of the files and of command results (escaping and number forms are fixed here, not
// left to nlohmann's dump).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_string.h"
#include "core/result.h"

namespace json_read {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Deepest nesting of objects and arrays accepted by the reader; deeper input is refused rather than
// risking the stack of the recursive writers.
inline constexpr std::size_t kMaxDepth = 128;

// One scalar value as the reader sees it.
struct Scalar {
  enum class Kind { Null, Boolean, Integer, Unsigned, Float, String };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string* text = nullptr;  // owned by the reader; a codec may move from it
};

class Codec;

// Where the next value goes: a codec and the object it fills, or nowhere (the value is skipped).
struct Slot {
  const Codec* codec = nullptr;
  void* target = nullptr;
};

// Reading state of one open object or array.
class Frame {
 public:
  virtual ~Frame() = default;
  virtual Result<Slot> key(std::string& key);  // objects: where the value of `key` goes
  virtual Result<Slot> element();              // arrays: where the next element goes
  virtual Result<void> end() { return {}; }    // the closing bracket
};

// How one C++ type is read and written. One instance per type, made on first use and never freed.
class Codec {
 public:
  virtual ~Codec() = default;
  // What the type expects, for error texts: "a string", "u32", "struct AppSettings".
  virtual std::string expected() const = 0;
  virtual Result<void> read_scalar(void* target, Scalar& value) const;
  virtual Result<std::unique_ptr<Frame>> read_object(void* target) const;
  virtual Result<std::unique_ptr<Frame>> read_array(void* target) const;
  virtual ordered_json write(const void* source) const = 0;
  // Appends the compact text of the value to `out`: the text of write()'s value, written without building it (a
  // list of thousands of records answers in a fraction of the time). By default through write().
  virtual void write_compact(const void* source, std::string& out) const;
  // True for an absent optional value (a field declared omit_when_absent is then left out).
  virtual bool is_absent(const void*) const { return false; }

 protected:
  // "invalid type: <what was found>, expected <expected()>"
  std::string invalid_type(const Scalar& found) const;
  std::string invalid_type(std::string_view found) const;
};

// Specialised for every type that can be read and written. Records and enumerations declare theirs with
// JSON_READ_TYPE in their header and define it with JSON_READ_DEFINE_RECORD / JSON_READ_DEFINE_ENUM.
template <class T>
struct CodecOf;

template <class T>
const Codec& codec_of() {
  return CodecOf<T>::get();
}

#define JSON_READ_TYPE(Type)                 \
  template <>                                \
  struct json_read::CodecOf<Type> {          \
    static const json_read::Codec& get();    \
  }

template <> struct CodecOf<bool> { static const Codec& get(); };
template <> struct CodecOf<std::string> { static const Codec& get(); };
template <> struct CodecOf<std::int32_t> { static const Codec& get(); };
template <> struct CodecOf<std::int64_t> { static const Codec& get(); };
template <> struct CodecOf<std::uint16_t> { static const Codec& get(); };
template <> struct CodecOf<std::uint32_t> { static const Codec& get(); };
template <> struct CodecOf<std::uint64_t> { static const Codec& get(); };
template <> struct CodecOf<double> { static const Codec& get(); };
// Any JSON value; objects are generic maps (keys sorted, a repeated key keeps the later value).
template <> struct CodecOf<json> { static const Codec& get(); };

// ---- Generic containers ----

template <class T>
class OptionalCodec final : public Codec {
 public:
  std::string expected() const override { return codec_of<T>().expected(); }
  Result<void> read_scalar(void* target, Scalar& value) const override {
    auto& slot = *static_cast<std::optional<T>*>(target);
    if (value.kind == Scalar::Kind::Null) {
      slot.reset();
      return {};
    }
    return codec_of<T>().read_scalar(&slot.emplace(), value);
  }
  Result<std::unique_ptr<Frame>> read_object(void* target) const override {
    return codec_of<T>().read_object(&static_cast<std::optional<T>*>(target)->emplace());
  }
  Result<std::unique_ptr<Frame>> read_array(void* target) const override {
    return codec_of<T>().read_array(&static_cast<std::optional<T>*>(target)->emplace());
  }
  ordered_json write(const void* source) const override {
    const auto& slot = *static_cast<const std::optional<T>*>(source);
    return slot ? codec_of<T>().write(&*slot) : ordered_json(nullptr);
  }
  void write_compact(const void* source, std::string& out) const override {
    const auto& slot = *static_cast<const std::optional<T>*>(source);
    if (slot) {
      codec_of<T>().write_compact(&*slot, out);
    } else {
      out += "null";
    }
  }
  bool is_absent(const void* source) const override {
    return !static_cast<const std::optional<T>*>(source)->has_value();
  }
};

template <class T>
class ListCodec final : public Codec {
  static_assert(!std::is_same_v<T, bool>, "std::vector<bool> has no addressable elements");

 public:
  std::string expected() const override { return "a sequence"; }
  Result<std::unique_ptr<Frame>> read_array(void* target) const override {
    auto* list = static_cast<std::vector<T>*>(target);
    list->clear();
    return std::unique_ptr<Frame>(new ListFrame(list));
  }
  ordered_json write(const void* source) const override {
    ordered_json out = ordered_json::array();
    for (const T& item : *static_cast<const std::vector<T>*>(source)) out.push_back(codec_of<T>().write(&item));
    return out;
  }
  void write_compact(const void* source, std::string& out) const override {
    out += '[';
    bool first = true;
    for (const T& item : *static_cast<const std::vector<T>*>(source)) {
      if (!first) out += ',';
      first = false;
      codec_of<T>().write_compact(&item, out);
    }
    out += ']';
  }

 private:
  class ListFrame final : public Frame {
   public:
    explicit ListFrame(std::vector<T>* list) : list_(list) {}
    // The element's address stays valid until the next element is added, by which time it is complete.
    Result<Slot> element() override { return Slot{&codec_of<T>(), &list_->emplace_back()}; }

   private:
    std::vector<T>* list_;
  };
};

template <class T>
class MapCodec final : public Codec {
 public:
  std::string expected() const override { return "a map"; }
  Result<std::unique_ptr<Frame>> read_object(void* target) const override {
    auto* map = static_cast<std::map<std::string, T>*>(target);
    map->clear();
    return std::unique_ptr<Frame>(new MapFrame(map));
  }
  ordered_json write(const void* source) const override {
    ordered_json out = ordered_json::object();
    for (const auto& [key, value] : *static_cast<const std::map<std::string, T>*>(source)) {
      out[key] = codec_of<T>().write(&value);
    }
    return out;
  }
  void write_compact(const void* source, std::string& out) const override {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : *static_cast<const std::map<std::string, T>*>(source)) {
      if (!first) out += ',';
      first = false;
      append_string(out, key);
      out += ':';
      codec_of<T>().write_compact(&value, out);
    }
    out += '}';
  }

 private:
  class MapFrame final : public Frame {
   public:
    explicit MapFrame(std::map<std::string, T>* map) : map_(map) {}
    // A key given twice keeps the later value.
    Result<Slot> key(std::string& key) override {
      T& value = (*map_)[std::move(key)];
      value = T{};
      return Slot{&codec_of<T>(), &value};
    }

   private:
    std::map<std::string, T>* map_;
  };
};

template <class T>
struct CodecOf<std::optional<T>> {
  static const Codec& get() {
    static const OptionalCodec<T> codec;
    return codec;
  }
};
template <class T>
struct CodecOf<std::vector<T>> {
  static const Codec& get() {
    static const ListCodec<T> codec;
    return codec;
  }
};
template <class T>
struct CodecOf<std::map<std::string, T>> {
  static const Codec& get() {
    static const MapCodec<T> codec;
    return codec;
  }
};

// ---- Records ----

namespace detail {
template <class M>
struct MemberTraits;
template <class C, class T>
struct MemberTraits<T C::*> {
  using Record = C;
  using Value = T;
};
}  // namespace detail

enum class Presence {
  Defaulted,       // missing: the member keeps its default; always written
  Required,        // missing: an error; always written
  OmitWhenAbsent,  // an optional member left out of the written form when absent; missing: absent
};

// One field of a record: its JSON key and how to reach the member.
struct Field {
  std::string_view key;
  const Codec* codec;
  void* (*member)(void* record);
  const void* (*const_member)(const void* record);
  Presence presence;
  // A second key that reads into the same member (never written); both in one object count as a repeat.
  std::string_view alias{};
};

template <auto Member>
Field field(std::string_view key, Presence presence = Presence::Defaulted) {
  using Traits = detail::MemberTraits<decltype(Member)>;
  using R = typename Traits::Record;
  return Field{key, &codec_of<typename Traits::Value>(),
               [](void* r) -> void* { return &(static_cast<R*>(r)->*Member); },
               [](const void* r) -> const void* { return &(static_cast<const R*>(r)->*Member); }, presence, {}};
}
template <auto Member>
Field required(std::string_view key) {
  return field<Member>(key, Presence::Required);
}
template <auto Member>
Field omit_when_absent(std::string_view key) {
  return field<Member>(key, Presence::OmitWhenAbsent);
}
template <auto Member>
Field aliased(std::string_view key, std::string_view alias, Presence presence = Presence::Defaulted) {
  Field f = field<Member>(key, presence);
  f.alias = alias;
  return f;
}

// How a record may be read besides the plain rules (records of outside services that allow more).
struct RecordForm {
  // A key the record does not list may occur more than once in one object (it is skipped either way).
  bool unlisted_keys_may_repeat = false;
  // The record may also be given as an array of its field values in declaration order, holding at least this
  // many values; the fields after the last value take their defaults. None: an array is refused.
  std::optional<std::size_t> array_min_values;
};

class RecordCodecBase : public Codec {
 public:
  RecordCodecBase(std::string name, std::vector<Field> fields, void (*reset)(void*), RecordForm form = {});
  std::string expected() const override { return "struct " + name_; }
  Result<std::unique_ptr<Frame>> read_object(void* target) const override;
  Result<std::unique_ptr<Frame>> read_array(void* target) const override;
  ordered_json write(const void* source) const override;
  void write_compact(const void* source, std::string& out) const override;
  const std::vector<Field>& fields() const { return fields_; }
  const std::string& name() const { return name_; }
  const RecordForm& form() const { return form_; }

 private:
  std::string name_;
  std::vector<Field> fields_;
  std::vector<std::string> written_keys_;  // each field's key as written before its value: "\"key\":"
  void (*reset_)(void*);
  RecordForm form_;
};

template <class T>
class RecordCodec final : public RecordCodecBase {
 public:
  RecordCodec(std::string name, std::vector<Field> fields, RecordForm form = {})
      : RecordCodecBase(std::move(name), std::move(fields), [](void* t) { *static_cast<T*>(t) = T{}; }, form) {}
};

// Defines the codec of a record declared with JSON_READ_TYPE, e.g.
//   JSON_READ_DEFINE_RECORD(types::WorktreeInfo, "WorktreeInfo",
//       json_read::required<&types::WorktreeInfo::branch>("branch"),
//       json_read::field<&types::WorktreeInfo::is_primary>("isPrimary"))
#define JSON_READ_DEFINE_RECORD(Type, Name, ...)                               \
  const json_read::Codec& json_read::CodecOf<Type>::get() {                     \
    static const json_read::RecordCodec<Type> codec(Name, {__VA_ARGS__});       \
    return codec;                                                                \
  }

// The same, for a record read by `Form` (a json_read::RecordForm) as well.
#define JSON_READ_DEFINE_RECORD_FORM(Type, Name, Form, ...)                     \
  const json_read::Codec& json_read::CodecOf<Type>::get() {                     \
    static const json_read::RecordCodec<Type> codec(Name, {__VA_ARGS__}, Form); \
    return codec;                                                                \
  }

// ---- Enumerations, written as one of their value names ----

class EnumCodecBase : public Codec {
 public:
  EnumCodecBase(std::string name, std::vector<std::pair<int, std::string_view>> names);
  std::string expected() const override;
  Result<void> read_scalar(void* target, Scalar& value) const override;
  ordered_json write(const void* source) const override;
  void write_compact(const void* source, std::string& out) const override;
  std::string_view name_of(int value) const;

 protected:
  virtual int load(const void* source) const = 0;
  virtual void store(void* target, int value) const = 0;

 private:
  std::string name_;
  std::vector<std::pair<int, std::string_view>> names_;
};

template <class E>
class EnumCodec final : public EnumCodecBase {
 public:
  EnumCodec(std::string name, std::initializer_list<std::pair<E, std::string_view>> names)
      : EnumCodecBase(std::move(name), to_ints(names)) {}

 private:
  static std::vector<std::pair<int, std::string_view>> to_ints(std::initializer_list<std::pair<E, std::string_view>> names) {
    std::vector<std::pair<int, std::string_view>> out;
    for (const auto& [value, text] : names) out.emplace_back(static_cast<int>(value), text);
    return out;
  }
  int load(const void* source) const override { return static_cast<int>(*static_cast<const E*>(source)); }
  void store(void* target, int value) const override { *static_cast<E*>(target) = static_cast<E>(value); }
};

#define JSON_READ_DEFINE_ENUM(Type, Name, ...)                                   \
  const json_read::Codec& json_read::CodecOf<Type>::get() {                       \
    static const json_read::EnumCodec<Type> codec(Name, {__VA_ARGS__});           \
    return codec;                                                                  \
  }

// The value name of an enumeration value, e.g. "codex".
template <class E>
std::string_view enum_name(E value) {
  return static_cast<const EnumCodecBase&>(codec_of<E>()).name_of(static_cast<int>(value));
}

// ---- Reading and writing ----

// Reads `text` (exactly one JSON value, surrounded by nothing but white space) into `target` by `codec`.
Result<void> read_text_into(std::string_view text, const Codec& codec, void* target);
// Reads an already parsed value into `target`; error texts carry no position.
Result<void> read_value_into(const json& value, const Codec& codec, void* target);
Result<void> read_value_into(const ordered_json& value, const Codec& codec, void* target);

template <class T>
Result<T> read_text(std::string_view text) {
  T out{};
  if (auto r = read_text_into(text, codec_of<T>(), &out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

template <class T, class J>
Result<T> read_value(const J& value) {
  T out{};
  if (auto r = read_value_into(value, codec_of<T>(), &out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Any JSON value from text, by the strict rules (objects are generic maps).
inline Result<json> parse(std::string_view text) { return read_text<json>(text); }

// Any JSON value from text, by the strict rules, as a tree in which an object keeps both entries of a key
// given twice, in order. Reading a record from the tree (read_value) then refuses the repeated key as reading
// the text itself would, while a generic map keeps the later value: the form of command arguments, so that
// files and arguments follow one rule. Look keys up with find_member, not with the tree's own find.
Result<ordered_json> parse_tree(std::string_view text);

// The member `key` of the object `tree`: null when it is absent or `tree` is no object; `repeated` is set
// when the key occurs more than once (the later entry is answered).
const ordered_json* find_member(const ordered_json& tree, std::string_view key, bool* repeated = nullptr);
// The first key that occurs twice in the object `tree`, if any.
std::optional<std::string> repeated_key(const ordered_json& tree);

template <class T>
ordered_json to_json(const T& value) {
  return codec_of<T>().write(&value);
}

// The file form: two spaces per level, each member and element on its own line, {} and [] when empty,
// no newline after the last bracket.
std::string pretty(const ordered_json& value);
std::string pretty(const json& value);
// The result form: no white space at all.
std::string compact(const ordered_json& value);
std::string compact(const json& value);

template <class T>
std::string to_pretty(const T& value) {
  return pretty(to_json(value));
}
template <class T>
std::string to_compact(const T& value) {
  std::string out;
  codec_of<T>().write_compact(&value, out);
  return out;
}

// The text of a JSON string from the bytes between its quotes, already accepted by a strict scan: every escape
// is well formed and a \u high surrogate is followed by an escaped low one.
std::string unescape_checked(std::string_view raw);

// The shortest decimal text that reads back to `value`; whole numbers keep ".0"; exponents as in 1e100
// and 1.5e-7. Non-finite values are written as null.
std::string format_double(double value);

}  // namespace json_read
