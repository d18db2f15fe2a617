/*
 * Shared helpers for the cluster model. It converts between the raw JSON texts that scenario
 * values are kept as and typed Json values. It builds UUIDs, MAC addresses and fingerprints from
 * 64-bit seeds through Mix and Seed. Typed readers of optional members return a default for
 * missing or null members and throw runtime_error naming the key for a wrong type. The parameter
 * checks return an optional Reply that stays empty when the input passes, so a caller returns the
 * reply as soon as one is present.
 */
#include "cluster_util.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace pvesim::util {

// Wall-clock milliseconds since the Unix epoch; being system_clock, the value can jump when the
// host clock is set.
int64_t systemNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Returns the literal that AppendString writes for s as a string of its own, for callers that need
// the quoted text alone.
std::string jsonQuote(std::string_view s) {
  std::string o;
  AppendString(o, s);
  return o;
}

namespace {

// Gives the value 0-15 of one hex digit in either case. The -1 for any other byte is what stops
// the backslash-u loop in rawToText early.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes cp as 1 to 4 UTF-8 bytes chosen by its range; e.g. 0xE9 falls in the two-byte range and
// becomes 0xC3 (0xC0|3) then 0xA9 (0x80|0x29).
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Values hold whatever bytes a client sent, valid UTF-8 or not, so strings are
// unescaped here rather than by a strict JSON parser.
std::string rawToText(std::string_view raw) {
  // Empty input and JSON null both read as empty text.
  if (raw.empty() || raw == "null") return {};
  // Numbers, booleans, arrays and objects come back verbatim, and so does a lone quote, being too
  // short to have a closing one.
  if (raw.front() != '"' || raw.size() < 2) return std::string(raw);
  // Drops the opening quote and the final byte, taken as the closing quote.
  std::string_view in = raw.substr(1, raw.size() - 2);
  std::string out;
  // The output never outgrows the content: each escape shrinks, and a backslash-u with four digits
  // yields at most 3 bytes from 6.
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // A backslash that is the last byte of the content has nothing to escape, so it is kept as a
    // plain byte.
    if (in[i] != '\\' || i + 1 >= in.size()) {
      out.push_back(in[i]);
      continue;
    }
    char e = in[++i];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        uint32_t cp = 0;
        size_t k = 0;
        // Reads up to four hex digits, stopping at the end or at the first non-hex byte. E.g.
        // backslash-u00e9 gives cp 0xE9 with k 4, so i moves past the digits and C3 A9 is
        // appended. With fewer digits, the value read so far is used.
        for (; k < 4 && i + 1 + k < in.size() && hexDigit(in[i + 1 + k]) >= 0; ++k)
          cp = cp * 16 + static_cast<uint32_t>(hexDigit(in[i + 1 + k]));
        i += k;
        appendUtf8(out, cp);
        break;
      }
      // Any other escaped byte, unknown letters included, is kept without its backslash.
      default: out.push_back(e);  // \" \\ \/
    }
  }
  return out;
}

// Quoted texts go through rawToText so that bytes which are not valid UTF-8 survive.
Json rawToJson(std::string_view raw) {
  if (!raw.empty() && raw.front() == '"') return Json(rawToText(raw));
  // Parsing with exceptions off marks a bad text as discarded; that text then becomes a Json
  // string of itself instead of an error.
  Json v = Json::parse(raw, nullptr, false);
  return v.is_discarded() ? Json(std::string(raw)) : v;
}

// Booleans become the texts 1 and 0, not true and false; e.g. a scenario onboot of true yields 1.
// Strings are re-quoted, numbers use dump, and arrays and objects go through AppendJson.
std::optional<std::string> scenarioRaw(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return std::nullopt;
    case Json::value_t::boolean: return v.get<bool>() ? "1" : "0";
    case Json::value_t::string: return jsonQuote(v.get_ref<const std::string&>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return v.dump();
    default: {
      std::string o;
      AppendJson(o, v);
      return o;
    }
  }
}

// Lowercase hex of the SHA-1 digest, 20 bytes, so 40 characters. Each byte gives its high nibble
// and then its low one, e.g. 0x3f gives 3 then f.
std::string sha1Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// Writes the low digits nibbles of v, most significant first and zero-padded, e.g. v 0xAB with
// digits 4 gives 00ab; any higher nibbles are dropped.
std::string hexBytes(uint64_t v, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  for (int i = digits - 1; i >= 0; --i) s.push_back(hex[(v >> (4 * i)) & 15]);
  return s;
}

