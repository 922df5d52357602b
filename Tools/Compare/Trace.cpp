// Hooks in front of every service of the emulated platform: each call the module makes while
// tracing is on becomes one line, "call NAME(ARGUMENTS) = STATUS [OUTPUTS]", with the innermost
// two module functions in a column of its own ("\t@Function<Caller") so that moved calls can be told apart
// from changed ones. Nested calls (notifications, the routing calling the module back) are indented.
#include "Tools/Compare/Trace.h"

#include "Platform/Emulator/Emulator.h"
#include "Platform/Emulator/Pavo.h"
#include "Platform/Emulator/Smm.h"

#include <Pi/PiSmmCis.h>
#include <Protocol/DebugMask.h>
#include <Protocol/DevicePath.h>
#include <Protocol/GetPcdInfo.h>
#include <Protocol/Hash.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>
#include <Protocol/PavoService.h>
#include <Protocol/PiPcd.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmVariable.h>
#include <Protocol/StatusCode.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <type_traits>

namespace Emu::Compare {
namespace {

// A named span of addresses that AddressText turns into "Name+offset". Spans are added by
// NameRange and searched in the order they were added.
struct RANGE {
  UINT64       Base;
  UINT64       Size;
  std::string  Name;
};

// The one shared state of the tracer. Hooks append to Lines through Enter and complete their own
// line through Leave; Line, Finish and Take work on the same list.
struct STATE {
  std::vector<RANGE>        Ranges;
  bool                      On = false;
  // Number of traced calls that have started and not yet returned; each one indents a new line by
  // two spaces. Only traced calls raise and lower it, so it stays balanced when tracing is
  // switched during a call.
  UINTN                     Depth = 0;
  std::vector<std::string>  Lines;
};

// Allocated once and never freed, so a hook that still runs while static objects are being
// destroyed finds a live state.
STATE &mState = *new STATE;

// A call's line is made when it starts (so nested calls follow it) and completed when it returns.
struct OPEN {
  // False means that Enter made no line, and Leave then does nothing. The decision is taken once
  // per call and kept here, because mState.On may have changed by the time the call returns.
  bool    Traced = false;
  // Position of the line in mState.Lines. An index is kept and not a reference, since nested calls
  // push lines and may move the vector's storage.
  size_t  Index = 0;
  std::string Caller;
};

// Starts the line of a call and returns what Leave needs to finish it. Every Enter must be paired
// with one Leave on the same OPEN, or Depth stays raised and later lines are indented too far.
OPEN Enter (const char *Name, const std::string &Arguments)
{
  OPEN Open;
  if (!mState.On) {
    return Open;
  }
  Open.Traced = true;
  // Read before the push, so that it is the index the new line is about to get.
  Open.Index  = mState.Lines.size ();
  Open.Caller = InnermostCallers (2);   // the function that called, and its caller
  // The line is written at the caller's depth and Depth is raised only afterwards, so just the
  // nested calls move in. With Depth 2 the line starts with four spaces, and calls made from
  // within it with six.
  mState.Lines.push_back (std::string (mState.Depth * 2, ' ') + "call " + Name + "(" + Arguments + ")");
  mState.Depth++;
  return Open;
}

// Completes the line begun by Enter, for example "call Stall(0)" style text, with the result and
// the caller column. Nested calls have their lines after it by then, which is why it goes back by
// index and does not append at the end.
void Leave (const OPEN &Open, const std::string &Result)
{
  if (!Open.Traced) {
    return;
  }
  mState.Depth--;
  std::string &Text = mState.Lines[Open.Index];
  Text += " = " + Result + "\t@" + (Open.Caller.empty () ? "-" : Open.Caller);
}

// Wraps a string literal so that it can be a template argument. Text must stay public, as the
// language demands of such a class type, and N counts the terminating null, which Is relies on.
template <size_t N>
struct NAME {
  char Text[N];
  constexpr NAME (const char (&String)[N]) { std::copy_n (String, N, Text); }
};

template <NAME Name, size_t M>
constexpr bool Is (const char (&Other)[M])
{
  // Both views end at the first null, so literals of different array sizes can be compared, and
  // the result is known at compile time for use in if constexpr.
  return std::string_view (Name.Text) == std::string_view (Other);
}

std::string WideOrNull (const CHAR16 *String) { return WideText (String); }

std::u16string WideString (const CHAR16 *String)
{
  std::u16string Text;
  // Null gives an empty string. The limit of 0x10000 characters ends the walk on a string that
  // lacks its terminator; WideText uses the same limit.
  for (UINTN Index = 0; (String != nullptr) && (Index < 0x10000) && (String[Index] != 0); Index++) {
    Text.push_back (String[Index]);
  }
  return Text;
}

std::string AsciiText (const CHAR8 *String)
{
  // A null pointer prints as (null) without quotes, so it stays distinct from an empty string,
  // which prints as a pair of quotes.
  return (String == nullptr) ? "(null)" : "\"" + std::string (String) + "\"";
}

// Shows only whether the pointer is null. An address could differ between two runs that otherwise
// behave alike, and would then show up as a difference.
std::string PointerText (const VOID *Pointer) { return (Pointer == nullptr) ? "null" : "ptr"; }

// Where Progress points, as an index into the string the caller passed.
std::string ProgressText (const CHAR16 *Start, CHAR16 **Progress)
{
  if (Progress == nullptr) {
    return "progress=(none)";
  }
  if (*Progress == nullptr) {
    return "progress=null";
  }
  // The upper bound is inclusive: a pointer at the terminating null means that the whole string
  // was consumed. For a string of 12 characters that gives progress=12, while 13 is reported as
  // elsewhere.
  if ((Start == nullptr) || (*Progress < Start) || (*Progress > Start + WideString (Start).size ())) {
    return "progress=elsewhere";
  }
  return "progress=" + std::to_string (*Progress - Start);
}

std::string EventName (const std::vector<std::string> &Before, const std::vector<std::string> &After)
{
  // The one entry in which the two lists differ.
  for (size_t Index = 0; Index < std::max (Before.size (), After.size ()); Index++) {
    // Expects lists that differ by one entry and keep the order of the others. From A,B,C to A,C
    // the first mismatch is at index 1, and the longer list, Before, names B as the event closed.
    // An event added at the end is found when Index runs past the shorter list.
    if ((Index >= Before.size ()) || (Index >= After.size ()) || (Before[Index] != After[Index])) {
      return (Before.size () > After.size ()) ? Before[Index] : After[Index];
    }
  }
  return "?";
}

// What a call shows of its arguments before it runs, and of its outputs after.
template <NAME Name, typename... A>
std::string Arguments (std::tuple<A...> &Args)
{
  using std::get;
  // The choice must be made with if constexpr: branches not taken are discarded, so an index such
  // as get<5> need not exist in the tuples of other services. A service without a branch gets
  // empty parentheses.
  if constexpr (Is<Name> ("AllocatePool")) {
    return NumberText (get<0> (Args)) + "," + NumberText (get<1> (Args));
  } else if constexpr (Is<Name> ("FreePool")) {
    // The size has to be asked for before the call runs, while the block still exists.
    std::optional<UINTN> Size = PoolBlockSize (get<0> (Args));
    return Size ? "size=" + NumberText (*Size) : std::string ("not a pool block");
  } else if constexpr (Is<Name> ("GetVariable") || Is<Name> ("SmmGetVariable")) {
    // The size is both input and output, so the caller's value is only visible before the call.
    // Together with the null or non-null data pointer it tells a query for the size from a real
    // read.
    return WideOrNull (get<0> (Args)) + "," + (get<1> (Args) ? GuidText (*get<1> (Args)) : "null") + ",size=" +
           (get<3> (Args) ? NumberText (*get<3> (Args)) : "null") + "," + PointerText (get<4> (Args));
  } else if constexpr (Is<Name> ("SetVariable") || Is<Name> ("SmmSetVariable")) {
    return WideOrNull (get<0> (Args)) + "," + (get<1> (Args) ? GuidText (*get<1> (Args)) : "null") + ",attr=" +
           NumberText (get<2> (Args)) + "," + ((get<4> (Args) != nullptr) ? HexText (get<4> (Args), get<3> (Args)) : "null");
  } else if constexpr (Is<Name> ("LocateProtocol") || Is<Name> ("SmmLocateProtocol")) {
    return (get<0> (Args) ? GuidText (*get<0> (Args)) : "null") + "," + PointerText (get<1> (Args));
  } else if constexpr (Is<Name> ("HandleProtocol") || Is<Name> ("UninstallProtocolInterface") ||
                       Is<Name> ("SmmHandleProtocol")) {
    return (get<1> (Args) ? GuidText (*get<1> (Args)) : "null");
  } else if constexpr (Is<Name> ("InstallProtocolInterface") || Is<Name> ("SmmInstallProtocolInterface")) {
    // A handle that is null on input asks for a new one. The call fills it in, so the difference
    // can only be seen beforehand.
    return std::string ((get<0> (Args) && *get<0> (Args)) ? "handle," : "new,") + (get<1> (Args) ? GuidText (*get<1> (Args)) : "null");
  } else if constexpr (Is<Name> ("RegisterProtocolNotify") || Is<Name> ("SmmRegisterProtocolNotify")) {
    return (get<0> (Args) ? GuidText (*get<0> (Args)) : "null");
  } else if constexpr (Is<Name> ("LocateHandleBuffer") || Is<Name> ("LocateHandle")) {
    return NumberText (get<0> (Args)) + "," + (get<1> (Args) ? GuidText (*get<1> (Args)) : "null");
  } else if constexpr (Is<Name> ("CreateEvent")) {
    return NumberText (get<0> (Args)) + "," + NumberText (get<1> (Args)) + "," + PointerText ((const VOID *)get<2> (Args));
  } else if constexpr (Is<Name> ("CreateEventEx")) {
    return NumberText (get<0> (Args)) + "," + NumberText (get<1> (Args)) + "," + PointerText ((const VOID *)get<2> (Args)) + "," +
           (get<4> (Args) ? GuidText (*get<4> (Args)) : "null");
  } else if constexpr (Is<Name> ("NewPackageList")) {
    return get<1> (Args) ? GuidText (get<1> (Args)->PackageListGuid) + ",length=" + NumberText (get<1> (Args)->PackageLength) : "null";
  } else if constexpr (Is<Name> ("ExportPackageLists")) {
    return PointerText (get<1> (Args)) + ",size=" + (get<2> (Args) ? NumberText (*get<2> (Args)) : "null");
  } else if constexpr (Is<Name> ("ListPackageLists")) {
    return NumberText (get<1> (Args)) + "," + (get<2> (Args) ? GuidText (*get<2> (Args)) : "null") + ",size=" +
           (get<3> (Args) ? NumberText (*get<3> (Args)) : "null");
  } else if constexpr (Is<Name> ("GetString")) {
    return AsciiText (get<1> (Args)) + ",id=" + NumberText (get<3> (Args)) + ",size=" + (get<5> (Args) ? NumberText (*get<5> (Args)) : "null");
  } else if constexpr (Is<Name> ("GetLanguages") || Is<Name> ("GetSecondaryLanguages")) {
    // The size is the last argument of both services, but GetSecondaryLanguages takes one argument
    // more, so the index is counted from the end of the tuple.
    return std::string ("size=") + (get<std::tuple_size_v<std::tuple<A...>> - 1> (Args) ? NumberText (*get<std::tuple_size_v<std::tuple<A...>> - 1> (Args)) : "null");
  } else if constexpr (Is<Name> ("ExtractConfig") || Is<Name> ("RouteConfig")) {
    return WideOrNull (get<1> (Args));
  } else if constexpr (Is<Name> ("BlockToConfig")) {
    return WideOrNull (get<1> (Args)) + "," + ((get<2> (Args) != nullptr) ? HexText (get<2> (Args), get<3> (Args)) : "null");
  } else if constexpr (Is<Name> ("ConfigToBlock")) {
    return WideOrNull (get<1> (Args)) + ",size=" + (get<3> (Args) ? NumberText (*get<3> (Args)) : "null");
  } else if constexpr (Is<Name> ("GetAltConfig")) {
    return WideOrNull (get<1> (Args)) + ",id=" + (get<5> (Args) ? NumberText (*get<5> (Args)) : "null");
  } else if constexpr (Is<Name> ("Get8") || Is<Name> ("Get16") || Is<Name> ("Get32") || Is<Name> ("Get64") || Is<Name> ("GetPtr") ||
                       Is<Name> ("GetBool") || Is<Name> ("GetSize")) {
    return (get<0> (Args) ? GuidText (*get<0> (Args)) : "null") + "," + NumberText (get<1> (Args));
  } else if constexpr (Is<Name> ("GetNextToken")) {
    return (get<1> (Args) ? NumberText (*get<1> (Args)) : "null");
  } else {
    return {};
  }
}

// A string the call handed out through Out, when it succeeded.
std::string Handed (EFI_STATUS Status, CHAR16 **Out)
{
  // The pointer behind Out is followed only on success, as a failed call need not have set it. The
  // text brings its own leading space, like the other outputs, so that nothing is added when there
  // is no string.
  return (!EFI_ERROR (Status) && (Out != nullptr)) ? " " + WideOrNull (*Out) : std::string ();
}

// Reads the outputs through the pointers in Args after the call has run. HOOK::Call does not use
// it for a call that was failed in turn.
template <NAME Name, typename... A>
std::string Outputs (std::tuple<A...> &Args, EFI_STATUS Status)
{
  using std::get;
  if constexpr (Is<Name> ("GetVariable") || Is<Name> ("SmmGetVariable")) {
    // The size is shown on failure too, because with EFI_BUFFER_TOO_SMALL it carries the size
    // needed. Attributes and data follow only on success, when the size also tells how many bytes
    // of the buffer may be read.
    std::string Text = std::string (" size=") + (get<3> (Args) ? NumberText (*get<3> (Args)) : "null");
    if (!EFI_ERROR (Status)) {
      Text += std::string (" attr=") + (get<2> (Args) ? NumberText (*get<2> (Args)) : "null");
      if ((get<4> (Args) != nullptr) && (get<3> (Args) != nullptr)) {
        Text += " " + HexText (get<4> (Args), *get<3> (Args));
      }
    }
    return Text;
  } else if constexpr (Is<Name> ("LocateProtocol") || Is<Name> ("HandleProtocol") || Is<Name> ("SmmLocateProtocol") ||
                       Is<Name> ("SmmHandleProtocol")) {
    return std::string (" ") + ((get<std::tuple_size_v<std::tuple<A...>> - 1> (Args) != nullptr) ? PointerText (*get<std::tuple_size_v<std::tuple<A...>> - 1> (Args)) : "null");
  } else if constexpr (Is<Name> ("LocateHandleBuffer")) {
    return std::string (" count=") + (get<3> (Args) ? NumberText (*get<3> (Args)) : "null");
  } else if constexpr (Is<Name> ("ExportPackageLists") || Is<Name> ("ListPackageLists")) {
    // The size is the last argument but one in both services: index 2 of four for
    // ExportPackageLists and index 3 of five for ListPackageLists.
    UINTN *Size = get<std::tuple_size_v<std::tuple<A...>> - 2> (Args);
    return std::string (" size=") + (Size ? NumberText (*Size) : "null");
  } else if constexpr (Is<Name> ("GetString")) {
    std::string Text = std::string (" size=") + (get<5> (Args) ? NumberText (*get<5> (Args)) : "null");
    if (!EFI_ERROR (Status) && (get<4> (Args) != nullptr)) {
      Text += " " + WideOrNull (get<4> (Args));
    }
    return Text;
  } else if constexpr (Is<Name> ("GetLanguages") || Is<Name> ("GetSecondaryLanguages")) {
    constexpr size_t Last = std::tuple_size_v<std::tuple<A...>> - 1;
    std::string Text = std::string (" size=") + (get<Last> (Args) ? NumberText (*get<Last> (Args)) : "null");
    if (!EFI_ERROR (Status) && (get<Last - 1> (Args) != nullptr)) {
      Text += " " + AsciiText (get<Last - 1> (Args));
    }
    return Text;
  } else if constexpr (Is<Name> ("ExtractConfig")) {
    return " " + ProgressText (get<1> (Args), get<2> (Args)) + Handed (Status, get<3> (Args));
  } else if constexpr (Is<Name> ("ExportConfig")) {
    return Handed (Status, get<1> (Args));
  } else if constexpr (Is<Name> ("RouteConfig")) {
    return " " + ProgressText (get<1> (Args), get<2> (Args));
  } else if constexpr (Is<Name> ("BlockToConfig")) {
    return " " + ProgressText (get<1> (Args), get<5> (Args)) + Handed (Status, get<4> (Args));
  } else if constexpr (Is<Name> ("ConfigToBlock")) {
    std::string Text = std::string (" size=") + (get<3> (Args) ? NumberText (*get<3> (Args)) : "null") + " " + ProgressText (get<1> (Args), get<4> (Args));
    if (!EFI_ERROR (Status) && (get<2> (Args) != nullptr) && (get<3> (Args) != nullptr)) {
      Text += " " + HexText (get<2> (Args), *get<3> (Args));
    }
    return Text;
  } else if constexpr (Is<Name> ("GetAltConfig")) {
    return Handed (Status, get<6> (Args));
  } else if constexpr (Is<Name> ("InSmm")) {
    return std::string (" ") + ((get<1> (Args) != nullptr) ? NumberText (*get<1> (Args)) : "null");
  } else if constexpr (Is<Name> ("GetNextToken")) {
    return std::string (" ") + (get<1> (Args) ? NumberText (*get<1> (Args)) : "null");
  } else {
    return {};
  }
}

// Services whose result is a value, not a status.
template <NAME Name>
constexpr bool Valued ()
{
  // Without an entry here a value would go through StatusText, and a Get8 that returns 0 would
  // read EFI_SUCCESS. A new hook that returns a plain number belongs in this list.
  return Is<Name> ("Get8") || Is<Name> ("Get16") || Is<Name> ("Get32") || Is<Name> ("Get64") || Is<Name> ("GetBool") ||
         Is<Name> ("GetSize") || Is<Name> ("GetSku");
}

// Left undefined, so that only the function pointer types matched by the specialization below can
// be hooked. The variadic services do not match it and go through Multiple.
template <typename FN, NAME Name>
struct HOOK;

// One replacement function and one saved original for each pair of function type and name. Two
// tables with a field of the same name and type would share Original, so the later Hook would
// overwrite the earlier one's pointer.
template <typename R, typename... A, NAME Name>
struct HOOK<R (*) (A...), Name> {
  // Set by Hook before Call is placed in the table, so it is never null when a service is called
  // through the table.
  static inline R (*Original) (A...) = nullptr;

