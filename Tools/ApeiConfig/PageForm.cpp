// Reads the page's form package: the buffer varstore of the record, then each one-of on it with
// its options, its default and the gray-out condition around it.
#include "Tools/ApeiConfig/PageForm.h"

#include <Uefi.h>
#include <Uefi/UefiHii.h>
#include <Uefi/UefiInternalFormRepresentation.h>
#include <Guid/TarnelConfig.h>

#include "ConfigUtility/TarnelDxe/TarnelPage.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace ApeiConfig {

namespace {

// Assembles a little-endian number from its last byte down: 34 12 with Width 2 gives 0x12, then
// 0x1234. Reading byte by byte allows fields at odd offsets, which the packed opcodes have. The
// caller makes sure that Width bytes are there and that Width is at most 8.
uint64_t ReadLe (const uint8_t *Bytes, size_t Width)
{
  uint64_t Value = 0;
  for (size_t Index = Width; Index > 0; Index--) {
    Value = (Value << 8) | Bytes[Index - 1];
  }
  return Value;
}

// What encloses an opcode: the kind of scope it opened and, for a gray-out, its condition.
struct SCOPE {
  uint8_t                  OpCode;
  // Filled in by Condition once the opcode after the gray-out has been read; empty for the other
  // scopes.
  std::optional<GRAY_OUT>  GrayOut;
  bool                     Understood;   // a condition the reader could read
};

// Walks the package once and keeps its state between opcodes: the open scopes, the one-of being
// filled and whether a condition is due. The first failure ends the walk. ReadForm sets the first
// four members by position, so their order must not change, and VariableName is a reference that
// must outlive the reader.
struct FORM_READER {
  const uint8_t              *Package;
  size_t                     Length;
  const std::string          &VariableName;
  std::string                (*Text) (uint16_t);
  PAGE_FORM                  Form{};
  // Empty until the matching varstore has been read. A question that comes before it counts as not
  // on the record.
  std::optional<uint16_t>    VarStoreId{};
  std::vector<SCOPE>         Scopes{};
  // An index and not a pointer, because Form.Settings may move its elements when it grows.
  size_t                     OpenOneOf = NONE;       // index of the one-of whose options follow
  // The number of open scopes while directly inside that one-of, its own included; 0 when none is
  // open.
  size_t                     OneOfDepth = 0;
  bool                       ConditionNext = false;  // the opcode after a gray-out opens it
  std::string                Failure{};

  static constexpr size_t NONE = (size_t)-1;

  // Records the first failure; answers false so that callers can return it.
  bool Fail (size_t Offset, const std::string &Why)
  {
    // Only the first failure is kept, so the checks at the end of Walk cannot hide the real cause.
    if (Failure.empty ()) {
      Failure = "the page's form at package offset " + std::to_string (Offset) + ": " + Why;
    }
    return false;
  }

  bool VarStore (const uint8_t *Op, size_t Size, size_t Offset)
  {
    // The fixed part and at least one byte of the name must be there before anything is read.
    if (Size < offsetof (EFI_IFR_VARSTORE, Name) + 1) {
      return Fail (Offset, "a varstore too short for its layout");
    }
    const char *Name = reinterpret_cast<const char *> (Op + offsetof (EFI_IFR_VARSTORE, Name));
    size_t     Room  = Size - offsetof (EFI_IFR_VARSTORE, Name);
    // The name is bounded by the opcode's own length. Without a terminator inside it, the
    // comparison below would run on into the next opcode.
    if (strnlen (Name, Room) == Room) {
      return Fail (Offset, "a varstore name without its end");
    }
    // Compares the text, as VariableName is a std::string. Varstores of other names are passed
    // over, and after the first match a second one of the same name is ignored.
    if ((Name == VariableName) && !VarStoreId) {
      VarStoreId = (uint16_t)ReadLe (Op + offsetof (EFI_IFR_VARSTORE, VarStoreId), 2);
      Form.VariableName = Name;
      std::memcpy (Form.VariableGuid, Op + offsetof (EFI_IFR_VARSTORE, Guid), sizeof (Form.VariableGuid));
      Form.RecordSize = ReadLe (Op + offsetof (EFI_IFR_VARSTORE, Size), 2);
    }
    return true;
  }

