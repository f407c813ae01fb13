/*
 * Moves data between JSON and C++ values through codecs that know one type each. nlohmann's
 * parser, or a walk over a parsed value, sends events to the reader, which keeps a stack of
 * frames, one per open object or array. A frame answers a key or an element with a slot, the codec
 * and address for the next value; that codec stores a scalar or opens a further frame. The first
 * error stops the reading and may leave the target partly filled. Writing asks the same codecs for
 * a tree or directly for compact text.
 */
#include "core/json_read.h"
#include "core/json_string.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"

namespace json_read {

namespace {

std::string describe(const Scalar& value) {
  switch (value.kind) {
    case Scalar::Kind::Null: return "null";
    case Scalar::Kind::Boolean: return fmt::format("boolean `{}`", value.boolean);
    case Scalar::Kind::Integer: return fmt::format("integer `{}`", value.integer);
    case Scalar::Kind::Unsigned: return fmt::format("integer `{}`", value.unsigned_integer);
    case Scalar::Kind::Float: return fmt::format("floating point `{}`", format_double(value.floating));
    // The text is copied into a JSON value so that the message shows it quoted and escaped, and
    // the scalar itself stays unchanged.
    case Scalar::Kind::String: return fmt::format("string {}", compact(json(*value.text)));
  }
  return "a value";
}

}  // namespace

// ---- Default behaviour of frames and codecs: refuse ----

Result<Slot> Frame::key(std::string&) { return fail("unexpected key"); }
// A frame overrides only the call for its own kind of container, so a call of the other kind ends
// in one of these refusals.
Result<Slot> Frame::element() { return fail("unexpected element"); }

// expected() is virtual, so each codec adds its own words: a string "x" given to the boolean codec
// reads: invalid type: string "x", expected a boolean.
std::string Codec::invalid_type(const Scalar& found) const { return invalid_type(describe(found)); }
std::string Codec::invalid_type(std::string_view found) const {
  return fmt::format("invalid type: {}, expected {}", found, expected());
}

// A codec for scalars overrides only read_scalar; an object or array sent to it is refused by the
// two defaults below.
Result<void> Codec::read_scalar(void*, Scalar& value) const { return fail(invalid_type(value)); }
Result<std::unique_ptr<Frame>> Codec::read_object(void*) const { return fail(invalid_type("map")); }
Result<std::unique_ptr<Frame>> Codec::read_array(void*) const { return fail(invalid_type("sequence")); }

// ---- Scalars ----

namespace {

// Takes only true and false; 0, 1 and the text "true" are type errors.
class BoolCodec final : public Codec {
 public:
  std::string expected() const override { return "a boolean"; }
  Result<void> read_scalar(void* target, Scalar& value) const override {
    if (value.kind != Scalar::Kind::Boolean) return fail(invalid_type(value));
    *static_cast<bool*>(target) = value.boolean;
    return {};
  }
  ordered_json write(const void* source) const override { return *static_cast<const bool*>(source); }
  void write_compact(const void* source, std::string& out) const override {
    out += *static_cast<const bool*>(source) ? "true" : "false";
  }
};

class StringCodec final : public Codec {
 public:
  std::string expected() const override { return "a string"; }
  Result<void> read_scalar(void* target, Scalar& value) const override {
    // This check must come before the move below: the error message still reads the text, and for
    // the other kinds `text` is not to be touched.
    if (value.kind != Scalar::Kind::String) return fail(invalid_type(value));
    *static_cast<std::string*>(target) = std::move(*value.text);
    return {};
  }
  ordered_json write(const void* source) const override { return *static_cast<const std::string*>(source); }
  void write_compact(const void* source, std::string& out) const override {
    append_string(out, *static_cast<const std::string*>(source));
  }
};

// Integers of any width: range-checked, never from a floating-point number.
template <class Int>
class IntegerCodec final : public Codec {
 public:
  explicit IntegerCodec(std::string name) : name_(std::move(name)) {}
  std::string expected() const override { return name_; }
  Result<void> read_scalar(void* target, Scalar& value) const override {
    using Limits = std::numeric_limits<Int>;
    // nlohmann's parser reports a number with a minus sign as Integer and one without as Unsigned,
    // while a value built in code may also hold a positive Integer. Both branches are therefore
    // needed for signed and unsigned targets alike. For u16, -1 ends here with "invalid value:
    // integer `-1`, expected u16".
    if (value.kind == Scalar::Kind::Integer) {
      if (!std::in_range<Int>(value.integer)) return fail(invalid_value(value));
      *static_cast<Int*>(target) = static_cast<Int>(value.integer);
      return {};
    }
    if (value.kind == Scalar::Kind::Unsigned) {
      // The limit is made unsigned so that both sides compare without a sign. For i32 it is
      // 2147483647, so 2147483648 is refused.
      if (value.unsigned_integer > static_cast<std::make_unsigned_t<Int>>(Limits::max())) {
        return fail(invalid_value(value));
      }
      *static_cast<Int*>(target) = static_cast<Int>(value.unsigned_integer);
      return {};
    }
    // A number written as 1.0 arrives as Float and is refused here, although its value is whole.
    return fail(invalid_type(value));
  }
  ordered_json write(const void* source) const override { return *static_cast<const Int*>(source); }
  void write_compact(const void* source, std::string& out) const override {
    fmt::format_to(std::back_inserter(out), "{}", *static_cast<const Int*>(source));
  }

