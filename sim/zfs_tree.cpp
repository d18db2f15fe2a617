/*
 * Builds the JSON rows of a pool status answer. Device, Spare, Group and Section each make one
 * kind of row, and Status nests the pool's top-level vdevs under a Group named after the pool,
 * then appends the section rows beside it. Rows without children carry leaf 1, rows with children
 * leaf 0, and only devices and groups get read, write and cksum.
 */
#include "zfs_tree.h"

#include <utility>

namespace pvesim::zfs {

namespace {

void putCounters(Json& row, const Counters& c) {
  row["read"] = c.read;
  row["write"] = c.write;
  row["cksum"] = c.cksum;
}

}  // namespace

Json Device(std::string name, std::string state, Counters counters, std::string msg) {
  Json row = {{"name", std::move(name)}, {"state", std::move(state)}};
  putCounters(row, counters);
  row["msg"] = std::move(msg);
  row["leaf"] = 1;
  return row;
}

Json Spare(std::string name) {
  return Json{{"name", std::move(name)}, {"state", "AVAIL"}, {"msg", ""}, {"leaf", 1}};
}

Json Group(std::string name, std::string state, std::vector<Json> children, Counters counters, std::string msg) {
  Json row = {{"name", std::move(name)}, {"state", std::move(state)}};
  putCounters(row, counters);
  row["msg"] = std::move(msg);
  row["leaf"] = 0;
  row["children"] = std::move(children);
  return row;
}

Json Section(std::string name, std::vector<Json> children) {
  return Json{{"name", std::move(name)}, {"msg", ""}, {"leaf", 0}, {"children", std::move(children)}};
}

// The root takes the pool's state but no counters; status and action appear only when non-empty,
// while scan and errors are always set.
Json Status(const Pool& p) {
  Json root = {{"name", p.name}, {"state", p.state}};
  if (!p.status.empty()) root["status"] = p.status;
  if (!p.action.empty()) root["action"] = p.action;
  root["scan"] = p.scan;
  root["errors"] = p.errors;
  root["leaf"] = 0;
  Json children = Json::array({Group(p.name, p.state, p.vdevs)});
  for (const auto& s : p.sections) children.push_back(s);
  root["children"] = std::move(children);
  return root;
}

}  // namespace pvesim::zfs
