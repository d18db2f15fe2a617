/*
 * Runs helper programs and the simulator as child processes for the tests. RunProcess and
 * SimServer both start children through spawn, which gives the child /dev/null as standard input
 * and sends standard output and error to files; RunProcess reads those files back once the child
 * has ended. SimServer starts `pvesim serve` on port 0, polls the port file the server writes, and
 * then hands out cpp-httplib clients. Get, GetOrdered and Put talk to the REST API below
 * /api2/json, while Control and Ctl talk to the control API below /_sim. Stop or the destructor
 * ends the server with SIGTERM, and a non-zero exit status then fails the test.
 */
#include "sim_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace simtest {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so tmpl holds the created directory's path
  // afterwards.
  std::string tmpl = (fs::temp_directory_path() / "pvesim-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // current_test_info is null outside a running test, and then the directory is always removed.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info && info->result() && info->result()->Failed()) {
    std::fprintf(stderr, "kept test directory %s\n", path_.c_str());
    return;
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing inside a destructor.
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  // trunc overwrites any existing file of that name, and binary mode writes the content byte for
  // byte.
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  return p;
}

std::string ReadFile(const std::string& path) {
  // If the file is missing, nothing is copied and an empty string comes back; the constructor's
  // port polling relies on this.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// PVESIM_TEST_DIR is a macro set at compile time.
std::string TestScenarioPath() { return std::string(PVESIM_TEST_DIR) + "/small.json"; }

namespace {

// Copies the current environment, leaving out each name in remove and each name that extra sets,
// then appends extra so its values win. For example, an inherited PVESIM_URL=a with extra
// PVESIM_URL=b yields only PVESIM_URL=b.
std::vector<std::string> buildEnv(const std::vector<std::string>& extra, const std::vector<std::string>& remove) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // An entry without '=' gives npos here, so the whole entry is taken as its name.
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& r : remove) drop = drop || r == name;
    for (const auto& x : extra) drop = drop || x.substr(0, x.find('=')) == name;
    if (!drop) env.push_back(entry);
  }
  for (const auto& x : extra) env.push_back(x);
  return env;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outPath,
            const std::string& errPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With /dev/null as file descriptor 0, a child that reads standard input sees end of file at
  // once.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args, envp;
  // posix_spawn takes non-const char pointers; the strings in argv and env outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path. It reports failure through its
  // return code rather than errno.
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