 private:
  std::string invalid_value(const Scalar& value) const {
    return fmt::format("invalid value: {}, expected {}", describe(value), name_);
  }
  std::string name_;
};

// Floating point: also takes any integer.
class DoubleCodec final : public Codec {
 public:
  std::string expected() const override { return "f64"; }
  Result<void> read_scalar(void* target, Scalar& value) const override {
    double& out = *static_cast<double*>(target);
    switch (value.kind) {
      case Scalar::Kind::Float: out = value.floating; return {};
      // Integers beyond 2^53 may be rounded to the nearest double.
      case Scalar::Kind::Integer: out = static_cast<double>(value.integer); return {};
      case Scalar::Kind::Unsigned: out = static_cast<double>(value.unsigned_integer); return {};
      default: return fail(invalid_type(value));
    }
  }
  ordered_json write(const void* source) const override { return *static_cast<const double*>(source); }
  void write_compact(const void* source, std::string& out) const override {
    out += format_double(*static_cast<const double*>(source));
  }
};

// Any JSON value.
class JsonCodec final : public Codec {
 public:
  std::string expected() const override { return "any JSON value"; }
  Result<void> read_scalar(void* target, Scalar& value) const override {
    json& out = *static_cast<json*>(target);
    switch (value.kind) {
      case Scalar::Kind::Null: out = nullptr; break;
      case Scalar::Kind::Boolean: out = value.boolean; break;
      case Scalar::Kind::Integer: out = value.integer; break;
      case Scalar::Kind::Unsigned: out = value.unsigned_integer; break;
      case Scalar::Kind::Float: out = value.floating; break;
      case Scalar::Kind::String: out = std::move(*value.text); break;
    }
    return {};
  }
  Result<std::unique_ptr<Frame>> read_object(void* target) const override {
    json& out = *static_cast<json*>(target);
    // Replaces whatever the target held. The frame keeps the target's address, so the target must
    // stay in place until its end event.
    out = json::object();
    return std::unique_ptr<Frame>(new ObjectFrame(&out));
  }
  Result<std::unique_ptr<Frame>> read_array(void* target) const override {
    json& out = *static_cast<json*>(target);
    out = json::array();
    return std::unique_ptr<Frame>(new ArrayFrame(&out));
  }
  ordered_json write(const void* source) const override { return ordered_json(*static_cast<const json*>(source)); }

 private:
  class ObjectFrame final : public Frame {
   public:
    explicit ObjectFrame(json* object) : object_(object) {}
    Result<Slot> key(std::string& key) override {
      // nlohmann's json keeps its members in a std::map, so this reference stays good when more
      // keys arrive. The key is moved out of the parser's string.
      json& value = (*object_)[std::move(key)];
      value = nullptr;  // a repeated key keeps the later value
      return Slot{&codec_of<json>(), &value};
    }

   private:
    json* object_;
  };
  class ArrayFrame final : public Frame {
   public:
    explicit ArrayFrame(json* array) : array_(array) {}
    Result<Slot> element() override {
      // Growing the array may move earlier elements. That does not matter, as each element is
      // complete before the next is asked for. The null is only a placeholder that the element's
      // codec overwrites.
      array_->push_back(nullptr);
      return Slot{&codec_of<json>(), &array_->back()};
    }

