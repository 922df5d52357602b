// UEFI variables as Linux shows them: one file per variable below the efivarfs root, named
// Name-guid, holding the 4-byte attributes and then the data. The files are immutable; a change is
// one write() of attributes and data with the flag cleared for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Tools/ApeiConfig/ToolStatus.h"

namespace ApeiConfig {

constexpr const char *EFIVARFS_ROOT = "/sys/firmware/efi/efivars";

struct VARIABLE_FILE {
  uint32_t              Attributes;
  std::vector<uint8_t>  Data;
};

// Checks that Root can hold the variables: a directory, and efivarfs itself when Root is the
// system's place (a test hands in a plain directory). Fails saying what is missing.
TOOL_STATUS CheckEfiVarFs (const std::string &Root);

// The file of a variable below Root; Guid as 16 bytes in memory order.
std::string VariableFilePath (const std::string &Root, const std::string &Name, const uint8_t (&Guid)[16]);

// The variable, or nothing when its file does not exist. Fails when it cannot be read.
TOOL_STATUS ReadVariableFile (const std::string &Path, std::optional<VARIABLE_FILE> &Variable);

// Writes attributes + data in one write(), clearing the immutable flag for it and setting it back.
// The firmware's refusal (Invalid argument, ...) is the failure.
TOOL_STATUS WriteVariableFile (const std::string &Path, uint32_t Attributes, const std::vector<uint8_t> &Data);

// Removes the variable's file (its immutable flag cleared first). Fails when there is none.
TOOL_STATUS DeleteVariableFile (const std::string &Path);

// Whether the file carries the immutable flag (false where the file system has no such flags).
bool IsImmutable (const std::string &Path);

// The 16 GUID bytes as efivarfs names them: 5d8a3d77-98c5-4548-b168-e516f936c310.
std::string GuidText (const uint8_t (&Guid)[16]);

}  // namespace ApeiConfig