  // Whether a question is on the record's store.
  bool OnRecord (const uint8_t *Op, size_t Size, size_t Offset, bool &On)
  {
    if (Size < sizeof (EFI_IFR_OP_HEADER) + sizeof (EFI_IFR_QUESTION_HEADER)) {
      return Fail (Offset, "a question too short for its header");
    }
    auto Store = (uint16_t)ReadLe (Op + sizeof (EFI_IFR_OP_HEADER) + offsetof (EFI_IFR_QUESTION_HEADER, VarStoreId), 2);
    // False while no varstore has matched, so that an unset id is not compared.
    On = VarStoreId && (Store == *VarStoreId);
    return true;
  }

  bool OneOf (const uint8_t *Op, size_t Size, size_t Offset)
  {
    bool On = false;
    if (!OnRecord (Op, Size, Offset, On) || !On) {
      // Covers two cases: OnRecord failed, which gives false, or the question belongs to another
      // store, which gives true and lets the walk go on.
      return Failure.empty ();
    }
    // The size bits hold the power of two: 0, 1, 2, 3 stand for 1, 2, 4, 8 bytes.
    size_t Width = (size_t)1 << (Op[offsetof (EFI_IFR_ONE_OF, Flags)] & EFI_IFR_NUMERIC_SIZE);
    // Minimum, maximum and step follow the flags with Width bytes each, so a 2-byte question needs
    // 6 bytes there.
    if (Size < offsetof (EFI_IFR_ONE_OF, data) + 3 * Width) {
      return Fail (Offset, "a one-of too short for its range");
    }
    SETTING Setting{};
    const uint8_t *Question = Op + sizeof (EFI_IFR_OP_HEADER);
    Setting.Name       = Text ((uint16_t)ReadLe (Question + offsetof (EFI_IFR_QUESTION_HEADER, Header.Prompt), 2));
    Setting.QuestionId = (uint16_t)ReadLe (Question + offsetof (EFI_IFR_QUESTION_HEADER, QuestionId), 2);
    Setting.Offset     = ReadLe (Question + offsetof (EFI_IFR_QUESTION_HEADER, VarStoreInfo.VarOffset), 2);
    Setting.Width      = Width;
    // FieldValue and SetFieldValue rely on this check and do none of their own. In a 4-byte
    // record, a 2-byte setting at offset 3 would end at 5 and is refused.
    if (Setting.Offset + Width > Form.RecordSize) {
      return Fail (Offset, "\"" + Setting.Name + "\" lies past the record's end");
    }
    // Looks at all enclosing scopes, not just the nearest. A suppress-if or disable-if stays not
    // understood, so a setting of the record below one makes the read fail instead of being shown
    // without its condition.
    for (const SCOPE &Scope : Scopes) {
      if (!Scope.Understood) {
        return Fail (Offset, "\"" + Setting.Name + "\" stands under a condition the command does not check");
      }
      if (Scope.GrayOut) {
        Setting.GrayOut = Scope.GrayOut;
      }
    }
    // Stored before its options are known; Option and Default fill in the rest through Owner as
    // the walk reaches them.
    Form.Settings.push_back (Setting);
    if ((Op[1] & EFI_IFR_SCOPE_BIT) != 0) {
      OpenOneOf  = Form.Settings.size () - 1;
      // Walk pushes the one-of's scope after Step returns, hence the 1. With a form set, a form
      // and a gray-out open, the depth is 4.
      OneOfDepth = Scopes.size () + 1;
    }
    return true;
  }

  // The one-of whose scope an option or default stands in directly, or null.
  SETTING *Owner ()
  {
    // The exact depth matters: an option below a further scope inside the one-of finds no owner.
    // The pointer is good until the next setting is added, so callers use it at once and do not
    // keep it.
    return ((OpenOneOf != NONE) && (Scopes.size () == OneOfDepth)) ? &Form.Settings[OpenOneOf] : nullptr;
  }