   private:
    json* array_;
  };
};

// Any JSON value into an ordered_json that keeps a repeated key of an object as a second entry.
class TreeCodec final : public Codec {
 public:
  std::string expected() const override { return "any JSON value"; }
  Result<void> read_scalar(void* target, Scalar& value) const override {
    // A scalar holds no keys, so going through a plain json value loses nothing here and saves a
    // second switch over the kinds.
    json plain;
    if (auto r = codec_of<json>().read_scalar(&plain, value); !r) return r;
    *static_cast<ordered_json*>(target) = ordered_json(std::move(plain));
    return {};
  }
  Result<std::unique_ptr<Frame>> read_object(void* target) const override {
    auto& out = *static_cast<ordered_json*>(target);
    out = ordered_json::object();
    // Hands over the list of members itself instead of the JSON value, because key() below has to
    // append to the underlying container directly.
    return std::unique_ptr<Frame>(new ObjectFrame(&out.get_ref<ordered_json::object_t&>()));
  }
  Result<std::unique_ptr<Frame>> read_array(void* target) const override {
    auto& out = *static_cast<ordered_json*>(target);
    out = ordered_json::array();
    return std::unique_ptr<Frame>(new ArrayFrame(&out));
  }
  ordered_json write(const void* source) const override { return *static_cast<const ordered_json*>(source); }

  static const TreeCodec& get() {
    // Nested values get this same codec, so repeated keys are kept at every level of the tree.
    static const TreeCodec codec;
    return codec;
  }

 private:
  class ObjectFrame final : public Frame {
   public:
    explicit ObjectFrame(ordered_json::object_t* members) : members_(members) {}
    // Appended past the map's own uniqueness check. The entry's address stays valid until the next key is
    // added, by which time its value is complete.
    Result<Slot> key(std::string& key) override {
      members_->ordered_json::object_t::Container::emplace_back(std::move(key), nullptr);
      return Slot{&TreeCodec::get(), &members_->back().second};
    }

   private:
    ordered_json::object_t* members_;
  };
  class ArrayFrame final : public Frame {
   public:
    explicit ArrayFrame(ordered_json* array) : array_(array) {}
    Result<Slot> element() override {
      array_->push_back(nullptr);
      return Slot{&TreeCodec::get(), &array_->back()};
    }

   private:
    ordered_json* array_;
  };
};

}  // namespace

// Each getter builds its codec on first use and gives out the same object from then on. Slots and
// fields hold plain pointers to codecs, which stay valid because these objects live until the
// program exits.
const Codec& CodecOf<bool>::get() {
  static const BoolCodec codec;
  return codec;
}
const Codec& CodecOf<std::string>::get() {
  static const StringCodec codec;
  return codec;
}
const Codec& CodecOf<std::int32_t>::get() {
  // The name appears in error messages, as in "expected i32".
  static const IntegerCodec<std::int32_t> codec("i32");
  return codec;
}
const Codec& CodecOf<std::int64_t>::get() {
  static const IntegerCodec<std::int64_t> codec("i64");
  return codec;
}
const Codec& CodecOf<std::uint16_t>::get() {
  static const IntegerCodec<std::uint16_t> codec("u16");
  return codec;
}
const Codec& CodecOf<std::uint32_t>::get() {
  static const IntegerCodec<std::uint32_t> codec("u32");
  return codec;
}
const Codec& CodecOf<std::uint64_t>::get() {
  static const IntegerCodec<std::uint64_t> codec("u64");
  return codec;
}
const Codec& CodecOf<double>::get() {
  static const DoubleCodec codec;
  return codec;
}
const Codec& CodecOf<json>::get() {
  static const JsonCodec codec;
  return codec;
}

// ---- Records ----

namespace {

// Fills a record from an object. `seen_` runs parallel to the codec's fields and serves two
// checks: a second value for a field in key(), and a missing one in end().
class RecordFrame final : public Frame {
 public:
  RecordFrame(const RecordCodecBase& codec, void* target)
      : codec_(codec), target_(target), seen_(codec.fields().size(), false) {}

  Result<Slot> key(std::string& key) override {
    const auto& fields = codec_.fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // An empty alias means there is none. Without that test the JSON key "" would match the
      // first field that has no alias. Key and alias share one entry in `seen_`, so giving both
      // counts as a duplicate.
      if (fields[i].key != key && (fields[i].alias.empty() || fields[i].alias != key)) continue;
      if (seen_[i]) return fail(fmt::format("duplicate field `{}`", fields[i].key));
      seen_[i] = true;
      return Slot{fields[i].codec, fields[i].member(target_)};
    }
    // An empty slot has no codec, which tells the reader to pass over the value with all it
    // contains.
    if (codec_.form().unlisted_keys_may_repeat) return Slot{};
    for (const auto& other : unlisted_) {
      if (other == key) return fail(fmt::format("duplicate field `{}`", key));
    }
    // Only names are remembered, and only to find a repetition; the key may be moved away because
    // nothing reads it afterwards.
    unlisted_.push_back(std::move(key));
    return Slot{};
  }

