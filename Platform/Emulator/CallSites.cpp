// Where the module made its calls: the stack of every refusable call and allocation attempt, kept on
// request and named from the executable's own symbol table, so that a sweep can tell which step of
// the module a failed call belonged to.
#include "Platform/Emulator/EmuInternal.h"

#include <cxxabi.h>
#include <elf.h>
#include <execinfo.h>
#include <link.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace Emu {
namespace Internal {
namespace {

// Recording and naming are separate steps. While Keep is on, NoteCallSite and NoteAllocationSite
// store raw return addresses in mKept, and these become names only when CallSites or
// AllocationSites is asked. Naming looks each address up in a table that Symbols parses once per
// process from the executable's ELF image, then cuts the demangled name down to its last
// component. InnermostCallers and FunctionName use the same lookup but neither need nor touch
// mKept.
constexpr int  MAX_FRAMES = 64;

// Returns holds the addresses as backtrace gives them, innermost frame first.
struct STACK {
  std::string         Service;
  std::vector<void *> Returns;
};

struct KEPT {
  bool                Keep = false;
  std::vector<STACK>  Calls;
  std::vector<STACK>  Allocations;
};

// Never freed, so a call noted during static destruction still finds a live object.
KEPT &mKept = *new KEPT;

// The range is half-open, [Start, End), in run-time addresses with the load bias already added.
struct SYMBOL {
  uintptr_t    Start;
  uintptr_t    End;
  std::string  Name;    // demangled, qualified
};

int FindLoadBias (struct dl_phdr_info *Info, size_t, void *Data)
{
  // The first object reported is the executable itself.
  *static_cast<uintptr_t *> (Data) = Info->dlpi_addr;
  // A nonzero result ends the walk, so no later library overwrites the bias.
  return 1;
}

// The function symbols of the running executable, sorted by address.
const std::vector<SYMBOL> &Symbols ()
{
  static std::vector<SYMBOL> *Table = nullptr;
  if (Table != nullptr) {
    return *Table;
  }
  // Set before parsing, so a failed read leaves an empty table that is not retried; lookups then
  // find no name.
  Table = new std::vector<SYMBOL>;
  std::vector<char> Image;
  if (FILE *File = std::fopen ("/proc/self/exe", "rb")) {
    char Chunk[1 << 16];
    for (size_t Got; (Got = std::fread (Chunk, 1, sizeof (Chunk), File)) > 0;) {
      Image.insert (Image.end (), Chunk, Chunk + Got);
    }
    std::fclose (File);
  }
  if (Image.size () < sizeof (Elf64_Ehdr)) {
    return *Table;
  }
  uintptr_t Bias = 0;
  dl_iterate_phdr (FindLoadBias, &Bias);
  const auto *Header = reinterpret_cast<const Elf64_Ehdr *> (Image.data ());
  if ((Header->e_shoff == 0) || (Header->e_shoff + Header->e_shnum * sizeof (Elf64_Shdr) > Image.size ())) {
    return *Table;
  }
  const auto *Sections = reinterpret_cast<const Elf64_Shdr *> (Image.data () + Header->e_shoff);
  for (UINTN Index = 0; Index < Header->e_shnum; Index++) {
    const Elf64_Shdr &Section = Sections[Index];
    // For a symbol table, sh_link is the section index of its string table. A stripped executable
    // has no SHT_SYMTAB, so the table stays empty.
    if ((Section.sh_type != SHT_SYMTAB) || (Section.sh_link >= Header->e_shnum)) {
      continue;
    }
    const Elf64_Shdr &Strings = Sections[Section.sh_link];
    if ((Section.sh_offset + Section.sh_size > Image.size ()) || (Strings.sh_offset + Strings.sh_size > Image.size ())) {
      continue;
    }
    const auto *Entries = reinterpret_cast<const Elf64_Sym *> (Image.data () + Section.sh_offset);
    for (UINTN Entry = 0; Entry < Section.sh_size / sizeof (Elf64_Sym); Entry++) {
      const Elf64_Sym &Symbol = Entries[Entry];
      if ((ELF64_ST_TYPE (Symbol.st_info) != STT_FUNC) || (Symbol.st_value == 0) || (Symbol.st_name >= Strings.sh_size)) {
        continue;
      }
      const char *Mangled = Image.data () + Strings.sh_offset + Symbol.st_name;
      int Status = 0;
      char *Demangled = abi::__cxa_demangle (Mangled, nullptr, nullptr, &Status);
      uintptr_t Start = Bias + Symbol.st_value;
      // A symbol of size 0 still covers its first byte. Names that are not mangled, such as main,
      // fail to demangle and are kept as they are.
      Table->push_back ({ Start, Start + std::max<uintptr_t> (Symbol.st_size, 1), (Status == 0) ? Demangled : Mangled });
      std::free (Demangled);
    }
  }
  std::sort (Table->begin (), Table->end (), [] (const SYMBOL &A, const SYMBOL &B) { return A.Start < B.Start; });
  return *Table;
}

// "(anonymous namespace)::ReadConfiguration(TARNEL_CONFIGURATION*, unsigned long*)" -> "ReadConfiguration";
// null for the emulator's own functions (unless Ours) and for addresses outside every symbol.
std::optional<std::string> FunctionContaining (uintptr_t Address, bool Ours)
{
  const std::vector<SYMBOL> &Table = Symbols ();
  // Finds the first symbol starting after Address; the candidate is the one before it. With
  // symbols 0x100-0x140 and 0x200-0x240, address 0x150 selects the first, whose End rules it out.
  auto After = std::upper_bound (Table.begin (), Table.end (), Address, [] (uintptr_t Value, const SYMBOL &Symbol) { return Value < Symbol.Start; });
  if ((After == Table.begin ()) || (Address >= std::prev (After)->End)) {
    return std::nullopt;
  }
  std::string Name = std::prev (After)->Name;
  const std::string Anonymous = "(anonymous namespace)::";
  // Must precede the scan below, which would take this marker's "(" for the start of the parameter
  // list.
  for (size_t At = Name.find (Anonymous); At != std::string::npos; At = Name.find (Anonymous)) {
    Name.erase (At, Anonymous.size ());
  }
  // Outside template arguments: the parameter list goes, and so does a return type in front.
  int Depth = 0;
  size_t Begin = 0;
  // "void Tools::Pick<A::B, int>(int)" becomes "Tools::Pick<A::B, int>": the space inside the
  // template arguments is at depth 1 and does not move Begin.
  for (size_t At = 0; At < Name.size (); At++) {
    char Char = Name[At];
    Depth += (Char == '<') ? 1 : (Char == '>') ? -1 : 0;
    if ((Depth == 0) && (Char == '(')) {
      Name.resize (At);
      break;
    }
    if ((Depth == 0) && (Char == ' ')) {
      Begin = At + 1;
    }
  }
  Name.erase (0, Begin);
  // Tested while the scope is still there and the return type is gone, so the prefix is at
  // position 0.
  if (!Ours && (Name.rfind ("Emu::", 0) == 0)) {
    return std::nullopt;
  }
  // Searching back from the first "<" ignores any "::" in template arguments, giving "Pick<A::B,
  // int>".
  size_t Scope = Name.rfind ("::", Name.find ('<'));
  return (Scope == std::string::npos) ? Name : Name.substr (Scope + 2);
}

std::optional<std::string> FunctionAt (void *Return)
{
  // When a call is a function's last instruction, the return address is already that function's
  // End, so the lookup would miss it or name its neighbour.
  return FunctionContaining (reinterpret_cast<uintptr_t> (Return) - 1, false);  // inside the call instruction
}

STACK Capture (const char *Service)
{
  STACK Stack;
  Stack.Service = Service;
  void *Frames[MAX_FRAMES];
  int Depth = backtrace (Frames, MAX_FRAMES);
  // Stacks deeper than MAX_FRAMES lose their outermost frames.
  Stack.Returns.assign (Frames, Frames + std::max (Depth, 0));
  return Stack;
}

std::vector<CALL_SITE> Name (const std::vector<STACK> &Stacks)
{
  std::vector<CALL_SITE> Sites;
  for (const STACK &Stack : Stacks) {
    CALL_SITE Site { Stack.Service, {} };
    for (void *Return : Stack.Returns) {
      // Frames without a name are dropped, but the site itself is kept even if Functions ends up
      // empty.
      if (std::optional<std::string> Function = FunctionAt (Return)) {
        Site.Functions.push_back (*Function);
      }
    }
    Sites.push_back (std::move (Site));
  }
  return Sites;
}

}  // namespace

void NoteCallSite (const char *Service)
{
  if (mKept.Keep) {
    mKept.Calls.push_back (Capture (Service));
  }
}

void NoteAllocationSite ()
{
  if (mKept.Keep) {
    mKept.Allocations.push_back (Capture ("AllocatePool"));
  }
}

std::string FunctionName (const void *Function)
{
  char Address[24];
  std::snprintf (Address, sizeof (Address), "%p", Function);
  // An entry address equals Start, so it is looked up without the subtraction FunctionAt makes.
  return FunctionContaining (reinterpret_cast<uintptr_t> (Function), true).value_or (Address);
}

void ResetCallSites ()
{
  // This also clears Keep, so recording has to be switched on again after a reset.
  mKept = KEPT {};
}

}  // namespace Internal

