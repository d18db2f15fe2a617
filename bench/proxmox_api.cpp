// Sequential GETs of guest configurations through APIClient, next to a bare
// libcurl loop (one easy handle reused) making the same requests against the
// same local server. Each benchmark makes 10,000 requests per repetition.

#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <thread>

#include <fmt/format.h>

#include "proxmox/api.h"

namespace {

// Each benchmark runs exactly this many iterations per repetition, three repetitions each. With
// vmidAt cycling through 500 ids, every id is asked 20 times per repetition (10,000 / 500).
constexpr int kRequests = 10'000;

// A guest configuration answer as the API sends it (one line, keys unsorted).
std::string configAnswer(const std::string& vmid) {
  // The doubled braces are fmt escapes for literal JSON braces; {0} is the vmid and {1:02X} the
  // vmid modulo 256 as two uppercase hex digits, so vmid 300 gives 44 and the MAC ends in "2C".
  // The data object holds 22 keys, the count BM_APIClientGuestConfig checks.
  return fmt::format(
      R"({{"data":{{"scsihw":"virtio-scsi-single","digest":"8c1f0b3e9d2a47f6b5e0c3d1a9f87e6b2c4d5a10","boot":"order=scsi0;ide2;net0",)"
      R"("name":"app-{0}","cores":4,"sockets":1,"memory":"8192","balloon":2048,"ostype":"l26","cpu":"x86-64-v2-AES",)"
      R"("scsi0":"ceph-vm:vm-{0}-disk-0,discard=on,iothread=1,size=64G,ssd=1","scsi1":"ceph-vm:vm-{0}-disk-1,size=200G",)"
      R"("ide2":"none,media=cdrom","net0":"virtio=BC:24:11:5E:0A:{1:02X},bridge=vmbr0,firewall=1","numa":0,"agent":"1",)"
      R"("onboot":1,"startup":"order=3,up=30","smbios1":"uuid=6f1c2d4e-8a9b-4c3d-9e2f-1a0b3c4d5e6f",)"
      R"("vmgenid":"2b7e151628aed2a6abf7158809cf4f3c","meta":"creation-qemu=8.1.5,ctime=1729285344","tags":"prod;web"}}}})",
      vmid, std::stoi(vmid) % 256);
}

// cpp-httplib server on the loopback address, answering only guest config GETs, listening on its
// own thread for the life of the process.
class Server {
 public:
  Server() {
    // Raised so one kept-alive connection can carry every request of a run (3 × 10,000) without
    // the server closing it, which would add reconnects to the timings.
    server_.set_keep_alive_max_count(1'000'000);
    // TCP_NODELAY keeps the small answers from being held back by Nagle's algorithm.
    server_.set_tcp_nodelay(true);
    // The regex captures node and vmid; only matches[2], the digits, is used, so std::stoi in
    // configAnswer always gets a number.
    server_.Get(R"(/api2/json/nodes/([^/]+)/qemu/(\d+)/config)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(configAnswer(req.matches[2]), "application/json;charset=UTF-8");
    });
    // Binds to a free port chosen by the system; URL() reads it back.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks, hence the thread; the wait loop after it keeps the first request
    // from reaching a server not yet listening.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() must come first: it ends listen_after_bind, without which join would wait forever.
  ~Server() {
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Built on first use by whichever benchmark runs first and shared by all three.
Server& server() {
  static Server s;
  return s;
}

// Ids 100 to 599 in turn; i = 600 gives 200.
int vmidAt(int64_t i) { return 100 + static_cast<int>(i % 500); }

void BM_APIClientGuestConfig(benchmark::State& state) {
  korvane::proxmox::APIClient client =
      korvane::proxmox::NewAPIClient(server().URL(), "root@pam!bench", "00000000-0000-0000-0000-000000000000", false);
  std::stop_source stop;
  int64_t i = 0;
  for (auto _ : state) {
    auto config = client.GuestConfig(stop.get_token(), "pve1", korvane::proxmox::kQemu, vmidAt(i++));
    // 22 is the key count of configAnswer; an error or any other count skips the benchmark and
    // leaves the loop.
    if (!config || config->size() != 22) {
      state.SkipWithError(config ? "unexpected answer" : config.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(config->begin());
  }
}
BENCHMARK(BM_APIClientGuestConfig)->Iterations(kRequests)->Repetitions(3)->Unit(benchmark::kMicrosecond);

// libcurl write callback: appends each chunk to the string and returns the full size, since any
// other return value makes libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The floor: one easy handle reused, options set once, only the URL changes.
void BM_BareCurlLoop(benchmark::State& state) {
  CURL* easy = curl_easy_init();
  std::string body;
  curl_slist* headers = curl_slist_append(
      nullptr, "Authorization: PVEAPIToken=root@pam!bench=00000000-0000-0000-0000-000000000000");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A stalled request fails after 30 s instead of hanging the run.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 30'000L);
  std::string base = server().URL() + "/api2/json/nodes/pve1/qemu/";
  int64_t i = 0;
  for (auto _ : state) {
    // collect appends, so the body is cleared before each request.
    body.clear();
    std::string url = fmt::format("{}{}/config", base, vmidAt(i++));
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    long code = 0;
    if (curl_easy_perform(easy) != CURLE_OK || curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK ||
        code != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(body.data());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_BareCurlLoop)->Iterations(kRequests)->Repetitions(3)->Unit(benchmark::kMicrosecond);

// The other design considered: a fresh easy handle per request, connections
// kept in a CURLSH share (single thread here, so no locks are needed).
void BM_FreshHandleWithShare(benchmark::State& state) {
  CURLSH* share = curl_share_init();
  // Sharing the connection cache lets each fresh handle reuse the kept-alive connection of the
  // previous one.
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  std::string body;
  std::string base = server().URL() + "/api2/json/nodes/pve1/qemu/";
  int64_t i = 0;
  for (auto _ : state) {
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(
        nullptr, "Authorization: PVEAPIToken=root@pam!bench=00000000-0000-0000-0000-000000000000");
    body.clear();
    std::string url = fmt::format("{}{}/config", base, vmidAt(i++));
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    CURLcode rc = curl_easy_perform(easy);
    // Headers and handle are released before rc is checked, so the failing iteration frees them
    // too.
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    if (rc != CURLE_OK) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(body.data());
  }
  // The share is cleaned only after every handle using it has been cleaned.
  curl_share_cleanup(share);
}
BENCHMARK(BM_FreshHandleWithShare)->Iterations(kRequests)->Repetitions(3)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("no_proxy", "127.0.0.1", 1);  // the local server, never a proxy
  // Global libcurl setup before any handle exists; curl_global_cleanup runs only after all
  // benchmarks end.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