  Result<void> end() override {
    const auto& fields = codec_.fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // An absent field that is not required is no error; it keeps what the codec's reset put
      // there before reading began.
      if (!seen_[i] && fields[i].presence == Presence::Required) {
        return fail(fmt::format("missing field `{}`", fields[i].key));
      }
    }
    return {};
  }

 private:
  const RecordCodecBase& codec_;
  void* target_;
  std::vector<bool> seen_;
  std::vector<std::string> unlisted_;
};

// A record given as the array of its field values in declaration order.
class RecordArrayFrame final : public Frame {
 public:
  RecordArrayFrame(const RecordCodecBase& codec, void* target) : codec_(codec), target_(target) {}

  Result<Slot> element() override {
    const auto& fields = codec_.fields();
    // Tested before counting on, so the index below stays inside the list. A record of three
    // fields fails at its fourth element.
    if (count_ == fields.size()) return fail(fmt::format("trailing elements, expected {}", expected_length()));
    const Field& f = fields[count_++];
    return Slot{f.codec, f.member(target_)};
  }

  Result<void> end() override {
    // Trailing fields may be left out down to this minimum. With three fields and a minimum of 2,
    // [1,2] is accepted and the third field keeps its reset value, while [1] fails.
    if (count_ < codec_.form().array_min_values.value_or(0)) {
      return fail(fmt::format("invalid length {}, expected {}", count_, expected_length()));
    }
    return {};
  }

 private:
  std::string expected_length() const {
    return fmt::format("{} with {} elements", codec_.expected(), codec_.fields().size());
  }

  const RecordCodecBase& codec_;
  void* target_;
  std::size_t count_ = 0;
};

}  // namespace

RecordCodecBase::RecordCodecBase(std::string name, std::vector<Field> fields, void (*reset)(void*), RecordForm form)
    : name_(std::move(name)), fields_(std::move(fields)), reset_(reset), form_(form) {
  // A list of many records writes the same keys again and again: each is escaped once, here.
  for (const Field& f : fields_) {
    // Entry i belongs to field i, and write_compact relies on that. A field named id is stored as
    // "id": with its quotes and colon.
    std::string& key = written_keys_.emplace_back();
    append_string(key, f.key);
    key += ':';
  }
}

Result<std::unique_ptr<Frame>> RecordCodecBase::read_object(void* target) const {
  // Clears the target first, so that no value from earlier use survives in a field the object does
  // not mention.
  reset_(target);
  return std::unique_ptr<Frame>(new RecordFrame(*this, target));
}

Result<std::unique_ptr<Frame>> RecordCodecBase::read_array(void* target) const {
  // Without a minimum length in the form, the record has no array form and the default refusal
  // answers.
  if (!form_.array_min_values) return Codec::read_array(target);
  reset_(target);
  return std::unique_ptr<Frame>(new RecordArrayFrame(*this, target));
}

ordered_json RecordCodecBase::write(const void* source) const {
  ordered_json out = ordered_json::object();
  for (const Field& f : fields_) {
    const void* member = f.const_member(source);
    // Absent members are left out only for this presence; other fields are written even when they
    // hold nothing. An alias is accepted in reading but never written.
    if (f.presence == Presence::OmitWhenAbsent && f.codec->is_absent(member)) continue;
    out[std::string(f.key)] = f.codec->write(member);
  }
  return out;
}

// Gives the compact text without building a tree first. It must leave out the same fields as
// write, so that both ways describe the same record.
void RecordCodecBase::write_compact(const void* source, std::string& out) const {
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const Field& f = fields_[i];
    const void* member = f.const_member(source);
    if (f.presence == Presence::OmitWhenAbsent && f.codec->is_absent(member)) continue;
    // The comma depends on what has been written, not on the index, because the first fields may
    // have been omitted.
    if (!first) out += ',';
    first = false;
    out += written_keys_[i];
    f.codec->write_compact(member, out);
  }
  out += '}';
}

// ---- Enumerations ----

EnumCodecBase::EnumCodecBase(std::string name, std::vector<std::pair<int, std::string_view>> names)
    : name_(std::move(name)), names_(std::move(names)) {}

