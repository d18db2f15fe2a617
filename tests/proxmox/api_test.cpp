// APIClient against real HTTP and HTTPS servers on 127.0.0.1: cpp-httplib
// for ordinary answers, a raw socket server for answers httplib cannot
// produce (own reason phrases, connections cut mid-answer).

#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>

#include "proxmox/api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "support/temp_dir.h"

namespace korvane::proxmox {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Requests to the test servers never go through a proxy from the environment.
[[maybe_unused]] const bool kNoProxy = ::setenv("no_proxy", "127.0.0.1", 1) == 0;

// Token id and secret the clients are built with; kAuthorization is the header value the server
// must receive: PVEAPIToken= followed by the id, an equals sign and the secret.
constexpr const char* kTokenID = "root@pam!korvane";
constexpr const char* kSecret = "5f2c1e9a-0b7d-4c3e-9f61-2a8d7e4b0c13";
constexpr const char* kAuthorization = "PVEAPIToken=root@pam!korvane=5f2c1e9a-0b7d-4c3e-9f61-2a8d7e4b0c13";

// Reduces any expected-style result to its error message, with a placeholder on success so a
// missing failure still prints a readable mismatch.
template <class R>
std::string errorOf(const R& result) {
  return result ? std::string("<kein fehler>") : result.error().Message();
}

// Copy of one request as the server saw it. hasContentType is kept apart from contentType because
// an absent header and an empty one both give an empty value. remotePort tells which TCP
// connection carried the request.
struct Seen {
  std::string method, target, authorization, contentType, body;
  bool hasContentType = false;
  int remotePort = 0;
};

// An httplib server on 127.0.0.1 that records every request and answers
// through a replaceable handler (default: {"data":null}).
class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain HTTP, or HTTPS with the given certificate and key.
  TestServer(const std::string& cert = "", const std::string& key = "") {
    // An empty certificate path selects plain HTTP; otherwise an SSLServer loads the given
    // certificate and key files.
    if (cert.empty()) {
      server_ = std::make_unique<httplib::Server>();
    } else {
      server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    }
    // A high keep-alive request limit keeps the server from closing a connection after its default
    // number of requests, which the connection-reuse tests count on.
    server_->set_keep_alive_max_count(100000);
    server_->set_tcp_nodelay(true);
    // Records the request and copies the handler under the mutex, then runs the handler outside
    // it. A handler that blocks therefore does not hold up Requests, Clear or Handle on the test
    // thread.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      Seen seen{req.method, req.target, req.get_header_value("Authorization"), req.get_header_value("Content-Type"),
                req.body, req.has_header("Content-Type"), req.remote_port};
      Handler handler;
      {
        std::lock_guard guard(mutex_);
        seen_.push_back(seen);
        handler = handler_;
      }
      if (handler) {
        handler(req, res);
      } else {
        res.set_content(R"({"data":null})", "application/json");
      }
    };
    // The pattern matches every path; only GET and PUT are served, the two methods the tests send.
    server_->Get(".*", record);
    server_->Put(".*", record);
    port_ = server_->bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only ends a server that already runs.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~TestServer() {
    server_->stop();
    thread_.join();
  }

  // Replaces the handler for later requests; a request already inside the old handler keeps
  // running it, since record took a copy.
  void Handle(Handler handler) {
    std::lock_guard guard(mutex_);
    handler_ = std::move(handler);
  }
  // Answers every request with status and body.
  void Answer(int status, std::string body) {
    Handle([status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  std::vector<Seen> Requests() {
    std::lock_guard guard(mutex_);
    return seen_;
  }
  // Returns a default Seen when nothing was recorded, so a test reads empty fields.
  Seen Last() {
    std::lock_guard guard(mutex_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  void Clear() {
    std::lock_guard guard(mutex_);
    seen_.clear();
  }

  std::string URL(bool https = false) const {
    return fmt::format("{}://127.0.0.1:{}", https ? "https" : "http", port_);
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  Handler handler_;
  std::vector<Seen> seen_;
};

// server_ is declared before client_, so the server and its port exist when client_ is built from
// its URL. The last argument false keeps certificate checking, as the TLS tests show.
class APIClientTest : public ::testing::Test {
 protected:
  TestServer server_;
  APIClient client_ = NewAPIClient(server_.URL(), kTokenID, kSecret, false);
  std::stop_source stop_;
};

// One read call of APIClient, paired with the request target it must produce, relative to
// /api2/json.
struct Operation {
  std::string name;
  std::function<bool(APIClient&, std::stop_token)> call;
  std::string target;  // below /api2/json
};

std::vector<Operation> readOperations() {
  return {
      {"RecentTasks", [](APIClient& c, std::stop_token s) { return c.RecentTasks(s, 0).has_value(); }, "/cluster/tasks"},
      {"ListGuests", [](APIClient& c, std::stop_token s) { return c.ListGuests(s).has_value(); },
       "/cluster/resources?type=vm"},
      {"GuestConfig", [](APIClient& c, std::stop_token s) { return c.GuestConfig(s, "pve1", kQemu, 100).has_value(); },
       "/nodes/pve1/qemu/100/config"},
      {"NotBackedUp", [](APIClient& c, std::stop_token s) { return c.NotBackedUp(s).has_value(); },
       "/cluster/backup-info/not-backed-up"},
      {"GetOptions", [](APIClient& c, std::stop_token s) { return c.GetOptions(s).has_value(); }, "/cluster/options"},
      {"ReplicationJobs", [](APIClient& c, std::stop_token s) { return c.ReplicationJobs(s).has_value(); },
       "/cluster/replication"},
      {"Storages", [](APIClient& c, std::stop_token s) { return c.Storages(s).has_value(); }, "/storage"},
      {"Nodes", [](APIClient& c, std::stop_token s) { return c.Nodes(s).has_value(); }, "/nodes"},
      {"ZFSPools", [](APIClient& c, std::stop_token s) { return c.ZFSPools(s, "pve-2").has_value(); },
       "/nodes/pve-2/disks/zfs"},
      {"ZFSPoolStatus", [](APIClient& c, std::stop_token s) { return c.ZFSPoolStatus(s, "pve-2", "rpool").has_value(); },
       "/nodes/pve-2/disks/zfs/rpool"},
  };
}

TEST_F(APIClientTest, EveryReadIsOneGETWithTheTokenAndNoContentType) {
  // With or without a trailing slash the addresses are the same.
  APIClient slashed = NewAPIClient(server_.URL() + "/", kTokenID, kSecret, false);
  // BaseURL appends /api2/json to the server address; a single trailing slash is dropped first, so
  // both clients end up with the same base.
  EXPECT_EQ(client_.BaseURL(), server_.URL() + "/api2/json");
  EXPECT_EQ(slashed.BaseURL(), client_.BaseURL());
  for (APIClient* client : {&client_, &slashed}) {
    for (const Operation& op : readOperations()) {
      // Cleared before each call, so a count of one shows the operation sent no extra request.
      server_.Clear();
      EXPECT_TRUE(op.call(*client, stop_.get_token())) << op.name;
      auto requests = server_.Requests();
      ASSERT_EQ(requests.size(), 1u) << op.name;
      EXPECT_EQ(requests[0].method, "GET") << op.name;
      EXPECT_EQ(requests[0].target, "/api2/json" + op.target) << op.name;
      EXPECT_EQ(requests[0].authorization, kAuthorization) << op.name;
      // Reads carry no body, so no Content-Type header may be sent at all, not even an empty one.
      EXPECT_FALSE(requests[0].hasContentType) << op.name;
    }
  }
}

TEST_F(APIClientTest, OnlyOneTrailingSlashIsDropped) {
  // Only one slash is removed: with two, one stays and the result holds a double slash, and an
  // address already ending in /api2/json gets the suffix a second time.
  EXPECT_EQ(NewAPIClient("https://pve:8006//", "t", "s", false).BaseURL(), "https://pve:8006//api2/json");
  EXPECT_EQ(NewAPIClient("https://pve:8006/api2/json", "t", "s", false).BaseURL(),
            "https://pve:8006/api2/json/api2/json");
}

TEST_F(APIClientTest, UpdateSendsTheFieldsFormEncoded) {
  // Keys are given out of order; the expected body below lists them sorted, so the form is written
  // in key order.
  ConfigMap fields{{"scsi0", "local-lvm:vm-100-disk-0,discard=on,iops_rd=500"},
                   {"description", "zwei wörter & a+b=c~"},
                   {"agent", "1"},
                   {"digest", "1ac0a42d3ead982a5631ee77a9444b44e5ff5456"},
                   {"net0", "virtio=BC:24:11:30:AD:93,bridge=vmbr0,rate=12.5"}};
  ASSERT_TRUE(client_.UpdateGuestConfig(stop_.get_token(), "pve1", kQemu, 100, fields));
  Seen put = server_.Last();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/api2/json/nodes/pve1/qemu/100/config");
  EXPECT_EQ(put.authorization, kAuthorization);
  EXPECT_EQ(put.contentType, "application/x-www-form-urlencoded");
  // Worked example from the description field: spaces become +, the two UTF-8 bytes of ö become
  // %C3 and %B6, & becomes %26, + becomes %2B, = becomes %3D, and ~ stays as it is.
  EXPECT_EQ(put.body,
            "agent=1"
            "&description=zwei+w%C3%B6rter+%26+a%2Bb%3Dc~"
            "&digest=1ac0a42d3ead982a5631ee77a9444b44e5ff5456"
            "&net0=virtio%3DBC%3A24%3A11%3A30%3AAD%3A93%2Cbridge%3Dvmbr0%2Crate%3D12.5"
            "&scsi0=local-lvm%3Avm-100-disk-0%2Cdiscard%3Don%2Ciops_rd%3D500");

  // The server reads back exactly the values that were sent.
  std::map<std::string, std::string> decoded;
  // The second write is decoded on the server side; matching the sent fields shows every value
  // survives the round trip, here for an lxc guest.
  server_.Handle([&decoded](const httplib::Request& req, httplib::Response& res) {
    for (const auto& [key, value] : req.params) decoded[key] = value;
    res.set_content(R"({"data":null})", "application/json");
  });
  ASSERT_TRUE(client_.UpdateGuestConfig(stop_.get_token(), "pve1", kLxc, 200, fields));
  // Both sides go into the same ordered map type before comparing.
  EXPECT_EQ(decoded, (std::map<std::string, std::string>(fields.begin(), fields.end())));
}

// EncodeForm rules: letters, digits and - _ . ~ pass unchanged, and a space becomes +. Every other
// byte, including high bytes and newline, becomes % with two uppercase hex digits. Keys are
// encoded like values. An empty map gives an empty string, while an empty value keeps its = sign.
TEST(EncodeFormTest, Table) {
  struct Case {
    ConfigMap fields;
    std::string form;
  } cases[] = {
      {{}, ""},
      {{{"b", "2"}, {"a", "1"}}, "a=1&b=2"},
      {{{"k", "A-Z_a.z~09"}}, "k=A-Z_a.z~09"},
      {{{"k", " "}}, "k=+"},
      {{{"k", "+%&=/?#:,;\"'\n"}}, "k=%2B%25%26%3D%2F%3F%23%3A%2C%3B%22%27%0A"},
      {{{"k", "\xff\x01"}}, "k=%FF%01"},
      {{{"a b", "ä"}}, "a+b=%C3%A4"},
      {{{"k", ""}}, "k="},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeForm(c.fields), c.form);
  EXPECT_EQ(EscapePathSegment("pve1"), "pve1");
  // Path segments use %20 for a space rather than +, and escape / ? # % so a name can neither add
  // a segment nor start a query or fragment; dots stay, which cannot climb once / is escaped.
  EXPECT_EQ(EscapePathSegment("a b/../c?x#y%"), "a%20b%2F..%2Fc%3Fx%23y%25");
}

TEST_F(APIClientTest, NodeAndPoolNamesCannotChangeThePath) {
  // The node name ../../cluster stays one segment because its slashes are escaped, so the request
  // still goes below /nodes/.
  ASSERT_TRUE(client_.ZFSPoolStatus(stop_.get_token(), "../../cluster", "tank?x=1#y"));
  EXPECT_EQ(server_.Last().target, "/api2/json/nodes/..%2F..%2Fcluster/disks/zfs/tank%3Fx%3D1%23y");
  ASSERT_TRUE(client_.ZFSPools(stop_.get_token(), "pve 1"));
  EXPECT_EQ(server_.Last().target, "/api2/json/nodes/pve%201/disks/zfs");
  ASSERT_TRUE(client_.GuestConfig(stop_.get_token(), "a/b", kQemu, 100));
  EXPECT_EQ(server_.Last().target, "/api2/json/nodes/a%2Fb/qemu/100/config");
}

TEST_F(APIClientTest, PayloadsAreDecoded) {
  server_.Handle([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api2/json/cluster/resources") {
      // The resource list mixes guests with a storage entry and a node entry; only the qemu and
      // lxc entries become guests, hence two. The first entry spells its keys with capitals and is
      // still read.
      res.set_content(R"({"data":[{"VMID":100,"Node":"pve1","Type":"qemu","Status":"running","name":"web"},
                                  {"type":"storage","storage":"local","node":"pve1"},
                                  {"vmid":101,"node":"pve1","type":"lxc","status":"unknown","id":"lxc/101"},
                                  {"type":"node","node":"pve1","status":"online"}]})",
                      "application/json");
    } else {
      // Configuration values of any JSON type come back as text: the number 2 as "2", 1e3 as
      // written rather than as 1000, and true as "true".
      res.set_content(R"({"data":{"memory":"2048","cores":2,"cpulimit":1e3,"digest":"ab12","acpi":true}})",
                      "application/json");
    }
  });
  auto guests = client_.ListGuests(stop_.get_token());
  ASSERT_TRUE(guests) << guests.error().Message();
  ASSERT_EQ(guests->size(), 2u);
  EXPECT_EQ((*guests)[0].VMID, 100);
  EXPECT_EQ((*guests)[0].Node, "pve1");
  EXPECT_TRUE((*guests)[0].Running());
  EXPECT_EQ((*guests)[1].Kind, kLxc);

  auto config = client_.GuestConfig(stop_.get_token(), "pve1", kQemu, 100);
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(*config, (ConfigMap{{"memory", "2048"}, {"cores", "2"}, {"cpulimit", "1e3"}, {"digest", "ab12"}, {"acpi", "true"}}));
}

// Each case sets one status and body and checks the full message. It starts with what the call was
// doing. A non-2xx status adds its code, reason and trimmed body. Parse errors name the stage and
// the JSON path of the bad value.
TEST_F(APIClientTest, AnswersThatFail) {
  struct Case {
    int status;
    std::string body;
    std::function<std::string(APIClient&, std::stop_token)> call;
    std::string error;
  } cases[] = {
      {500, "  {\"errors\":{\"vmid\":\"bad\"}}\n", [](APIClient& c, std::stop_token s) { return errorOf(c.Nodes(s)); },
       R"(nodes abrufen: proxmox antwortete mit 500 Internal Server Error: {"errors":{"vmid":"bad"}})"},
      {403, "", [](APIClient& c, std::stop_token s) { return errorOf(c.RecentTasks(s, 0)); },
       "aufgaben abrufen: proxmox antwortete mit 403 Forbidden: ; dem token fehlt eine berechtigung (siehe README: "
       "rechte des tokens)"},
      {500, "locked", [](APIClient& c, std::stop_token s) {
         return errorOf(c.UpdateGuestConfig(s, "pve1", kQemu, 100, {{"agent", "1"}}));
       },
       "konfiguration von qemu 100 schreiben: proxmox antwortete mit 500 Internal Server Error: locked"},
      {200, "", [](APIClient& c, std::stop_token s) { return errorOf(c.Nodes(s)); },
       "nodes abrufen: antwort auswerten: ungültiges JSON: leere eingabe"},
      {200, "<html>", [](APIClient& c, std::stop_token s) { return errorOf(c.Storages(s)); },
       "speicher abrufen: antwort auswerten: ungültiges JSON: fehlerhafte struktur (klammer, komma, doppelpunkt oder "
       "schlüssel) (bei byte 0)"},
      {200, "[]", [](APIClient& c, std::stop_token s) { return errorOf(c.GetOptions(s)); },
       "rechenzentrums-einstellungen abrufen: antwort auswerten: typfehler bei $: objekt erwartet, gefunden: liste"},
      {200, R"({"success":1})", [](APIClient& c, std::stop_token s) { return errorOf(c.Nodes(s)); },
       "nodes abrufen: nutzdaten auswerten: ungültiges JSON: leere eingabe"},
      {200, R"({"data":[{"vmid":100,"template":"1"}]})",
       [](APIClient& c, std::stop_token s) { return errorOf(c.ListGuests(s)); },
       R"(gastliste abrufen: nutzdaten auswerten: typfehler bei $[0].template: ganze zahl erwartet, gefunden: text "1")"},
      {200, R"({"data":{"children":[{"read":"1.2K"}]}})",
       [](APIClient& c, std::stop_token s) { return errorOf(c.ZFSPoolStatus(s, "pve1", "tank")); },
       R"(zustand von tank auf pve1 abrufen: nutzdaten auswerten: typfehler bei $.children[0].read: zahl erwartet, gefunden: text "1.2K")"},
      {200, R"({"data":{}})", [](APIClient& c, std::stop_token s) { return errorOf(c.ZFSPools(s, "pve1")); },
       "zfs-pools von pve1 abrufen: nutzdaten auswerten: typfehler bei $: liste erwartet, gefunden: objekt"},
      {200, R"({"data":[]})", [](APIClient& c, std::stop_token s) { return errorOf(c.GuestConfig(s, "pve1", kLxc, 5)); },
       "konfiguration von lxc 5 abrufen: nutzdaten auswerten: typfehler bei $: objekt erwartet, gefunden: liste"},
      {200, R"({"data":[{"guest":"100"}]})", [](APIClient& c, std::stop_token s) { return errorOf(c.ReplicationJobs(s)); },
       R"(replikationsaufträge abrufen: nutzdaten auswerten: typfehler bei $[0].guest: ganze zahl erwartet, gefunden: text "100")"},
      {200, R"({"data":[{"vmid":"1"}]})", [](APIClient& c, std::stop_token s) { return errorOf(c.NotBackedUp(s)); },
       R"(ungesicherte gäste abrufen: nutzdaten auswerten: typfehler bei $[0].vmid: ganze zahl erwartet, gefunden: text "1")"},
  };
  for (const Case& c : cases) {
    // Answer replaces the handler, so each call in the loop sees only its own case.
    server_.Answer(c.status, c.body);
    std::string error = c.call(client_, stop_.get_token());
    EXPECT_EQ(error, c.error);
    // No message may contain the token secret, whatever failed.
    EXPECT_THAT(error, Not(HasSubstr(kSecret)));
  }
}

TEST_F(APIClientTest, AnyStatusOf2xxPasses) {
  // Every status from 200 to 299 counts as success, not only 200; a 204 comes with an empty body
  // and still passes for the write.
  for (int status : {200, 201, 202, 204, 299}) {
    server_.Answer(status, status == 204 ? "" : R"({"data":null})");
    EXPECT_TRUE(client_.UpdateGuestConfig(stop_.get_token(), "pve1", kQemu, 100, {{"agent", "1"}})) << status;
    // Reads need a body, so they are tried only where one is sent; data null decodes as an empty
    // node list.
    if (status != 204) {
      auto nodes = client_.Nodes(stop_.get_token());
      ASSERT_TRUE(nodes) << status << ": " << nodes.error().Message();
      EXPECT_TRUE(nodes->empty());
    }
  }
}

TEST_F(APIClientTest, ARefusedTokenNamesTheStatusButNotTheSecret) {
  server_.Handle([](const httplib::Request& req, httplib::Response& res) {
    // Accepts only the exact header of the fixture's token and answers 401 with a text body
    // otherwise.
    if (req.get_header_value("Authorization") != kAuthorization) {
      res.status = 401;
      res.set_content("invalid token value!", "text/plain");
      return;
    }
    res.set_content(R"({"data":[]})", "application/json");
  });
  EXPECT_TRUE(client_.Nodes(stop_.get_token()));
  APIClient wrong = NewAPIClient(server_.URL(), kTokenID, "wrong-secret-value", false);
  std::string error = errorOf(wrong.Nodes(stop_.get_token()));
  EXPECT_EQ(error,
            "nodes abrufen: proxmox antwortete mit 401 Unauthorized: invalid token value!; token-id oder secret "
            "falsch, oder das token ist abgelaufen");
  // The secret this client was built with must not leak into the message.
  EXPECT_THAT(error, Not(HasSubstr("wrong-secret-value")));
}

TEST(APIClientTransportTest, UnreachableAndUnusableAddresses) {
  // A port that was just free: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port 0 on the loopback makes the kernel pick a free port, read back by getsockname;
  // closing the socket leaves the port with no listener.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);

  std::stop_source stop;
  APIClient closed = NewAPIClient(fmt::format("http://127.0.0.1:{}", port), kTokenID, kSecret, false);
  std::string error = errorOf(closed.Nodes(stop.get_token()));
  // A refused connection fails at the send stage, and the message names the port.
  EXPECT_THAT(error, StartsWith("nodes abrufen: anfrage senden: "));
  EXPECT_THAT(error, HasSubstr(std::to_string(port)));
  EXPECT_THAT(error, Not(HasSubstr(kSecret)));

  // The connection could not be made: the next request of the run fails with
  // the same cause without trying again, even once something listens there.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // SO_REUSEADDR lets the freed port be bound again right away.
  const int reuse = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // cause is the part after the operation prefix, so the next call must fail with the identical
  // reason even though a listener now exists.
  const std::string cause = error.substr(std::string_view("nodes abrufen: ").size());
  EXPECT_EQ(errorOf(closed.RecentTasks(stop.get_token(), 0)), "aufgaben abrufen: " + cause);
  ::close(listener);

  // An unclosed IPv6 bracket cannot be turned into a request, so it fails at the build stage; the
  // file URL builds but fails when sent.
  APIClient broken = NewAPIClient("http://[::1", kTokenID, kSecret, false);
  EXPECT_THAT(errorOf(broken.Nodes(stop.get_token())), StartsWith("nodes abrufen: anfrage bauen: "));

  APIClient file = NewAPIClient("file:///etc", kTokenID, kSecret, false);
  EXPECT_THAT(errorOf(file.Nodes(stop.get_token())), StartsWith("nodes abrufen: anfrage senden: "));
}

// A one-shot raw HTTP peer: answers each connection with fixed bytes and
// closes it, for status lines and cut answers that httplib does not send.
class RawServer {
 public:
  // Each accepted connection is read up to the blank line ending the headers, answered with the
  // fixed bytes and closed; request bodies are not read.
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      while (true) {
        int conn = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor has shut the socket down, which ends the thread.
        if (conn < 0) return;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(conn, buf, sizeof buf);
          // A closed or failed read ends the wait for headers, and the reply is written anyway.
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        if (::write(conn, reply_.data(), reply_.size()) < 0) {
          // The client may have gone; nothing to do.
        }
        ::close(conn);
      }
    });
  }
  // shutdown wakes the accept blocked in the thread so that join can return.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The reason phrase holds spaces and quotes and must appear verbatim. Content-Length 4 covers the
