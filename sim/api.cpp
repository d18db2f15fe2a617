/*
 * Serves a simulated cluster's REST API over HTTP and a control surface for tests beside it.
 * Handle splits requests by path: those under /api2/json are counted, may be hit by an injected
 * fault (delay, drop, fixed status or truncated body), are checked against the configured API
 * tokens, and are then answered by the Cluster inside a {"data":...} envelope. Those under /_sim
 * inspect and change the cluster, the log of writes, the request counters and the fault list, all
 * guarded by the same mutex mu_. RunServe parses the serve arguments, loads the scenario, builds
 * Api and HttpServer, writes the start files once listening and serves until SIGINT or SIGTERM.
 */
#include "api.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "tls.h"

namespace pvesim {

namespace {

constexpr std::string_view kApiPrefix = "/api2/json";
constexpr std::string_view kControlPrefix = "/_sim";

// The dump is compact, and invalid UTF-8 in any string is replaced rather than making dump throw,
// so a reply can always be built from cluster text.
void jsonReply(HttpResponse& res, int status, const Json& body) {
  res.status = status;
  res.contentType = "application/json";
  res.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void controlError(HttpResponse& res, int status, std::string_view message) {
  jsonReply(res, status, Json{{"error", message}});
}

// Each byte goes through unsigned char first, because std::toupper is undefined for negative
// values other than EOF.
std::string upper(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// Strips the API prefix, ensures a leading slash and drops trailing ones: "/api2/json/nodes/"
// gives "/nodes", "nodes" gives "/nodes", and "" or "///" give "/".
std::string normalisePath(std::string p) {
  if (p.rfind(kApiPrefix, 0) == 0) p.erase(0, kApiPrefix.size());
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Request parameters: the query string, then the body (form-encoded or JSON).
std::optional<Params> requestParams(const HttpRequest& req, std::string& error) {
  // Query parameters come first and body parameters are appended after them; duplicate names are
  // all kept, in that order.
  Params params = ParseForm(req.query);
  if (req.body.empty()) return params;
  const std::string* ct = req.Header("content-type");
  // A JSON body keeps string values as they are and stores any other value as its JSON text, so
  // {"n":5,"s":"x"} gives ("n","5") and ("s","x"). Unparsable JSON comes back as a discarded
  // value, which is no object.
  if (ct && ct->find("application/json") != std::string::npos) {
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      error = "JSON body is not an object";
      return std::nullopt;
    }
    for (auto it = body.begin(); it != body.end(); ++it)
      params.emplace_back(it.key(), it.value().is_string() ? it.value().get<std::string>() : it.value().dump());
    return params;
  }
  // Any other content type is read as form-encoded.
  for (auto& p : ParseForm(req.body)) params.push_back(std::move(p));
  return params;
}

// The content goes to path + ".tmp" and is renamed into place, so a reader sees either the old
// file or the whole new one. The inner scope closes the stream before the rename.
bool writeFileAtomically(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << content;
    if (!f.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

// Splits at the last '=', so the id may contain '=' but the secret may not: "root@pam!ci=abc"
// gives id "root@pam!ci" and secret "abc". The id needs an '@', a later '!' and at least one byte
// after the '!'; an empty id or secret is refused.
std::optional<ApiToken> ParseToken(std::string_view text) {
  size_t eq = text.rfind('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == text.size()) return std::nullopt;
  ApiToken t{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
  size_t at = t.id.find('@'), bang = t.id.find('!');
  if (at == std::string::npos || bang == std::string::npos || bang < at || bang + 1 == t.id.size())
    return std::nullopt;
  return t;
}

Api::Api(std::unique_ptr<Cluster> cluster, Json scenario, std::vector<ApiToken> tokens)
    : cluster_(std::move(cluster)), scenario_(std::move(scenario)), tokens_(std::move(tokens)) {}

// Waits in slices of at most 50 ms, so a stopping server or a client that went away ends the wait
// within about one slice; 120 ms is slept as 50, 50 and 20.
void Api::sleepMs(int64_t ms, const HttpRequest* req) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (server_ && server_->Stopping()) return;
    if (req && req->peerGone && req->peerGone()) return;
    auto left = until - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
}

void Api::Handle(const HttpRequest& req, HttpResponse& res) {
  std::string_view path = req.path;
  // Only "/_sim" itself or paths under "/_sim/" match, so "/_simx" falls through to the 404 page;
  // rel may be empty.
  if (path == kControlPrefix || path.rfind(std::string(kControlPrefix) + "/", 0) == 0) {
    handleControl(req, res, path.substr(kControlPrefix.size()));
    return;
  }
  if (path == kApiPrefix || path.rfind(std::string(kApiPrefix) + "/", 0) == 0) {
    handleApi(req, res, std::string(path.substr(kApiPrefix.size())));
    return;
  }
  res.status = 404;
  res.reason = "Not Found";
  res.contentType = "text/html;charset=UTF-8";
  res.body = "<html><head><title>404 Not Found</title></head><body>Not Found</body></html>";
}

// No value means the request may go on. With no tokens configured, every request passes.
std::optional<HttpResponse> Api::checkToken(const HttpRequest& req) {
  if (tokens_.empty()) return std::nullopt;
  auto refuse = [&](std::string reason) {
    // Refused before any handler runs: the daemon sends the status line only.
    HttpResponse r;
    r.status = 401;
    r.reason = std::move(reason);
    r.contentType.clear();
    return r;
  };
  const std::string* h = req.Header("authorization");
  if (!h) return refuse("No ticket");
  std::string_view v = *h;
  constexpr std::string_view scheme = "PVEAPIToken";
  // Both "PVEAPIToken=value" and "PVEAPIToken value" are taken, and the value is percent-decoded
  // before parsing.
  if (v.rfind(scheme, 0) != 0 || v.size() <= scheme.size() || (v[scheme.size()] != '=' && v[scheme.size()] != ' '))
    return refuse("No ticket");
  v.remove_prefix(scheme.size() + 1);
  std::string value = PercentDecode(v, false);
  auto tok = ParseToken(value);
  if (!tok) return refuse("invalid token value!");
  // The first configured token with the same id decides: a matching secret admits, any other
  // secret is refused.
  for (const auto& t : tokens_) {
    if (t.id != tok->id) continue;
    if (t.secret == tok->secret) return std::nullopt;
    return refuse("invalid token value!");
  }
  // ParseToken has already ensured a '!', so the id splits into user and token name for the
  // message.
  size_t bang = tok->id.find('!');
  return refuse("no such token '" + tok->id.substr(bang + 1) + "' for user '" + tok->id.substr(0, bang) + "'");
}

// Takes the first fault, in the order added, whose method (empty for any) and path match, exactly
// or as a prefix. The copy is made after hits is raised, so it counts this request. Only a
// positive remaining is counted down: a fault with count 2 matches twice and is erased on the
// second match, while -1 never runs out. The loop returns right after the erase, so the
// invalidated iterator is never used.
std::optional<Api::Fault> Api::takeFault(std::string_view method, std::string_view rel) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    bool match = it->prefix ? rel.rfind(it->path, 0) == 0 : rel == it->path;
    if (!match) continue;
    ++it->hits;
    Fault f = *it;
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

// Parameters are parsed before the lock is taken. Counting, fault selection and the write record
// then happen together under mu_, so each request meets the fault list in one consistent state.
void Api::handleApi(const HttpRequest& req, HttpResponse& res, std::string rel) {
  rel = normalisePath(std::move(rel));
  bool write = req.method != "GET" && req.method != "HEAD";
  std::string paramError;
  auto params = requestParams(req, paramError);

  std::optional<Fault> fault;
  uint64_t writeSeq = 0;
  {
    std::lock_guard lock(mu_);
    ++requestTotal_;
    // Counters are keyed by method and normalised path, e.g. "GET /nodes".
    ++requestCounts_[req.method + " " + rel];
    fault = takeFault(req.method, rel);
    if (write) {
      Json fields = Json::object();
      // Query values are assigned first and body values after them, so a body field overrides a
      // query field with the same name.
      if (params)
        for (const auto& [k, v] : *params) fields[k] = v;
      const std::string* ct = req.Header("content-type");
      // The sequence number lets recordStatus find this record after the lock is released; its
      // status stays 0 until the answer is known.
      writeSeq = ++writeSeq_;
      writes_.push_back(Json{{"seq", writeSeq},
                             {"time", std::time(nullptr)},
                             {"method", req.method},
                             {"path", rel},
                             {"query", req.query},
                             {"content_type", ct ? *ct : ""},
                             {"body", req.body},
                             {"fields", fields},
                             {"status", 0}});
    }
  }
  // Searches newest first. If the writes were cleared meanwhile, no record matches and nothing
  // changes.
  auto recordStatus = [&](int status) {
    if (!write) return;
    std::lock_guard lock(mu_);
    for (auto it = writes_.rbegin(); it != writes_.rend(); ++it)
      if ((*it)["seq"] == writeSeq) {
        (*it)["status"] = status;
        break;
      }
  };

  // A delay runs outside the lock, so other requests go on. The same fault may then drop or
  // answer; a delay-only fault lets normal handling continue.
  if (fault && fault->delayMs > 0) sleepMs(fault->delayMs);
  // A dropped request gets no answer, and its write record keeps status 0.
  if (fault && fault->drop) {
    res.drop = true;
    return;
  }
  // A status fault answers before the token check, so it also hits unauthenticated requests; its
  // body defaults to {"data":null}.
  if (fault && fault->status > 0) {
    res.status = fault->status;
    res.reason = fault->reason;
    res.body = fault->body ? *fault->body : R"({"data":null})";
    recordStatus(res.status);
    return;
  }

  // The failure delay is read under the lock but slept outside it.
  if (auto refused = checkToken(req)) {
    int64_t delay;
    {
      std::lock_guard lock(mu_);
      delay = cluster_->settings().authFailureDelayMs;
    }
    if (delay > 0) sleepMs(delay);
    res = std::move(*refused);
    recordStatus(res.status);
    return;
  }

  Reply reply;
  // Unreadable parameters give a 400 whose errors name "body", and the cluster is not consulted.
  if (!params) {
    reply.status = 400;
    reply.reason = "Parameter verification failed.";
    reply.errors.emplace_back("body", paramError);
  } else {
    // The cluster is advanced before each answer, under the same lock; HEAD is answered as GET.
    std::lock_guard lock(mu_);
    cluster_->Advance();
    reply = cluster_->Handle(req.method == "HEAD" ? "GET" : req.method, rel, *params);
  }

  res.status = reply.status;
  res.reason = reply.reason;
  res.body.reserve(reply.data.size() + 10);
  // A bare reply gets no content type and no envelope.
  if (reply.bare) {
    res.contentType.clear();
  } else if (reply.status >= 400) {
    res.body = R"({"data":null)";
    if (!reply.errors.empty()) {
      ObjectWriter w(5);
      for (const auto& [k, v] : reply.errors) w.Str(k, v);
      res.body += R"(,"errors":)";
      w.WriteTo(res.body);
    }
    res.body += "}";
  } else {
    // reply.data is spliced in as raw JSON text, not parsed again.
    res.body = R"({"data":)";
    res.body += reply.data;
    res.body += "}";
  }
  // Reached only when the fault set no status, so the regular answer is cut to half its length but
  // at least one byte: the 14-byte {"data":[1,2]} becomes {"data".
  if (fault && fault->malformed) res.body.resize(std::max<size_t>(1, res.body.size() / 2));
  recordStatus(res.status);
}

// An empty method is shown as "*". Optional fields appear only when set, while remaining is always
// present, -1 meaning unlimited.
Json Api::faultJson(const Fault& f) {
  Json j = {{"id", f.id}, {"method", f.method.empty() ? "*" : f.method}, {"path", f.path},
            {"match", f.prefix ? "prefix" : "exact"}, {"hits", f.hits}};
  if (f.status) j["status"] = f.status;
  if (!f.reason.empty()) j["reason"] = f.reason;
  if (f.body) j["body"] = *f.body;
  if (f.malformed) j["malformed"] = true;
  if (f.drop) j["drop"] = true;
  if (f.delayMs) j["delay_ms"] = f.delayMs;
  j["remaining"] = f.remaining;
  return j;
}

// A control body must be empty or a JSON object. systemctl calls are routed before the lock is
// taken because they take it themselves and may hold their answer for a while; every other
// operation runs entirely under mu_ after the cluster has been advanced.
void Api::handleControl(const HttpRequest& req, HttpResponse& res, std::string_view rel) {
  Json body = Json::object();
  if (!req.body.empty()) {
    body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return controlError(res, 400, "body must be a JSON object");
  }
  const std::string& m = req.method;
  if (rel.rfind("/systemctl/", 0) == 0) return handleSystemctl(req, res, rel.substr(11), body);
  auto result = [&](const ControlResult& r) {
    if (r) jsonReply(res, 200, *r);
    else controlError(res, r.error().status, r.error().message);
  };

  std::lock_guard lock(mu_);
  cluster_->Advance();

  // Health answers on "", "/" and "/health".
  if (m == "GET" && (rel == "/health" || rel.empty() || rel == "/")) return jsonReply(res, 200, Json{{"ok", true}});
  if (m == "GET" && rel == "/state") return jsonReply(res, 200, cluster_->State());
  // Methods other than GET and DELETE fall through to the final 404.
  if (rel == "/writes") {
    if (m == "GET") return jsonReply(res, 200, writes_);
    if (m == "DELETE") {
      writes_.clear();
      return jsonReply(res, 200, Json{{"cleared", true}});
    }
  }
  if (m == "POST" && rel == "/clone") return result(cluster_->Clone(body));
  if (m == "POST" && rel == "/create") return result(cluster_->Create(body, false));
  if (m == "POST" && rel == "/restore") return result(cluster_->Create(body, true));
  if (m == "POST" && rel == "/destroy") return result(cluster_->Destroy(body));
  if (m == "POST" && rel == "/task") return result(cluster_->AddTask(body));
  if (m == "POST" && rel == "/finish") return result(cluster_->Finish(body));
  if (m == "POST" && rel == "/guest") return result(cluster_->UpdateGuest(body));
  if (m == "POST" && rel == "/collect") return result(cluster_->CollectStats());
  if (m == "POST" && rel == "/cluster") return result(cluster_->ReplaceSections(body));
  if (rel == "/requests") {
    if (m == "GET") {
      Json byPath = Json::object();
      for (const auto& [key, count] : requestCounts_) byPath[key] = count;
      return jsonReply(res, 200, Json{{"total", requestTotal_}, {"by_path", byPath}});
    }
    if (m == "DELETE") {
      requestCounts_.clear();
      requestTotal_ = 0;
      return jsonReply(res, 200, Json{{"cleared", true}});
    }
  }
  // The cluster is rebuilt from the stored scenario. If that fails, nothing is changed; if it
  // succeeds, faults, writes and counters are cleared too. faultSeq_ is kept, so fault ids go on
  // rising.
  if (m == "POST" && rel == "/reset") {
    auto fresh = Cluster::FromScenario(scenario_);
    if (!fresh) return controlError(res, 500, fresh.error());
    cluster_ = std::move(*fresh);
    faults_.clear();
    writes_.clear();
    requestCounts_.clear();
    requestTotal_ = 0;
    return jsonReply(res, 200, Json{{"reset", true}});
  }
  if (rel == "/faults") {
    if (m == "GET") {
      Json list = Json::array();
      for (const auto& f : faults_) list.push_back(faultJson(f));
      return jsonReply(res, 200, list);
    }
    if (m == "DELETE") {
      faults_.clear();
      return jsonReply(res, 200, Json{{"cleared", true}});
    }
    // body.value throws when a field is present with the wrong type, e.g. "status":"500", and that
    // is answered with 400 and the exception text. The id is taken first, so rejected faults also
    // use up ids.
    if (m == "POST") {
      Fault f;
      try {
        f.id = ++faultSeq_;
        std::string method = body.value("method", std::string());
        f.method = method == "*" ? std::string() : upper(method);
        f.path = normalisePath(body.value("path", std::string("/")));
        std::string match = body.value("match", std::string("exact"));
        if (match != "exact" && match != "prefix") return controlError(res, 400, "match must be exact or prefix");
        f.prefix = match == "prefix";
        f.status = body.value("status", 0);
        f.reason = body.value("reason", std::string());
        if (body.contains("body")) f.body = body["body"].get<std::string>();
        f.malformed = body.value("malformed", false);
        f.drop = body.value("drop", false);
        f.delayMs = body.value("delay_ms", int64_t{0});
        // Without count a fault is unlimited (-1). Zero is refused, and any other negative count
        // also never runs out, because takeFault counts down only positive ones.
        f.remaining = body.value("count", int64_t{-1});
        if (f.remaining == 0) return controlError(res, 400, "count must be positive (or left out)");
      } catch (const std::exception& e) {
        return controlError(res, 400, e.what());
      }
      if (f.status == 0 && !f.malformed && !f.drop && f.delayMs == 0)
        return controlError(res, 400, "a fault needs status, malformed, drop or delay_ms");
      // Status 0 means the fault sets no status; any other value must lie in 100..999.
      if (f.status != 0 && (f.status < 100 || f.status > 999))
        return controlError(res, 400, "status must lie between 100 and 999");
      faults_.push_back(f);
      return jsonReply(res, 200, faultJson(f));
    }
  }
  if (rel == "/units" && m == "GET") return jsonReply(res, 200, cluster_->Units());
  // Handles "/units/NAME" and "/units/NAME/restart". Requiring more than 8 bytes keeps the name
  // before "/restart" non-empty: "/units/pve.service/restart" gives "pve.service" with restart,
  // and "/units/restart" is the unit "restart".
  if (rel.rfind("/units/", 0) == 0) {
    std::string_view name = rel.substr(7);
    bool restart = false;
    if (name.size() > 8 && name.substr(name.size() - 8) == "/restart") {
      name.remove_suffix(8);
      restart = true;
    }
    if (!name.empty() && name.find('/') == std::string_view::npos) {
      if (restart && m == "POST") return result(cluster_->RestartUnit(name));
      if (!restart && m == "GET") return result(cluster_->GetUnit(name));
      if (!restart && m == "POST") return result(cluster_->SetUnit(name, body));
    }
  }
  // Everything unmatched, including a known path with another method, gets a 404 that names the
  // method and the full control path.
  controlError(res, 404, "no control operation " + m + " " + std::string(kControlPrefix) + std::string(rel));
}

// The systemctl front's calls. Each takes effect at once (a restart is
// counted before the answer leaves); the answer is then held for the unit's
// hang_ms, or until the front goes away or the server stops.
void Api::handleSystemctl(const HttpRequest& req, HttpResponse& res, std::string_view verb, const Json& body) {
  // Only POST with the verbs show and restart is served here.
  if (req.method != "POST" || (verb != "show" && verb != "restart"))
    return controlError(res, 404, "no control operation " + req.method + " " + std::string(kControlPrefix) +
                                      "/systemctl/" + std::string(verb));
  auto it = body.find("unit");
  if (it == body.end() || !it->is_string()) return controlError(res, 400, "'unit' must be a text");
  const std::string unit = it->get<std::string>();

  Json answer;
  int64_t holdMs = 0;
  {
    std::lock_guard lock(mu_);
    cluster_->Advance();
    std::string result = "done";
    if (verb == "restart") {
      // Restart errors become systemctl-like words: 409 gives "masked", 404 gives "not-found" and
      // any other status "failed".
      if (auto r = cluster_->RestartUnit(unit); !r) {
        int status = r.error().status;
        result = status == 409 ? "masked" : status == 404 ? "not-found" : "failed";
      }
    }
    answer = Json{{"result", result}, {"unit", *cluster_->GetUnit(unit)}};
    // The hold is taken under the lock, slept without it, and released under it again. Passing req
    // lets a client that goes away end the wait early.
    holdMs = cluster_->HoldAnswer(unit);
  }
  if (holdMs > 0) {
    sleepMs(holdMs, &req);
    std::lock_guard lock(mu_);
    cluster_->ReleaseAnswer(unit);
  }
  jsonReply(res, 200, answer);
}

// ---------------------------------------------------------------------------
// pvesim serve

namespace {

void serveUsage(std::ostream& o) {
  o << "usage: pvesim serve --scenario FILE [--listen HOST:PORT] [--https]\n"
       "                    [--token 'user@realm!name=SECRET']... [--port-file PATH]\n"
       "                    [--url-file PATH] [--cert-file PATH] [--ca-dir DIR] [--die-with-parent] [--quiet]\n";
}

struct ServeOptions {
  std::string scenarioPath, listen = "127.0.0.1:8006", portFile, urlFile, certFile;
  bool https = false, quiet = false, dieWithParent = false;
  std::vector<ApiToken> tokens;
};

// The serve arguments; otherwise the exit status to end with at once (after
// the usage or a message).
std::expected<ServeOptions, int> parseServeArgs(int argc, char** argv) {
  ServeOptions o;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    std::string flag = a.substr(0, a.find('='));
    if (flag == "--https") { o.https = true; continue; }
    if (flag == "--quiet") { o.quiet = true; continue; }
    if (flag == "--die-with-parent") { o.dieWithParent = true; continue; }
    if (flag == "-h" || flag == "--help") {
      serveUsage(std::cout);
      return std::unexpected(0);
    }
    std::string* target = flag == "--scenario"    ? &o.scenarioPath
                          : flag == "--listen"    ? &o.listen
                          : flag == "--port-file" ? &o.portFile
                          : flag == "--url-file"  ? &o.urlFile
                          : flag == "--cert-file" ? &o.certFile
                                                  : nullptr;
    if (!target && flag != "--token") {
      std::cerr << "pvesim serve: unknown argument '" << a << "'\n";
      serveUsage(std::cerr);
      return std::unexpected(2);
    }
    std::string value;
    if (size_t eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) value = a.substr(eq + 1);
    else if (i + 1 < argc) value = argv[++i];
    else {
      std::cerr << "pvesim serve: " << flag << " needs a value\n";
      return std::unexpected(2);
    }
    if (target) {
      *target = std::move(value);
      continue;
    }
    // --token may be repeated; each value must pass ParseToken.
    auto token = ParseToken(value);
    if (!token) {
      std::cerr << "pvesim serve: --token must look like user@realm!name=SECRET\n";
      return std::unexpected(2);
    }
    o.tokens.push_back(*token);
  }
  return o;
}

// The scenario file as JSON (an empty cluster without one); the error is a line for standard error.
std::expected<Json, std::string> readScenario(const std::string& path) {
  // No scenario path gives an empty JSON object.
  if (path.empty()) return Json::object();
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::unexpected("pvesim serve: cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  Json scenario = Json::parse(ss.str(), nullptr, false);
  if (scenario.is_discarded()) return std::unexpected("pvesim serve: " + path + " is not valid JSON");
  return scenario;
}

struct ListenAddress {
  std::string host;  // without the brackets of an IPv6 address
  int port = 0;
};

// Splits at the last colon, so "[::1]:8006" gives host "::1" and port 8006. atoi gives 0 for a
// port that is no number; the port actually bound is what Listen returns.
std::optional<ListenAddress> parseListen(const std::string& listen) {
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return ListenAddress{host, std::atoi(listen.c_str() + colon + 1)};
}

// SIGINT and SIGTERM end the server; they are blocked here and taken by one waiting thread.
sigset_t blockStopSignals() {
  // Called before the server and the signal thread start, so threads created later inherit the
  // blocked mask and only sigwait takes these signals. Ignoring SIGPIPE makes a write to a closed
  // socket fail instead of killing the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return set;
}

// The certificate (with TLS), URL and port files that were asked for, in this
// order, once the server listens.
bool writeStartFiles(const ServeOptions& o, const std::optional<TlsContext>& tls, const std::string& url, int port) {
  // The port file is written last, so whoever waits for it finds the certificate and URL files
  // already in place; each file is written atomically and empty paths are skipped.
  std::vector<std::pair<std::string, std::string>> files;
  if (tls) files.emplace_back(o.certFile, tls->certificatePem);
  files.emplace_back(o.urlFile, url + "\n");
  files.emplace_back(o.portFile, std::to_string(port) + "\n");
  for (const auto& [path, content] : files) {
    if (path.empty()) continue;
    if (!writeFileAtomically(path, content)) {
      std::cerr << "pvesim serve: cannot write " << path << "\n";
      return false;
    }
  }
  return true;
}

// Serves until SIGINT or SIGTERM.
void serveUntilSignal(HttpServer& server, const sigset_t& stopSignals) {
  // The waiting thread calls Stop, which makes Serve return; the join then collects that thread.
  std::thread signals([&server, set = stopSignals] {
    int sig = 0;
    sigwait(&set, &sig);
    server.Stop();
  });
  server.Serve();
  signals.join();
}

}  // namespace

int RunServe(int argc, char** argv) {
  auto options = parseServeArgs(argc, argv);
  if (!options) return options.error();
  ServeOptions& o = *options;
  // The parent-death signal sends SIGTERM when the parent exits. If the parent has already gone
  // before prctl, the process has been reparented to pid 1 and ends at once.
  if (o.dieWithParent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() == 1) return 0;
  }

  auto scenario = readScenario(o.scenarioPath);
  if (!scenario) {
    std::cerr << scenario.error() << "\n";
    return 1;
  }
  auto cluster = Cluster::FromScenario(*scenario);
  if (!cluster) {
    std::cerr << "pvesim serve: " << o.scenarioPath << ": " << cluster.error() << "\n";
    return 1;
  }
  auto address = parseListen(o.listen);
  if (!address) {
    std::cerr << "pvesim serve: --listen must be HOST:PORT\n";
    return 2;
  }
  std::optional<TlsContext> tls;
  if (o.https) {
    auto t = MakeSelfSignedContext();
    if (!t) {
      std::cerr << "pvesim serve: " << t.error() << "\n";
      return 1;
    }
    tls = std::move(*t);
  }

  // Counted before the cluster is moved into Api, for the start line.
  size_t nodes = (*cluster)->NodeCount(), guests = (*cluster)->GuestCount(), tasks = (*cluster)->TaskCount();
  // Read before the tokens are moved into Api.
  bool needsToken = !o.tokens.empty();
  Api api(std::move(*cluster), std::move(*scenario), std::move(o.tokens));
  sigset_t stopSignals = blockStopSignals();
  HttpServer server([&api](const HttpRequest& q, HttpResponse& r) { api.Handle(q, r); },
                    tls ? tls->ctx.get() : nullptr);
  // Lets sleepMs see a stopping server and cut its waits short.
  api.SetStopFlag(&server);
  auto bound = server.Listen(address->host, address->port);
  if (!bound) {
    std::cerr << "pvesim serve: " << bound.error() << "\n";
    return 1;
  }
  const std::string& host = address->host;
  std::string urlHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string url = std::string(o.https ? "https" : "http") + "://" + urlHost + ":" + std::to_string(*bound);
  if (!writeStartFiles(o, tls, url, *bound)) return 1;
  if (!o.quiet)
    std::cerr << "pvesim: " << nodes << " nodes, " << guests << " guests, " << tasks << " tasks; listening on "
              << url << (needsToken ? " (API token required)" : "") << "\n";

  serveUntilSignal(server, stopSignals);
  if (!o.quiet) std::cerr << "pvesim: stopped\n";
  return 0;
}

}  // namespace pvesim