std::string EnumCodecBase::expected() const {
  std::string out = "one of ";
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names_[i].second);
  }
  return out;
}

Result<void> EnumCodecBase::read_scalar(void* target, Scalar& value) const {
  if (value.kind != Scalar::Kind::String) return fail(invalid_type(value));
  for (const auto& [number, text] : names_) {
    // Names are compared byte for byte, so a difference in case makes an unknown variant. The
    // derived codec's store turns the number into the real enumeration type.
    if (text == *value.text) {
      store(target, number);
      return {};
    }
  }
  return fail(fmt::format("unknown variant `{}`, expected {}", *value.text, expected()));
}

ordered_json EnumCodecBase::write(const void* source) const { return std::string(name_of(load(source))); }

void EnumCodecBase::write_compact(const void* source, std::string& out) const {
  append_string(out, name_of(load(source)));
}

std::string_view EnumCodecBase::name_of(int value) const {
  for (const auto& [number, text] : names_) {
    if (number == value) return text;
  }
  // A number outside the list has no name, and both writers then put out an empty string.
  return {};
}

// ---- The reader: SAX events from nlohmann's parser (or from a walk over a value) into codecs ----

namespace {

// An input iterator over the text that publishes how far the parser has read, so that errors can name
// the position of the token just read.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The parser copies its iterators; all copies share one cursor, so the position is known
  // whichever copy it advances.
  CountingIterator(const char* at, const char** cursor) : at_(at), cursor_(cursor) {}
  reference operator*() const { return *at_; }
  // The cursor ends up one past the last character consumed, which is what Reader::failed counts
  // back from.
  CountingIterator& operator++() {
    *cursor_ = ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** cursor_;
};

// Tells failed() whether the last character read still belongs to the number or is the one that
// ended it.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// nlohmann's text: "[json.exception.parse_error.101] parse error at line 3, column 1: <detail>".
// Answers "<detail> at line 3 column 1", the form of every other reading error.
std::string reword_parse_error(std::string_view what) {
  constexpr std::string_view kAt = "parse error at line ";
  if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos) {
    what.remove_prefix(close + 2);
  }
  if (!what.starts_with(kAt)) return std::string(what);
  std::string_view rest = what.substr(kAt.size());
  const auto comma = rest.find(", column ");
  // The first ": " ends the position; the detail after it may contain more of them.
  const auto colon = rest.find(": ");
  if (comma == std::string_view::npos || colon == std::string_view::npos || colon < comma) {
    return std::string(what);
  }
  const std::string_view line = rest.substr(0, comma);
  // 9 is the length of ", column ".
  const std::string_view column = rest.substr(comma + 9, colon - comma - 9);
  return fmt::format("{} at line {} column {}", rest.substr(colon + 2), line, column);
}

// Turns parser events into calls on codecs and frames. A handler that returns false stops the
// parser, and `error_` then holds the reason. Between a key and its value the slot waits in
// `pending_`; open containers lie on `frames_`, the innermost last.
class Reader final : public nlohmann::json_sax<json> {
 public:
  // `text`/`cursor` are given when reading text: the cursor is the end of what the parser has read.
  Reader(const Codec& codec, void* target, std::string_view text = {}, const char* const* cursor = nullptr)
      : root_{&codec, target}, text_(text), cursor_(cursor) {}

  const std::string& error() const { return error_; }

