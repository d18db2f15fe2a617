// REST client on libcurl.
//
// Transfers come from a small pool: each slot is an easy handle on its own
// multi handle, and the multi handle keeps that slot's connections alive, so
// sequential calls reuse one connection and two threads use two slots. DNS
// answers and TLS sessions are shared between slots through a CURLSH with
// locks (libcurl does not support sharing the connection cache itself between
// concurrent threads). The multi interface lets a stop request wake a
// transfer that is waiting on the network at once.

#include "proxmox/api.h"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "proxmox/json.h"

namespace korvane::proxmox {

namespace {

constexpr long kTimeoutMillis = 30'000;
// Answers are read whole into memory; nothing Proxmox VE sends comes near.
constexpr size_t kMaxBody = size_t{256} << 20;

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendEscaped(std::string& out, std::string_view text, bool blankAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else if (c == ' ' && blankAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// HTTP/2 status lines carry no reason phrase; the usual one fills in.
std::string_view reasonPhrase(long code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 595: return "Connection Error";
    case 596: return "Broken Pipe";
    default: return {};
  }
}

struct Reply {
  CURL* easy = nullptr;  // for the announced length
  std::string body;
  std::string status;  // status line after the version: "500 Internal Server Error"
  bool headersDone = false;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  size_t length = size * count;
  if (reply->body.size() + length > kMaxBody) {
    reply->tooLarge = true;
    return 0;  // anything but length aborts the transfer
  }
  if (reply->body.empty()) {
    // One allocation for answers that announce their length.
    curl_off_t announced = -1;
    if (curl_easy_getinfo(reply->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && static_cast<size_t>(announced) <= kMaxBody) {
      reply->body.reserve(static_cast<size_t>(announced) + kAnswerPadding);
    }
  }
  reply->body.append(data, length);
  return length;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  size_t length = size * count;
  std::string_view line(data, length);
  if (length > 2 && line.front() != 'H') return length;  // an ordinary header
  if (line.starts_with("HTTP/")) {
    // A new header block (after a 100 Continue, say) replaces the last one.
    size_t blank = line.find(' ');
    reply->status = blank == std::string_view::npos ? "" : std::string(trimSpace(line.substr(blank + 1)));
    reply->headersDone = false;
  } else if (trimSpace(line).empty()) {
    reply->headersDone = true;
  }
  return length;
}

// A transfer slot keeps its options between requests; only what differs
// per request is set each time.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::array<char, CURL_ERROR_SIZE> errorText{};
};

}  // namespace

struct APIClient::Impl {
  std::string baseURL;
  std::string authorization;  // the whole header line; holds the secret
  bool insecure = false;
  std::optional<std::string> urlError;  // why the base address cannot be used
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex poolMutex;
  std::vector<std::unique_ptr<Slot>> idle;
  // Header lists shared by every request, built once the token is known.
  curl_slist* getHeaders = nullptr;
  curl_slist* putHeaders = nullptr;

  Impl() {
    initCurl();
    share = curl_share_init();
    if (share != nullptr) {
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~Impl() {
    for (auto& slot : idle) {
      curl_multi_cleanup(slot->multi);
      curl_easy_cleanup(slot->easy);
    }
    if (share != nullptr) curl_share_cleanup(share);
    curl_slist_free_all(getHeaders);
    curl_slist_free_all(putHeaders);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
  }

  std::unique_ptr<Slot> take() {
    {
      std::lock_guard guard(poolMutex);
      if (!idle.empty()) {
        std::unique_ptr<Slot> slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->easy = curl_easy_init();
    slot->multi = curl_multi_init();
    if (slot->easy == nullptr || slot->multi == nullptr) {
      if (slot->multi != nullptr) curl_multi_cleanup(slot->multi);
      if (slot->easy != nullptr) curl_easy_cleanup(slot->easy);
      return nullptr;
    }
    CURL* easy = slot->easy;
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kTimeoutMillis);
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, slot->errorText.data());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    if (insecure) {
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    return slot;
  }

  void give(std::unique_ptr<Slot> slot) {
    std::lock_guard guard(poolMutex);
    idle.push_back(std::move(slot));
  }

  // One request; the body of a 2xx answer, or the error in the texts of the
  // REST client ("anfrage senden: ...", "proxmox antwortete mit ...").
  base::Result<std::string> request(std::stop_token stop, const char* method, const std::string& path,
                                    const std::string* form);

  // A GET whose payload is decoded into T; every error inside the "what" text.
  template <class T>
  base::Result<T> fetch(std::stop_token stop, const std::string& path, const std::string& what);
};

base::Result<std::string> APIClient::Impl::request(std::stop_token stop, const char* method,
                                                   const std::string& path, const std::string* form) {
  if (urlError) return base::Failf("anfrage bauen: {}", *urlError);
  if (stop.stop_requested()) return base::Fail("anfrage senden: abgebrochen");
  std::unique_ptr<Slot> taken = take();
  if (!taken) return base::Fail("anfrage bauen: libcurl konnte keine übertragung anlegen");
  Slot& slot = *taken;

  std::string url = baseURL + path;
  CURL* easy = slot.easy;
  Reply reply;
  reply.easy = easy;
  slot.errorText[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reply);
  if (form != nullptr) {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, putHeaders);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, form->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->size()));
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, getHeaders);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }

