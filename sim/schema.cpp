/*
 * Tells, for a guest kind, which configuration keys exist and what type each has, and turns a
 * submitted value into the text that is stored, or into an error message. Each kind has two
 * tables: exact key names with their type, and indexed families where a prefix is followed by a
 * decimal index up to a maximum for that family. ConfigKeyType picks the LXC tables only for kind
 * "lxc" and the QEMU tables for any other kind. NormaliseValue then checks and rewrites the value
 * by the type that lookup returned. IsVolumeKey answers from its own prefix checks, not from the
 * tables.
 */
#include "schema.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace pvesim {

namespace {

// A key family such as net0 to net31: the prefix followed by an index from 0 to max, written
// without leading zeros.
struct Indexed {
  std::string_view prefix;
  int max;  // highest index allowed
  KeyType type;
};

struct Plain {
  std::string_view key;
  KeyType type;
};

constexpr auto T = KeyType::Text;
constexpr auto I = KeyType::Integer;
constexpr auto B = KeyType::Boolean;
constexpr auto D = KeyType::Decimal;

// These are matched whole and searched before the indexed table. So "numa" is a boolean here,
// while "numa0" falls to the numa family, because an indexed key must be longer than its prefix.
// memory is the only Memory key; LXC memory is a plain integer.
constexpr std::array kQemuPlain = {
    Plain{"acpi", B},          Plain{"affinity", T},      Plain{"agent", T},
    Plain{"amd-sev", T},       Plain{"arch", T},          Plain{"args", T},
    Plain{"audio0", T},        Plain{"autostart", B},     Plain{"balloon", I},
    Plain{"bios", T},          Plain{"boot", T},          Plain{"bootdisk", T},
    Plain{"cdrom", T},         Plain{"cicustom", T},      Plain{"cipassword", T},
    Plain{"citype", T},        Plain{"ciupgrade", B},     Plain{"ciuser", T},
    Plain{"cores", I},         Plain{"cpu", T},           Plain{"cpulimit", D},
    Plain{"cpuunits", I},      Plain{"description", T},   Plain{"efidisk0", T},
    Plain{"freeze", B},        Plain{"hookscript", T},    Plain{"hotplug", T},
    Plain{"hugepages", T},     Plain{"ivshmem", T},       Plain{"keephugepages", B},
    Plain{"keyboard", T},      Plain{"kvm", B},           Plain{"localtime", B},
    Plain{"lock", T},          Plain{"machine", T},       Plain{"memory", KeyType::Memory},
    Plain{"meta", T},          Plain{"migrate_downtime", D}, Plain{"migrate_speed", I},
    Plain{"name", T},          Plain{"nameserver", T},    Plain{"numa", B},
    Plain{"onboot", B},        Plain{"ostype", T},        Plain{"parent", T},
    Plain{"protection", B},    Plain{"reboot", B},        Plain{"rng0", T},
    Plain{"scsihw", T},        Plain{"searchdomain", T},  Plain{"shares", I},
    Plain{"smbios1", T},       Plain{"smp", I},           Plain{"sockets", I},
    Plain{"spice_enhancements", T}, Plain{"sshkeys", T},  Plain{"startdate", T},
    Plain{"startup", T},       Plain{"tablet", B},        Plain{"tags", T},
    Plain{"tdf", B},           Plain{"template", B},      Plain{"tpmstate0", T},
    Plain{"vcpus", I},         Plain{"vga", T},           Plain{"vmgenid", T},
    Plain{"vmstatestorage", T}, Plain{"watchdog", T},
};

// Upper index bounds per family, e.g. scsi0 to scsi30 and unused0 to unused255.
constexpr std::array kQemuIndexed = {
    Indexed{"hostpci", 15, T}, Indexed{"ide", 3, T},      Indexed{"ipconfig", 31, T},
    Indexed{"net", 31, T},     Indexed{"numa", 7, T},     Indexed{"parallel", 2, T},
    Indexed{"sata", 5, T},     Indexed{"scsi", 30, T},    Indexed{"serial", 3, T},
    Indexed{"unused", 255, T}, Indexed{"usb", 29, T},     Indexed{"virtio", 15, T},
    Indexed{"virtiofs", 9, T},
};

constexpr std::array kLxcPlain = {
    Plain{"arch", T},        Plain{"cmode", T},      Plain{"console", B},
    Plain{"cores", I},       Plain{"cpulimit", D},   Plain{"cpuunits", I},
    Plain{"debug", B},       Plain{"description", T}, Plain{"entrypoint", T},
    Plain{"env", T},         Plain{"features", T},   Plain{"hookscript", T},
    Plain{"hostname", T},    Plain{"lock", T},       Plain{"memory", I},
    Plain{"nameserver", T},  Plain{"onboot", B},     Plain{"ostype", T},
    Plain{"parent", T},      Plain{"protection", B}, Plain{"rootfs", T},
    Plain{"searchdomain", T}, Plain{"startup", T},   Plain{"swap", I},
    Plain{"tags", T},        Plain{"template", B},   Plain{"timezone", T},
    Plain{"tty", I},         Plain{"unprivileged", B},
};

constexpr std::array kLxcIndexed = {
    Indexed{"dev", 255, T}, Indexed{"mp", 255, T}, Indexed{"net", 31, T},
    Indexed{"unused", 255, T},
};

// The plain table is searched first, then each family in turn. For "net12", the plain table has no
// match, and net has digits "12" with 12 <= 31, so Text is returned. "net", "net07", "net32" and
// "net1a" all end in nullopt.
template <class P, class X>
std::optional<KeyType> lookup(const P& plain, const X& indexed, std::string_view key) {
  for (const auto& p : plain)
    if (p.key == key) return p.type;
  for (const auto& x : indexed) {
    if (key.size() <= x.prefix.size() || key.substr(0, x.prefix.size()) != x.prefix) continue;
    std::string_view digits = key.substr(x.prefix.size());
    // Leading zeros are refused so that each index has one spelling: "net07" is not a key, while
    // "net0" is.
    if (digits.size() > 1 && digits[0] == '0') continue;
    int n = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole rest must parse, and as no more than max. A trailing character or an index too
    // large for int makes the family not match.
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size() && n <= x.max) return x.type;
  }
  return std::nullopt;
}