  static R Call (A... Values)
  {
    // Copies the argument values, while pointers still lead to the caller's own memory. That is
    // how the same tuple serves for the inputs before the call and the outputs after it.
    std::tuple<A...> Args (Values...);
    // Enter checks On itself, but its arguments would be evaluated first. The test here spares
    // untraced calls the formatting and the reads through the caller's pointers.
    OPEN Open = mState.On ? Enter (Name.Text, Arguments<Name> (Args)) : OPEN {};
    std::vector<std::string> EventsBefore;
    UINTN                    RecordsBefore = 0;
    if constexpr (Is<Name> ("CloseEvent") || Is<Name> ("CreateEvent") || Is<Name> ("CreateEventEx")) {
      if (Open.Traced) {
        // A snapshot for EventName, which finds the event created or closed by comparing it with
        // the list after the call.
        EventsBefore = OpenEvents ();
      }
    }
    if constexpr (Is<Name> ("ReportStatusCode")) {
      RecordsBefore = StatusCodes ().size ();
    }
    // The call failed in turn answers without writing anything: its outputs are what the caller left there.
    bool Pending = Open.Traced && FailedCall ().empty ();
    if constexpr (std::is_void_v<R>) {
      Original (Values...);
      Leave (Open, "void");
    } else {
      R Result = Original (Values...);
      if (Open.Traced) {
        std::string Text;
        if constexpr (std::is_pointer_v<R>) {
          // This test comes first because GetPtr returns an address; only whether it is null goes
          // into the line.
          Text = PointerText (Result);
        } else if constexpr (Is<Name> ("Get64")) {
          Text = AddressText ((UINT64)Result);     // the flash map's address, say
        } else if constexpr (Valued<Name> ()) {
          Text = NumberText ((UINT64)Result);
        } else {
          Text = StatusText ((EFI_STATUS)Result);
          // FailedCall was empty before the call and is set now, so the failure happened during
          // it. The outputs are then left out, as nothing wrote them.
          if (Pending && !FailedCall ().empty ()) {
            Text += " (failed in turn)";
          } else if constexpr (std::is_same_v<R, EFI_STATUS>) {
            Text += Outputs<Name> (Args, Result);
          }
        }
        if constexpr (Is<Name> ("CloseEvent") || Is<Name> ("CreateEvent") || Is<Name> ("CreateEventEx")) {
          std::vector<std::string> EventsAfter = OpenEvents ();
          // A create or close that failed leaves the number of open events as it was, and no event
          // is named.
          if (EventsAfter.size () != EventsBefore.size ()) {
            Text += " event=" + EventName (EventsBefore, EventsAfter);
          }
        }
        if constexpr (Is<Name> ("ReportStatusCode")) {
          // Only a call that added a record may describe one; otherwise back() would return the
          // record of an earlier report.
          if (StatusCodes ().size () > RecordsBefore) {
            const STATUS_CODE_RECORD &Record = StatusCodes ().back ();
            Text += " type=" + NumberText (Record.Type) + " value=" + NumberText (Record.Value) + " instance=" + NumberText (Record.Instance) +
                    (Record.HasCallerId ? " caller=" + GuidText (Record.CallerId) : std::string (" caller=none"));
            if (Record.HasData) {
              Text += " header=" + NumberText (Record.HeaderSize) + " datatype=" + GuidText (Record.DataType) + " size=" + NumberText (Record.Data.size ());
            }
            if (!Record.Text.empty ()) {
              // The level is taken from the first four bytes of the data, copied with memcpy
              // because the byte buffer need not be aligned for a UINT32. With fewer than four
              // bytes it stays 0.
              UINT32 Level = 0;
              if (Record.Data.size () >= sizeof (Level)) {
                std::memcpy (&Level, Record.Data.data (), sizeof (Level));
              }
              // The text is widened character by character only to pass through WideText, which
              // escapes line breaks and quotes so that the message stays on one line.
              Text += " level=" + NumberText (Level) + " text=" + WideText (std::u16string (Record.Text.begin (), Record.Text.end ()).c_str ());
            } else if (Record.HasData) {
              Text += " data=" + HexText (Record.Data.data (), Record.Data.size ());
            }
          }
        }
        Leave (Open, Text);
      }
      return Result;
    }
  }
};

// Takes the type of a field out of a pointer to member, which gives Hook the function pointer type
// that selects its HOOK.
template <typename T>
struct MEMBER;
template <typename C, typename F>
struct MEMBER<F C::*> {
  using FN = F;
};

template <NAME Name, auto Field, typename TABLE>
void Hook (TABLE &Table)
{
  using H = HOOK<typename MEMBER<decltype (Field)>::FN, Name>;
  // Skips services the table leaves null and fields already hooked. Without the second test, a
  // repeated HookPlatform would save Call as its own Original and the next call would recurse
  // without end.
  if ((Table.*Field != nullptr) && (Table.*Field != &H::Call)) {
    H::Original  = Table.*Field;
    Table.*Field = &H::Call;
  }
}

// The spelling of the field becomes the service's name, both in the trace and in the comparisons
// of Arguments, Outputs and Valued, so the strings there must match the field names exactly.
#define HOOK_FIELD(Table, Type, Field) Hook<#Field, &Type::Field> (Table)

// The two variadic services: their guid/interface pairs are read up to the terminating null and
// passed on as they came.
constexpr size_t MAX_PAIRS = 8;
EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES    mInstallMultiple;
EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES  mUninstallMultiple;

template <typename MULTIPLE, typename HANDLE>
EFI_STATUS Multiple (const char *Name, MULTIPLE Original, HANDLE Handle, va_list Marker)
{
  // Starts out all null, so the entries after the last pair end the list for the original service.
  // With two pairs, Pairs[4] is the null guid at which it stops.
  VOID *Pairs[2 * MAX_PAIRS + 1] = {};
  std::string Text;
  // Installing takes a pointer to a handle, which may ask for a new one, while uninstalling takes
  // the handle itself; the type of Handle tells the two apart.
  if constexpr (std::is_same_v<HANDLE, EFI_HANDLE *>) {
    Text = (Handle && *Handle) ? "handle" : "new";
  } else {
    Text = Handle ? "handle" : "null";
  }
  for (size_t Index = 0; Index < MAX_PAIRS; Index++) {
    // The guid has to be tested before the interface is read, because the terminating null has no
    // interface after it.
    auto *Guid = va_arg (Marker, EFI_GUID *);
    if (Guid == nullptr) {
      break;
    }
    Pairs[2 * Index]     = Guid;
    Pairs[2 * Index + 1] = va_arg (Marker, VOID *);
    Text += "," + GuidText (*Guid);
  }
  OPEN Open = Enter (Name, Text);
  // A va_list cannot be handed on to a function that takes "...", so the entries are written out
  // one by one. The list must grow by hand with MAX_PAIRS; the last nullptr ends it when all eight
  // pairs are used.
  EFI_STATUS Status = Original (Handle, Pairs[0], Pairs[1], Pairs[2], Pairs[3], Pairs[4], Pairs[5], Pairs[6], Pairs[7], Pairs[8],
                                Pairs[9], Pairs[10], Pairs[11], Pairs[12], Pairs[13], Pairs[14], Pairs[15], nullptr);
  Leave (Open, StatusText (Status));
  return Status;
}

EFI_STATUS EFIAPI InstallMultiple (EFI_HANDLE *Handle, ...)
{
  va_list Marker;
  va_start (Marker, Handle);
  EFI_STATUS Status = Multiple ("InstallMultipleProtocolInterfaces", mInstallMultiple, Handle, Marker);
  va_end (Marker);
  return Status;
}

EFI_STATUS EFIAPI UninstallMultiple (EFI_HANDLE Handle, ...)
{
  va_list Marker;
  va_start (Marker, Handle);
  EFI_STATUS Status = Multiple ("UninstallMultipleProtocolInterfaces", mUninstallMultiple, Handle, Marker);
  va_end (Marker);
  return Status;
}

template <typename T>
T *Installed (const EFI_GUID &Guid)
{
  // Takes the interface from the first handle that carries the protocol, so further instances on
  // other handles are not hooked. Null means not installed, and HookPlatform then skips that
  // protocol.
  std::vector<EFI_HANDLE> Found = Handles (&Guid);
  if (Found.empty ()) {
    return nullptr;
  }
  return static_cast<T *> (InterfaceOn (Found.front (), Guid).value_or (nullptr));
}

}  // namespace

// Replaces the function pointers in the live tables and interfaces, so calls made through them
// pass the hooks from then on. Protocols have to be installed before it runs to be covered. It may
// run again, since fields already hooked are left alone, and then picks up what has been installed
// since.
void HookPlatform ()
{
  EFI_BOOT_SERVICES &Bs = *BootServices ();
#define BS(Field) HOOK_FIELD (Bs, EFI_BOOT_SERVICES, Field)
  BS (RaiseTPL); BS (RestoreTPL); BS (AllocatePages); BS (FreePages); BS (GetMemoryMap); BS (AllocatePool); BS (FreePool);
  BS (CreateEvent); BS (SetTimer); BS (WaitForEvent); BS (SignalEvent); BS (CloseEvent); BS (CheckEvent);
  BS (InstallProtocolInterface); BS (ReinstallProtocolInterface); BS (UninstallProtocolInterface); BS (HandleProtocol);
  BS (RegisterProtocolNotify); BS (LocateHandle); BS (LocateDevicePath); BS (InstallConfigurationTable); BS (LoadImage);
  BS (StartImage); BS (Exit); BS (UnloadImage); BS (ExitBootServices); BS (GetNextMonotonicCount); BS (Stall);
  BS (SetWatchdogTimer); BS (ConnectController); BS (DisconnectController); BS (OpenProtocol); BS (CloseProtocol);
  BS (OpenProtocolInformation); BS (ProtocolsPerHandle); BS (LocateHandleBuffer); BS (LocateProtocol); BS (CalculateCrc32);
  BS (CopyMem); BS (SetMem); BS (CreateEventEx);
#undef BS
  // The same guard as in Hook: saving InstallMultiple as its own original would make it call
  // itself forever.
  if (Bs.InstallMultipleProtocolInterfaces != InstallMultiple) {
    mInstallMultiple = Bs.InstallMultipleProtocolInterfaces;
    Bs.InstallMultipleProtocolInterfaces = InstallMultiple;
  }
  if (Bs.UninstallMultipleProtocolInterfaces != UninstallMultiple) {
    mUninstallMultiple = Bs.UninstallMultipleProtocolInterfaces;
    Bs.UninstallMultipleProtocolInterfaces = UninstallMultiple;
  }

  EFI_RUNTIME_SERVICES &Rt = *RuntimeServices ();
#define RT(Field) HOOK_FIELD (Rt, EFI_RUNTIME_SERVICES, Field)
  RT (GetTime); RT (SetTime); RT (GetWakeupTime); RT (SetWakeupTime); RT (SetVirtualAddressMap); RT (ConvertPointer);
  RT (GetVariable); RT (GetNextVariableName); RT (SetVariable); RT (GetNextHighMonotonicCount); RT (ResetSystem);
  RT (UpdateCapsule); RT (QueryCapsuleCapabilities); RT (QueryVariableInfo);
#undef RT

  PLATFORM_OWN_CALLS Own;
  if (auto *Database = Installed<EFI_HII_DATABASE_PROTOCOL> (gEfiHiiDatabaseProtocolGuid)) {
#define DB(Field) HOOK_FIELD (*Database, EFI_HII_DATABASE_PROTOCOL, Field)
    DB (NewPackageList); DB (RemovePackageList); DB (UpdatePackageList); DB (ListPackageLists); DB (ExportPackageLists);
    DB (RegisterPackageNotify); DB (UnregisterPackageNotify); DB (FindKeyboardLayouts); DB (GetKeyboardLayout);
    DB (SetKeyboardLayout); DB (GetPackageListHandle);
#undef DB
  }
  if (auto *Strings = Installed<EFI_HII_STRING_PROTOCOL> (gEfiHiiStringProtocolGuid)) {
#define ST(Field) HOOK_FIELD (*Strings, EFI_HII_STRING_PROTOCOL, Field)
    ST (NewString); ST (GetString); ST (SetString); ST (GetLanguages); ST (GetSecondaryLanguages);
#undef ST
  }
  if (auto *Routing = Installed<EFI_HII_CONFIG_ROUTING_PROTOCOL> (gEfiHiiConfigRoutingProtocolGuid)) {
#define CR(Field) HOOK_FIELD (*Routing, EFI_HII_CONFIG_ROUTING_PROTOCOL, Field)
    CR (ExtractConfig); CR (ExportConfig); CR (RouteConfig); CR (BlockToConfig); CR (ConfigToBlock); CR (GetAltConfig);
#undef CR
  }
  if (auto *Pcd = Installed<EFI_PCD_PROTOCOL> (gEfiPcdProtocolGuid)) {
#define PCD(Field) HOOK_FIELD (*Pcd, EFI_PCD_PROTOCOL, Field)
    PCD (SetSku); PCD (Get8); PCD (Get16); PCD (Get32); PCD (Get64); PCD (GetPtr); PCD (GetBool); PCD (GetSize);
    PCD (Set8); PCD (Set16); PCD (Set32); PCD (Set64); PCD (SetPtr); PCD (SetBool); PCD (GetNextToken); PCD (GetNextTokenSpace);
#undef PCD
  }
  if (auto *Info = Installed<GET_PCD_INFO_PROTOCOL> (gGetPcdInfoProtocolGuid)) {
    HOOK_FIELD (*Info, GET_PCD_INFO_PROTOCOL, GetInfo);
    HOOK_FIELD (*Info, GET_PCD_INFO_PROTOCOL, GetInfoEx);
    HOOK_FIELD (*Info, GET_PCD_INFO_PROTOCOL, GetSku);
  }
  if (auto *Hash = Installed<EFI_HASH_PROTOCOL> (gEfiHashProtocolGuid)) {
    HOOK_FIELD (*Hash, EFI_HASH_PROTOCOL, GetHashSize);
    HOOK_FIELD (*Hash, EFI_HASH_PROTOCOL, Hash);
  }
  if (auto *Router = Installed<EFI_STATUS_CODE_PROTOCOL> (gEfiStatusCodeRuntimeProtocolGuid)) {
    HOOK_FIELD (*Router, EFI_STATUS_CODE_PROTOCOL, ReportStatusCode);
  }
  if (auto *Pavo = Installed<PAVO_SERVICE_PROTOCOL> (gPavoServiceProtocolGuid)) {
    HOOK_FIELD (*Pavo, PAVO_SERVICE_PROTOCOL, RegisterPointer);
    HOOK_FIELD (*Pavo, PAVO_SERVICE_PROTOCOL, UnregisterPointer);
  }
  if (auto *Base = Installed<EFI_SMM_BASE2_PROTOCOL> (gEfiSmmBase2ProtocolGuid)) {
    HOOK_FIELD (*Base, EFI_SMM_BASE2_PROTOCOL, InSmm);
    HOOK_FIELD (*Base, EFI_SMM_BASE2_PROTOCOL, GetSmstLocation);
  }
  if (EFI_SMM_SYSTEM_TABLE2 *Smst = SmmSystemTable ()) {
    VOID *Interface = nullptr;
    // On the first run this lookup comes before SmmLocateProtocol is hooked below, so it reaches
    // the original service directly and leaves no line.
    if (!EFI_ERROR (Smst->SmmLocateProtocol (&gEfiSmmVariableProtocolGuid, nullptr, &Interface)) && (Interface != nullptr)) {
      auto *Variable = static_cast<EFI_SMM_VARIABLE_PROTOCOL *> (Interface);
      HOOK_FIELD (*Variable, EFI_SMM_VARIABLE_PROTOCOL, SmmGetVariable);
      HOOK_FIELD (*Variable, EFI_SMM_VARIABLE_PROTOCOL, SmmGetNextVariableName);
      HOOK_FIELD (*Variable, EFI_SMM_VARIABLE_PROTOCOL, SmmSetVariable);
      HOOK_FIELD (*Variable, EFI_SMM_VARIABLE_PROTOCOL, SmmQueryVariableInfo);
    }
#define SMST(Field) HOOK_FIELD (*Smst, EFI_SMM_SYSTEM_TABLE2, Field)
    SMST (SmmInstallConfigurationTable); SMST (SmmAllocatePool); SMST (SmmFreePool); SMST (SmmAllocatePages); SMST (SmmFreePages);
    SMST (SmmInstallProtocolInterface); SMST (SmmUninstallProtocolInterface); SMST (SmmHandleProtocol);
    SMST (SmmRegisterProtocolNotify); SMST (SmmLocateHandle); SMST (SmmLocateProtocol);
#undef SMST
  }
}

void Tracing (bool On) { mState.On = On; }

// Turns tracing off for a scope and puts back the earlier setting, not simply on, so scopes can
// nest and may also be opened while tracing is off.
UNTRACED::UNTRACED () : Was (mState.On) { mState.On = false; }
UNTRACED::~UNTRACED () { mState.On = Was; }

// Adds a line whether tracing is on or not, which lets Finish write its report under UNTRACED. It
// takes the current indentation, so a line added during a traced call appears nested in it.
void Line (const std::string &Text) { mState.Lines.push_back (std::string (mState.Depth * 2, ' ') + Text); }

std::string StatusText (EFI_STATUS Status)
{
  // The position in the table is the error code without its top bit, so the entries for 29 and 30
  // must stay to keep the later names in place. For example 0x800000000000000E becomes index 14,
  // EFI_NOT_FOUND.
  static const char *const Errors[] = {
    "EFI_SUCCESS", "EFI_LOAD_ERROR", "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED", "EFI_BAD_BUFFER_SIZE", "EFI_BUFFER_TOO_SMALL",
    "EFI_NOT_READY", "EFI_DEVICE_ERROR", "EFI_WRITE_PROTECTED", "EFI_OUT_OF_RESOURCES", "EFI_VOLUME_CORRUPTED", "EFI_VOLUME_FULL",
    "EFI_NO_MEDIA", "EFI_MEDIA_CHANGED", "EFI_NOT_FOUND", "EFI_ACCESS_DENIED", "EFI_NO_RESPONSE", "EFI_NO_MAPPING", "EFI_TIMEOUT",
    "EFI_NOT_STARTED", "EFI_ALREADY_STARTED", "EFI_ABORTED", "EFI_ICMP_ERROR", "EFI_TFTP_ERROR", "EFI_PROTOCOL_ERROR",
    "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION", "EFI_CRC_ERROR", "EFI_END_OF_MEDIA", "EFI_29", "EFI_30", "EFI_END_OF_FILE",
    "EFI_INVALID_LANGUAGE", "EFI_COMPROMISED_DATA",
  };
  constexpr EFI_STATUS ErrorBit = (EFI_STATUS)1 << 63;
  if (Status == 0) {
    return Errors[0];
  }
  if (((Status & ErrorBit) != 0) && ((Status & ~ErrorBit) < ARRAY_SIZE (Errors))) {
    return Errors[Status & ~ErrorBit];
  }
  char Text[24];
  // Reached by warnings, which lack the top bit, and by error codes beyond the table; a warning of
  // 5 prints as 0x5.
  std::snprintf (Text, sizeof (Text), "0x%llx", static_cast<unsigned long long> (Status));
  return Text;
}

std::string GuidText (const EFI_GUID &Guid)
{
  char Text[40];
  std::snprintf (Text, sizeof (Text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Guid.Data1, Guid.Data2, Guid.Data3, Guid.Data4[0],
                 Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

std::string HexText (const VOID *Data, UINTN Size)
{
  if (Data == nullptr) {
    return "null";
  }
  // The byte count comes first, so that empty data shows as [0] and not as nothing; the bytes 01
  // 02 ff give [3]0102ff. There is no upper limit, so Size must not exceed what can be read at
  // Data.
  std::string Text = "[" + std::to_string (Size) + "]";
  const auto *Bytes = static_cast<const UINT8 *> (Data);
  for (UINTN Index = 0; Index < Size; Index++) {
    char Pair[3];
    std::snprintf (Pair, sizeof (Pair), "%02x", Bytes[Index]);
    Text += Pair;
  }
  return Text;
}

std::string WideText (const CHAR16 *String)
{
  if (String == nullptr) {
    return "(null)";
  }
  std::string Text = "\"";
  for (UINTN Index = 0; (Index < 0x10000) && (String[Index] != 0); Index++) {
    CHAR16 Char = String[Index];
    if ((Char >= 0x20) && (Char < 0x7F) && (Char != '\\') && (Char != '"')) {
      Text += static_cast<char> (Char);
    } else {
      char Escape[8];
      std::snprintf (Escape, sizeof (Escape), "\\u%04x", Char);
      Text += Escape;
    }
  }
  return Text + "\"";
}

std::string NumberText (UINT64 Value)
{
  char Text[24];
  // Values below ten look the same in decimal and hexadecimal and go without a prefix: 9 prints as
  // 9, 10 as 0xa. The cast gives both formats the argument type they expect.
  std::snprintf (Text, sizeof (Text), (Value < 10) ? "%llu" : "0x%llx", static_cast<unsigned long long> (Value));
  return Text;
}

void NameRange (UINT64 Base, UINT64 Size, const std::string &Name) { mState.Ranges.push_back ({ Base, Size, Name }); }

std::string AddressText (UINT64 Address)
{
  // Small values are taken as plain numbers and are never looked up in the ranges.
  if (Address < 0x10000) {
    return NumberText (Address);
  }
  for (const RANGE &Range : mState.Ranges) {
    // The start is compared first so that the subtraction cannot wrap. The end is inclusive, so a
    // pointer just past a range of size 0x1000 still prints as Name+0x1000; where two ranges
    // touch, the one added first gets the shared address.
    if ((Address >= Range.Base) && (Address - Range.Base <= Range.Size)) {
      return Range.Name + "+" + NumberText (Address - Range.Base);
    }
  }
  // An unknown address is reduced to a fixed word, so its value cannot make two traces differ.
  return "address";
}

// Adds the state left behind at the end of a run to the trace: assertions, variables, pool,
// handles, events, registrations and misuse. It must run before Take, which hands out the lines
// and empties the list.
void Finish ()
{
  // Keeps services called while the report is gathered from adding lines of their own; the earlier
  // setting returns at the end of the function.
  UNTRACED Quiet;
  PLATFORM_OWN_CALLS Own;
  for (const ASSERTION &Assertion : Assertions ()) {
    Line ("assertion " + Assertion.File + ":" + std::to_string (Assertion.Line) + " " + Assertion.Description);
  }
  std::vector<VARIABLE> Store = Variables ();
  // Sorted by name and then by the bytes of the guid, so the order in which variables were written
  // does not affect the report. The guid comparison only has to be consistent; its order has no
  // meaning.
  std::sort (Store.begin (), Store.end (), [] (const VARIABLE &A, const VARIABLE &B) {
    return (A.Name != B.Name) ? (A.Name < B.Name) : (std::memcmp (&A.Guid, &B.Guid, sizeof (EFI_GUID)) < 0);
  });
  for (const VARIABLE &Variable : Store) {
    Line ("variable " + WideText (reinterpret_cast<const CHAR16 *> (Variable.Name.c_str ())) + " " + GuidText (Variable.Guid) +
          " attr=" + NumberText (Variable.Attributes) + " " + HexText (Variable.Data.data (), Variable.Data.size ()));
  }
  POOL_STATS Pool = PoolStats ();
  Line ("pool held=" + NumberText (Pool.Outstanding) + " bytes=" + NumberText (Pool.OutstandingBytes));
  // The handles in database order, each with the protocols of interest on it.
  static const std::pair<const char *, const EFI_GUID *> Known[] = {
    { "ConfigAccess", &gEfiHiiConfigAccessProtocolGuid }, { "DevicePath", &gEfiDevicePathProtocolGuid },
    { "DebugMask", &gEfiDebugMaskProtocolGuid },          { "LoadedImage", &gEfiLoadedImageProtocolGuid },
  };
  for (EFI_HANDLE Handle : Handles ()) {
    std::string Text;
    for (const auto &[Name, Guid] : Known) {
      if (InterfaceOn (Handle, *Guid).has_value ()) {
        Text += std::string (" ") + Name;
      }
    }
    // A handle with none of the known protocols gets no line, so it does not show in the report.
    if (!Text.empty ()) {
      Line ("handle" + Text);
    }
  }
  for (const std::string &Event : OpenEvents ()) {
    Line ("event open " + Event);
  }
  Line ("runtime registrations=" + NumberText (PavoRegisteredPointers ().size ()));
  for (const std::string &Failure : Failures ()) {
    Line ("platform misuse: " + Failure);
  }
}

// Returns the trace as one text, each line ended by a line feed, and resets lines and depth for
// the next run. Call it only when no traced call is open: Leave would index a line that is gone
// and lower a depth already at 0. Ranges and the On setting are kept.
std::string Take ()
{
  std::string Text;
  for (const std::string &Each : mState.Lines) {
    Text += Each + "\n";
  }
  mState.Lines.clear ();
  mState.Depth = 0;
  return Text;
}

}  // namespace Emu::Compare
