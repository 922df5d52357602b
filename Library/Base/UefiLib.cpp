// Protocol notifications, variable reads into pool memory, and language matching.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolGuard.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

EFI_EVENT EFIAPI EfiCreateProtocolNotifyEvent (
  IN EFI_GUID           *ProtocolGuid,
  IN EFI_TPL             NotifyTpl,
  IN EFI_EVENT_NOTIFY    NotifyFunction,
  IN VOID *NotifyContext OPTIONAL,
  OUT VOID             **Registration)
{
  ASSERT (ProtocolGuid != nullptr);
  ASSERT (NotifyFunction != nullptr);
  ASSERT (Registration != nullptr);
  if ((ProtocolGuid == nullptr) || (NotifyFunction == nullptr) || (Registration == nullptr)) {
    return nullptr;
  }
  EFI_BOOT_SERVICES *CONST BootServices = gBS; // read once: nothing called below writes gBS
  EFI_EVENT                Event        = nullptr;
  EFI_STATUS               Status       = BootServices->CreateEvent (EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &Event);
  ASSERT_EFI_ERROR (Status);
  if (EFI_ERROR (Status)) {
    return nullptr;
  }

  VOID *Key = nullptr;
  Status    = BootServices->RegisterProtocolNotify (ProtocolGuid, Event, &Key);
  ASSERT_EFI_ERROR (Status);
  if (EFI_ERROR (Status)) {
    BootServices->CloseEvent (Event);
    return nullptr;
  }
  *Registration = Key;

  // The kick: the notification runs once even for instances that were there before.
  BootServices->SignalEvent (Event);
  return Event;
}

// One probe for the libraries that behave differently in SMM. A refused InSmm counts as outside SMM.
BOOLEAN EFIAPI EfiInSmm (OUT EFI_SMM_BASE2_PROTOCOL **SmmBase)
{
  BOOLEAN InSmm = FALSE;
  if (!EFI_ERROR (gBS->LocateProtocol (&gEfiSmmBase2ProtocolGuid, nullptr, reinterpret_cast<VOID **> (SmmBase)))) {
    (*SmmBase)->InSmm (*SmmBase, &InSmm);
  }
  return InSmm;
}

EFI_STATUS EFIAPI GetVariable2 (IN CONST CHAR16 *Name, IN CONST EFI_GUID *Guid, OUT VOID **Value, OUT UINTN *Size OPTIONAL)
{
  ASSERT (Name != nullptr);
  ASSERT (Guid != nullptr);
  ASSERT (Value != nullptr);
  if ((Name == nullptr) || (Guid == nullptr) || (Value == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  UINTN      DataSize = 0;
  EFI_STATUS Status   = gRT->GetVariable (const_cast<CHAR16 *> (Name), const_cast<EFI_GUID *> (Guid), nullptr, &DataSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    // A probe of size 0 that does not ask for more room has told nothing usable.
    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }

  POOL_GUARD<UINT8> Buffer (AllocateZeroPool (DataSize + sizeof (CHAR16)));
  if (!Buffer) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN ReadSize = DataSize;
  Status         = gRT->GetVariable (const_cast<CHAR16 *> (Name), const_cast<EFI_GUID *> (Guid), nullptr, &ReadSize, Buffer.Get ());
  if (EFI_ERROR (Status)) {
    return Status;
  }

  *Value = Buffer.Release ();
  if (Size != nullptr) {
    *Size = ReadSize;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetEfiGlobalVariable2 (IN CONST CHAR16 *Name, OUT VOID **Value, OUT UINTN *Size OPTIONAL)
{
  return GetVariable2 (Name, &gEfiGlobalVariableGuid, Value, Size);
}

namespace {

// One language of a list: where it starts and how long it is.
struct LANGUAGE {
  const CHAR8 *Start;
  UINTN        Length;
};

// The language at List (after any separators) and, in Next, where the one after it begins.
LANGUAGE NextLanguage (const CHAR8 *List, bool Iso639, const CHAR8 **Next)
{
  while (!Iso639 && (*List == ';')) {
    List++;
  }
  UINTN Length = 0;
  while ((List[Length] != '\0') && (Iso639 ? (Length < 3) : (List[Length] != ';'))) {
    Length++;
  }
  *Next = List + Length;
  return { List, Length };
}

// RFC 4646 tags are the same whatever the case of their letters ("en-us" is "en-US"): two
// characters that differ only in bit 5 are the same letter when one of them is a-z.
bool SameTag (const CHAR8 *First, const CHAR8 *Second, UINTN Length)
{
  for (UINTN Index = 0; Index < Length; Index++) {
    UINT8 Difference = (UINT8)(First[Index] ^ Second[Index]);
    if ((Difference != 0) && ((Difference != 0x20) || ((UINT8)((First[Index] | 0x20) - 'a') >= 26))) {
      return false;
    }
  }
  return true;
}

// The supported language equal to the first Length characters of Wanted, or an empty one.
LANGUAGE FindSupported (const CHAR8 *Supported, bool Iso639, const CHAR8 *Wanted, UINTN Length)
{
  const CHAR8 *Rest = Supported;
  while (true) {
    LANGUAGE Candidate = NextLanguage (Rest, Iso639, &Rest);
    if (Candidate.Length == 0) {
      return { nullptr, 0 };
    }
    if ((Candidate.Length == Length) &&
        (Iso639 ? (AsciiStrnCmp (Candidate.Start, Wanted, Length) == 0) : SameTag (Candidate.Start, Wanted, Length)))
    {
      return Candidate;
    }
  }
}

LANGUAGE BestInList (const CHAR8 *Supported, bool Iso639, const CHAR8 *List)
{
  const CHAR8 *Rest = List;
  while (true) {
    LANGUAGE Wanted = NextLanguage (Rest, Iso639, &Rest);
    if (Wanted.Length == 0) {
      return { nullptr, 0 };
    }
    for (UINTN Length = Wanted.Length; Length > 0;) {
      LANGUAGE Found = FindSupported (Supported, Iso639, Wanted.Start, Length);
      if (Found.Length != 0) {
        return Found;
      }
      if (Iso639) {
        break;
      }
      // Shorten to the last '-' boundary: "en-US-x" -> "en-US" -> "en".
      do {
        Length--;
      } while ((Length > 0) && (Wanted.Start[Length] != '-'));
    }
  }
}

} // namespace

CHAR8 *EFIAPI GetBestLanguage (IN CONST CHAR8 *SupportedLanguages, IN UINTN Iso639Language, ...)
{
  ASSERT (SupportedLanguages != nullptr);
  if (SupportedLanguages == nullptr) {
    return nullptr;
  }

  va_list Args;
  va_start (Args, Iso639Language);
  LANGUAGE Best = { nullptr, 0 };
  for (const CHAR8 *List = va_arg (Args, const CHAR8 *); List != nullptr; List = va_arg (Args, const CHAR8 *)) {
    Best = BestInList (SupportedLanguages, Iso639Language != 0, List);
    if (Best.Length != 0) {
      break;
    }
  }
  va_end (Args);

  if (Best.Length == 0) {
    return nullptr;
  }
  auto *Copy = static_cast<CHAR8 *> (AllocateZeroPool (Best.Length + 1));
  if (Copy != nullptr) {
    CopyMem (Copy, Best.Start, Best.Length);
  }
  return Copy;
}
