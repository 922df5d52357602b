// The HOB list that the PEI phase would have left: a hand-off table, GUID extension HOBs added by
// tests, and the end of the list, published in the configuration table under gEfiHobListGuid.
#include "Platform/Emulator/EmuInternal.h"

#include <Pi/PiHob.h>

namespace Emu {
namespace Internal {
namespace {

// The list never moves once published (the module keeps a pointer to it), so its room is fixed.
constexpr UINTN HOB_LIST_ROOM = 0x10000;

struct HOB_LIST {
  alignas (8) UINT8  Bytes[HOB_LIST_ROOM];
  UINTN              EndOffset;  // where the end-of-list HOB sits
};

HOB_LIST *mHobs;

EFI_HOB_HANDOFF_INFO_TABLE *Handoff ()
{
  return reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *> (mHobs->Bytes);
}

void WriteEnd ()
{
  auto *End = reinterpret_cast<EFI_HOB_GENERIC_HEADER *> (mHobs->Bytes + mHobs->EndOffset);
  *End = { EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof (EFI_HOB_GENERIC_HEADER), 0 };
  Handoff ()->EfiEndOfHobList = reinterpret_cast<UINTN> (End);
}

}  // namespace

void ResetHob ()
{
  delete mHobs;
  mHobs = new HOB_LIST {};
  EFI_HOB_HANDOFF_INFO_TABLE *Table = Handoff ();
  Table->Header  = { EFI_HOB_TYPE_HANDOFF, sizeof (EFI_HOB_HANDOFF_INFO_TABLE), 0 };
  Table->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Table->EfiMemoryBottom     = reinterpret_cast<UINTN> (mHobs->Bytes);
  Table->EfiMemoryTop        = Table->EfiMemoryBottom + HOB_LIST_ROOM;
  Table->EfiFreeMemoryTop    = Table->EfiMemoryTop;
  mHobs->EndOffset = sizeof (EFI_HOB_HANDOFF_INFO_TABLE);
  WriteEnd ();
  Table->EfiFreeMemoryBottom = Table->EfiEndOfHobList + sizeof (EFI_HOB_GENERIC_HEADER);
  BootServices ()->InstallConfigurationTable (&gEfiHobListGuid, mHobs->Bytes);
}

}  // namespace Internal

using namespace Internal;

void AddGuidHob (const EFI_GUID &Name, const VOID *Data, UINTN Size)
{
  EnsurePlatform ();
  UINTN Length = ALIGN_VALUE (sizeof (EFI_HOB_GUID_TYPE) + Size, 8);
  if ((Length > MAX_UINT16) || (mHobs->EndOffset + Length + sizeof (EFI_HOB_GENERIC_HEADER) > HOB_LIST_ROOM)) {
    Fail ("AddGuidHob: no room for a HOB of " + std::to_string (Size) + " bytes");
    return;
  }
  auto *Hob = reinterpret_cast<EFI_HOB_GUID_TYPE *> (mHobs->Bytes + mHobs->EndOffset);
  Hob->Header = { EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16> (Length), 0 };
  Hob->Name   = Name;
  UINT8 *Payload = reinterpret_cast<UINT8 *> (Hob + 1);
  std::memset (Payload, 0, Length - sizeof (EFI_HOB_GUID_TYPE));
  if (Size != 0) {
    std::memcpy (Payload, Data, Size);
  }
  mHobs->EndOffset += Length;
  WriteEnd ();
  Handoff ()->EfiFreeMemoryBottom = Handoff ()->EfiEndOfHobList + sizeof (EFI_HOB_GENERIC_HEADER);
}

VOID *HobList ()
{
  EnsurePlatform ();
  return mHobs->Bytes;
}

}  // namespace Emu