void KeepCallSites (bool Keep)
{
  // Comes before Keep is set, because building a platform resets the call sites too.
  Internal::EnsurePlatform ();
  Internal::Symbols ();
  // Switching off discards the records, so read them first; switching on again keeps those already
  // there.
  if (!Keep) {
    Internal::mKept = Internal::KEPT {};
  }
  Internal::mKept.Keep = Keep;
}

std::string InnermostCallers (UINTN Count)
{
  void *Frames[Internal::MAX_FRAMES];
  int Depth = backtrace (Frames, Internal::MAX_FRAMES);
  std::string Names;
  // Starts at 1 to skip this function's own frame. Only named frames use up Count, and the result
  // reads innermost first, as in "Read<Start".
  for (int Index = 1; (Index < Depth) && (Count > 0); Index++) {
    std::optional<std::string> Function = Internal::FunctionAt (Frames[Index]);
    if (Function && (*Function != "backtrace")) {   // a sanitizer's own frame for the call
      Names += (Names.empty () ? "" : "<") + *Function;
      Count--;
    }
  }
  return Names;
}

std::vector<CALL_SITE> CallSites () { return Internal::Name (Internal::mKept.Calls); }
std::vector<CALL_SITE> AllocationSites () { return Internal::Name (Internal::mKept.Allocations); }

bool CALL_SITE::In (const char *Function) const
{
  // Compares whole names in their shortened form, so a qualified name does not match.
  return std::find (Functions.begin (), Functions.end (), Function) != Functions.end ();
}

}  // namespace Emu
