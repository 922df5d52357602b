// The DebugMessageConfig variable (and its fall-back GUID HOB) that sets the run-time debug level.
#pragma once

#include <Uefi/UefiBaseType.h>

#define DEBUG_MESSAGE_CONFIG_VARIABLE_NAME u"DebugMessageConfig"

// PresetLevel applies while CustomLevel is zero; otherwise each non-zero category byte adds its bit.
#pragma pack(1)
typedef struct {
  UINT8   PresetLevel;
  UINT8   Reserved[3];
  BOOLEAN CustomLevel;
  BOOLEAN Init;     // DEBUG_INIT
  BOOLEAN Warn;     // DEBUG_WARN
  BOOLEAN Load;     // DEBUG_LOAD
  BOOLEAN Fs;       // DEBUG_FS
  BOOLEAN Info;     // DEBUG_INFO
  BOOLEAN Dispatch; // DEBUG_DISPATCH
  BOOLEAN Variable; // DEBUG_VARIABLE
  BOOLEAN Bm;       // DEBUG_BM
  BOOLEAN BlkIo;    // DEBUG_BLKIO
  BOOLEAN Net;      // DEBUG_NET
  BOOLEAN Undi;     // DEBUG_UNDI
  BOOLEAN LoadFile; // DEBUG_LOADFILE
  BOOLEAN Event;    // DEBUG_EVENT
  BOOLEAN Gcd;      // DEBUG_GCD
  BOOLEAN Cache;    // DEBUG_CACHE
  BOOLEAN Verbose;  // DEBUG_VERBOSE
  BOOLEAN Error;    // DEBUG_ERROR
} DEBUG_MESSAGE_CONFIG;
#pragma pack()
TARNEL_CHECK_SIZE (DEBUG_MESSAGE_CONFIG, 22);
TARNEL_CHECK_OFFSET (DEBUG_MESSAGE_CONFIG, CustomLevel, 4);
TARNEL_CHECK_OFFSET (DEBUG_MESSAGE_CONFIG, Init, 5);
TARNEL_CHECK_OFFSET (DEBUG_MESSAGE_CONFIG, Error, 21);

// The fall-back HOB carries the level in the first 4 of its 8 data bytes.
#define DEBUG_MESSAGE_CONFIG_HOB_DATA_SIZE 8

inline EFI_GUID gDebugMessageConfigGuid = { 0x091aae73, 0x6d75, 0x479e, { 0x8d, 0x16, 0x8e, 0x38, 0xd8, 0xc8, 0x58, 0xc6 } };
