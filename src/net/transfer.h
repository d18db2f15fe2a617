#pragma once
// The one way this program runs a libcurl transfer: an easy handle on a multi
// handle of its own, driven until it ends, its time limit passes or the stop
// token fires. The multi handle lets a stop wake a transfer that waits on the
// network at once, and it keeps the handle's connections open between
// transfers, so a Transfer used again reuses its connection.
//
// The transfer knows no protocol: the caller sets the address and the
// protocol's options on Easy() (once, when they stay the same between
// transfers) and reads what it asked libcurl to collect.

#include <array>
#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>

#include "base/error.h"
#include "net/handles.h"

namespace korvane::net {

// Why a transfer did not complete.
struct Failure {
  enum class Kind {
    Stopped,   // the stop token fired before or during the transfer
    Internal,  // libcurl's multi interface failed; the transfer did not run
    Transfer,  // the transfer failed: address, connection, TLS, time limit, sending or receiving
  };
  Kind kind = Kind::Transfer;
  CURLcode code = CURLE_OK;  // libcurl's result, for Kind::Transfer
  base::Error cause;         // "abgebrochen" (a stop), or libcurl's most detailed message
};

using Outcome = std::expected<void, Failure>;

inline constexpr const char* kStoppedCause = "abgebrochen";

class Transfer {
 public:
  // A transfer whose every run may take at most limit, all in all
  // (connecting, sending, waiting, receiving); share may be null. Null when
  // libcurl could not make the handles.
  static std::unique_ptr<Transfer> New(std::chrono::milliseconds limit, CURLSH* share = nullptr);

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // For the caller's options; they stay set from one run to the next.
  // New sets the error buffer, the time limit, CURLOPT_NOSIGNAL and the
  // share: those are not the caller's to change.
  CURL* Easy() const { return easy_.get(); }

  // Runs the transfer as the options describe it. A token that has already
  // fired fails at once, without touching the network.
  Outcome Perform(std::stop_token stop);

 private:
  Transfer(net::Easy easy, net::Multi multi) : easy_(std::move(easy)), multi_(std::move(multi)) {}

  // Destroyed in reverse order: the multi handle goes before the easy
  // handle it may still refer to.
  net::Easy easy_;
  net::Multi multi_;
  std::array<char, CURL_ERROR_SIZE> errorText_{};
};

}  // namespace korvane::net
