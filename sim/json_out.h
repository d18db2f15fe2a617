// Writing JSON answers the way the Proxmox VE API daemon does: compact, and with
// object members in no sorted order (the daemon writes Perl hashes as they come).
// The order here is scrambled but stable, so answers are reproducible.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pvesim {

using Json = nlohmann::ordered_json;

// Appends s as a JSON string literal (quotes and escapes included).
void AppendString(std::string& out, std::string_view s);
void AppendInt(std::string& out, int64_t v);
// Shortest text that reads back as the same double.
void AppendDouble(std::string& out, double v);

// Appends v as JSON; object members come in scrambled order (seeded).
void AppendJson(std::string& out, const Json& v, uint64_t seed = 0);

// One step of a well-spread 64-bit hash (splitmix64): the simulator's source of
// varied but repeatable figures, orders and identifiers.
uint64_t Mix(uint64_t x);

// Seed for an object: rows with different seeds get different member orders.
uint64_t Seed(std::string_view text);
uint64_t Seed(int64_t number);

// Collects the members of one JSON object, then writes them in scrambled order.
class ObjectWriter {
public:
  explicit ObjectWriter(uint64_t seed = 0) : seed_(seed) {}

  ObjectWriter& Str(std::string_view key, std::string_view value);
  ObjectWriter& Int(std::string_view key, int64_t value);
  ObjectWriter& Double(std::string_view key, double value);
  // value is JSON text, written unchanged.
  ObjectWriter& Raw(std::string_view key, std::string_view json);
  ObjectWriter& Value(std::string_view key, const Json& value);

  void WriteTo(std::string& out);

private:
  struct Member {
    uint64_t rank;
    size_t keyOff, keyLen, valOff, valLen;
  };
  void begin(std::string_view key);
  void end();

  uint64_t seed_;
  std::string scratch_;
  std::vector<Member> members_;
};

}  // namespace pvesim
