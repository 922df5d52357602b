// The module's identity, kept apart from the entry lists so that code which reports status codes
// does not drag the whole module in with it.
#include <Library/ReportStatusCodeLib.h>

// The module's file GUID: the caller ID of every status code it reports.
EFI_GUID gEfiCallerIdGuid = { 0xdf6ea743, 0xb5a9, 0x42bc, { 0x8e, 0xb1, 0x11, 0x56, 0x28, 0x03, 0x6e, 0x6d } };
