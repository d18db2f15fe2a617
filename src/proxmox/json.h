#pragma once
// Decoding of Proxmox VE's JSON answers into the records of client.h.
//
// Keys match without regard to ASCII letter case, unknown keys are ignored
// (but must still be valid JSON), a value of the wrong JSON type fails the
// whole decode, null leaves a field at its zero value (a raw field keeps the
// text null), raw fields keep the value's JSON text exactly as received.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proxmox/client.h"

namespace korvane::proxmox {

// Decodes one whole JSON document into out, which is reset first. A list
// destination takes an array, a record or map an object; null at the top
// leaves out empty. Anything after the value but white space is an error.
template <class T>
base::Status DecodeJSON(std::string_view text, T& out);

#define KORVANE_PROXMOX_DECODES(T) extern template base::Status DecodeJSON<T>(std::string_view, T&);
KORVANE_PROXMOX_DECODES(std::vector<Guest>)
KORVANE_PROXMOX_DECODES(std::vector<Node>)
KORVANE_PROXMOX_DECODES(std::vector<Task>)
KORVANE_PROXMOX_DECODES(std::vector<Storage>)
KORVANE_PROXMOX_DECODES(std::vector<ZFSPool>)
KORVANE_PROXMOX_DECODES(std::vector<ReplicationJob>)
KORVANE_PROXMOX_DECODES(Guest)
KORVANE_PROXMOX_DECODES(Node)
KORVANE_PROXMOX_DECODES(Task)
KORVANE_PROXMOX_DECODES(Storage)
KORVANE_PROXMOX_DECODES(ZFSPool)
KORVANE_PROXMOX_DECODES(ZFSVdev)
KORVANE_PROXMOX_DECODES(ZFSStatus)
KORVANE_PROXMOX_DECODES(ReplicationJob)
KORVANE_PROXMOX_DECODES(Options)
// Keys exactly as received (case kept), values as raw JSON text.
using RawMap = std::map<std::string, RawJSON>;
KORVANE_PROXMOX_DECODES(RawMap)
#undef KORVANE_PROXMOX_DECODES

// The REST envelope {"data": ...}: the raw JSON text of data. A missing data
// member gives an empty text (which no decoder accepts), null gives "null".
// Fails when the body is not a JSON object.
base::Result<RawJSON> DecodeEnvelope(std::string_view body);

// Room after an answer's last byte that lets the answer decoders below read
// it in place: a body reserved with it is not copied before decoding.
inline constexpr size_t kAnswerPadding = 64;

// A REST answer decoded in one go: data into out, exactly as DecodeEnvelope
// then DecodeJSON would. Faults of the envelope come wrapped in
// "antwort auswerten", faults of the payload in "nutzdaten auswerten".
template <class T>
base::Status DecodeAnswer(const std::string& body, T& out);

#define KORVANE_PROXMOX_DECODES(T) extern template base::Status DecodeAnswer<T>(const std::string&, T&);
KORVANE_PROXMOX_DECODES(std::vector<Guest>)
KORVANE_PROXMOX_DECODES(std::vector<Node>)
KORVANE_PROXMOX_DECODES(std::vector<Task>)
KORVANE_PROXMOX_DECODES(std::vector<Storage>)
KORVANE_PROXMOX_DECODES(std::vector<ZFSPool>)
KORVANE_PROXMOX_DECODES(std::vector<ReplicationJob>)
KORVANE_PROXMOX_DECODES(ZFSStatus)
KORVANE_PROXMOX_DECODES(Options)
#undef KORVANE_PROXMOX_DECODES

// Task lists without the tasks that ended at or before endedAfter (a Unix
// time); running tasks stay, and 0 keeps the whole list. Every task
// is decoded and checked as in the whole list, with the same faults, but
// those left out cost no allocation. DecodeTasks reads the bare list (as
// pvesh prints it), DecodeTaskAnswer the REST answer.
base::Status DecodeTasks(std::string_view text, std::vector<Task>& out, int64_t endedAfter);
base::Status DecodeTaskAnswer(const std::string& body, std::vector<Task>& out, int64_t endedAfter);

// The same for a guest configuration: data as decodeConfig gives it.
base::Status DecodeConfigAnswer(const std::string& body, ConfigMap& out);

// Objects nest at most this deep (ZFS device trees, unknown values); deeper
// input is refused instead of recursing without bound.
inline constexpr int kMaxJSONDepth = 256;

// The content of a JSON string literal with escapes resolved ("" for null);
// nullopt when raw is neither.
std::optional<std::string> JSONText(std::string_view raw);

// Whether raw is exactly one JSON number literal (no surrounding blanks).
bool IsJSONNumber(std::string_view raw);

// text as a JSON string literal: quotes, with '"', '\' and control
// characters escaped.
std::string QuoteJSON(std::string_view text);

}  // namespace korvane::proxmox
