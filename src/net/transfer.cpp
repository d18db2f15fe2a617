/*
 * Makes a transfer from fresh easy and multi handles and sets the options every run needs, then
 * drives the easy handle on its own multi handle in a perform-and-poll loop. A stop callback wakes
 * the poll, so a stop ends the wait at once. After the handle is removed, the loop's end is mapped
 * to a Failure kind.
 */
#include "net/transfer.h"

#include <string_view>

#include "base/text.h"

namespace korvane::net {

namespace {

// How long the loop sleeps when nothing happens; a stop or the network
// wakes it earlier.
constexpr int kPollMillis = 1000;

Failure failed(Failure::Kind kind, std::string cause, CURLcode code = CURLE_OK) {
  return Failure{kind, code, base::Error(std::move(cause))};
}

Failure stopFailure() { return Failure{Failure::Kind::Stopped, CURLE_OK, base::Stopped(kStoppedCause)}; }

}  // namespace

std::unique_ptr<Transfer> Transfer::New(std::chrono::milliseconds limit, CURLSH* share) {
  net::Easy easy = NewEasy();
  net::Multi multi = NewMulti();
  // The handle that was made is freed by its owner when this returns.
  if (!easy || !multi) return nullptr;
  std::unique_ptr<Transfer> transfer(new Transfer(std::move(easy), std::move(multi)));
  CURL* handle = transfer->Easy();
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // The buffer sits inside the heap-held Transfer, so its address stays fixed for libcurl.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, transfer->errorText_.data());
  if (share != nullptr) curl_easy_setopt(handle, CURLOPT_SHARE, share);
  return transfer;
}

Outcome Transfer::Perform(std::stop_token stop) {
  if (stop.stop_requested()) return std::unexpected(stopFailure());
  // Cleared so that text from an earlier run is not reported for this one.
  errorText_[0] = '\0';
  CURLM* multi = multi_.get();
  CURLMcode multiCode = curl_multi_add_handle(multi, easy_.get());
  if (multiCode != CURLM_OK) {
    return std::unexpected(failed(Failure::Kind::Internal, curl_multi_strerror(multiCode)));
  }
  CURLcode result = CURLE_OK;
  bool stopped = false;
  {
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    while (true) {
      int running = 0;
      multiCode = curl_multi_perform(multi, &running);
      // running at 0 means the transfer ended; its result comes from the message queue below.
      if (multiCode != CURLM_OK || running == 0) break;
      if (stop.stop_requested()) {
        stopped = true;
        break;
      }
      multiCode = curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
      if (multiCode != CURLM_OK) break;
    }
    if (!stopped && multiCode == CURLM_OK) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
    }
  }
  // Removing the handle ends a transfer cut short; the connection cache of
  // the multi handle keeps finished connections for the next run.
  curl_multi_remove_handle(multi, easy_.get());

  // A stop wins over any result that the run may have collected.
  if (stopped) return std::unexpected(stopFailure());
  if (multiCode != CURLM_OK) {
    return std::unexpected(failed(Failure::Kind::Internal, curl_multi_strerror(multiCode)));
  }
  if (result != CURLE_OK) {
    // libcurl's detailed text comes first; when the buffer is empty, the generic text for the code
    // fills in.
    std::string_view detail = base::TrimSpace(errorText_.data());
    if (detail.empty()) detail = curl_easy_strerror(result);
    return std::unexpected(failed(Failure::Kind::Transfer, std::string(detail), result));
  }
  return {};
}

}  // namespace korvane::net
