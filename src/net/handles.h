#pragma once
// Owners of libcurl's handles: each frees its handle when it goes, so no
// error path can leak one.

#include <curl/curl.h>

#include <array>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

namespace korvane::net {

// Sets up libcurl's global state once per process; safe from any thread.
// Every constructor below calls it.
void Init();

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using Easy = std::unique_ptr<CURL, EasyCleanup>;
using Multi = std::unique_ptr<CURLM, MultiCleanup>;

// Null when libcurl could not make the handle (out of memory).
Easy NewEasy();
Multi NewMulti();

// A list of header lines, built once and handed to any number of transfers
// (libcurl only reads it).
class HeaderList {
 public:
  // False when libcurl could not take the line; the list is then unchanged.
  bool Append(const std::string& line);
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, SlistCleanup> list_;
};

// Caches that easy handles on several threads share (DNS answers, TLS
// sessions), with the locks libcurl asks for. It must outlive every handle
// that uses it; libcurl keeps its address, so it cannot move.
class Share {
 public:
  explicit Share(std::initializer_list<curl_lock_data> shared);
  ~Share();
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // Null when libcurl could not make the share.
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void unlock(CURL*, curl_lock_data data, void* user);

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

}  // namespace korvane::net
