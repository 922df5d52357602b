// The offline writer on Debian's own OVMF stores: a change is the bytes the firmware would leave
// on flash (a new record in the erased space, the old record's state byte), and nothing else of
// the file moves; a file of any other shape is refused.
#include <gtest/gtest.h>

#include "Tools/ApeiConfig/VariableStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

using namespace ApeiConfig;

namespace {

const std::string EMPTY_STORE = "/usr/share/OVMF/OVMF_VARS_4M.fd";
const std::string KEYS_STORE  = "/usr/share/OVMF/OVMF_VARS_4M.ms.fd";   // Microsoft's keys enrolled: 60 records

const std::u16string APEI_CONFIG = u"ApeiConfig";
constexpr uint8_t    APEI_GUID[16] = { 0x77, 0x3d, 0x8a, 0x5d, 0xc5, 0x98, 0x48, 0x45, 0xb1, 0x68, 0xe5, 0x16, 0xf9, 0x36, 0xc3, 0x10 };

std::vector<uint8_t> Load (const std::string &Path)
{
  std::ifstream File (Path, std::ios::binary);
  return std::vector<uint8_t> (std::istreambuf_iterator<char> (File), std::istreambuf_iterator<char> ());
}

void Save (const std::string &Path, const std::vector<uint8_t> &Bytes)
{
  std::ofstream File (Path, std::ios::binary | std::ios::trunc);
  File.write (reinterpret_cast<const char *> (Bytes.data ()), (std::streamsize)Bytes.size ());
}

// The ranges of bytes that differ, as "offset: old -> new" lines.
std::string Diff (const std::vector<uint8_t> &Before, const std::vector<uint8_t> &After)
{
  std::string Out;
  if (Before.size () != After.size ()) {
    return "sizes " + std::to_string (Before.size ()) + " and " + std::to_string (After.size ());
  }
  for (size_t At = 0; At < Before.size ();) {
    if (Before[At] == After[At]) {
      At++;
      continue;
    }
    size_t End = At;
    while ((End < Before.size ()) && (Before[End] != After[End])) {
      End++;
    }
    char Line[64];
    std::snprintf (Line, sizeof (Line), "0x%zx+%zu;", At, End - At);
    Out += Line;
    At = End;
  }
  return Out;
}

// A record as the firmware lays it out, written out by hand: header, UCS-2 name with its end,
// data; no authentication fields in use.
std::vector<uint8_t> RecordBytes (uint8_t State, uint32_t Attributes, const std::u16string &Name, const std::vector<uint8_t> &Data)
{
  std::vector<uint8_t> Bytes = { 0xaa, 0x55, State, 0x00 };
  auto Put32 = [&] (uint32_t Value) { for (int Shift = 0; Shift < 32; Shift += 8) Bytes.push_back ((uint8_t)(Value >> Shift)); };
  Put32 (Attributes);
  Bytes.insert (Bytes.end (), 8 + 16 + 4, 0);   // monotonic count, time stamp, public key index
  Put32 ((uint32_t)(2 * Name.size () + 2));
  Put32 ((uint32_t)Data.size ());
  Bytes.insert (Bytes.end (), std::begin (APEI_GUID), std::end (APEI_GUID));
  for (char16_t Char : Name + u'\0') {
    Bytes.push_back ((uint8_t)Char);
    Bytes.push_back ((uint8_t)(Char >> 8));
  }
  Bytes.insert (Bytes.end (), Data.begin (), Data.end ());
  return Bytes;
}

// Where the erased space begins in a store, by walking its records from the first one at 0x64.
size_t EndOfRecords (const std::vector<uint8_t> &Image)
{
  size_t At = 0x64;
  while ((Image[At] == 0xaa) && (Image[At + 1] == 0x55)) {
    uint32_t NameSize, DataSize;
    std::memcpy (&NameSize, &Image[At + 36], 4);
    std::memcpy (&DataSize, &Image[At + 40], 4);
    At = (At + 60 + NameSize + DataSize + 3) & ~(size_t)3;
  }
  return At;
}

class StoreFile : public ::testing::Test {
protected:
  std::filesystem::path Dir;
  std::string           Path;