int waitStatus(pid_t pid) {
  int st = 0;
  // Retries waitpid when a signal interrupts it.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // A child killed by a signal is reported the way shells report it; SIGTERM (15) gives 143.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::vector<std::string>& removeEnv) {
  // The temporary directory, with both output files, is removed on return unless the current test
  // has failed.
  TempDir dir;
  std::string out = dir.path() + "/stdout", err = dir.path() + "/stderr";
  pid_t pid = spawn(argv, buildEnv(env, removeEnv), out, err);
  ProcessResult r;
  r.status = waitStatus(pid);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

SimServer::SimServer(Options options) : options_(std::move(options)) {
  // Port 0 lets the system choose a free port, which the server then writes to the port file.
  std::vector<std::string> argv = {PVESIM_BINARY, "serve", "--scenario", options_.scenario, "--listen", "127.0.0.1:0",
                                   "--port-file", dir_.path() + "/port", "--quiet", "--die-with-parent"};
  if (options_.https) argv.push_back("--https");
  if (options_.token) {
    argv.push_back("--token");
    argv.push_back(kToken);
  }
  for (const auto& a : options_.extraArgs) argv.push_back(a);
  pid_ = spawn(argv, buildEnv({}, {}), dir_.path() + "/server.out", dir_.path() + "/server.err");
  // The port file appears once the server listens.
  for (int i = 0; i < 2000; ++i) {
    std::string text = ReadFile(dir_.path() + "/port");
    // Only text ending in a newline counts as complete, so a half-written port file is not parsed.
    if (!text.empty() && text.back() == '\n') {
      port_ = std::stoi(text);
      return;
    }
    int st = 0;
    // WNOHANG reaps a server that has already exited. Clearing pid_ keeps Stop from signalling or
    // waiting on it again.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("pvesim serve ended early: " + ReadFile(dir_.path() + "/server.err"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("pvesim serve did not start");
}

SimServer::~SimServer() {
  // A server that does not end cleanly (a crash, a sanitizer report) fails the test.
  if (pid_ > 0) {
    int st = Stop();
    // Exit status 0 means the server ended cleanly on SIGTERM. Any other status, including 128 +
    // signal, adds a failure with the server's standard error.
    if (st != 0) ADD_FAILURE() << "pvesim serve ended with status " << st << ": " << ReadFile(dir_.path() + "/server.err");
  }
}

int SimServer::Stop() {
  // Returns -1 and does nothing once the server has stopped, so the destructor after an explicit
  // Stop is harmless.
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int st = waitStatus(pid_);
  pid_ = -1;
  return st;
}

std::string SimServer::url() const {
  return std::string(options_.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

httplib::Client SimServer::Client(bool withToken) const {
  httplib::Client c(url());
  // The server's certificate is self-signed, so verification is turned off; the setting only
  // matters for HTTPS.
  c.enable_server_certificate_verification(false);
  c.set_keep_alive(true);
  // A 30 s read timeout, which callers may shorten on the returned client.
  c.set_read_timeout(30, 0);
  // No token header is sent when the server runs without a token, whatever withToken says.
  if (withToken && options_.token) c.set_default_headers({{"Authorization", kAuthHeader}});
  return c;
}

Json SimServer::Get(const std::string& path) const {
  auto c = Client();
  auto res = c.Get("/api2/json" + path);
  if (!res) throw std::runtime_error("GET " + path + ": " + httplib::to_string(res.error()));
  if (res->status != 200)
    throw std::runtime_error("GET " + path + ": " + std::to_string(res->status) + " " + res->reason);
  // Throws if the body is not JSON or has no data member.
  return Json::parse(res->body).at("data");
}

OrderedJson SimServer::GetOrdered(const std::string& path) const {
  auto c = Client();
  auto res = c.Get("/api2/json" + path);
  if (!res || res->status != 200) throw std::runtime_error("GET " + path + " failed");
  // ordered_json keeps the keys in the order the server sent them, while Json sorts them.
  return OrderedJson::parse(res->body).at("data");
}

httplib::Result SimServer::Put(const std::string& path, const std::string& form) const {
  auto c = Client();
  // The caller must pass the form already URL-encoded.
  return c.Put("/api2/json" + path, form, "application/x-www-form-urlencoded");
}

std::pair<int, Json> SimServer::Control(const std::string& method, const std::string& path, const Json& body) const {
  // Control requests are sent without the token.
  auto c = Client(false);
  // A null body is sent as empty text.
  std::string text = body.is_null() ? std::string() : body.dump();
  // The result starts as an error, and each branch below replaces it.
  httplib::Result res{nullptr, httplib::Error::Unknown};
  std::string target = "/_sim" + path;
  if (method == "GET") res = c.Get(target);
  else if (method == "DELETE") res = c.Delete(target);
  else res = c.Post(target, text, "application/json");
  if (!res) throw std::runtime_error(method + " " + target + ": " + httplib::to_string(res.error()));
  // The body is always parsed as JSON, so a non-JSON answer throws here even when the status is an
  // error.
  return {res->status, Json::parse(res->body)};
}

Json SimServer::Ctl(const std::string& method, const std::string& path, const Json& body) const {
  auto [status, out] = Control(method, path, body);
  // The message carries the status and the JSON answer, so a failed setup step shows why it
  // failed.
  if (status != 200) throw std::runtime_error(method + " /_sim" + path + ": " + std::to_string(status) + " " + out.dump());
  return out;
}

}  // namespace simtest