  CURLMcode multiCode = curl_multi_add_handle(slot.multi, easy);
  CURLcode result = CURLE_OK;
  bool aborted = false;
  if (multiCode == CURLM_OK) {
    std::stop_callback wake(stop, [multi = slot.multi] { curl_multi_wakeup(multi); });
    while (true) {
      int running = 0;
      multiCode = curl_multi_perform(slot.multi, &running);
      if (multiCode != CURLM_OK || running == 0) break;
      if (stop.stop_requested()) {
        aborted = true;
        break;
      }
      multiCode = curl_multi_poll(slot.multi, nullptr, 0, 1000, nullptr);
      if (multiCode != CURLM_OK) break;
    }
    if (!aborted && multiCode == CURLM_OK) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(slot.multi, &left)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
    }
    curl_multi_remove_handle(slot.multi, easy);
  }
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  // The form and the method of a write may not carry over to the next GET.
  if (form != nullptr) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  }
  std::string detail;
  if (result != CURLE_OK && !reply.tooLarge && slot.errorText[0] != '\0') {
    detail = std::string(trimSpace(slot.errorText.data()));
  }
  give(std::move(taken));

  if (aborted) return base::Fail("anfrage senden: abgebrochen");
  if (multiCode != CURLM_OK) return base::Failf("anfrage senden: {}", curl_multi_strerror(multiCode));
  if (result != CURLE_OK) {
    if (reply.tooLarge) {
      detail = fmt::format("antwort größer als {} MiB", kMaxBody >> 20);
    } else if (detail.empty()) {
      detail = curl_easy_strerror(result);
    }
    // Once the headers are in, what fails is reading the answer.
    return base::Failf("{}: {}", reply.headersDone ? "antwort lesen" : "anfrage senden", detail);
  }
  if (code < 200 || code > 299) {
    std::string status = reply.status;
    if (status.empty()) status = std::to_string(code);
    if (status.find(' ') == std::string::npos) {
      if (std::string_view reason = reasonPhrase(code); !reason.empty()) status += fmt::format(" {}", reason);
    }
    return base::Failf("proxmox antwortete mit {}: {}", status, trimSpace(reply.body));
  }
  return std::move(reply.body);
}

template <class T>
base::Result<T> APIClient::Impl::fetch(std::stop_token stop, const std::string& path, const std::string& what) {
  auto body = request(stop, "GET", path, nullptr);
  if (!body) return base::Fail(body.error().Wrap(what));
  T out;
  if (auto status = DecodeAnswer(*body, out); !status) return base::Fail(status.error().Wrap(what));
  return out;
}

APIClient::APIClient(std::string url, const std::string& tokenID, const std::string& secret, bool insecure)
    : impl_(std::make_unique<Impl>()) {
  if (url.ends_with('/')) url.pop_back();
  impl_->baseURL = url + "/api2/json";
  impl_->authorization = fmt::format("Authorization: PVEAPIToken={}={}", tokenID, secret);
  impl_->insecure = insecure;
  if (impl_->share == nullptr) impl_->urlError = "libcurl konnte nicht initialisiert werden";
  // An address that cannot be parsed fails every request the same way.
  if (CURLU* parsed = curl_url()) {
    CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, impl_->baseURL.c_str(), 0);
    if (rc != CURLUE_OK) {
      impl_->urlError = fmt::format("ungültige adresse {}: {}", base::Quote(url), curl_url_strerror(rc));
    }
    curl_url_cleanup(parsed);
  }
  if (impl_->authorization.find_first_of("\r\n") != std::string::npos) {
    impl_->urlError = "token-id oder token-secret enthält einen zeilenumbruch";
  }
  impl_->getHeaders = curl_slist_append(nullptr, impl_->authorization.c_str());
  curl_slist* put = curl_slist_append(nullptr, impl_->authorization.c_str());
  if (put != nullptr) put = curl_slist_append(put, "Content-Type: application/x-www-form-urlencoded");
  if (put != nullptr) put = curl_slist_append(put, "Expect:");  // no 100-continue round trip
  impl_->putHeaders = put;
  if ((impl_->getHeaders == nullptr || impl_->putHeaders == nullptr) && !impl_->urlError) {
    impl_->urlError = "libcurl konnte nicht initialisiert werden";
  }
}

