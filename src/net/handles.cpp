/*
 * Wraps libcurl's handle creation so that each factory first runs the once-only global setup,
 * grows header lists through libcurl's own append, and routes a share's lock requests to one mutex
 * per kind of shared data.
 */
#include "net/handles.h"

namespace korvane::net {

void Init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Easy NewEasy() {
  Init();
  return Easy(curl_easy_init());
}

Multi NewMulti() {
  Init();
  return Multi(curl_multi_init());
}

bool HeaderList::Append(const std::string& line) {
  curl_slist* grown = curl_slist_append(list_.get(), line.c_str());
  if (grown == nullptr) return false;
  // The head stays the same once the list has one entry.
  (void)list_.release();
  // Without the release, reset would free the old head, which is grown itself from the second
  // entry on.
  list_.reset(grown);
  return true;
}

Share::Share(std::initializer_list<curl_lock_data> shared) {
  Init();
  share_ = curl_share_init();
  if (share_ == nullptr) return;
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
  for (curl_lock_data data : shared) curl_share_setopt(share_, CURLSHOPT_SHARE, data);
}

Share::~Share() {
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void Share::lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  // Shared and exclusive requests take the same mutex, since the access kind is ignored.
  static_cast<Share*>(user)->locks_[static_cast<size_t>(data)].lock();
}

void Share::unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<Share*>(user)->locks_[static_cast<size_t>(data)].unlock();
}

}  // namespace korvane::net
