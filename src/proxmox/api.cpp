// REST client on libcurl.
//
// Transfers come from a small pool: each slot is a net::Transfer, whose multi
// handle keeps that slot's connections alive, so sequential calls reuse one
// connection and two threads use two slots. DNS answers and TLS sessions are
// shared between slots through a net::Share (libcurl does not support
// sharing the connection cache itself between concurrent threads). Each slot
// keeps its options between requests; only what differs per request is set
// each time.

#include "proxmox/api.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"
#include "net/handles.h"
#include "net/transfer.h"
#include "proxmox/json.h"

namespace korvane::proxmox {

namespace {

constexpr std::chrono::milliseconds kTimeLimit{30'000};
// Connecting (TCP and TLS) has a limit of its own: a host that never answers
// is known to be gone long before a slow answer would be.
constexpr std::chrono::milliseconds kConnectLimit{10'000};
// How long a connection that could not be made stands for the cluster: the
// further requests of one run (a -check, a poll) fail at once with its cause
// instead of each waiting again, and the next poll tries anew.
constexpr std::chrono::milliseconds kConnectFailureHeld = kConnectLimit;

// Appended to causes, saying what to do about them.
constexpr std::string_view kUntrustedHint =
    "; dem zertifikat des clusters vertrauen: api.ca_file: /etc/pve/pve-root-ca.pem";
constexpr std::string_view kUnauthorizedHint = "; token-id oder secret falsch, oder das token ist abgelaufen";
constexpr std::string_view kForbiddenHint = "; dem token fehlt eine berechtigung (siehe README: rechte des tokens)";
// Answers are read whole into memory; nothing Proxmox VE sends comes near.
constexpr size_t kMaxBody = size_t{256} << 20;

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
    reply->status = blank == std::string_view::npos ? "" : std::string(base::TrimSpace(line.substr(blank + 1)));
    reply->headersDone = false;
  } else if (base::TrimSpace(line).empty()) {
    reply->headersDone = true;
  }
  return length;
}

// The text of a transfer that did not complete: once the headers are in,
// what failed is reading the answer.
base::Error transferError(const net::Failure& failure, const Reply& reply) {
  if (failure.kind != net::Failure::Kind::Transfer) return failure.cause.Wrap("anfrage senden");
  std::string_view stage = reply.headersDone ? "antwort lesen" : "anfrage senden";
  if (reply.tooLarge) return base::Error(fmt::format("{}: antwort größer als {} MiB", stage, kMaxBody >> 20));
  if (failure.code == CURLE_PEER_FAILED_VERIFICATION) {
    return base::Error(failure.cause.Message() + std::string(kUntrustedHint)).Wrap(stage);
  }
  return failure.cause.Wrap(stage);
}

// Whether the transfer failed before a connection to the cluster was made:
// no address, no answer to connecting, or a TLS handshake that failed.
bool connectionNotMade(const net::Failure& failure, CURL* easy) {
  if (failure.kind != net::Failure::Kind::Transfer) return false;
  switch (failure.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return true;
    case CURLE_OPERATION_TIMEDOUT: {
      // Time ran out before the request could be sent: while connecting.
      curl_off_t ready = 0;
      return curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &ready) == CURLE_OK && ready == 0;
    }
    default:
      return false;
  }
}

std::string_view statusHint(long code) {
  if (code == 401) return kUnauthorizedHint;
  if (code == 403) return kForbiddenHint;
  return {};
}

}  // namespace

struct APIClient::Impl {
  std::string baseURL;
  std::string authorization;  // the whole header line; holds the secret
  bool insecure = false;
  std::string caFile;  // trusted instead of the system's store when set
  std::optional<std::string> urlError;  // why the base address cannot be used
  // Declared before the pool: slots use it until they are gone.
  net::Share share{CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION};
  std::mutex poolMutex;
  // Each idle slot with the thread that used it last.
  struct Idle {
    std::unique_ptr<net::Transfer> slot;
    std::thread::id user;
  };
  std::vector<Idle> idle;
  // The last connection that could not be made, and when.
  std::optional<base::Error> connectFailure;
  std::chrono::steady_clock::time_point connectFailedAt;
  // Header lists shared by every request, built once the token is known.
  net::HeaderList getHeaders;
  net::HeaderList putHeaders;