APIClient::~APIClient() = default;
APIClient::APIClient(APIClient&&) noexcept = default;
APIClient& APIClient::operator=(APIClient&&) noexcept = default;

const std::string& APIClient::BaseURL() const { return impl_->baseURL; }

APIClient NewAPIClient(std::string url, const std::string& tokenID, const std::string& secret, bool insecure) {
  return APIClient(std::move(url), tokenID, secret, insecure);
}

std::string EncodeForm(const ConfigMap& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {  // std::map: byte order of keys
    if (!out.empty()) out += '&';
    appendEscaped(out, key, true);
    out += '=';
    appendEscaped(out, value, true);
  }
  return out;
}

std::string EscapePathSegment(std::string_view segment) {
  std::string out;
  appendEscaped(out, segment, false);
  return out;
}

namespace {

std::string restGuestPath(const std::string& node, const Kind& kind, int64_t vmid) {
  return guestPath(EscapePathSegment(node), EscapePathSegment(kind), vmid);
}

}  // namespace

base::Result<ConfigMap> APIClient::GuestConfig(std::stop_token stop, const std::string& node, const Kind& kind,
                                               int64_t vmid) {
  std::string what = fmt::format("konfiguration von {} {} abrufen", kind, vmid);
  auto body = impl_->request(stop, "GET", restGuestPath(node, kind, vmid), nullptr);
  if (!body) return base::Fail(body.error().Wrap(what));
  ConfigMap out;
  if (auto status = DecodeConfigAnswer(*body, out); !status) return base::Fail(status.error().Wrap(what));
  return out;
}

base::Result<std::vector<Guest>> APIClient::ListGuests(std::stop_token stop) {
  auto guests = impl_->fetch<std::vector<Guest>>(stop, "/cluster/resources?type=vm", "gastliste abrufen");
  if (!guests) return guests;
  return onlyKnownKinds(std::move(*guests));
}

base::Result<std::vector<Node>> APIClient::Nodes(std::stop_token stop) {
  return impl_->fetch<std::vector<Node>>(stop, "/nodes", "nodes abrufen");
}

base::Result<std::vector<Guest>> APIClient::NotBackedUp(std::stop_token stop) {
  return impl_->fetch<std::vector<Guest>>(stop, "/cluster/backup-info/not-backed-up", "ungesicherte gäste abrufen");
}

base::Result<Options> APIClient::GetOptions(std::stop_token stop) {
  return impl_->fetch<Options>(stop, "/cluster/options", "rechenzentrums-einstellungen abrufen");
}

base::Result<std::vector<Task>> APIClient::RecentTasks(std::stop_token stop, int64_t endedAfter) {
  auto body = impl_->request(stop, "GET", "/cluster/tasks", nullptr);
  if (!body) return base::Fail(body.error().Wrap("aufgaben abrufen"));
  std::vector<Task> tasks;
  if (auto status = DecodeTaskAnswer(*body, tasks, endedAfter); !status) {
    return base::Fail(status.error().Wrap("aufgaben abrufen"));
  }
  return tasks;
}

base::Result<std::vector<ReplicationJob>> APIClient::ReplicationJobs(std::stop_token stop) {
  return impl_->fetch<std::vector<ReplicationJob>>(stop, "/cluster/replication", "replikationsaufträge abrufen");
}

base::Result<std::vector<Storage>> APIClient::Storages(std::stop_token stop) {
  return impl_->fetch<std::vector<Storage>>(stop, "/storage", "speicher abrufen");
}

base::Status APIClient::UpdateGuestConfig(std::stop_token stop, const std::string& node, const Kind& kind,
                                          int64_t vmid, const ConfigMap& fields) {
  std::string form = EncodeForm(fields);
  auto body = impl_->request(stop, "PUT", restGuestPath(node, kind, vmid), &form);
  if (!body) return base::Fail(body.error().Wrap(fmt::format("konfiguration von {} {} schreiben", kind, vmid)));
  return base::Ok();
}

base::Result<ZFSStatus> APIClient::ZFSPoolStatus(std::stop_token stop, const std::string& node,
                                                 const std::string& pool) {
  return impl_->fetch<ZFSStatus>(stop, "/nodes/" + EscapePathSegment(node) + "/disks/zfs/" + EscapePathSegment(pool),
                          fmt::format("zustand von {} auf {} abrufen", pool, node));
}

base::Result<std::vector<ZFSPool>> APIClient::ZFSPools(std::stop_token stop, const std::string& node) {
  return impl_->fetch<std::vector<ZFSPool>>(stop, "/nodes/" + EscapePathSegment(node) + "/disks/zfs",
                                     fmt::format("zfs-pools von {} abrufen", node));
}

}  // namespace korvane::proxmox
