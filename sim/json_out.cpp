/*
 * Produces compact JSON text whose object members come out in a hash-scrambled but repeatable
 * order. ObjectWriter keeps each member's key and encoded value in one scratch string and ranks it
 * by a hash of the key mixed with the writer's seed; WriteTo sorts by rank and emits. AppendJson
 * walks a parsed value and derives seeds for nested objects from the parent's seed, so the same
 * input and seed always give the same text.
 */
#include "json_out.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace pvesim {

namespace {

// 64-bit FNV-1a over the bytes, with its standard offset basis and prime.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

uint64_t Seed(std::string_view text) { return Mix(fnv1a(text)); }
// The product wraps modulo 2^64 for large or negative numbers.
uint64_t Seed(int64_t number) { return Mix(static_cast<uint64_t>(number) * 7919u); }

void AppendString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Runs of bytes needing no escape are copied in one append; bytes from 0x80 up pass unchanged,
    // so UTF-8 text stays as it is.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(s.data() + plain, s.size() - plain);
  out.push_back('"');
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendDouble(std::string& out, double v) {
  // JSON has no NaN or infinity, so those become null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendJson(std::string& out, const Json& v, uint64_t seed) {
  switch (v.type()) {
    case Json::value_t::object: {
      ObjectWriter w(seed);
      // All members of one object share one child seed, while array elements each take the next
      // value of a Mix chain, so equal objects at different positions get different orders.
      uint64_t child = Mix(seed + 1);
      for (auto it = v.begin(); it != v.end(); ++it) {
        std::string text;
        AppendJson(text, it.value(), child);
        w.Raw(it.key(), text);
      }
      w.WriteTo(out);
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      uint64_t child = Mix(seed + 2);
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        AppendJson(out, e, child = Mix(child));
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return;
    default:
      // Numbers, booleans and null use the library's own dump.
      out += v.dump();
  }
}

void ObjectWriter::begin(std::string_view key) {
  // begin and end must bracket each value, and every public setter pairs them; a repeated key
  // becomes a second member rather than replacing the first.
  Member m{Mix(fnv1a(key) ^ seed_), scratch_.size(), key.size(), 0, 0};
  scratch_.append(key);
  m.valOff = scratch_.size();
  members_.push_back(m);
}

void ObjectWriter::end() {
  auto& m = members_.back();
  m.valLen = scratch_.size() - m.valOff;
}

ObjectWriter& ObjectWriter::Str(std::string_view key, std::string_view value) {
  begin(key);
  AppendString(scratch_, value);
  end();
  return *this;
}

ObjectWriter& ObjectWriter::Int(std::string_view key, int64_t value) {
  begin(key);
  AppendInt(scratch_, value);
  end();
  return *this;
}

ObjectWriter& ObjectWriter::Double(std::string_view key, double value) {
  begin(key);
  AppendDouble(scratch_, value);
  end();
  return *this;
}

ObjectWriter& ObjectWriter::Raw(std::string_view key, std::string_view json) {
  begin(key);
  scratch_.append(json);
  end();
  return *this;
}

ObjectWriter& ObjectWriter::Value(std::string_view key, const Json& value) {
  begin(key);
  AppendJson(scratch_, value, Mix(seed_ ^ fnv1a(key)));
  end();
  return *this;
}

void ObjectWriter::WriteTo(std::string& out) {
  // std::sort is not stable, so members with equal ranks, such as repeated keys, come out in
  // unspecified order.
  std::sort(members_.begin(), members_.end(),
            [](const Member& a, const Member& b) { return a.rank < b.rank; });
  out.push_back('{');
  bool first = true;
  for (const auto& m : members_) {
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, std::string_view(scratch_).substr(m.keyOff, m.keyLen));
    out.push_back(':');
    out.append(scratch_, m.valOff, m.valLen);
  }
  out.push_back('}');
  // Clearing both leaves the writer empty and ready for another object with the same seed.
  members_.clear();
  scratch_.clear();
}

}  // namespace pvesim
