#include "base/oserror.h"

#include <cctype>
#include <cstring>

namespace korvane::base {

std::string ErrnoText(int err) {
  // strerrordesc_np ignores the locale, so texts stay English and stable.
  const char* desc = strerrordesc_np(err);
  if (desc == nullptr) return fmt::format("errno {}", err);
  std::string text(desc);
  // Lower-case the first word unless it is an acronym ("RPC struct is bad").
  if (!text.empty() && (text.size() == 1 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

}  // namespace korvane::base