  bool Option (const uint8_t *Op, size_t Size, size_t Offset)
  {
    SETTING *Setting = Owner ();
    // Without an owner the option belongs to a question that was not taken over, and is passed
    // over without a failure.
    if (Setting == nullptr) {
      return true;
    }
    // Options store their value in the question's width, so the length needed depends on the
    // owner.
    if (Size < offsetof (EFI_IFR_ONE_OF_OPTION, Value) + Setting->Width) {
      return Fail (Offset, "an option of \"" + Setting->Name + "\" narrower than its question");
    }
    uint8_t  Flags = Op[offsetof (EFI_IFR_ONE_OF_OPTION, Flags)];
    uint64_t Value = ReadLe (Op + offsetof (EFI_IFR_ONE_OF_OPTION, Value), Setting->Width);
    Setting->Choices.push_back ({ Text ((uint16_t)ReadLe (Op + offsetof (EFI_IFR_ONE_OF_OPTION, Option), 2)), Value });
    // Option and Default both set the default; if a one-of has both, the one that comes later in
    // the package counts.
    if ((Flags & EFI_IFR_OPTION_DEFAULT) != 0) {
      Setting->Default = Value;
    }
    return true;
  }

  bool Default (const uint8_t *Op, size_t Size, size_t Offset)
  {
    SETTING *Setting = Owner ();
    if (Setting == nullptr) {
      return true;
    }
    if (Size < offsetof (EFI_IFR_DEFAULT, Value) + Setting->Width) {
      return Fail (Offset, "a default of \"" + Setting->Name + "\" narrower than its question");
    }
    // Defaults of other classes, such as manufacturing, are skipped.
    if (ReadLe (Op + offsetof (EFI_IFR_DEFAULT, DefaultId), 2) == EFI_HII_DEFAULT_CLASS_STANDARD) {
      Setting->Default = ReadLe (Op + offsetof (EFI_IFR_DEFAULT, Value), Setting->Width);
    }
    return true;
  }

  // The first opcode inside a gray-out is its condition; only "question equals value" is read.
  void Condition (const uint8_t *Op, size_t Size)
  {
    // Cleared first, so that exactly one opcode after the gray-out is taken as its condition. Walk
    // calls this before that opcode can push a scope of its own, so the last scope is still the
    // gray-out.
    ConditionNext = false;
    SCOPE &GrayOutScope = Scopes.back ();
    // A scope bit here means that the comparison is just the start of a longer expression. The
    // gray-out then stays not understood, and OneOf refuses settings of the record inside it.
    if ((Op[0] == EFI_IFR_EQ_ID_VAL_OP) && (Size >= sizeof (EFI_IFR_EQ_ID_VAL)) && ((Op[1] & EFI_IFR_SCOPE_BIT) == 0)) {
      GrayOutScope.GrayOut    = GRAY_OUT{ (uint16_t)ReadLe (Op + offsetof (EFI_IFR_EQ_ID_VAL, QuestionId), 2),
                                          ReadLe (Op + offsetof (EFI_IFR_EQ_ID_VAL, Value), 2) };
      GrayOutScope.Understood = true;
    }
  }

  bool End (size_t Offset)
  {
    if (Scopes.empty ()) {
      return Fail (Offset, "an end without a scope");
    }
    // The scope about to close is the one-of's own, so later options must not be added to it. A
    // depth of 0 cannot match, as at least one scope is open here.
    if (Scopes.size () == OneOfDepth) {
      OpenOneOf  = NONE;
      OneOfDepth = 0;
    }
    Scopes.pop_back ();
    return true;
  }

