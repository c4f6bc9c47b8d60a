// The encoding of a recorded call's items: per item a tag, then its value:
// a text as a 16-bit length and its bytes, a number as its 8 bytes, a bool
// as one, a signal as 4, a field as its kind, its name's length and its
// "name=value" text. Other items (an error code) are kept as their text.
#include "record/record_codec.h"

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "utf8.h"

namespace scrivane::detail {
namespace {

// The numbers are stored in the encoded bytes and decode switches on them, so writer and reader
// must agree: renumbering a tag changes how existing recordings read.
enum Tag : uint8_t {
  TextTag,
  SignedTag,
  UnsignedTag,
  DoubleTag,
  BoolTag,
  SignalTag,
  StreamedTag,
  NamedTag
};

// Fills the span front to back. used_ never passes out_.size(), so the subtractions that compute
// free space cannot wrap below zero.
class Writer {
 public:
  explicit Writer(std::span<char> out) : out_(out) {}
  std::size_t used() const { return used_; }
  bool full() const { return full_; }

  template <class T>
  bool put(Tag tag, const T& value) {
    // Tag and value are checked together, so a failed put leaves used_ alone. An int64_t needs 9
    // free bytes; the two-byte head of a field needs 3.
    if (out_.size() - used_ < 1 + sizeof value) return stop();
    out_[used_++] = static_cast<char>(tag);
    std::memcpy(out_.data() + used_, &value, sizeof value);
    used_ += sizeof value;
    return true;
  }
  // With `cut`, as much of the text as fits, between two characters.
  bool putText(Tag tag, std::string_view text, bool cut) {
    const std::size_t head = 1 + sizeof(uint16_t);
    if (out_.size() - used_ < head) return stop();
    // With 10 bytes free, 3 go to the tag and length, so at most 7 bytes of text are taken.
    std::size_t length = std::min(text.size(), out_.size() - used_ - head);
    if (length < text.size()) {
      if (!cut) return stop();
      while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
      full_ = true;
    }
    out_[used_++] = static_cast<char>(tag);
    // The stored length has 16 bits, so this relies on a span small enough that length stays
    // within 65535.
    const auto size = static_cast<uint16_t>(length);
    std::memcpy(out_.data() + used_, &size, sizeof size);
    used_ += sizeof size;
    std::memcpy(out_.data() + used_, text.data(), length);
    used_ += length;
    // False after a cut although the text was written: it tells encode to stop, not that the bytes
    // are unusable.
    return !full_;
  }

 private:
  bool stop() {
    full_ = true;
    return false;
  }
  std::span<char> out_;
  std::size_t used_ = 0;
  bool full_ = false;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return at_ == bytes_.size(); }

  template <class T>
  bool get(T& value) {
    // at_ never exceeds the size, so the subtraction cannot wrap. On failure neither value nor at_
    // changes.
    if (bytes_.size() - at_ < sizeof value) return false;
    // Values follow each other unpadded, so they may be unaligned and are copied out, not read in
    // place.
    std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return true;
  }
  bool getText(std::string& text) {
    uint16_t size = 0;
    if (!get(size) || bytes_.size() - at_ < size) return false;
    text.assign(bytes_.substr(at_, size));
    at_ += size;
    return validUtf8(text);
  }

 private:
  static bool validUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
      const Decoded decoded = decodeUtf8(text, i);
      if (!decoded.valid) return false;
      i += decoded.len;
    }
    return true;
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
};

}  // namespace

