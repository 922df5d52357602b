// apeiconfig: shows and changes the APEI settings of the ApeiConfig variable from Linux
// (efivarfs) or in an OVMF variable store file, checked against the page the driver registers.
#include <Uefi.h>
#include <Guid/TarnelConfig.h>

#include "Tools/ApeiConfig/EfiVarFs.h"
#include "Tools/ApeiConfig/PageForm.h"
#include "Tools/ApeiConfig/VariableStore.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace ApeiConfig;

namespace {

// main prints this to stdout with exit code 0 for --help or -h, and to stderr with exit code 2
// when Parse rejects the command line.
const char USAGE[] =
  "usage: apeiconfig [--efivarfs DIR | --store FILE] COMMAND\n"
  "  show [--json]           the settings with their values, the record's bytes and attributes\n"
  "  set NAME=VALUE ...      changes settings; names and values as the page shows them, or numbers\n"
  "  reset                   writes the page's defaults\n"
  "  delete                  removes the variable; the firmware writes the defaults at its next start\n"
  "  --efivarfs DIR          the efivarfs root (default /sys/firmware/efi/efivars)\n"
  "  --store FILE            an OVMF variable store file instead (QEMU must not be running on it)\n";

// What Parse collects and Run acts on. A value in Store switches PLACE from efivarfs to the store
// file, and Root then has no effect. An empty Command means that no command word has been seen
// yet, which Parse relies on to tell the command from the arguments of set.
struct OPTIONS {
  std::string               Root = EFIVARFS_ROOT;
  std::optional<std::string> Store;
  bool                      Json = false;
  std::string               Command;
  std::vector<std::string>  Arguments;
};

// The common shape of a variable from either source, so that showing and changing need not know
// whether it came as a VARIABLE_FILE or a STORE_VARIABLE.
struct RECORD {
  uint32_t              Attributes;
  std::vector<uint8_t>  Data;
};

// Where the variable lives: its efivarfs file, or a record in a store file.
class PLACE {
public:
  // Keeps references to Options and Form, so both must outlive the object. Form must already be
  // filled by ReadPage, because the name and the file path are derived from it here and not
  // updated later.
  PLACE (const OPTIONS &Options, const PAGE_FORM &Form) : Options (Options), Form (Form)
  {
    // The store is searched by a UTF-16 name, while efivarfs takes the narrow one in a path, hence
    // the widened copy.
    for (char Char : Form.VariableName) {
      Name += (char16_t)Char;
    }
    // Built even when a store file is given; the methods below test Options.Store first and then
    // leave the path alone.
    File = VariableFilePath (Options.Root, Form.VariableName, Form.VariableGuid);
  }

  // A store file is not examined here; trouble with it shows up when VARIABLE_STORE::Read is
  // called by Read, Write or Delete.
  TOOL_STATUS Check () const { return Options.Store ? Success () : CheckEfiVarFs (Options.Root); }
  std::string Where () const { return Options.Store ? *Options.Store : File; }
  std::string Kind () const { return Options.Store ? "store" : "efivarfs"; }

  // A variable that does not exist is a success with an empty Record; a failure means the source
  // could not be read, and Record then keeps its old content. Callers have to test both.
  TOOL_STATUS Read (std::optional<RECORD> &Record) const
  {
    if (Options.Store) {
      VARIABLE_STORE Store;
      TOOL_STATUS    Status = VARIABLE_STORE::Read (*Options.Store, Store);
      if (!Status.Failed ()) {
        std::optional<STORE_VARIABLE> Found = Store.Find (Name, Form.VariableGuid);
        Record = Found ? std::optional<RECORD> (RECORD{ Found->Attributes, Found->Data }) : std::nullopt;
      }
      return Status;
    }
    std::optional<VARIABLE_FILE> Found;
    TOOL_STATUS                  Status = ReadVariableFile (File, Found);
    if (!Status.Failed ()) {
      Record = Found ? std::optional<RECORD> (RECORD{ Found->Attributes, Found->Data }) : std::nullopt;
    }
    return Status;
  }

