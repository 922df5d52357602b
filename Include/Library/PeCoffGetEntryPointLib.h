// Reads facts out of a PE/COFF image loaded in memory.
#pragma once

#include <Uefi/UefiBaseType.h>

// The PDB path from the image's CodeView debug entry, or NULL when there is none or the headers
// are not sound. Every read stays inside the image's declared size.
VOID *EFIAPI PeCoffLoaderGetPdbPointer (IN VOID *Pe32Data);