  bool Step (const uint8_t *Op, size_t Size, size_t Offset)
  {
    bool On = false;
    switch (Op[0]) {
      case EFI_IFR_VARSTORE_OP:       return VarStore (Op, Size, Offset);
      case EFI_IFR_ONE_OF_OP:         return OneOf (Op, Size, Offset);
      case EFI_IFR_ONE_OF_OPTION_OP:  return Option (Op, Size, Offset);
      case EFI_IFR_DEFAULT_OP:        return Default (Op, Size, Offset);
      case EFI_IFR_END_OP:            return End (Offset);
      case EFI_IFR_CHECKBOX_OP:
      case EFI_IFR_NUMERIC_OP:
      case EFI_IFR_STRING_OP:
        if (!OnRecord (Op, Size, Offset, On)) {
          return false;
        }
        // The settings model knows choices only, so these kinds are refused when they are on the
        // record and ignored when they are on another store.
        return !On || Fail (Offset, "a question on the record that is not a one-of");
      default:
        return true;
    }
  }

  TOOL_STATUS Walk ()
  {
    // Starts behind the package header. The length check below makes each step at least one opcode
    // header long, so the loop comes to an end.
    for (size_t Offset = sizeof (EFI_HII_PACKAGE_HEADER); Offset < Length;) {
      const uint8_t *Op = Package + Offset;
      if (Length - Offset < sizeof (EFI_IFR_OP_HEADER)) {
        Fail (Offset, "an opcode header cut off");
        break;
      }
      // One byte holds both: the low seven bits are the length, the top bit says that a scope
      // opens. 0x86 is an opcode of 6 bytes that opens one.
      size_t Size  = Op[1] & EFI_IFR_LENGTH_MASK;
      bool   Scope = (Op[1] & EFI_IFR_SCOPE_BIT) != 0;
      // A length of 0 would keep the loop on the same opcode, and one past the end would let the
      // handlers read outside the package.
      if ((Size < sizeof (EFI_IFR_OP_HEADER)) || (Size > Length - Offset)) {
        Fail (Offset, "an opcode of length " + std::to_string (Size));
        break;
      }
      if (ConditionNext) {
        Condition (Op, Size);
      }
      if (!Step (Op, Size, Offset)) {
        break;
      }
      // Pushed after Step, so that an opcode is not counted as standing inside its own scope;
      // OneOf's depth depends on this order.
      if (Scope) {
        // Scopes that are no condition (form set, form, subtitle, questions) hide nothing.
        bool IsCondition = (Op[0] == EFI_IFR_GRAY_OUT_IF_OP) || (Op[0] == EFI_IFR_SUPPRESS_IF_OP) ||
                           (Op[0] == EFI_IFR_DISABLE_IF_OP);
        Scopes.push_back ({ Op[0], std::nullopt, !IsCondition });
        ConditionNext = Op[0] == EFI_IFR_GRAY_OUT_IF_OP;
      }
      Offset += Size;
    }
    if (Failure.empty () && !Scopes.empty ()) {
      Fail (Length, "scopes left open");
    }
    if (Failure.empty () && !VarStoreId) {
      Fail (Length, "no varstore " + VariableName);
    }
    // The member Fail hides the namespace's function of that name, hence the qualification.
    return Failure.empty () ? Success () : ApeiConfig::Fail (Failure);
  }
};

std::string PageText (uint16_t StringId)
{
  // The id comes from the package, so its range is checked before it is cast to the enum and
  // looked up. An id outside gives an empty text.
  if ((StringId == STR_NULL) || (StringId >= TARNEL_STRING_ID_END)) {
    return "";
  }
  std::string Text;
  for (const CHAR16 *Char = TarnelStringText ((TARNEL_STRING_ID)StringId); *Char != 0; Char++) {
    // The command compares and prints narrow text, so characters beyond ASCII become a question
    // mark.
    Text += (*Char < 0x80) ? (char)*Char : '?';
  }
  return Text;
}

std::string VariableNameText ()
{
  std::string Name;
  for (const CHAR16 *Char = TARNEL_VARIABLE_NAME; *Char != 0; Char++) {
    Name += (char)*Char;
  }
  return Name;
}

}  // namespace