  // Replaces the whole record. The attributes come from TARNEL_VARIABLE_ATTRIBUTES and not from
  // the record read before, so a write does not carry over differing attributes.
  TOOL_STATUS Write (const std::vector<uint8_t> &Data) const
  {
    if (!Options.Store) {
      return WriteVariableFile (File, TARNEL_VARIABLE_ATTRIBUTES, Data);
    }
    // The store is read afresh, changed in memory and written back as the last step. Store.Write
    // is reached only when both the read and the change succeeded.
    VARIABLE_STORE Store;
    TOOL_STATUS    Status = VARIABLE_STORE::Read (*Options.Store, Store);
    if (!Status.Failed ()) {
      Status = Store.Set (Name, Form.VariableGuid, TARNEL_VARIABLE_ATTRIBUTES, Data);
    }
    return Status.Failed () ? Status : Store.Write ();
  }

  // Follows the same read, change, write order as Write for a store file. Run calls Present first,
  // so a missing variable is normally reported there, with the hint about the next start.
  TOOL_STATUS Delete () const
  {
    if (!Options.Store) {
      return DeleteVariableFile (File);
    }
    VARIABLE_STORE Store;
    TOOL_STATUS    Status = VARIABLE_STORE::Read (*Options.Store, Store);
    if (!Status.Failed ()) {
      Status = Store.Delete (Name, Form.VariableGuid);
    }
    return Status.Failed () ? Status : Store.Write ();
  }

private:
  const OPTIONS    &Options;
  const PAGE_FORM  &Form;
  std::u16string   Name;
  std::string      File;
};

// Bytes in record order as two hex digits with a blank between them: 1, 0, 255 gives "01 00 ff",
// and an empty record gives an empty text. Hex has room for the blank, two digits and the
// terminator.
std::string Spaced (const std::vector<uint8_t> &Bytes)
{
  std::string Text;
  for (uint8_t Byte : Bytes) {
    char Hex[4];
    std::snprintf (Hex, sizeof (Hex), "%s%02x", Text.empty () ? "" : " ", Byte);
    Text += Hex;
  }
  return Text;
}

// The number in hex, followed by the names of the bits that are known: 7 gives "0x7 (non-volatile,
// boot service access, runtime access)". A bit missing from the table still shows in the number,
// and without a named bit the parentheses are left out.
std::string AttributeText (uint32_t Attributes)
{
  static const struct { uint32_t Bit; const char *Name; } Names[] = {
    { EFI_VARIABLE_NON_VOLATILE, "non-volatile" },
    { EFI_VARIABLE_BOOTSERVICE_ACCESS, "boot service access" },
    { EFI_VARIABLE_RUNTIME_ACCESS, "runtime access" },
    { EFI_VARIABLE_HARDWARE_ERROR_RECORD, "hardware error record" },
    { EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "authenticated write access" },
    { EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "time-based authenticated write access" },
  };
  char Number[16];
  std::snprintf (Number, sizeof (Number), "0x%x", Attributes);
  std::string Text;
  for (const auto &Entry : Names) {
    if ((Attributes & Entry.Bit) != 0) {
      Text += (Text.empty () ? "" : ", ") + std::string (Entry.Name);
    }
  }
  return std::string (Number) + (Text.empty () ? "" : " (" + Text + ")");
}

std::string JsonString (const std::string &Text)
{
  std::string Out = "\"";
  for (char Char : Text) {
    if ((Char == '"') || (Char == '\\')) {
      Out += '\\';
      Out += Char;
    } else if ((unsigned char)Char < 0x20) {
      char Escape[8];
      std::snprintf (Escape, sizeof (Escape), "\\u%04x", Char);
      Out += Escape;
    } else {
      Out += Char;
    }
  }
  return Out + "\"";
}

// Finds the setting a gray-out condition refers to. Null means that the question is not among the
// settings read from the page, and the caller must handle that.
const SETTING *SettingOf (const PAGE_FORM &Form, uint16_t QuestionId)
{
  for (const SETTING &Setting : Form.Settings) {
    if (Setting.QuestionId == QuestionId) {
      return &Setting;
    }
  }
  return nullptr;
}

// The value of a setting as the page serves the record (zeros past the end of a shorter one), or
// nothing for a longer record, which the next start replaces.
std::optional<uint64_t> ValueIn (const PAGE_FORM &Form, const SETTING &Setting, const std::vector<uint8_t> &Data)
{
  if (Data.size () > Form.RecordSize) {
    return std::nullopt;
  }
  // FieldValue does no bounds check, so the copy is padded to the full record size first. With a
  // 4-byte record of which 2 bytes are stored, a one-byte setting at offset 3 reads as 0.
  std::vector<uint8_t> Served = Data;
  Served.resize (Form.RecordSize, 0);
  return FieldValue (Setting, Served);
}

// An empty Value stands for a record longer than the page's, as ValueIn reports it. A number that
// matches no choice is printed as such instead of being hidden.
std::string ValueText (const SETTING &Setting, std::optional<uint64_t> Value)
{
  if (!Value) {
    return "(replaced at the next start)";
  }
  const CHOICE *Choice = ChoiceOf (Setting, *Value);
  return Choice ? Choice->Text : std::to_string (*Value) + " (not one of its values)";
}

// Whether the page shows the setting grayed out with this record, and the condition's text.
std::optional<std::string> GrayOutText (const PAGE_FORM &Form, const SETTING &Setting, const std::vector<uint8_t> &Data,
                                        bool &Grayed)
{
  // The two results are independent: the returned text describes the condition whether or not it
  // holds, and Grayed says whether it holds for this record. ShowText uses both, ShowJson only
  // Grayed.
  Grayed = false;
  if (!Setting.GrayOut) {
    return std::nullopt;
  }
  const SETTING *Other = SettingOf (Form, Setting.GrayOut->QuestionId);
  if (Other == nullptr) {
    return std::nullopt;
  }
  std::optional<uint64_t> OtherValue = ValueIn (Form, *Other, Data);
  // A record that is too long gives no value for the other setting, so nothing counts as grayed
  // out then.
  Grayed = OtherValue && (*OtherValue == Setting.GrayOut->Value);
  // The text names the value the condition asks for, not the one the record holds now.
  const CHOICE *Choice = ChoiceOf (*Other, Setting.GrayOut->Value);
  return Other->Name + " is " + (Choice ? Choice->Text : std::to_string (Setting.GrayOut->Value));
}

void ShowText (const PAGE_FORM &Form, const PLACE &Place, const RECORD &Record)
{
  std::printf ("%s (%s: %s)\n", Form.VariableName.c_str (), Place.Kind ().c_str (), Place.Where ().c_str ());
  std::printf ("  bytes:      %s\n", Spaced (Record.Data).c_str ());
  std::printf ("  attributes: %s\n", AttributeText (Record.Attributes).c_str ());
  for (const SETTING &Setting : Form.Settings) {
    bool                       Grayed = false;
    std::optional<std::string> Condition = GrayOutText (Form, Setting, Record.Data, Grayed);
    std::printf ("  %s = %s%s\n", Setting.Name.c_str (), ValueText (Setting, ValueIn (Form, Setting, Record.Data)).c_str (),
                 Grayed ? "  (grayed out on the page)" : "");
    // Collects entries such as "Off (0, default), On (1)"; the default is marked by comparing
    // values.
    std::string Values;
    for (const CHOICE &Choice : Setting.Choices) {
      Values += (Values.empty () ? "" : ", ") + Choice.Text + " (" + std::to_string (Choice.Value) +
                (Choice.Value == Setting.Default ? ", default)" : ")");
    }
    std::printf ("      values: %s\n", Values.c_str ());
    if (Condition) {
      std::printf ("      grayed out while %s\n", Condition->c_str ());
    }
  }
  std::string Note = SizeNote (Form, Record.Data.size ());
  if (!Note.empty ()) {
    std::printf ("  note: %s\n", Note.c_str ());
  }
  // For a record longer than the page's, Problems finds nothing and the size note above is the
  // whole message. A shorter record can have both a note and problems, since the padded zeros are
  // checked too.
  std::vector<std::string> Found = Problems (Form, Record.Data);
  for (const std::string &Problem : Found) {
    std::printf ("  refused at the next start: %s\n", Problem.c_str ());
  }
  if (!Found.empty ()) {
    std::printf ("  the page is not offered until the record is repaired: apeiconfig reset\n");
  }
}

// Builds one object and prints it as a single line. "accepted" mirrors whether Problems is empty,
// so it is also true for a record that is too long; the "note" tells that such a record gets
// replaced.
void ShowJson (const PAGE_FORM &Form, const PLACE &Place, const RECORD &Record)
{
  std::vector<std::string> Found = Problems (Form, Record.Data);
  std::string Out = "{\"variable\": " + JsonString (Form.VariableName) + ", \"guid\": " + JsonString (GuidText (Form.VariableGuid)) +
                    ", \"source\": " + JsonString (Place.Kind ()) + ", \"path\": " + JsonString (Place.Where ()) +
                    ", \"attributes\": " + std::to_string (Record.Attributes) + ", \"size\": " + std::to_string (Record.Data.size ()) +
                    ", \"bytes\": " + JsonString (Spaced (Record.Data)) + ", \"accepted\": " + (Found.empty () ? "true" : "false") +
                    ", \"problems\": [";
  for (size_t Index = 0; Index < Found.size (); Index++) {
    Out += (Index ? ", " : "") + JsonString (Found[Index]);
  }
  Out += "], \"note\": " + JsonString (SizeNote (Form, Record.Data.size ())) + ", \"settings\": [";
  for (size_t Index = 0; Index < Form.Settings.size (); Index++) {
    const SETTING            &Setting = Form.Settings[Index];
    std::optional<uint64_t>  Value    = ValueIn (Form, Setting, Record.Data);
    // "value" is null when the record is too long, while "text" is also null when the value is a
    // number outside the choices. A consumer can tell the two cases apart by looking at both.
    const CHOICE             *Choice  = Value ? ChoiceOf (Setting, *Value) : nullptr;
    bool                     Grayed   = false;
    GrayOutText (Form, Setting, Record.Data, Grayed);
    // The explicit std::string is needed because the separator and the next piece are both plain
    // literals, which cannot be joined with +.
    Out += std::string (Index ? ", " : "") + "{\"name\": " + JsonString (Setting.Name) + ", \"offset\": " + std::to_string (Setting.Offset) +
           ", \"width\": " + std::to_string (Setting.Width) + ", \"value\": " + (Value ? std::to_string (*Value) : "null") +
           ", \"text\": " + (Choice ? JsonString (Choice->Text) : "null") + ", \"default\": " + std::to_string (Setting.Default) +
           ", \"grayed_out\": " + (Grayed ? "true" : "false") + ", \"values\": [";
    for (size_t Option = 0; Option < Setting.Choices.size (); Option++) {
      Out += std::string (Option ? ", " : "") + "{\"text\": " + JsonString (Setting.Choices[Option].Text) +
             ", \"value\": " + std::to_string (Setting.Choices[Option].Value) + "}";
    }
    Out += "]}";
  }
  Out += "]}";
  std::printf ("%s\n", Out.c_str ());
}

// The record, which must be there.
TOOL_STATUS Present (const PAGE_FORM &Form, const PLACE &Place, RECORD &Record)
{
  std::optional<RECORD> Found;
  TOOL_STATUS           Status = Place.Read (Found);
  if (!Status.Failed () && !Found) {
    Status = Fail ("no such variable: " + Form.VariableName + " in " + Place.Where () +
                   " (the firmware creates it with the defaults at its next start)");
  }
  if (!Status.Failed ()) {
    Record = *Found;
  }
  return Status;
}

// Writes a record after checking it as the driver will at its next start, and says what changed.
TOOL_STATUS Change (const PAGE_FORM &Form, const PLACE &Place, const std::optional<RECORD> &Before, const std::vector<uint8_t> &After)
{
  // Run hands in a record of exactly the page's size, so each setting gets checked here. A refusal
  // can come from a setting the user did not name: set keeps the stored bytes, and an invalid
  // value among them stays until it is named too or everything is reset.
  std::vector<std::string> Found = Problems (Form, After);
  if (!Found.empty ()) {
    return Fail ("refusing a record the firmware would refuse at its next start: " + Found[0] + " (name it too, or apeiconfig reset)");
  }
  // The write comes before the output, so a change is reported only once it has succeeded.
  if (TOOL_STATUS Status = Place.Write (After); Status.Failed ()) {
    return Status;
  }
  std::printf ("%s: %s -> %s\n", Form.VariableName.c_str (), Before ? Spaced (Before->Data).c_str () : "none", Spaced (After).c_str ());
  for (const SETTING &Setting : Form.Settings) {
    std::string Now = ValueText (Setting, ValueIn (Form, Setting, After));
    std::string Was = Before ? ValueText (Setting, ValueIn (Form, Setting, Before->Data)) : "";
    // The old value is added only where its text differs. The temporary string behind c_str()
    // lives until the printf call has ended.
    std::printf ("  %s = %s%s\n", Setting.Name.c_str (), Now.c_str (), (Before && (Was != Now)) ? ("  (was " + Was + ")").c_str () : "");
  }
  return Success ();
}

// The page comes first, since the variable's name, GUID and layout are taken from it; then the
// place is checked, and only then is the command carried out. Show and delete return from their
// own branches, and what remains is set or reset, as Parse lets no other command through.
TOOL_STATUS Run (const OPTIONS &Options)
{
  PAGE_FORM Form;
  if (TOOL_STATUS Status = ReadPage (Form); Status.Failed ()) {
    return Status;
  }
  PLACE Place (Options, Form);
  if (TOOL_STATUS Status = Place.Check (); Status.Failed ()) {
    return Status;
  }
  if (Options.Command == "show") {
    RECORD      Record;
    TOOL_STATUS Status = Present (Form, Place, Record);
    if (!Status.Failed ()) {
      Options.Json ? ShowJson (Form, Place, Record) : ShowText (Form, Place, Record);
    }
    return Status;
  }
  if (Options.Command == "delete") {
    RECORD      Record;
    TOOL_STATUS Status = Present (Form, Place, Record);
    if (!Status.Failed ()) {
      Status = Place.Delete ();
    }
    if (!Status.Failed ()) {
      std::printf ("%s deleted; the firmware writes the defaults at its next start\n", Form.VariableName.c_str ());
    }
    return Status;
  }
  // An empty Before is fine here and means the variable gets created. A failed read ends the
  // command, even for reset.
  std::optional<RECORD> Before;
  if (TOOL_STATUS Status = Place.Read (Before); Status.Failed ()) {
    return Status;
  }
  // A record of another size (or none) is replaced by the defaults at the next start; a change
  // starts from them too.
  std::vector<uint8_t> After = DefaultRecord (Form);
  // Only set builds on the stored bytes, and only at the exact size. Reset, a missing variable and
  // a record of another size keep the defaults from above.
  if ((Options.Command == "set") && Before && (Before->Data.size () == Form.RecordSize)) {
    After = Before->Data;
  }
  if (Options.Command == "set") {
    // After changes only if each assignment is valid, and nothing has been written up to this
    // point.
    if (TOOL_STATUS Status = Assign (Form, After, Options.Arguments); Status.Failed ()) {
      return Status;
    }
  }
  return Change (Form, Place, Before, After);
}

// The options and the command; nothing when they do not make sense.
std::optional<OPTIONS> Parse (int Argc, char **Argv)
{
  // Options may stand before or after the command. --store and --efivarfs take the next word
  // whatever it looks like, and when repeated the last one counts. As the last word they have no
  // value and end up in the final branch, which rejects the line.
  OPTIONS Options;
  for (int Index = 1; Index < Argc; Index++) {
    std::string Word = Argv[Index];
    if ((Word == "--store") && (Index + 1 < Argc)) {
      Options.Store = Argv[++Index];
    } else if ((Word == "--efivarfs") && (Index + 1 < Argc)) {
      Options.Root = Argv[++Index];
    } else if (Word == "--json") {
      Options.Json = true;
    } else if (Options.Command.empty () && (Word.rfind ("--", 0) != 0)) {
      // The first word without leading dashes is the command. Later ones are accepted as arguments
      // of set only, so "show extra" is rejected.
      Options.Command = Word;
    } else if ((Options.Command == "set") && (Word.rfind ("--", 0) != 0)) {
      Options.Arguments.push_back (Word);
    } else {
      return std::nullopt;
    }
  }
  // Checked after the loop because --json may come before the command it belongs to, and because
  // set needs at least one assignment.
  bool Known = (Options.Command == "show") || (Options.Command == "reset") || (Options.Command == "delete") ||
               ((Options.Command == "set") && !Options.Arguments.empty ());
  if (!Known || (Options.Json && (Options.Command != "show"))) {
    return std::nullopt;
  }
  return Options;
}

}  // namespace

// Exit codes: 0 for success and help, 1 when the command failed, 2 when the command line was not
// understood.
int main (int Argc, char **Argv)
{
  if ((Argc == 2) && ((std::string (Argv[1]) == "--help") || (std::string (Argv[1]) == "-h"))) {
    std::fputs (USAGE, stdout);
    return 0;
  }
  std::optional<OPTIONS> Options = Parse (Argc, Argv);
  if (!Options) {
    std::fputs (USAGE, stderr);
    return 2;
  }
  TOOL_STATUS Status = Run (*Options);
  if (Status.Failed ()) {
    // stdout may be buffered while stderr is not; flushing first keeps the messages in order when
    // both go to the same place.
    std::fflush (stdout);
    std::fprintf (stderr, "apeiconfig: %s\n", Status.Why.c_str ());
    return 1;
  }
  return 0;
}
