// The trace of one situation: every platform call the module makes (with the status it got and the
// module function that made it), then what the situation leaves behind. Lines only, no addresses,
// so that two builds of the same behaviour print the same text.
#pragma once

#include <Uefi.h>

#include <string>
#include <vector>

namespace Emu::Compare {

// Hooks every service table slot and every function of the emulated protocols installed now, so
// that their calls are written to the trace while tracing is on. Call after the platform of a
// situation is built (and again after anything installs a new emulated protocol).
void HookPlatform ();

// Tracing on or off; off while the catalogue makes calls of its own.
void Tracing (bool On);

// While one lives, the catalogue's own calls are not traced.
struct UNTRACED {
  bool Was;
  UNTRACED ();
  ~UNTRACED ();
  UNTRACED (const UNTRACED &) = delete;
  UNTRACED &operator= (const UNTRACED &) = delete;
};

// One line of the trace, as it is.
void Line (const std::string &Text);

// Texts of values, as the trace shows them.
std::string StatusText (EFI_STATUS Status);
std::string GuidText (const EFI_GUID &Guid);
std::string HexText (const VOID *Data, UINTN Size);
std::string WideText (const CHAR16 *String);   // "(null)" for null; non-ASCII as \uXXXX
std::string NumberText (UINT64 Value);
// Addresses by the range they fall in ("map+0x10"): ranges named with NameRange (the flash map's,
// say); an address outside them is shown only as such, since it differs from run to run.
void NameRange (UINT64 Base, UINT64 Size, const std::string &Name);
std::string AddressText (UINT64 Address);

// What the situation leaves behind: status codes (debug and assertion records decoded), the
// variables, pool still held, handles with their protocols, events, runtime registrations.
void Finish ();

// Everything written since the last Take (), and forgotten.
std::string Take ();

}  // namespace Emu::Compare