// Expects the 4-byte array length and then the form package, so at least 8 bytes must be readable.
// Form is assigned only when the whole walk succeeded; a failure leaves the caller's form as it
// was.
TOOL_STATUS ReadForm (const uint8_t *PackageArray, const std::string &VariableName, std::string (*Text) (uint16_t),
                      PAGE_FORM &Form)
{
  size_t ArrayLength = ReadLe (PackageArray, 4);
  size_t Length      = ReadLe (PackageArray + 4, 3);
  // The array length counts its own 4 bytes as well: a package of 0x100 bytes needs an array
  // length of 0x104. Byte 7 is the package type, behind the 3-byte package length.
  if ((PackageArray[7] != EFI_HII_PACKAGE_FORMS) || (Length + 4 != ArrayLength)) {
    return Fail ("the page's form package has a broken header");
  }
  FORM_READER Reader{ PackageArray + 4, Length, VariableName, Text };
  TOOL_STATUS Status = Reader.Walk ();
  if (!Status.Failed ()) {
    Form = Reader.Form;
  }
  return Status;
}

TOOL_STATUS ReadPage (PAGE_FORM &Form)
{
  return ReadForm (TarnelConfigPageVfrBin, VariableNameText (), PageText, Form);
}

// Bytes that belong to no setting stay zero.
std::vector<uint8_t> DefaultRecord (const PAGE_FORM &Form)
{
  std::vector<uint8_t> Record (Form.RecordSize, 0);
  for (const SETTING &Setting : Form.Settings) {
    SetFieldValue (Setting, Record, Setting.Default);
  }
  return Record;
}

// Needs a record of the form's full size; callers pad a shorter one before they get here.
uint64_t FieldValue (const SETTING &Setting, const std::vector<uint8_t> &Record)
{
  return ReadLe (Record.data () + Setting.Offset, Setting.Width);
}

// The counterpart of FieldValue: 0x1234 with Width 2 is stored as 34 12. Neighbouring bytes are
// left alone.
void SetFieldValue (const SETTING &Setting, std::vector<uint8_t> &Record, uint64_t Value)
{
  for (size_t Index = 0; Index < Setting.Width; Index++) {
    Record[Setting.Offset + Index] = (uint8_t)(Value >> (8 * Index));
  }
}

// The result points into Setting.Choices and is good only as long as that list is unchanged. Null
// means the value is not one the page offers.
const CHOICE *ChoiceOf (const SETTING &Setting, uint64_t Value)
{
  for (const CHOICE &Choice : Setting.Choices) {
    if (Choice.Value == Value) {
      return &Choice;
    }
  }
  return nullptr;
}

