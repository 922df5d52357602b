// The real-firmware harness: an EFI application that loads TarnelDxe.efi in OVMF and drives it
// through the firmware's own services, printing machine-readable lines on the serial console.
#pragma once

#include <Uefi.h>
#include <Uefi/UefiHii.h>

// Console.cpp: harness output goes straight to the first serial port, so it works at any task
// priority level and reaches the log untouched by the firmware's terminal emulation.
VOID HarnessWrite (IN CONST CHAR8 *Text, IN UINTN Length);
VOID HarnessPrint (IN CONST CHAR8 *Format, ...);
// While held, output is kept in memory and written on release: an interactive browser owns the
// terminal and lines written into its screen would garble it.
VOID HarnessHoldOutput (IN BOOLEAN Hold);

// StatusCodeLog.cpp: prints every debug and assertion record reported by anyone as text.
EFI_STATUS StatusCodeLogStart (VOID);
VOID       StatusCodeLogStop (VOID);

// Screen.cpp: a recording console in front of the firmware's, so the page the browser draws can
// be printed as text; keys come from a script (or from the real keyboard when Keys is NULL).
EFI_STATUS ScreenCaptureStart (IN CONST CHAR8 *Keys OPTIONAL);
VOID       ScreenCaptureStop (VOID);
VOID       ScreenDump (IN CONST CHAR8 *Name);

// The driver's file GUID: the name of its firmware file and the caller ID of its reports.
inline constexpr EFI_GUID gHarnessDriverFileGuid = { 0xdf6ea743, 0xb5a9, 0x42bc, { 0x8e, 0xb1, 0x11, 0x56, 0x28, 0x03, 0x6e, 0x6d } };

// Steps.cpp: one scenario step per line of the scenario file.
EFI_STATUS RunStep (IN CHAR8 *Line);
VOID       StepsCleanup (VOID);

// FidelityStep.cpp: the fidelity catalogue, "fidelity [PREFIX]".
EFI_STATUS StepFidelity (IN CONST CHAR8 *Args);

// Files on the boot disk (HarnessMain.cpp). The buffer is pool memory owned by the caller.
EFI_STATUS ReadBootFile (IN CONST CHAR16 *Path, OUT VOID **Buffer, OUT UINTN *Size);
