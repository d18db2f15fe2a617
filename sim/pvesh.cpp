#include "pvesh.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "front.h"

namespace pvesim {

namespace {

constexpr int kFailure = 255;  // what pvesh exits with when the API call dies

using SortedJson = nlohmann::json;  // std::map objects: keys in byte order, like pvesh

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& params) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  auto enc = [&](const std::string& s) {
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
      else if (c == ' ') out.push_back('+');
      else {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
    }
  };
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out.push_back('&');
    enc(params[i].first);
    out.push_back('=');
    enc(params[i].second);
  }
  return out;
}

// Perl's JSON pretty form: three blanks per level and " : " between key and value.
void pretty(std::string& out, const SortedJson& v, int depth) {
  std::string pad(static_cast<size_t>(depth + 1) * 3, ' ');
  std::string close(static_cast<size_t>(depth) * 3, ' ');
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ",\n";
      first = false;
      out += pad + SortedJson(it.key()).dump() + " : ";
      pretty(out, it.value(), depth + 1);
    }
    out += "\n" + close + "}";
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      pretty(out, e, depth + 1);
    }
    out += "\n" + close + "]";
  } else {
    out += v.dump();
  }
}

void usage(std::ostream& o) {
  o << "USAGE: pvesh <COMMAND> [ARGS] [OPTIONS]\n"
       "       pvesh get <api_path> [OPTIONS] [--output-format <json|json-pretty>]\n"
       "       pvesh set <api_path> [OPTIONS] [--output-format <json|json-pretty>]\n"
       "       pvesh create <api_path> [OPTIONS] [--output-format <json|json-pretty>]\n"
       "       pvesh delete <api_path> [OPTIONS] [--output-format <json|json-pretty>]\n"
       "(forwards to the simulator at $PVESIM_URL)\n";
}

// The real pvesh is a Perl program that needs one to three seconds to start;
// PVESIM_PVESH_DELAY_MS imitates that. False (after a message) for a bad value.
bool startupDelay() {
  const char* env = std::getenv("PVESIM_PVESH_DELAY_MS");
  if (!env || !*env) return true;
  std::string_view text = env;
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms < 0) {
    std::cerr << "PVESIM_PVESH_DELAY_MS must be a whole number of milliseconds, not '" << text << "'\n";
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return true;
}

struct PveshCall {
  std::string verb;    // get, ls, set, create, delete
  std::string method;  // GET, PUT, POST, DELETE
  std::string path;    // below /api2/json, with a leading '/'
  std::string format = "json-pretty";
  std::vector<std::pair<std::string, std::string>> params;
};

// The options after the path: -key value, --key value or --key=value; a few
// display options of the real pvesh are taken and ignored. False after a message.
bool readOptions(int argc, char** argv, PveshCall& call) {
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() < 2 || a[0] != '-') {
      std::cerr << "400 too many arguments\n";
      return false;
    }
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "noproxy" || name == "noborder" || name == "noheader" || name == "quiet" || name == "human-readable")
      continue;
    if (!value) {
      if (i + 1 >= argc) {
        std::cerr << "400 Parameter verification failed.\n" << name << ": missing value\n";
        return false;
      }
      value = argv[++i];
    }
    if (name == "output-format") call.format = *value;
    else call.params.emplace_back(name, *value);
  }
  return true;
}

// The call the arguments ask for; otherwise the exit status to end with at
// once (after the usage or a message).
std::expected<PveshCall, int> readCall(int argc, char** argv) {
  if (argc < 2) {
    usage(std::cerr);
    return std::unexpected(kFailure);
  }
  PveshCall call;
  call.verb = argv[1];
  if (call.verb == "help" || call.verb == "usage" || call.verb == "--help" || call.verb == "-h") {
    usage(std::cout);
    return std::unexpected(0);
  }
  static const std::map<std::string, std::string> methods = {
      {"get", "GET"}, {"ls", "GET"}, {"set", "PUT"}, {"create", "POST"}, {"delete", "DELETE"}};
  auto method = methods.find(call.verb);
  if (method == methods.end()) {
    std::cerr << "unknown command 'pvesh " << call.verb << "'\n";
    return std::unexpected(kFailure);
  }
  call.method = method->second;
  if (argc < 3) {
    std::cerr << "400 not enough arguments\npvesh " << call.verb << " <api_path> [OPTIONS]\n";
    return std::unexpected(kFailure);
  }
  call.path = argv[2];
  if (call.path.empty() || call.path[0] != '/') call.path.insert(call.path.begin(), '/');
  if (!readOptions(argc, argv, call)) return std::unexpected(kFailure);
  return call;
}

// GET and DELETE carry the options as query, PUT and POST as form.
httplib::Result send(Simulator& sim, const PveshCall& call) {
  std::string target = "/api2/json" + call.path;
  std::string form = formEncode(call.params);
  if (call.method == "GET" || call.method == "DELETE") {
    if (!form.empty()) target += "?" + form;
    return call.method == "GET" ? sim.client.Get(target, sim.headers) : sim.client.Delete(target, sim.headers);
  }
  if (call.method == "PUT") return sim.client.Put(target, sim.headers, form, "application/x-www-form-urlencoded");
  return sim.client.Post(target, sim.headers, form, "application/x-www-form-urlencoded");
}

// A refused call as pvesh reports it: the message alone for 500, the missing
// handler for 501, else the status line and one line per parameter error.
void reportRefusal(const httplib::Response& res, const PveshCall& call) {
  const std::string& reason = res.reason;
  if (res.status == 501 && reason.rfind("Method '", 0) == 0) {
    std::cerr << "No '" << call.verb << "' handler defined for '" << call.path << "'\n";
    return;
  }
  if (res.status == 500) {
    std::cerr << reason << "\n";
    return;
  }
  std::cerr << res.status << " " << reason << "\n";
  SortedJson body = SortedJson::parse(res.body, nullptr, false);
  if (body.is_object() && body.contains("errors") && body["errors"].is_object())
    for (auto it = body["errors"].begin(); it != body["errors"].end(); ++it)
      std::cerr << it.key() << ": " << (it.value().is_string() ? it.value().get<std::string>() : it.value().dump())
                << "\n";
}

// The payload without its envelope, in the asked format; nothing for a
// write whose payload is null.
void printPayload(const httplib::Response& res, const PveshCall& call) {
  SortedJson body = SortedJson::parse(res.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("data")) {
    // A broken answer is passed on as it came, minus the envelope's opening.
    std::string raw = res.body;
    if (raw.rfind("{\"data\":", 0) == 0) raw.erase(0, 8);
    std::cout << raw << "\n";
    return;
  }
  const SortedJson& data = body["data"];
  if (data.is_null() && call.method != "GET") return;
  std::string out;
  if (call.format == "json") out = data.dump();
  else pretty(out, data, 0);
  std::cout << out << "\n";
}

}  // namespace

int RunPvesh(int argc, char** argv) {
  if (!startupDelay()) return kFailure;
  auto call = readCall(argc, argv);
  if (!call) return call.error();
  auto sim = SimulatorFromEnvironment();
  if (!sim) {
    std::cerr << sim.error() << "\n";
    return kFailure;
  }
  sim->client.set_read_timeout(300, 0);
  auto res = send(*sim, *call);
  if (!res) {
    std::cerr << "pvesim at " << sim->base << " not reachable: " << httplib::to_string(res.error()) << "\n";
    return kFailure;
  }
  if (res->status < 200 || res->status > 299) {
    reportRefusal(*res, *call);
    return kFailure;
  }
  printPayload(*res, *call);
  return 0;
}

}  // namespace pvesim
