// The settings of the APEI Configuration page as apeiconfig knows them: read from the form package
// the driver registers and the texts it is built from, so the command shows and checks what the
// page does and cannot drift from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Tools/ApeiConfig/ToolStatus.h"

namespace ApeiConfig {


struct CHOICE {
  std::string  Text;
  uint64_t     Value;
};

// Grayed out while another question holds a value (the page's EQ_ID_VAL condition).
struct GRAY_OUT {
  uint16_t  QuestionId;
  uint64_t  Value;
};

// One one-of question of the ApeiConfig store.
struct SETTING {
  std::string              Name;         // the prompt, as the page shows it
  uint16_t                 QuestionId;
  size_t                   Offset;       // in the record
  size_t                   Width;        // bytes, little-endian
  std::vector<CHOICE>      Choices;      // in the page's order
  uint64_t                 Default;      // the standard default (0 when the form gives none)
  std::optional<GRAY_OUT>  GrayOut;
};

struct PAGE_FORM {
  std::string           VariableName;    // the buffer varstore's name
  uint8_t               VariableGuid[16];
  size_t                RecordSize;
  std::vector<SETTING>  Settings;        // in the page's order
};

// Reads a form package array (UINT32 length, then the package) for the varstore named
// VariableName. Fails for a form it cannot read, and for a question on that store that the
// command would not check as the driver does (anything but a one-of, or one under a condition
// other than gray-out).
TOOL_STATUS ReadForm (const uint8_t *PackageArray, const std::string &VariableName,
                      std::string (*Text) (uint16_t StringId), PAGE_FORM &Form);

// The driver's own page: its form package and its strings.
TOOL_STATUS ReadPage (PAGE_FORM &Form);

// The record that the page's defaults make.
std::vector<uint8_t> DefaultRecord (const PAGE_FORM &Form);

// A setting's value in a record (the record is RecordSize bytes).
uint64_t FieldValue (const SETTING &Setting, const std::vector<uint8_t> &Record);
void SetFieldValue (const SETTING &Setting, std::vector<uint8_t> &Record, uint64_t Value);

// The text of a setting's choice of that value, or nothing when no choice has it.
const CHOICE *ChoiceOf (const SETTING &Setting, uint64_t Value);

// Why the driver would refuse this record at its next start, one line per setting; empty when it
// accepts it. A record of another size is not refused: the driver replaces it (see SizeNote).
std::vector<std::string> Problems (const PAGE_FORM &Form, const std::vector<uint8_t> &Record);

// What the driver does with a record that is not RecordSize bytes; empty for one that is.
std::string SizeNote (const PAGE_FORM &Form, size_t Size);

// Applies "Name=Value" assignments (Value a choice's text or a number) to Record. Fails naming
// the setting and the allowed values when a name or value is unknown; Record is then unchanged.
TOOL_STATUS Assign (const PAGE_FORM &Form, std::vector<uint8_t> &Record, const std::vector<std::string> &Assignments);

}  // namespace ApeiConfig