// body newline, {} and newline, which the message shows trimmed to {}.
TEST(APIClientTransportTest, StatusLineTextIsTakenAsSent) {
  // Proxmox VE puts its own message into the reason phrase.
  RawServer server(
      "HTTP/1.1 500 Method 'PUT /nodes/pve1/qemu/100/config' not implemented\r\n"
      "Content-Length: 4\r\nConnection: close\r\n\r\n\n{}\n");
  std::stop_source stop;
  APIClient client = NewAPIClient(server.URL(), kTokenID, kSecret, false);
  EXPECT_EQ(errorOf(client.UpdateGuestConfig(stop.get_token(), "pve1", kQemu, 100, {{"agent", "1"}})),
            "konfiguration von qemu 100 schreiben: proxmox antwortete mit 500 Method 'PUT "
            "/nodes/pve1/qemu/100/config' not implemented: {}");
}

TEST(APIClientTransportTest, AnAnswerCutShortFailsWhileReading) {
  // Content-Length promises 100 bytes but only 9 arrive before the close, so the failure falls in
  // the read stage, not in JSON parsing.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"data\":[");
  std::stop_source stop;
  APIClient client = NewAPIClient(server.URL(), kTokenID, kSecret, false);
  EXPECT_THAT(errorOf(client.RecentTasks(stop.get_token(), 0)), StartsWith("aufgaben abrufen: antwort lesen: "));
}

