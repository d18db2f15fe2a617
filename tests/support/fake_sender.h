#pragma once
// A mail sender for tests: records what it is given, fails while failure is set.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "mail/senders.h"

namespace korvane::testing {

class FakeSender : public mail::Sender {
 public:
  struct Mail {
    std::string subject, body;
  };
  std::vector<Mail> sent;
  std::optional<std::string> failure;
  std::function<void()> onSend;

  std::string Describe() const override { return "mail an admin@example.com über mail.example.com:25"; }
  base::Status Send(std::stop_token, std::string_view subject, std::string_view body) const override {
    auto* self = const_cast<FakeSender*>(this);
    if (onSend) onSend();
    if (failure) return base::Fail(*failure);
    self->sent.push_back({std::string(subject), std::string(body)});
    return base::Ok();
  }
};

}  // namespace korvane::testing
