#pragma once
// Decoding of Proxmox VE's JSON answers into the records of client.h.
//
// Keys match without regard to ASCII letter case, unknown keys are ignored
// (but must still be valid JSON), a value of the wrong JSON type fails the
// whole decode, null leaves a field at its zero value (a raw field keeps the
// text null), raw fields keep the value's JSON text exactly as received.
// Input that is no JSON fails as such, even where a wrong type comes first.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proxmox/client.h"

namespace korvane::proxmox {

// Every type an answer decodes into. A guest configuration (ConfigMap) takes
// each value as decodeConfig turns its raw text.
#define KORVANE_PROXMOX_DECODED_TYPES(X) \
  X(std::vector<Guest>)                  \
  X(std::vector<GuestRef>)               \
  X(std::vector<Node>)                   \
  X(std::vector<Task>)                   \
  X(std::vector<Storage>)                \
  X(std::vector<ZFSPool>)                \
  X(std::vector<ReplicationJob>)         \
  X(std::vector<BackupJob>)              \
  X(Guest)                               \
  X(Node)                                \
  X(Task)                                \
  X(Storage)                             \
  X(ZFSPool)                             \
  X(ZFSVdev)                             \
  X(ZFSStatus)                           \
  X(ReplicationJob)                      \
  X(BackupJob)                           \
  X(Options)                             \
  X(ConfigMap)

// Decodes one whole JSON document (pvesh output) into out, which is reset
// first. A list destination takes an array, a record or map an object; null
// at the top leaves out empty. Anything after the value but white space is
// an error.
template <class T>
base::Status DecodeJSON(std::string_view text, T& out);

// Room after an answer's last byte that lets DecodeAnswer read it in place:
// a body reserved with it is not copied before decoding.
inline constexpr size_t kAnswerPadding = 64;

// A REST answer {"data": ...}: its data member (any letter case; the last
// one counts) decoded into out as DecodeJSON would. A body that is no JSON
// object fails in "antwort auswerten", a payload that does not fit out (or
// a missing data member) in "nutzdaten auswerten"; data null leaves out
// empty.
template <class T>
base::Status DecodeAnswer(const std::string& body, T& out);

#define KORVANE_PROXMOX_DECLARE(T)                                              \
  extern template base::Status DecodeJSON<T>(std::string_view, T&);          \
  extern template base::Status DecodeAnswer<T>(const std::string&, T&);
KORVANE_PROXMOX_DECODED_TYPES(KORVANE_PROXMOX_DECLARE)
#undef KORVANE_PROXMOX_DECLARE

// Task lists without the tasks that ended at or before endedAfter (a Unix
// time); running tasks stay, and 0 keeps the whole list. Every task is
// decoded and checked as in the whole list, with the same faults, but those
// left out cost no allocation. DecodeTasks reads the bare list (as pvesh
// prints it), DecodeTaskAnswer the REST answer.
base::Status DecodeTasks(std::string_view text, std::vector<Task>& out, int64_t endedAfter);
base::Status DecodeTaskAnswer(const std::string& body, std::vector<Task>& out, int64_t endedAfter);

// A list of records longer than this (a guest list of some 13,000 guests)
// is decoded one element at a time, with the same outcome: it then needs
// far less memory than its text, but a little more time.
inline constexpr size_t kLongListFrom = size_t{4} << 20;
// Moves that limit, so that tests and fuzzing can try the decoding element
// by element on short lists.
void SetLongListFrom(size_t bytes);

// Objects nest at most this deep (ZFS device trees, unknown values); deeper
// input is refused instead of recursing without bound.
inline constexpr int kMaxJSONDepth = 256;

}  // namespace korvane::proxmox
