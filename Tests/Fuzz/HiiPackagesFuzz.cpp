// libFuzzer target: HiiAddPackages over package arrays of any content and length, then what the
// library builds on a registration: HiiGetHiiHandles with and without a GUID,
// GetHandlePackageListGuid and HiiRemovePackages.
//
// Input: a flags byte (bit 0: register for a driver handle with a device path), the package-list
// GUID (16 bytes), then up to four arrays, each a one-byte count of package bytes, those bytes,
// and a 32-bit array length that is used when it does not exceed what the array holds (else the
// array's true length). Each array lies in a buffer of exactly its own size.
#include <Uefi.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Protocol/HiiDatabase.h>

#include "Library/UefiHiiLib/HiiLibInternal.h"
#include "Platform/Emulator/HiiDatabase.h"
#include "Tests/Fuzz/FuzzSupport.h"

#include <memory>

namespace {

constexpr const char *TARGET = "HiiPackagesFuzz";

using Fuzz::BYTES;
using Fuzz::Check;

constexpr size_t MAX_ARRAYS = 4;

// What the library hands the database: the list it built, PackageLength bytes of it.
EFI_HII_DATABASE_NEW_PACK mDatabaseNew;
BYTES                     mHanded;

EFI_STATUS EFIAPI RecordingNewPackageList (CONST EFI_HII_DATABASE_PROTOCOL *This, CONST EFI_HII_PACKAGE_LIST_HEADER *List,
                                           CONST EFI_HANDLE Driver, EFI_HII_HANDLE *Handle)
{
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *> (List);
  mHanded.assign (Bytes, Bytes + List->PackageLength);
  return mDatabaseNew (This, List, Driver, Handle);
}

bool Contains (EFI_HII_HANDLE *Handles, EFI_HII_HANDLE Wanted)
{
  for (UINTN Index = 0; Handles[Index] != nullptr; Index++) {
    if (Handles[Index] == Wanted) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const UINT8 *Data, size_t Size)
{
  Fuzz::INPUT In (Data, Size);
  UINT8       Flags = In.Byte ();
  EFI_GUID    Guid  = In.Guid ();

  std::unique_ptr<UINT8[]> Arrays[MAX_ARRAYS];
  UINT8                    *Pointers[MAX_ARRAYS + 1] = {};
  BYTES                    Expected;   // the packages as the built list carries them
  bool                     Refused = false;
  for (size_t Index = 0; (Index < MAX_ARRAYS) && In.More (); Index++) {
    BYTES  Package = In.Piece ();
    UINT32 Length  = In.U32 ();
    UINT32 Room    = (UINT32)(Package.size () + sizeof (UINT32));
    Length         = (Length <= Room) ? Length : Room;
    Arrays[Index].reset (new UINT8[Room]);
    std::memcpy (Arrays[Index].get (), &Length, sizeof (Length));
    std::copy (Package.begin (), Package.end (), Arrays[Index].get () + sizeof (UINT32));
    Pointers[Index] = Arrays[Index].get ();
    // An array length below its own four bytes can describe no package.
    Refused = Refused || (Length < sizeof (UINT32));
    if (Length >= sizeof (UINT32)) {
      Expected.insert (Expected.end (), Package.begin (), Package.begin () + (Length - sizeof (UINT32)));
    }
  }

  Fuzz::SharedPlatform ();
  if (mDatabaseNew == nullptr) {
    mDatabaseNew                 = gHiiDatabase->NewPackageList;
    gHiiDatabase->NewPackageList = RecordingNewPackageList;
  }
  mHanded.clear ();
  EFI_HANDLE Driver = (Flags & 1) ? Fuzz::DriverHandle () : nullptr;

  // The list that should reach the database: header, the packages in argument order, end.
  BYTES List (sizeof (EFI_HII_PACKAGE_LIST_HEADER), 0);
  std::memcpy (List.data (), &Guid, sizeof (Guid));
  List.insert (List.end (), Expected.begin (), Expected.end ());
  UINT32 End = sizeof (EFI_HII_PACKAGE_HEADER) | ((UINT32)EFI_HII_PACKAGE_END << 24);
  List.insert (List.end (), reinterpret_cast<UINT8 *> (&End), reinterpret_cast<UINT8 *> (&End) + sizeof (End));
  UINT32 ListLength = (UINT32)List.size ();
  std::memcpy (&List[offsetof (EFI_HII_PACKAGE_LIST_HEADER, PackageLength)], &ListLength, sizeof (ListLength));
  bool Accepted = !Refused && !Expected.empty () && Fuzz::ReadPackageList (List.data (), List.size ()).has_value ();

  EFI_HII_HANDLE HiiHandle = HiiAddPackages (&Guid, Driver, Pointers[0], Pointers[1], Pointers[2], Pointers[3], Pointers[4]);
  Check (TARGET, (HiiHandle != nullptr) == Accepted, std::string ("HiiAddPackages ") + ((HiiHandle != nullptr) ? "registered" : "refused") +
                                                       " a list of " + std::to_string (Expected.size ()) + " package bytes");
  Check (TARGET, Emu::HiiPackageListCount () == (Accepted ? 1u : 0u), "registered lists");
  if (HiiHandle == nullptr) {
    Fuzz::ExpectPlatformClean (TARGET);
    return 0;
  }

  // The database was handed the list as built (it keeps it in its own order), and can export it.
  Check (TARGET, mHanded == List, "the registered list is not the packages in argument order");
  UINTN ExportSize = 0;
  gHiiDatabase->ExportPackageLists (gHiiDatabase, HiiHandle, &ExportSize, nullptr);
  BYTES Exported (ExportSize);
  Check (TARGET, gHiiDatabase->ExportPackageLists (gHiiDatabase, HiiHandle, &ExportSize,
                                                   reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *> (Exported.data ())) == EFI_SUCCESS,
         "export of the registered list");
  Check (TARGET, (Exported.size () >= sizeof (EFI_HII_PACKAGE_LIST_HEADER)) && (std::memcmp (Exported.data (), &Guid, sizeof (Guid)) == 0),
         "the exported list under another GUID");

  EFI_GUID Read;
  Check (TARGET, (GetHandlePackageListGuid (HiiHandle, &Read) == EFI_SUCCESS) && (std::memcmp (&Read, &Guid, sizeof (Guid)) == 0),
         "GetHandlePackageListGuid");
  for (const EFI_GUID *Filter : { static_cast<const EFI_GUID *> (nullptr), static_cast<const EFI_GUID *> (&Guid) }) {
    EFI_HII_HANDLE *Handles = HiiGetHiiHandles (Filter);
    Check (TARGET, (Handles != nullptr) && Contains (Handles, HiiHandle), "HiiGetHiiHandles misses the list");
    Check (TARGET, (Handles[0] == HiiHandle) && (Handles[1] == nullptr), "HiiGetHiiHandles lists more than the one list");
    FreePool (Handles);
  }
  EFI_GUID Other = Guid;
  Other.Data1 ^= 1;
  Check (TARGET, HiiGetHiiHandles (&Other) == nullptr, "HiiGetHiiHandles with another GUID");

  HiiRemovePackages (HiiHandle);
  Check (TARGET, Emu::HiiPackageListCount () == 0, "HiiRemovePackages left the list");
  Check (TARGET, Emu::Assertions ().empty (), "assertion on a sound registration: " +
                                                (Emu::Assertions ().empty () ? std::string () : Emu::Assertions ().front ().Description));
  Fuzz::ExpectPlatformClean (TARGET);
  return 0;
}