  void SetUp () override
  {
    ASSERT_TRUE (std::filesystem::exists (EMPTY_STORE)) << "Debian's ovmf package is needed";
    Dir  = std::filesystem::temp_directory_path () / ("apeiconfig-store-" + std::to_string (getpid ()));
    std::filesystem::create_directories (Dir);
    Path = (Dir / "vars.fd").string ();
  }
  void TearDown () override { std::filesystem::remove_all (Dir); }

  VARIABLE_STORE Open (const std::string &From)
  {
    std::filesystem::copy_file (From, Path, std::filesystem::copy_options::overwrite_existing);
    return Reread ();
  }
  VARIABLE_STORE Reread ()
  {
    VARIABLE_STORE Store;
    TOOL_STATUS    Status = VARIABLE_STORE::Read (Path, Store);
    EXPECT_FALSE (Status.Failed ()) << Status.Why;
    return Store;
  }
  void SetAndWrite (VARIABLE_STORE &Store, const std::vector<uint8_t> &Data)
  {
    TOOL_STATUS Status = Store.Set (APEI_CONFIG, APEI_GUID, 7, Data);
    ASSERT_FALSE (Status.Failed ()) << Status.Why;
    Status = Store.Write ();
    ASSERT_FALSE (Status.Failed ()) << Status.Why;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Changes

TEST_F (StoreFile, NewRecordGoesIntoTheErasedSpaceAndNothingElseMoves)
{
  for (const std::string &Template : { EMPTY_STORE, KEYS_STORE }) {
    VARIABLE_STORE       Store  = Open (Template);
    std::vector<uint8_t> Before = Load (Path);
    size_t               At     = EndOfRecords (Before);
    SetAndWrite (Store, { 0x01, 0x00, 0x00, 0x00, 0x00 });
    std::vector<uint8_t> After = Load (Path);
    std::vector<uint8_t> Want  = RecordBytes (0x3f, 7, APEI_CONFIG, { 0x01, 0x00, 0x00, 0x00, 0x00 });
    char Range[64];
    std::snprintf (Range, sizeof (Range), "0x%zx+%zu;", At, Want.size ());
    EXPECT_EQ (Diff (Before, After), Range) << Template;
    EXPECT_TRUE (std::equal (Want.begin (), Want.end (), After.begin () + (long)At)) << Template;
    // Read back, the store has the variable and the file still reads as a store.
    std::optional<STORE_VARIABLE> Found = Reread ().Find (APEI_CONFIG, APEI_GUID);
    ASSERT_TRUE (Found.has_value ()) << Template;
    EXPECT_EQ (Found->Attributes, 7u);
    EXPECT_EQ (Found->Data, std::vector<uint8_t> ({ 0x01, 0x00, 0x00, 0x00, 0x00 }));
  }
}

TEST_F (StoreFile, ReplacementMarksTheOldRecordDeletedAsTheFirmwareDoes)
{
  VARIABLE_STORE Store = Open (KEYS_STORE);
  SetAndWrite (Store, { 0x01, 0x00, 0x00, 0x00, 0x00 });
  std::vector<uint8_t> Before = Load (Path);
  size_t               Old    = EndOfRecords (Load (KEYS_STORE));
  size_t               New    = EndOfRecords (Before);
  SetAndWrite (Store, { 0x00, 0x20, 0x00, 0x02, 0x01 });
  std::vector<uint8_t> After = Load (Path);
  // The firmware's replaced records carry state 0x3c: added, in deleted transition, deleted.
  std::vector<uint8_t> Want = RecordBytes (0x3f, 7, APEI_CONFIG, { 0x00, 0x20, 0x00, 0x02, 0x01 });
  char Ranges[96];
  std::snprintf (Ranges, sizeof (Ranges), "0x%zx+1;0x%zx+%zu;", Old + 2, New, Want.size ());
  EXPECT_EQ (Diff (Before, After), Ranges);
  EXPECT_EQ (After[Old + 2], 0x3c);
  EXPECT_EQ (New, (Old + Want.size () + 3) & ~(size_t)3);
  EXPECT_EQ (Reread ().Find (APEI_CONFIG, APEI_GUID)->Data, std::vector<uint8_t> ({ 0x00, 0x20, 0x00, 0x02, 0x01 }));

  // The same record again is no change at all.
  SetAndWrite (Store, { 0x00, 0x20, 0x00, 0x02, 0x01 });
  EXPECT_EQ (Diff (After, Load (Path)), "");
}

TEST_F (StoreFile, DeleteClearsOnlyTheStateBits)
{
  VARIABLE_STORE Store = Open (EMPTY_STORE);
  SetAndWrite (Store, { 0x01, 0x00, 0x00, 0x00, 0x00 });
  std::vector<uint8_t> Before = Load (Path);
  ASSERT_FALSE (Store.Delete (APEI_CONFIG, APEI_GUID).Failed ());
  ASSERT_FALSE (Store.Write ().Failed ());
  EXPECT_EQ (Diff (Before, Load (Path)), "0x66+1;");
  EXPECT_EQ (Load (Path)[0x66], 0x3c);
  EXPECT_FALSE (Reread ().Find (APEI_CONFIG, APEI_GUID).has_value ());
  EXPECT_NE (Store.Delete (APEI_CONFIG, APEI_GUID).Why.find ("no such variable"), std::string::npos);
}

// A write the firmware did not finish leaves the old record in deleted transition: it is the
// variable while no added record exists, and goes when one is written.
TEST_F (StoreFile, RecordInDeletedTransitionIsTheVariableUntilReplaced)
{
  VARIABLE_STORE Store = Open (EMPTY_STORE);
  SetAndWrite (Store, { 0x01, 0x00, 0x00, 0x01, 0x00 });
  std::vector<uint8_t> Image = Load (Path);
  Image[0x66] = 0x3e;
  Save (Path, Image);
  Store = Reread ();
  ASSERT_TRUE (Store.Find (APEI_CONFIG, APEI_GUID).has_value ());
  EXPECT_EQ (Store.Find (APEI_CONFIG, APEI_GUID)->Data[3], 0x01);
  SetAndWrite (Store, { 0x01, 0x00, 0x00, 0x02, 0x00 });
  EXPECT_EQ (Load (Path)[0x66], 0x3c);

  // With an added record beside it, the added one is the variable.
  Image = Load (Path);
  Image[0x66] = 0x3e;
  Save (Path, Image);
  EXPECT_EQ (Reread ().Find (APEI_CONFIG, APEI_GUID)->Data[3], 0x02);
}

TEST_F (StoreFile, FullStoreIsLeftAsItWas)
{
  VARIABLE_STORE Store = Open (EMPTY_STORE);
  std::vector<uint8_t> Filler (4000, 0x5a);
  TOOL_STATUS Status;
  for (int Round = 0; (Round < 100) && !Status.Failed (); Round++) {
    Filler[0] = (uint8_t)Round;
    Status = Store.Set (u"Filler", APEI_GUID, 7, Filler);
  }
  ASSERT_NE (Status.Why.find ("has no room"), std::string::npos) << Status.Why;
  std::vector<uint8_t> Before = Store.Bytes ();
  Status = Store.Set (u"Filler", APEI_GUID, 7, Filler);
  EXPECT_NE (Status.Why.find ("has no room"), std::string::npos) << Status.Why;
  EXPECT_EQ (Diff (Before, Store.Bytes ()), "");
}

TEST_F (StoreFile, StoreThatQemuHasOpenIsNotWritten)
{
  VARIABLE_STORE Store = Open (EMPTY_STORE);
  std::vector<uint8_t> Before = Load (Path);
  // QEMU takes open-file-description locks on its flash files; a shared one is enough to tell.
  int Holder = open (Path.c_str (), O_RDONLY);
  struct flock Lock {};
  Lock.l_type   = F_RDLCK;
  Lock.l_whence = SEEK_SET;
  Lock.l_start  = 100;
  Lock.l_len    = 1;
  ASSERT_EQ (fcntl (Holder, F_OFD_SETLK, &Lock), 0);
  ASSERT_FALSE (Store.Set (APEI_CONFIG, APEI_GUID, 7, { 0x01, 0x00, 0x00, 0x00, 0x00 }).Failed ());
  EXPECT_NE (Store.Write ().Why.find ("is in use (QEMU has it open)"), std::string::npos);
  // Nor read: the firmware may be halfway through a record.
  VARIABLE_STORE Again;
  EXPECT_NE (VARIABLE_STORE::Read (Path, Again).Why.find ("is in use (QEMU has it open)"), std::string::npos);
  close (Holder);
  EXPECT_EQ (Diff (Before, Load (Path)), "");
  EXPECT_FALSE (Store.Write ().Failed ());
}

// ---------------------------------------------------------------------------------------------
// Files of another shape

TEST_F (StoreFile, RefusesFilesOfAnotherShape)
{
  auto Poke = [] (size_t At, uint8_t Value) { return [=] (std::vector<uint8_t> &Image) { Image[At] = Value; }; };
  // A record of its own, written by hand behind the empty store's header, with a chosen state
  // or name size.
  auto WithRecord = [] (uint8_t State, uint32_t NameSize) {
    return [=] (std::vector<uint8_t> &Image) {
      std::vector<uint8_t> Record = RecordBytes (State, 7, APEI_CONFIG, { 1, 0, 0, 0, 0 });
      std::memcpy (&Record[36], &NameSize, 4);
      std::copy (Record.begin (), Record.end (), Image.begin () + 0x64);
    };
  };
  struct {
    const char                                    *What;
    std::function<void (std::vector<uint8_t> &)>  Change;
    const char                                    *Want;
  } Cases[] = {
    { "cut to its header", [] (auto &Image) { Image.resize (0x30); }, "only 48 bytes" },
    { "cut in half", [] (auto &Image) { Image.resize (Image.size () / 2); }, "the volume has 540672 bytes, the file 270336" },
    { "no volume signature", Poke (0x28, '-'), "no firmware volume signature" },
    { "a volume of another file system", Poke (0x10, 0x00), "the volume holds no non-volatile data" },
    { "a header whose checksum fails", Poke (0x2c, 0x00), "checksum does not hold" },
    { "the non-authenticated record format",
      [] (auto &Image) {
        const uint8_t Plain[16] = { 0x16, 0x36, 0xcf, 0xdd, 0x75, 0x32, 0x64, 0x41, 0x98, 0xb6, 0xfe, 0x85, 0x70, 0x7f, 0xfe, 0x7d };
        std::copy (std::begin (Plain), std::end (Plain), Image.begin () + 0x48);
      },
      "no authenticated-variable store" },
    { "a store not healthy", Poke (0x5d, 0xff), "not formatted and healthy" },
    { "a store larger than the file", Poke (0x5b, 0x10), "a store of " },
    { "a write that did not finish", WithRecord (0x7f, 22), "a record in state 0x7f at 0x64" },
    { "a name past the store's end", WithRecord (0x3f, 0x40000), "a record at 0x64 whose name or data do not fit" },
    { "a name without its end", WithRecord (0x3f, 20), "whose name or data do not fit" },
    { "bytes in the erased space", Poke (0x1000, 0x00), "bytes that are no record at 0x64" },
    { "bytes between the store and the working block", Poke (0x40010, 0x00), "unknown bytes at 0x40010 behind the store" },
    { "a fault-tolerant write in the queue", Poke (0x41020, 0x00), "a fault-tolerant write is recorded at 0x41000" },
    { "the spare block in use", Poke (0x50000, 0x00), "a fault-tolerant write is recorded at 0x41000" },
  };
  std::vector<uint8_t> Template = Load (EMPTY_STORE);
  for (const auto &Case : Cases) {
    std::vector<uint8_t> Image = Template;
    Case.Change (Image);
    Save (Path, Image);
    VARIABLE_STORE Store;
    TOOL_STATUS    Status = VARIABLE_STORE::Read (Path, Store);
    EXPECT_NE (Status.Why.find (Case.Want), std::string::npos) << Case.What << ": " << Status.Why;
    EXPECT_NE (Status.Why.find ("is not a variable store apeiconfig knows"), std::string::npos) << Case.What;
  }
  // And files that are not there or cannot be read.
  VARIABLE_STORE Store;
  EXPECT_EQ (VARIABLE_STORE::Read ((Dir / "none.fd").string (), Store).Why,
             "cannot read " + (Dir / "none.fd").string () + ": No such file or directory");
  EXPECT_EQ (VARIABLE_STORE::Read (Dir.string (), Store).Why, "cannot read " + Dir.string () + ": Is a directory");
}