TEST_F(APIClientTest, StopAbortsARequestInFlight) {
  std::mutex mutex;
  std::condition_variable cv;
  bool arrived = false, release = false;
  // Only /cluster/tasks is held, until released or 20 s pass; the later Nodes calls are answered
  // at once.
  server_.Handle([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api2/json/cluster/tasks") {
      std::unique_lock lock(mutex);
      arrived = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    }
    res.set_content(R"({"data":[]})", "application/json");
  });
  // Stops only after the request has reached the server, so the stop aborts a request in flight.
  std::jthread stopper([&] {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return arrived; });
    stop_.request_stop();
  });
  auto tasks = client_.RecentTasks(stop_.get_token(), 0);
  {
    // Releases the held handler so the server can stop without waiting out its 20 s.
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(errorOf(tasks), "aufgaben abrufen: anfrage senden: abgebrochen");

  // The client stays usable; an already stopped token does not even send.
  std::stop_source fresh;
  // A fresh token works on the same client after the abort.
  EXPECT_TRUE(client_.Nodes(fresh.get_token()));
  server_.Clear();
  EXPECT_EQ(errorOf(client_.Nodes(stop_.get_token())), "nodes abrufen: anfrage senden: abgebrochen");
  // An already fired token fails before sending, so the server records nothing.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(APIClientTest, SequentialCallsReuseOneConnection) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client_.Nodes(stop_.get_token()));
  std::set<int> ports;
  // One distinct remote port across the 20 requests means they all used one kept connection.
  for (const Seen& seen : server_.Requests()) ports.insert(seen.remotePort);
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(APIClientTest, CallsFromTwoThreadsAtOnce) {
  server_.Handle([](const httplib::Request& req, httplib::Response& res) {
    // Each guest's configuration names the guest, so mixed-up answers show.
    std::string vmid = req.path.substr(std::string("/api2/json/nodes/pve1/qemu/").size());
    vmid = vmid.substr(0, vmid.find('/'));
    // Doubled braces are literal braces in fmt, so guest 1000 gets
    // {"data":{"name":"vm1000","memory":2048}}.
    res.set_content(fmt::format(R"({{"data":{{"name":"vm{}","memory":2048}}}})", vmid), "application/json");
  });
  std::atomic<int> good{0};
  // Each thread asks for 100 guests, 1000 to 1099 or 2000 to 2099, and counts only answers whose
  // name matches the guest it asked for.
  auto work = [&](int first) {
    for (int vmid = first; vmid < first + 100; ++vmid) {
      auto config = client_.GuestConfig(stop_.get_token(), "pve1", kQemu, vmid);
      if (config && config->at("name") == fmt::format("vm{}", vmid)) ++good;
    }
  };
  {
    // Both jthreads join at the end of this block, before good is read.
    std::jthread a(work, 1000);
    std::jthread b(work, 2000);
  }
  EXPECT_EQ(good.load(), 200);
  std::set<int> ports;
  for (const Seen& seen : server_.Requests()) ports.insert(seen.remotePort);
  // Up to two connections are allowed, one for each caller running at once.
  EXPECT_LE(ports.size(), 2u);
}

// HTTPS with a certificate made for this test.
class APIClientTLSTest : public ::testing::Test {
 protected:
  static std::string makeCertificate(const testing::TempDir& dir) {
    std::string command = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout {0}/key.pem -out {0}/cert.pem >{0}/openssl.log 2>&1",
        dir.Path().string());
    EXPECT_EQ(std::system(command.c_str()), 0) << dir.Read("openssl.log");
    return (dir.Path() / "cert.pem").string();
  }

  // Member order matters: the directory exists before the certificate is made, and both files
  // exist before the HTTPS server loads them.
  testing::TempDir dir_;
  std::string cert_ = makeCertificate(dir_);
  TestServer server_{cert_, (dir_.Path() / "key.pem").string()};
  std::stop_source stop_;
};