// Two chained Mix results give 32 hex digits. Position 12 is forced to the version digit 4, and
// position 16 becomes 8, 9, a or b by the low two bits of b. The 8-4-4-4-12 grouping then yields
// the 36-character form.
std::string makeUuid(uint64_t seed) {
  uint64_t a = Mix(seed), b = Mix(a);
  std::string h = hexBytes(a, 16) + hexBytes(b, 16);
  h[12] = '4';
  h[16] = "89ab"[b & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

// Fixed first three octets, then the low three bytes of Mix(seed) in upper case. buf holds the 17
// characters plus the terminator.
std::string makeMac(uint64_t seed) {
  uint64_t v = Mix(seed);
  char buf[24];
  std::snprintf(buf, sizeof buf, "BC:24:11:%02X:%02X:%02X", static_cast<unsigned>(v & 0xff),
                static_cast<unsigned>((v >> 8) & 0xff), static_cast<unsigned>((v >> 16) & 0xff));
  return buf;
}

// Builds 32 upper-case byte pairs joined by colons (95 characters). Each pair is the low byte of a
// running Mix chain that starts from Seed(name) and adds the index at each step.
std::string fingerprint(std::string_view name) {
  std::string out;
  uint64_t s = Seed(name);
  for (int i = 0; i < 32; ++i) {
    s = Mix(s + static_cast<uint64_t>(i));
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(s & 0xff));
    if (i) out.push_back(':');
    out += buf;
  }
  return out;
}

// Empty segments from leading, trailing or doubled slashes are dropped; e.g. /nodes//pve1/ gives
// nodes and pve1. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    if (!seg.empty()) out.push_back(seg);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Major times 100 plus minor. Parts that sscanf cannot read stay 0, so 9 gives 900 and a
// non-numeric text gives 0; a third part is ignored.
int versionNumber(std::string_view v) {
  int major = 0, minor = 0;
  std::sscanf(std::string(v).c_str(), "%d.%d", &major, &minor);
  return major * 100 + minor;
}

// A floating value is converted to an integer rather than refused; strings, booleans, arrays and
// objects throw.
int64_t getInt(const Json& j, const char* key, int64_t def) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return def;
  if (it->is_number()) return it->get<int64_t>();
  throw std::runtime_error(std::string("'") + key + "' must be a number");
}

// Only a JSON string is accepted; a number such as 5 throws instead of becoming the text 5.
std::string getStr(const Json& j, const char* key, std::string def) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return def;
  if (it->is_string()) return it->get<std::string>();
  throw std::runtime_error(std::string("'") + key + "' must be a text");
}

// Like getInt, but nullopt lets a caller tell a missing or null member apart from any given value.
std::optional<int64_t> optInt(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (it->is_number()) return it->get<int64_t>();
  throw std::runtime_error(std::string("'") + key + "' must be a number");
}

// Numbers count too, any non-zero value being true, so 1 and 0.5 both read true; a string such as
// true throws.
bool getBool(const Json& j, const char* key, bool def) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return def;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  throw std::runtime_error(std::string("'") + key + "' must be true or false");
}

double getDouble(const Json& j, const char* key, double def) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return def;
  if (it->is_number()) return it->get<double>();
  throw std::runtime_error(std::string("'") + key + "' must be a number");
}

Reply error(int status, std::string reason) {
  Reply r;
  r.status = status;
  r.reason = std::move(reason);
  return r;
}

// Always status 400 with the fixed reason, plus one (name, message) pair per failing parameter.
Reply paramError(std::vector<std::pair<std::string, std::string>> errors) {
  Reply r = error(400, "Parameter verification failed.");
  r.errors = std::move(errors);
  return r;
}

// Collects every unknown key rather than stopping at the first, each with the kNotInSchema text,
// in the params' iteration order. A nullopt result means every key is in allowed.
std::optional<Reply> checkParams(const Params& params, const std::vector<std::string_view>& allowed) {
  std::vector<std::pair<std::string, std::string>> errors;
  for (const auto& [k, v] : params)
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end())
      errors.emplace_back(k, std::string(kNotInSchema));
  if (errors.empty()) return std::nullopt;
  return paramError(std::move(errors));
}

// Checks first for digits only, fewer than 12 of them, and then for the range 100 to 999999999.
// The length bound keeps stoll within int64_t. vmid is written only after the digit check, so on a
// type error it keeps its old value. E.g. 99 fails the minimum and abc fails the type check.
std::optional<Reply> parseVmid(std::string_view seg, int64_t& vmid) {
  bool digits = !seg.empty() && seg.size() < 12 &&
                std::all_of(seg.begin(), seg.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits)
    return paramError({{"vmid", "type check ('integer') failed - got '" + std::string(seg) + "'"}});
  vmid = std::stoll(std::string(seg));
  if (vmid < 100) return paramError({{"vmid", "value must have a minimum value of 100"}});
  if (vmid > 999999999) return paramError({{"vmid", "value must have a maximum value of 999999999"}});
  return std::nullopt;
}

