// Arbitrary bytes into every decoder of cluster answers: none may crash,
// and whatever decodes must satisfy the record helpers without crashing too.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxmox/client.h"
#include "proxmox/json.h"

namespace {

using namespace korvane::proxmox;

template <class T>
void decode(std::string_view text) {
  T out;
  (void)DecodeJSON(text, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  decode<std::vector<Guest>>(text);
  decode<std::vector<Node>>(text);
  decode<std::vector<Task>>(text);
  decode<std::vector<Storage>>(text);
  decode<std::vector<ZFSPool>>(text);
  decode<std::vector<ReplicationJob>>(text);
  decode<Guest>(text);
  decode<Node>(text);
  decode<Task>(text);
  decode<Storage>(text);
  decode<ZFSPool>(text);
  decode<ZFSVdev>(text);
  decode<ReplicationJob>(text);

  ZFSStatus status;
  if (DecodeJSON(text, status)) {
    (void)status.FaultyDevices();
    (void)status.Healthy();
    (void)status.Redundant();
  }
  Options options;
  if (DecodeJSON(text, options)) (void)options.HasBandwidthLimit("clone");

  // The REST path: envelope, then its data as a guest configuration.
  if (auto raw = DecodeEnvelope(text)) {
    RawMap config;
    if (DecodeJSON(*raw, config)) (void)decodeConfig(config);
  }
  RawMap config;
  if (DecodeJSON(text, config)) (void)decodeConfig(config);

  (void)JSONText(text);
  (void)IsJSONNumber(text);
  return 0;
}