TEST_F(APIClientTLSTest, VerificationRefusesASelfSignedCertificate) {
  APIClient client = NewAPIClient(server_.URL(true), kTokenID, kSecret, false);
  std::string error = errorOf(client.Nodes(stop_.get_token()));
  // The refusal comes from the TLS handshake at the send stage, and the message ends with a hint
  // naming the api.ca_file setting and a CA file path.
  EXPECT_THAT(error, StartsWith("nodes abrufen: anfrage senden: "));
  EXPECT_THAT(error, HasSubstr("certificate"));
  EXPECT_THAT(error, ::testing::EndsWith("; dem zertifikat des clusters vertrauen: api.ca_file: "
                                         "/etc/pve/pve-root-ca.pem"));
  // No request reached the handler, since the handshake failed first.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(APIClientTLSTest, InsecureSkipsVerification) {
  // true skips verification, so the self-signed server is accepted for repeated reads and for a
  // write whose token and body arrive intact.
  APIClient client = NewAPIClient(server_.URL(true), kTokenID, kSecret, true);
  for (int i = 0; i < 3; ++i) {
    auto nodes = client.Nodes(stop_.get_token());
    ASSERT_TRUE(nodes) << nodes.error().Message();
  }
  ASSERT_TRUE(client.UpdateGuestConfig(stop_.get_token(), "pve1", kQemu, 100, {{"agent", "1"}}));
  Seen put = server_.Last();
  EXPECT_EQ(put.authorization, kAuthorization);
  EXPECT_EQ(put.body, "agent=1");
}

}  // namespace
}  // namespace korvane::proxmox
