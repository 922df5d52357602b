// TEMPORARY. Placeholders for libraries and the driver entry that are not in the tree yet, so that
// the image links. None of them does the work of the real one: each library's author deletes its
// lines here when the library lands (a duplicate symbol makes that unmissable).
//
// THE IMAGE IS NOT USABLE while TarnelInit below is in this file: the driver's start-up does not
// exist yet, and the entry fails with EFI_UNSUPPORTED (which also runs the destructors).
#include "AutoGen.h"

// Not the driver: the image refuses to start until the real TarnelInit lands.
EFI_STATUS EFIAPI TarnelInit (IN EFI_HANDLE, IN EFI_SYSTEM_TABLE *) { return EFI_UNSUPPORTED; }