std::size_t RecordCodec::encode(std::span<const Item> items, std::span<char> out) {
  Writer writer(out);
  for (const Item& item : items) {
    const Item::Value& value = item.value();
    bool more = true;
    // The cases follow the order of alternatives in Item::Value. Reordering that variant means
    // changing them too, or std::get throws.
    switch (value.index()) {
      case 0: more = writer.putText(TextTag, std::get<std::string>(value), true); break;
      case 1: more = writer.put(SignedTag, std::get<int64_t>(value)); break;
      case 2: more = writer.put(UnsignedTag, std::get<uint64_t>(value)); break;
      case 3: more = writer.put(DoubleTag, std::get<double>(value)); break;
      case 4: more = writer.put(BoolTag, static_cast<uint8_t>(std::get<bool>(value))); break;
      case 6:
        more = writer.put(SignalTag, static_cast<int32_t>(std::get<Signal>(value).Number));
        break;
      case 7: more = writer.putText(StreamedTag, std::get<Item::Streamed>(value).Text, true); break;
      case 8: {
        const auto& named = std::get<Item::Named>(value);
        if (named.NameSize > UINT8_MAX) {
          more = false;
          break;
        }
        const uint8_t head[2] = {static_cast<uint8_t>(named.ValueKind),
                                 static_cast<uint8_t>(named.NameSize)};
        more = writer.put(NamedTag, head) && writer.putText(NamedTag, named.Text, false);
        break;
      }
      default: {  // an error code: its text, as it is shown
        // Unlike the other kinds, this one is formatted during encoding, through the item's stream
        // operator.
        std::ostringstream text;
        text << item;
        more = writer.putText(StreamedTag, text.str(), true);
      }
    }
    if (!more || writer.full()) break;
  }
  return writer.used();
}

// Any failure discards the items already rebuilt. Empty input is no failure and gives an empty
// vector.
std::optional<std::vector<Item>> RecordCodec::decode(std::string_view bytes) {
  Reader reader(bytes);
  std::vector<Item> items;
  // The argument only selects the type to read; its value is overwritten.
  const auto number = [&reader, &items]<class T>(T value) {
    if (!reader.get(value)) return false;
    items.push_back(Item(std::in_place, Item::Value(value)));
    return true;
  };
  while (!reader.done()) {
    uint8_t tag = 0;
    if (!reader.get(tag)) return std::nullopt;
    switch (tag) {
      case TextTag:
      case StreamedTag: {
        std::string text;
        if (!reader.getText(text)) return std::nullopt;
        if (tag == TextTag) {
          items.push_back(Item(std::in_place, Item::Value(std::move(text))));
        } else {
          // The bytes don't hold the streamed value's original type, so it comes back as
          // std::string, error codes included.
          items.push_back(Item(std::in_place,
                               Item::Value(Item::Streamed{std::move(text), &typeid(std::string)})));
        }
        break;
      }
      case SignedTag:
        if (!number(int64_t{})) return std::nullopt;
        break;
      case UnsignedTag:
        if (!number(uint64_t{})) return std::nullopt;
        break;
      case DoubleTag:
        if (!number(double{})) return std::nullopt;
        break;
      case BoolTag: {
        uint8_t v = 0;
        if (!reader.get(v) || v > 1) return std::nullopt;
        items.push_back(Item(std::in_place, Item::Value(v == 1)));
        break;
      }
      case SignalTag: {
        int32_t v = 0;
        if (!reader.get(v)) return std::nullopt;
        items.push_back(Item(std::in_place, Item::Value(Signal{v})));
        break;
      }
      case NamedTag: {
        uint8_t head[2] = {};
        uint8_t textTag = 0;
        Item::Named named;
        // The order matters: the text is read before its size is tested, and the size before it is
        // indexed. "id=7" with a name length of 2 passes, since 2 < 4 and text[2] is '='.
        if (!reader.get(head) || !reader.get(textTag) || textTag != NamedTag ||
            !reader.getText(named.Text) ||
            head[0] > static_cast<uint8_t>(Item::Named::Kind::Bool) || head[1] == 0 ||
            head[1] >= named.Text.size() || named.Text[head[1]] != '=') {
          return std::nullopt;
        }
        named.ValueKind = static_cast<Item::Named::Kind>(head[0]);
        named.NameSize = head[1];
        items.push_back(Item(std::in_place, Item::Value(std::move(named))));
        break;
      }
      default: return std::nullopt;
    }
  }
  return items;
}

}  // namespace scrivane::detail