  std::unique_ptr<net::Transfer> take() {
    {
      std::lock_guard guard(poolMutex);
      if (!idle.empty()) {
        // A thread takes back the slot it used last where it can: the
        // slot's buffers were allocated by that thread, and another thread
        // growing them would contend for the allocator's lock with it.
        auto mine = std::find_if(idle.begin(), idle.end(),
                                 [self = std::this_thread::get_id()](const Idle& i) { return i.user == self; });
        if (mine == idle.end()) mine = std::prev(idle.end());
        std::unique_ptr<net::Transfer> slot = std::move(mine->slot);
        idle.erase(mine);
        return slot;
      }
    }
    auto slot = net::Transfer::New(kTimeLimit, share.get());
    if (!slot) return nullptr;
    CURL* easy = slot->Easy();
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectLimit.count()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    if (insecure) {
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!caFile.empty()) {
      // The file's certificates alone: no directory of the system's store
      // beside it. Peer and host name are still checked.
      curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    return slot;
  }

  void give(std::unique_ptr<net::Transfer> slot) {
    std::lock_guard guard(poolMutex);
    idle.push_back({std::move(slot), std::this_thread::get_id()});
  }

  std::optional<base::Error> heldConnectFailure() {
    std::lock_guard guard(poolMutex);
    if (connectFailure && std::chrono::steady_clock::now() - connectFailedAt >= kConnectFailureHeld) {
      connectFailure.reset();
    }
    return connectFailure;
  }

  void holdConnectFailure(const base::Error& cause) {
    std::lock_guard guard(poolMutex);
    connectFailure = cause;
    connectFailedAt = std::chrono::steady_clock::now();
  }

  // One request; the body of a 2xx answer, or the error in the texts of the
  // REST client ("anfrage senden: ...", "proxmox antwortete mit ...").
  base::Result<std::string> request(std::stop_token stop, const char* method, const std::string& path,
                                    const std::string* form);
};

base::Result<std::string> APIClient::Impl::request(std::stop_token stop, const char* method,
                                                   const std::string& path, const std::string* form) {
  if (urlError) return base::Failf("anfrage bauen: {}", *urlError);
  // A token that has fired takes no slot (the transfer would refuse it too).
  if (stop.stop_requested()) return base::Fail(base::Stopped(net::kStoppedCause).Wrap("anfrage senden"));
  if (auto failed = heldConnectFailure()) return base::Fail(*failed);
  std::unique_ptr<net::Transfer> slot = take();
  if (!slot) return base::Fail("anfrage bauen: libcurl konnte keine übertragung anlegen");

  std::string url = baseURL + path;
  CURL* easy = slot->Easy();
  Reply reply;
  reply.easy = easy;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reply);
  if (form != nullptr) {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, putHeaders.get());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, form->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->size()));
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, getHeaders.get());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }

  net::Outcome done = slot->Perform(stop);
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  // The form and the method of a write may not carry over to the next GET.
  if (form != nullptr) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  }
  const bool notConnected = !done && connectionNotMade(done.error(), easy);
  give(std::move(slot));

  if (!done) {
    base::Error cause = transferError(done.error(), reply);
    if (notConnected) holdConnectFailure(cause);
    return base::Fail(std::move(cause));
  }
  if (code < 200 || code > 299) {
    std::string status = reply.status;
    if (status.empty()) status = std::to_string(code);
    if (status.find(' ') == std::string::npos) {
      if (std::string_view reason = reasonPhrase(code); !reason.empty()) status += fmt::format(" {}", reason);
    }
    return base::Failf("proxmox antwortete mit {}: {}{}", status, base::TrimSpace(reply.body), statusHint(code));
  }
  return std::move(reply.body);
}

APIClient::APIClient(std::string url, const std::string& tokenID, const std::string& secret, bool insecure,
                     const std::string& caFile)
    : TransportClient(Framing::Envelope), impl_(std::make_unique<Impl>()) {
  if (url.ends_with('/')) url.pop_back();
  impl_->baseURL = url + "/api2/json";
  impl_->authorization = fmt::format("Authorization: PVEAPIToken={}={}", tokenID, secret);
  impl_->insecure = insecure;
  impl_->caFile = caFile;
  if (impl_->share.get() == nullptr) impl_->urlError = "libcurl konnte nicht initialisiert werden";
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
  bool headersBuilt = impl_->getHeaders.Append(impl_->authorization) &&
                      impl_->putHeaders.Append(impl_->authorization) &&
                      impl_->putHeaders.Append("Content-Type: application/x-www-form-urlencoded") &&
                      impl_->putHeaders.Append("Expect:");  // no 100-continue round trip
  if (!headersBuilt && !impl_->urlError) impl_->urlError = "libcurl konnte nicht initialisiert werden";
}

APIClient::~APIClient() = default;
APIClient::APIClient(APIClient&&) noexcept = default;
APIClient& APIClient::operator=(APIClient&&) noexcept = default;

const std::string& APIClient::BaseURL() const { return impl_->baseURL; }

APIClient NewAPIClient(std::string url, const std::string& tokenID, const std::string& secret, bool insecure,
                       const std::string& caFile) {
  return APIClient(std::move(url), tokenID, secret, insecure, caFile);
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

// "/cluster/resources?type=vm": every segment and parameter escaped.
std::string restPath(const Resource& resource) {
  std::string out = resource.Path(EscapePathSegment);
  char separator = '?';
  for (const auto& [key, value] : resource.Params) {
    out += separator;
    appendEscaped(out, key, true);
    out += '=';
    appendEscaped(out, value, true);
    separator = '&';
  }
  return out;
}

}  // namespace

base::Result<std::string> APIClient::get(std::stop_token stop, const Resource& resource) {
  return impl_->request(stop, "GET", restPath(resource), nullptr);
}

base::Status APIClient::set(std::stop_token stop, const Resource& resource, const ConfigMap& fields) {
  std::string form = EncodeForm(fields);
  auto body = impl_->request(stop, "PUT", restPath(resource), &form);
  if (!body) return base::Fail(body.error());
  return base::Ok();
}

}  // namespace korvane::proxmox