// Each number is zero-padded to at least 8 upper-case hex digits, e.g. pid 4660 gives 00001234.
// buf fits three 16-digit fields with their colons.
std::string formatUpid(const Task& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, ":%08llX:%08llX:%08llX:", static_cast<unsigned long long>(t.pid),
                static_cast<unsigned long long>(t.pstart), static_cast<unsigned long long>(t.starttime));
  return "UPID:" + t.node + buf + t.type + ":" + t.id + ":" + t.user + ":";
}

// A numeric id goes through dump, so 101 gives the text 101. Anything else is read by getStr,
// which returns def when the id is missing or null and throws for other types.
std::string taskId(const Json& entry, std::string def) {
  if (auto id = entry.find("id"); id != entry.end() && id->is_number()) return id->dump();
  return getStr(entry, "id", std::move(def));
}

// Skips the digest key and the entries that scenarioRaw maps to nullopt, i.e. null values; order
// follows the object's iteration.
std::vector<ConfigEntry> configEntries(const Json& config) {
  std::vector<ConfigEntry> entries;
  for (auto it = config.begin(); it != config.end(); ++it) {
    if (it.key() == "digest") continue;
    if (auto raw = scenarioRaw(it.value())) entries.push_back({it.key(), *raw});
  }
  return entries;
}

std::string guestWord(std::string_view type) { return type == "lxc" ? "CT" : "VM"; }

// e.g. node pve1, type qemu and vmid 100 give nodes/pve1/qemu-server/100.conf; any type but lxc
// maps to qemu-server.
std::string confPath(std::string_view node, std::string_view type, int64_t vmid) {
  return "nodes/" + std::string(node) + (type == "lxc" ? "/lxc/" : "/qemu-server/") +
         std::to_string(vmid) + ".conf";
}

bool isCdrom(std::string_view value) { return value.find("media=cdrom") != std::string_view::npos; }

// Splits the line at its first comma: the volume id before it is renamed and the options after it
// are kept unchanged. A volume id without storage: is returned as given.
std::string cloneVolume(std::string_view value, int64_t newid, bool full, const std::string& targetStorage) {
  size_t comma = value.find(',');
  std::string volid(value.substr(0, comma));
  std::string rest(comma == std::string_view::npos ? std::string_view() : value.substr(comma));
  size_t colon = volid.find(':');
  if (colon == std::string::npos) return std::string(value);
  std::string storage = volid.substr(0, colon);
  std::string volname = volid.substr(colon + 1);
  std::string id = std::to_string(newid);

  // Any cloud-init volume is named after the new id alone, with no disk number.
  if (volname.find("cloudinit") != std::string::npos)
    return storage + ":vm-" + id + "-cloudinit" + rest;

  // Disk number and file suffix from the last path element (vm-100-disk-1.qcow2).
  std::string last = volname.substr(volname.rfind('/') == std::string::npos ? 0 : volname.rfind('/') + 1);
  std::string suffix;
  // The suffix runs from the first dot of the last element, e.g. .qcow2.
  if (size_t dot = last.find('.'); dot != std::string::npos) suffix = last.substr(dot);
  std::string number = "0";
  // The digits right after -disk- (6 characters) form the disk number; without any digits it stays
  // 0.
  if (size_t d = last.find("-disk-"); d != std::string::npos) {
    size_t s = d + 6, e = s;
    while (e < last.size() && last[e] >= '0' && last[e] <= '9') ++e;
    if (e > s) number = last.substr(s, e - s);
  }
  // Names starting with subvol- or basevol- keep the subvol- prefix, and all others become vm-.
  bool subvol = last.rfind("subvol-", 0) == 0 || last.rfind("basevol-", 0) == 0;
  std::string fresh = (subvol ? "subvol-" : "vm-") + id + "-disk-" + number + suffix;
  // File volumes (a suffix or a directory in the name) get a directory named after the new id.
  if (suffix.size() > 0 || volname.find('/') != std::string::npos) fresh = id + "/" + fresh;
  // Full clone, e.g. local-lvm:vm-100-disk-1,size=32G with newid 105 gives
  // local-lvm:vm-105-disk-1,size=32G, on targetStorage when one is given. A linked clone stays on
  // the source storage with the new name appended to the old one, e.g.
  // local:100/base-100-disk-0.qcow2 becomes
  // local:100/base-100-disk-0.qcow2/105/vm-105-disk-0.qcow2.
  if (full) return (targetStorage.empty() ? storage : targetStorage) + ":" + fresh + rest;
  return storage + ":" + volname + "/" + fresh + rest;
}

}  // namespace pvesim::util