namespace {

std::string ChoiceList (const SETTING &Setting)
{
  std::string List;
  for (const CHOICE &Choice : Setting.Choices) {
    List += (List.empty () ? "" : ", ") + Choice.Text + " (" + std::to_string (Choice.Value) + ")";
  }
  return List;
}

// An exact match anywhere in the list goes before one that differs in case, so two names that
// differ only in case can both be reached.
const SETTING *FindSetting (const PAGE_FORM &Form, const std::string &Name)
{
  for (const SETTING &Setting : Form.Settings) {
    if (Setting.Name == Name) {
      return &Setting;
    }
  }
  for (const SETTING &Setting : Form.Settings) {
    if (strcasecmp (Setting.Name.c_str (), Name.c_str ()) == 0) {
      return &Setting;
    }
  }
  return nullptr;
}

// A choice by its text (exact, then ignoring case) or by its number (decimal or 0x hex).
std::optional<uint64_t> ParseValue (const SETTING &Setting, const std::string &Text)
{
  // Texts are tried before numbers: if a choice is labelled "1" but has the value 2, the input 1
  // picks that label.
  for (const CHOICE &Choice : Setting.Choices) {
    if (Choice.Text == Text) {
      return Choice.Value;
    }
  }
  for (const CHOICE &Choice : Setting.Choices) {
    if (strcasecmp (Choice.Text.c_str (), Text.c_str ()) == 0) {
      return Choice.Value;
    }
  }
  bool        Hex    = (Text.size () > 2) && (Text[0] == '0') && ((Text[1] == 'x') || (Text[1] == 'X'));
  std::string Digits = Hex ? Text.substr (2) : Text;
  // Sixteen digits fit 64 bits in hex as well as in decimal, so strtoull cannot overflow. The
  // digit check also keeps out signs and blanks, which strtoull would accept, and a lone "0x".
  if (Digits.empty () || (Digits.size () > 16) ||
      (Digits.find_first_not_of (Hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)) {
    return std::nullopt;
  }
  // The base is explicit, so a leading zero does not mean octal: "010" is ten.
  uint64_t Number = std::strtoull (Digits.c_str (), nullptr, Hex ? 16 : 10);
  if (ChoiceOf (Setting, Number) == nullptr) {
    return std::nullopt;
  }
  return Number;
}

}  // namespace

std::vector<std::string> Problems (const PAGE_FORM &Form, const std::vector<uint8_t> &Record)
{
  std::vector<std::string> Found;
  // A record that is too long is replaced as a whole, so its values are not judged; SizeNote
  // reports that case.
  if (Record.size () > Form.RecordSize) {
    return Found;
  }
  // The driver checks a shorter record as the page serves it: zeros past its end, also for a
  // setting that reaches past the stored bytes.
  std::vector<uint8_t> Served = Record;
  Served.resize (Form.RecordSize, 0);
  for (const SETTING &Setting : Form.Settings) {
    uint64_t Value = FieldValue (Setting, Served);
    if (ChoiceOf (Setting, Value) == nullptr) {
      Found.push_back (Setting.Name + ": " + std::to_string (Value) + " is not one of its values: " + ChoiceList (Setting));
    }
  }
  return Found;
}

// An empty text means that the size matches, and callers test for that.
std::string SizeNote (const PAGE_FORM &Form, size_t Size)
{
  if (Size > Form.RecordSize) {
    return "the record has " + std::to_string (Size) + " bytes, not " + std::to_string (Form.RecordSize) +
           ": the firmware replaces it with the defaults at its next start";
  }
  if (Size < Form.RecordSize) {
    return "the record has " + std::to_string (Size) + " bytes, not " + std::to_string (Form.RecordSize) +
           ": the page serves zeros past its end";
  }
  return "";
}

TOOL_STATUS Assign (const PAGE_FORM &Form, std::vector<uint8_t> &Record, const std::vector<std::string> &Assignments)
{
  // Works on a copy, so a bad assignment late in the list leaves Record as it was. Record must
  // have the form's full size, since SetFieldValue writes without a check.
  std::vector<uint8_t> Changed = Record;
  for (const std::string &Assignment : Assignments) {
    // Splits at the first equals sign: "A=B=C" is the name A with the text "B=C".
    size_t Equals = Assignment.find ('=');
    if (Equals == std::string::npos) {
      return Fail ("\"" + Assignment + "\" is no Name=Value");
    }
    std::string   Name    = Assignment.substr (0, Equals);
    std::string   Text    = Assignment.substr (Equals + 1);
    const SETTING *Setting = FindSetting (Form, Name);
    if (Setting == nullptr) {
      std::string Names;
      for (const SETTING &Known : Form.Settings) {
        Names += (Names.empty () ? "" : ", ") + Known.Name;
      }
      return Fail ("no setting \"" + Name + "\"; the settings are: " + Names);
    }
    std::optional<uint64_t> Value = ParseValue (*Setting, Text);
    if (!Value) {
      return Fail (Setting->Name + " has no value \"" + Text + "\"; its values are: " + ChoiceList (*Setting));
    }
    // Assignments apply in order, so the last one for a setting counts.
    SetFieldValue (*Setting, Changed, *Value);
  }
  Record = Changed;
  return Success ();
}

}  // namespace ApeiConfig