  bool null() override { return scalar(Scalar{}); }
  bool boolean(bool value) override {
    Scalar s;
    s.kind = Scalar::Kind::Boolean;
    s.boolean = value;
    return scalar(s);
  }
  bool number_integer(number_integer_t value) override {
    Scalar s;
    s.kind = Scalar::Kind::Integer;
    s.integer = value;
    return scalar(s, true);
  }
  bool number_unsigned(number_unsigned_t value) override {
    Scalar s;
    s.kind = Scalar::Kind::Unsigned;
    s.unsigned_integer = value;
    return scalar(s, true);
  }
  bool number_float(number_float_t value, const string_t&) override {
    Scalar s;
    s.kind = Scalar::Kind::Float;
    s.floating = value;
    return scalar(s, true);
  }
  bool string(string_t& value) override {
    Scalar s;
    s.kind = Scalar::Kind::String;
    // Points at the parser's own string, which lets a codec move the text out instead of copying
    // it.
    s.text = &value;
    return scalar(s);
  }
  bool binary(binary_t&) override { return failed("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }

  bool key(string_t& key) override {
    // Keys occur only inside an object, so there is a frame on the stack.
    auto slot = frames_.back()->key(key);
    if (!slot) return failed(slot.error());
    pending_ = *slot;
    return true;
  }

  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // nlohmann's message already names the position, so this does not go through failed(), which
    // would add a second one.
    error_ = reword_parse_error(ex.what());
    return false;
  }

 private:
  // The slot of the value that starts now: the root, the value of the last key, or an array element.
  Result<Slot> next_slot() {
    if (frames_.empty()) return root_;
    // In an object each value follows its key, so the slot is waiting; in an array none is, and
    // the frame is asked. For {"a":[1]} the "[" takes the slot of "a", and the 1 then asks the new
    // array frame.
    if (pending_) {
      Slot slot = *pending_;
      // Must be emptied before the value opens a container, or the first element inside would be
      // written to the same slot.
      pending_.reset();
      return slot;
    }
    return frames_.back()->element();
  }

  bool scalar(Scalar& value, bool is_number = false) {
    auto slot = next_slot();
    if (!slot) return failed(slot.error(), is_number);
    // A value under a skipped key is accepted, whatever its type.
    if (slot->codec == nullptr) return true;
    if (auto r = slot->codec->read_scalar(slot->target, value); !r) return failed(r.error(), is_number);
    return true;
  }
  // Lets null() pass a temporary. The named parameter is an lvalue, so this calls the overload
  // above and not itself.
  bool scalar(Scalar&& value, bool is_number = false) { return scalar(value, is_number); }

  bool open(bool is_array) {
    // At most kMaxDepth - 1 containers are open at once, counting skipped ones. As walk sends this
    // event before it goes deeper, the limit bounds its recursion too.
    if (frames_.size() + 1 >= kMaxDepth) return failed("recursion limit exceeded");
    auto slot = next_slot();
    if (!slot) return failed(slot.error());
    if (slot->codec == nullptr) {
      frames_.push_back(std::make_unique<SkipFrame>());
      return true;
    }
    auto frame = is_array ? slot->codec->read_array(slot->target) : slot->codec->read_object(slot->target);
    if (!frame) return failed(frame.error());
    frames_.push_back(std::move(*frame));
    return true;
  }

  bool close() {
    // The frame checks its container as a whole here, for instance for missing fields, so it must
    // run before the frame is dropped. The position then reported is that of the closing bracket.
    if (auto r = frames_.back()->end(); !r) return failed(r.error());
    frames_.pop_back();
    return true;
  }

  bool failed(const std::string& message, bool is_number = false) {
    error_ = message;
    // When a parsed value is read there is no text, so the message stays without a position.
    if (cursor_ == nullptr) return false;
    // The token just read ends at the cursor, except that a number is only known to have ended once the
    // parser has read the character after it.
    std::size_t end = static_cast<std::size_t>(*cursor_ - text_.data());
    // In {"a":70000} read into a u16, the parser has already consumed the "}", so the cursor is
    // 11. Stepping back gives 10, and the error names column 10, the last digit. When the number
    // ends the text, nothing follows it and no step is taken.
    if (is_number && end > 0 && !is_number_char(text_[end - 1])) --end;
    const std::size_t at = end > 0 ? end - 1 : 0;
    std::size_t line = 1;
    std::size_t line_start = 0;
    // Lines are counted only once an error occurs, so successful reading pays nothing for them.
    // Columns count bytes from 1, not characters.
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    error_ += fmt::format(" at line {} column {}", line, at - line_start + 1);
    return false;
  }

  // Skipped values (unlisted keys) need a frame that takes everything and keeps nothing.
  class SkipFrame final : public Frame {
   public:
    // Inner values get an empty slot again, so a skipped object or array is passed over to any
    // depth; its syntax is still checked by the parser.
    Result<Slot> key(std::string&) override { return Slot{}; }
    Result<Slot> element() override { return Slot{}; }
  };

  Slot root_;
  std::string_view text_;
  const char* const* cursor_;
  std::vector<std::unique_ptr<Frame>> frames_;
  std::optional<Slot> pending_;
  std::string error_;
};

// Feeds a parsed value to the reader as if it had been read from text.
template <class J>
bool walk(const J& value, Reader& reader) {
  using Type = nlohmann::detail::value_t;
  // Sends the events in the order the parser would, so codecs and frames need not know where a
  // value comes from. A false from the reader ends the walk at each level.
  switch (value.type()) {
    case Type::null: return reader.null();
    case Type::boolean: return reader.boolean(value.template get<bool>());
    case Type::number_integer: return reader.number_integer(value.template get<std::int64_t>());
    case Type::number_unsigned: return reader.number_unsigned(value.template get<std::uint64_t>());
    case Type::number_float: return reader.number_float(value.template get<double>(), {});
    case Type::string: {
      // The value is const, while a codec may move the text away, so it gets a copy; the same
      // holds for the keys below.
      std::string text = value.template get<std::string>();
      return reader.string(text);
    }
    case Type::object: {
      if (!reader.start_object(value.size())) return false;
      for (auto it = value.begin(); it != value.end(); ++it) {
        std::string key = it.key();
        if (!reader.key(key) || !walk(it.value(), reader)) return false;
      }
      return reader.end_object();
    }
    case Type::array: {
      if (!reader.start_array(value.size())) return false;
      for (const auto& item : value) {
        if (!walk(item, reader)) return false;
      }
      return reader.end_array();
    }
    case Type::binary:
    case Type::discarded: break;
  }
  // Kinds that JSON text cannot express end in the reader's refusal, which also sets the error
  // text.
  json::binary_t none;
  return reader.binary(none);
}

template <class J>
Result<void> read_parsed(const J& value, const Codec& codec, void* target) {
  Reader reader(codec, target);
  if (!walk(value, reader)) return fail(reader.error());
  return {};
}

}  // namespace