std::string lowerCopy(std::string_view s) {
  std::string r(s);
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// One optional sign followed by at least one ASCII digit, with no length limit. So "" and "+"
// fail, while a twenty-digit number passes here and is caught later by from_chars.
bool isInteger(std::string_view v) {
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An optional sign, then digits with at most one dot, with digits on at least one side of it.
// "1.5", ".5", "5." and "-2" pass. ".", "1.2.3" (the second dot is not a digit) and "1e3" fail.
bool isDecimal(std::string_view v) {
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
  size_t dot = v.find('.');
  std::string_view whole = v.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (whole.empty() && frac.empty()) return false;
  return digits(whole) && digits(frac) && (dot == std::string_view::npos || !frac.empty() || !whole.empty());
}

}  // namespace

std::optional<KeyType> ConfigKeyType(std::string_view kind, std::string_view key) {
  if (kind == "lxc") return lookup(kLxcPlain, kLxcIndexed, key);
  return lookup(kQemuPlain, kQemuIndexed, key);
}

// Only drive buses, EFI and TPM state, and LXC rootfs and mount points count. The index here is
// any run of digits, without lookup's bounds or leading-zero rule, so "scsi99" and "mp007" count.
bool IsVolumeKey(std::string_view kind, std::string_view key) {
  auto indexed = [&](std::string_view prefix) {
    return key.size() > prefix.size() && key.substr(0, prefix.size()) == prefix &&
           std::all_of(key.begin() + static_cast<std::ptrdiff_t>(prefix.size()), key.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  if (kind == "lxc") return key == "rootfs" || indexed("mp");
  return key == "efidisk0" || key == "tpmstate0" || indexed("ide") || indexed("sata") ||
         indexed("scsi") || indexed("virtio");
}

std::optional<std::string> NormaliseValue(KeyType type, std::string_view value, std::string& error) {
  switch (type) {
    case KeyType::Integer:
      if (!isInteger(value)) {
        error = "type check ('integer') failed - got '" + std::string(value) + "'";
        return std::nullopt;
      }
      {
        // This second check catches values that pass the digit test but overflow long long. The
        // result is the canonical decimal: "+007" becomes "7" and "-0" becomes "0".
        long long n = 0;
        std::string_view v = value;
        // std::from_chars does not accept a leading '+', so it is dropped first.
        if (!v.empty() && v[0] == '+') v.remove_prefix(1);
        auto r = std::from_chars(v.data(), v.data() + v.size(), n);
        if (r.ec != std::errc()) {
          error = "type check ('integer') failed - got '" + std::string(value) + "'";
          return std::nullopt;
        }
        return std::to_string(n);
      }
    case KeyType::Boolean: {
      std::string l = lowerCopy(value);
      // The match ignores case, so "YES" and "On" both store "1".
      if (l == "1" || l == "true" || l == "yes" || l == "on") return "1";
      if (l == "0" || l == "false" || l == "no" || l == "off") return "0";
      error = "type check ('boolean') failed - got '" + std::string(value) + "'";
      return std::nullopt;
    }
    case KeyType::Decimal:
      if (!isDecimal(value)) {
        error = "type check ('number') failed - got '" + std::string(value) + "'";
        return std::nullopt;
      }
      // Decimals are checked but kept as typed, so "1.50" stays "1.50".
      return std::string(value);
    case KeyType::Memory: {
      std::string_view v = value;
      // memory may be a bare integer or "current=" followed by one. The value is returned as
      // given, with the prefix still on it.
      if (v.substr(0, 8) == "current=") v.remove_prefix(8);
      if (!isInteger(v)) {
        error = "value does not match the regex pattern";
        return std::nullopt;
      }
      return std::string(value);
    }
    // Text values are accepted unchanged.
    case KeyType::Text:
      break;
  }
  return std::string(value);
}

}  // namespace pvesim
