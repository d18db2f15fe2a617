// Helpers shared by the parts of the cluster model (loading, REST answers,
// control operations). Internal to the simulator.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cluster.h"

namespace pvesim::util {

inline constexpr int64_t kNever = INT64_MAX;
inline constexpr std::string_view kNotInSchema =
    "property is not defined in schema and the schema does not allow additional properties";

int64_t systemNowMs();

// JSON texts: a string literal for s; the content of a raw JSON value as text.
std::string jsonQuote(std::string_view s);
std::string rawToText(std::string_view raw);
Json rawToJson(std::string_view raw);
// A scenario value as the JSON text the API returns for it; nullopt for null.
std::optional<std::string> scenarioRaw(const Json& v);

std::string sha1Hex(std::string_view data);
std::string hexBytes(uint64_t v, int digits);
std::string makeUuid(uint64_t seed);
std::string makeMac(uint64_t seed);
std::string fingerprint(std::string_view name);

std::vector<std::string_view> splitPath(std::string_view path);
// "8.2.4" -> 802
int versionNumber(std::string_view v);

// Typed reads of optional members; a wrong type throws with the key's name.
int64_t getInt(const Json& j, const char* key, int64_t def);
std::string getStr(const Json& j, const char* key, std::string def = {});
std::optional<int64_t> optInt(const Json& j, const char* key);
bool getBool(const Json& j, const char* key, bool def);
double getDouble(const Json& j, const char* key, double def);

// A JSON array of n elements, each written by writeItem(out, i).
template <class WriteItem>
Reply listReply(size_t n, WriteItem writeItem) {
  Reply r;
  r.data = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) r.data.push_back(',');
    writeItem(r.data, i);
  }
  r.data.push_back(']');
  return r;
}

Reply error(int status, std::string reason);
Reply paramError(std::vector<std::pair<std::string, std::string>> errors);
// Unknown parameters are refused, like the real schema check.
std::optional<Reply> checkParams(const Params& params, const std::vector<std::string_view>& allowed);
std::optional<Reply> parseVmid(std::string_view seg, int64_t& vmid);

// "UPID:node:pid:pstart:starttime:type:id:user:", numbers in upper-case hex.
std::string formatUpid(const Task& t);
// The id of a task as given: a number as written, else the text (def when missing).
std::string taskId(const Json& entry, std::string def);
// The entries of a configuration object as given, without digest and null values.
std::vector<ConfigEntry> configEntries(const Json& config);

std::string guestWord(std::string_view type);  // "VM" or "CT"
std::string confPath(std::string_view node, std::string_view type, int64_t vmid);
bool isCdrom(std::string_view value);
// Renames the volume of a disk line for a clone.
std::string cloneVolume(std::string_view value, int64_t newid, bool full, const std::string& targetStorage);

// A scenario error whose text already names the entry at fault.
struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Readers of the scenario sections that the control endpoint can replace at
// run time. Each throws ScenarioError naming the entry at fault ("replication[1]: ...").
Json parseOptions(const Json& section);
std::vector<Json> parseReplication(const Json& section);
std::vector<BackupJob> parseBackupJobs(const Json& section);
std::vector<int64_t> parseNotBackedUp(const Json& section);
using NodeKnown = std::function<bool(std::string_view)>;
std::map<std::string, std::vector<Json>> parseZfs(const Json& section, const NodeKnown& nodeKnown);
void checkNodeStatus(const std::string& status);
// One entry of the units section (also the defaults of a unit made at run time).
Unit parseUnit(const Json& entry, int64_t now);

// Pool names that the API accepts in a path (zpool's own rules are looser).
bool validZfsPoolName(std::string_view name);

}  // namespace pvesim::util