Result<void> read_text_into(std::string_view text, const Codec& codec, void* target) {
  const char* cursor = text.data();
  Reader reader(codec, target, text, &cursor);
  CountingIterator first(text.data(), &cursor);
  CountingIterator last(text.data() + text.size(), &cursor);
  bool ok = false;
  try {
    // The two flags ask for the whole text to be one value (anything but white space after it is
    // an error) and for comments to be refused.
    ok = json::sax_parse(first, last, &reader, json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    // Exceptions thrown during the parse, std::bad_alloc for one, also become a failed result, in
    // this case with their own text and no position.
    return fail(e.what());
  }
  if (!ok) return fail(reader.error());
  return {};
}

Result<ordered_json> parse_tree(std::string_view text) {
  ordered_json tree;
  if (auto r = read_text_into(text, TreeCodec::get(), &tree); !r) return std::unexpected(std::move(r.error()));
  return tree;
}

// Of several members with this key the last one is returned, in line with the later value winning
// in a plain json. Null means no such member or no object at all. The pointer leads into `tree`
// and is good only while that stays unchanged; `repeated` may be null.
const ordered_json* find_member(const ordered_json& tree, std::string_view key, bool* repeated) {
  if (repeated != nullptr) *repeated = false;
  if (!tree.is_object()) return nullptr;
  const ordered_json* found = nullptr;
  for (const auto& [name, value] : tree.get_ref<const ordered_json::object_t&>()) {
    if (name != key) continue;
    if (found != nullptr && repeated != nullptr) *repeated = true;
    found = &value;
  }
  return found;
}

// Looks at the members of `tree` itself, not at nested objects. Sorting brings equal keys
// together: "b", "a", "b" becomes "a", "b", "b" and the answer is "b". With several repeated keys
// it is the first in byte order.
std::optional<std::string> repeated_key(const ordered_json& tree) {
  if (!tree.is_object()) return std::nullopt;
  std::vector<std::string_view> keys;
  for (const auto& [name, value] : tree.get_ref<const ordered_json::object_t&>()) keys.emplace_back(name);
  std::sort(keys.begin(), keys.end());
  const auto twice = std::adjacent_find(keys.begin(), keys.end());
  if (twice == keys.end()) return std::nullopt;
  return std::string(*twice);
}

Result<void> read_value_into(const json& value, const Codec& codec, void* target) {
  return read_parsed(value, codec, target);
}
Result<void> read_value_into(const ordered_json& value, const Codec& codec, void* target) {
  return read_parsed(value, codec, target);
}

// ---- Writing ----

namespace {

// The first byte tells the length and each further byte carries six bits. U+20AC takes the third
// branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads exactly four characters, which must be there; digits may be in either case.
char32_t hex4(const char* s) {
  unsigned value = 0;
  std::from_chars(s, s + 4, value, 16);
  return static_cast<char32_t>(value);
}

}  // namespace

std::string unescape_checked(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t next = raw.find('\\', i);
    if (next == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, next - i));
    const char c = raw[next + 1];
    i = next + 2;
    switch (c) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        char32_t cp = hex4(raw.data() + i);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const char32_t low = hex4(raw.data() + i + 2);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        append_utf8(out, cp);
        break;
      }
      default: out += c;  // '"', '\\' and '/'
    }
  }
  return out;
}

