// The guest configuration keys that Proxmox VE knows, with the JSON type in which
// the API returns each of them. Integers and booleans come back as JSON numbers;
// everything else (disk and network lines, agent, startup, cpulimit) as texts.
// memory of QEMU guests is an integer before 8.1 and a text from 8.1 on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pvesim {

enum class KeyType { Text, Integer, Boolean, Decimal, Memory };

// nullopt: the key is not part of the guest configuration schema.
std::optional<KeyType> ConfigKeyType(std::string_view kind, std::string_view key);

// True for keys that hold a volume (disk, mount point, EFI or TPM state).
bool IsVolumeKey(std::string_view kind, std::string_view key);

// Normalises value for a key of that type. On a value that does not fit, returns
// nullopt and sets error to Proxmox VE's text ("type check ('integer') failed - got 'x'").
std::optional<std::string> NormaliseValue(KeyType type, std::string_view value, std::string& error);

}  // namespace pvesim