std::string format_double(double value) {
  // JSON has no form for infinity or NaN.
  if (!std::isfinite(value)) return "null";
  // Shortest round-trip digits in scientific form, e.g. "-1.5e-07", then laid out as
  // digits * 10^(kk - length) with the decimal/exponent choice below.
  char buffer[64];
  // The longest result has 24 characters, as in "-1.7976931348623157e+308", so the buffer always
  // suffices and `ec` needs no check.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (sci.starts_with('-')) {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // std::from_chars takes a minus sign but no plus sign, so only the plus is stepped over: "e+20"
  // gives 20 and "e-07" gives -7.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;    // exponent of the last digit
  // Whole numbers below 10^16. For 1500 the digits are "15" with kk 4 and k 2, which gives
  // "1500.0". The ".0" makes the text read back as floating point and not as an integer.
  if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    // The point falls inside the digits: 12.5 has the digits "125" and kk 2.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // Small values down to 10^-5. For 0.00015 kk is -3, so three zeros come before "15".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // Everything else gets an exponent without plus sign or padding: 1e16 has kk 17 and becomes
    // "1e16", 0.0000015 has kk -5 and becomes "1.5e-6".
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

void append_string(std::string& out, std::string_view text) {
  // Declared outside the block because `text` may point into it until the end of the function.
  // Invalid bytes are replaced so that the output is always valid UTF-8.
  std::string repaired;
  if (!text::is_valid_utf8(text)) {
    repaired = text::to_utf8_lossy(text);
    text = repaired;
  }
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Runs of characters that need no escape are copied whole: long texts (terminal output) are mostly such runs.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes of multi-byte characters are 0x80 and above and are copied as they are. That depends
    // on the cast to unsigned; as signed values they would fall below 0x20.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies what has gathered since the last escape, then starts the next run behind this
    // character. For a"b that is "a" here and "b" after the loop.
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        // The other control characters (a terminal's escape sequences begin with one) as \u00XX.
        constexpr std::string_view kHex = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text, run);
  out += '"';
}

namespace {

void newline(std::string& out, int indent, int depth) {
  if (indent < 0) return;
  out += '\n';
  // An indent of 2 at depth 3 gives six spaces.
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

// indent < 0: compact.
template <class J>
void write_value(std::string& out, const J& value, int indent, int depth) {
  using Type = nlohmann::detail::value_t;
  // Serves both JSON types: members come out in the order the value keeps them, sorted for json
  // and as inserted for ordered_json. A key that parse_tree kept twice is also written twice.
  switch (value.type()) {
    case Type::null: out += "null"; return;
    case Type::boolean: out += value.template get<bool>() ? "true" : "false"; return;
    case Type::number_integer: out += fmt::format("{}", value.template get<std::int64_t>()); return;
    case Type::number_unsigned: out += fmt::format("{}", value.template get<std::uint64_t>()); return;
    case Type::number_float: out += format_double(value.template get<double>()); return;
    case Type::string: append_string(out, value.template get_ref<const std::string&>()); return;
    case Type::object: {
      // Without this case the indented form would spread an empty object over two lines.
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, depth + 1);
        append_string(out, it.key());
        out += indent < 0 ? ":" : ": ";
        write_value(out, it.value(), indent, depth + 1);
      }
      // Back to the depth of the opening bracket, as the members stood one level deeper.
      newline(out, indent, depth);
      out += '}';
      return;
    }
    case Type::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, depth + 1);
        write_value(out, item, indent, depth + 1);
      }
      newline(out, indent, depth);
      out += ']';
      return;
    }
    case Type::binary:
    // The writer has no way to report an error, so kinds without a JSON form become null.
    case Type::discarded: out += "null"; return;
  }
}

template <class J>
std::string write_text(const J& value, int indent) {
  std::string out;
  write_value(out, value, indent, 0);
  return out;
}

}  // namespace

// The way for codecs without a direct writer: build the tree, then print it. An override saves the
// tree and has to produce the same text.
void Codec::write_compact(const void* source, std::string& out) const { write_value(out, write(source), -1, 0); }

std::string pretty(const ordered_json& value) { return write_text(value, 2); }
std::string pretty(const json& value) { return write_text(value, 2); }
std::string compact(const ordered_json& value) { return write_text(value, -1); }
std::string compact(const json& value) { return write_text(value, -1); }

}  // namespace json_read
