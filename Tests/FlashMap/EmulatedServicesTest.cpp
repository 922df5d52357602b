// The emulated platform services the flash area brings: the hash protocol, the PCD database, the SMM base
// protocol and SMM table, the SMM variable protocol. They must answer as firmware does, since the libraries'
// tests rely on them.
#include <Uefi.h>
#include <Library/PcdLib.h>
#include <Protocol/GetPcdInfo.h>
#include <Protocol/Hash.h>
#include <Protocol/PiPcd.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmVariable.h>

#include "Platform/Emulator/Emulator.h"
#include "Platform/Emulator/Hash.h"
#include "Platform/Emulator/Pcd.h"
#include "Platform/Emulator/Smm.h"
#include "Tests/FlashMap/LibraryTest.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Returns the interface pointer, or nullptr with the failure recorded when the protocol is
// missing.
template <typename PROTOCOL>
PROTOCOL *
Locate (EFI_GUID &Guid)
{
  VOID  *Interface = nullptr;

  // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function that
  // returns a pointer cannot do.
  EXPECT_EQ (gBS->LocateProtocol (&Guid, nullptr, &Interface), EFI_SUCCESS);
  return static_cast<PROTOCOL *> (Interface);
}

// The two GUIDs differ only in their last eight bytes, so a comparison that stops after the
// leading fields would take one for the other.
EFI_GUID  mSpace = { 0x11111111, 0x2222, 0x3333, { 4, 4, 4, 4, 4, 4, 4, 4 } };
EFI_GUID  mOther = { 0x11111111, 0x2222, 0x3333, { 5, 5, 5, 5, 5, 5, 5, 5 } };

class EmulatedServicesTest : public FlashTest::LIBRARY_TEST {};

std::string
Hex (const UINT8 *Bytes, UINTN Size)
{
  static const char  Digits[] = "0123456789abcdef";
  std::string        Text;

  // The high half of each byte comes first, so 0xBA becomes "ba", the order in which digests are
  // usually printed.
  for (UINTN Index = 0; Index < Size; Index++) {
    Text += Digits[Bytes[Index] >> 4];
    Text += Digits[Bytes[Index] & 0xF];
  }

  return Text;
}

// Checks the protocol and the emulator's own Emu::Sha256 against one published vector, so that
// digests computed with either can be compared in other tests.
TEST_F (EmulatedServicesTest, HashGivesTheSha256OfTheMessage)
{
  auto  *Hash = Locate<EFI_HASH_PROTOCOL> (gEfiHashProtocolGuid);
  UINTN  Size = 0;

  ASSERT_EQ (Hash->GetHashSize (Hash, &gEfiHashAlgorithmSha256Guid, &Size), EFI_SUCCESS);
  EXPECT_EQ (Size, 32u);

  EFI_SHA256_HASH  Digest;
  EFI_HASH_OUTPUT  Output;

  // EFI_HASH_OUTPUT holds only pointers. The result lands in Digest, which must stay in scope for
  // each call made with Output.
  Output.Sha256Hash = &Digest;

  // FIPS 180-2 example "abc", then the same message in two parts with Extend.
  const char  *Expected = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

  ASSERT_EQ (Hash->Hash (Hash, &gEfiHashAlgorithmSha256Guid, FALSE, reinterpret_cast<const UINT8 *> ("abc"), 3, &Output), EFI_SUCCESS);
  EXPECT_EQ (Hex (Digest, 32), Expected);

  // Extend FALSE starts a new hash and overwrites the digest left by the step above. The match
  // below therefore has to come from the extending call.
  ASSERT_EQ (Hash->Hash (Hash, &gEfiHashAlgorithmSha256Guid, FALSE, reinterpret_cast<const UINT8 *> ("a"), 1, &Output), EFI_SUCCESS);
  ASSERT_EQ (Hash->Hash (Hash, &gEfiHashAlgorithmSha256Guid, TRUE, reinterpret_cast<const UINT8 *> ("bc"), 2, &Output), EFI_SUCCESS);
  EXPECT_EQ (Hex (Digest, 32), Expected);

  auto  Reference = Emu::Sha256 ("abc", 3);

  EXPECT_EQ (Hex (Reference.data (), 32), Expected);
}

// Each refused call has one thing wrong and is otherwise good, so the status can be traced to that
// one argument.
TEST_F (EmulatedServicesTest, HashRefusesWhatItCannotDo)
{
  auto             *Hash = Locate<EFI_HASH_PROTOCOL> (gEfiHashProtocolGuid);
  EFI_SHA256_HASH  Digest;
  EFI_HASH_OUTPUT  Output;
  EFI_HASH_OUTPUT  NoBuffer;
  // An algorithm other than the SHA-1 and SHA-256 used in these tests; both the size query and the
  // hash have to turn it down.
  EFI_GUID         Md5 = { 0xaf7c79c, 0x65b5, 0x4319, { 0xb0, 0xae, 0x44, 0xec, 0x48, 0x4e, 0x4a, 0xd7 } };
  UINTN            Size;
  const UINT8      Message[] = { 1, 2, 3 };

  Output.Sha256Hash   = &Digest;
  NoBuffer.Sha256Hash = nullptr;

  EXPECT_EQ (Hash->GetHashSize (Hash, &Md5, &Size), EFI_UNSUPPORTED);
  EXPECT_EQ (Hash->Hash (Hash, &Md5, FALSE, Message, 3, &Output), EFI_UNSUPPORTED);
  EXPECT_EQ (Hash->Hash (Hash, &gEfiHashAlgorithmSha256Guid, FALSE, Message, 3, nullptr), EFI_INVALID_PARAMETER);
  // An output union that is present but points nowhere is refused just like a missing one.
  EXPECT_EQ (Hash->Hash (Hash, &gEfiHashAlgorithmSha256Guid, FALSE, Message, 3, &NoBuffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Hash->Hash (Hash, &gEfiHashAlgorithmSha256Guid, FALSE, nullptr, 3, &Output), EFI_INVALID_PARAMETER);
  // Nothing to extend yet, and a running SHA-1 hash is not a SHA-256 one.
  EXPECT_EQ (Hash->Hash (Hash, &gEfiHashAlgorithmSha256Guid, TRUE, Message, 3, &Output), EFI_INVALID_PARAMETER);
  // The union's pointers share their storage, so the SHA-1 result goes to Digest as well; its 20
  // bytes fit in the 32 there.
  EXPECT_EQ (Hash->Hash (Hash, &gEfiHashAlgorithmSha1Guid, FALSE, Message, 3, &Output), EFI_SUCCESS);
  EXPECT_EQ (Hash->Hash (Hash, &gEfiHashAlgorithmSha256Guid, TRUE, Message, 3, &Output), EFI_INVALID_PARAMETER);

  ASSERT_TRUE (Emu::FailService ("Hash", EFI_DEVICE_ERROR));
  // These arguments are all good, so the device error can only come from the failure armed above.
  EXPECT_EQ (Hash->Hash (Hash, &gEfiHashAlgorithmSha256Guid, FALSE, Message, 3, &Output), EFI_DEVICE_ERROR);
}

// Covers the token walk, typed access, and the path through PcdLib, all on the same two tokens.
TEST_F (EmulatedServicesTest, PcdWalksTokensAndReadsValues)
{
  auto  *Pcd = Locate<EFI_PCD_PROTOCOL> (gEfiPcdProtocolGuid);

  // The higher token is set first, yet the walk below meets 0x30000002 before 0x30000017: the
  // order is by number, not by insertion.
  Emu::SetPcd64 (mSpace, 0x30000017, 0x1122334455667788ULL);
  Emu::SetPcd64 (mSpace, 0x30000002, 7);

  // Zero asks for the first token. Each call replaces Token with the next one, and after the last
  // it succeeds and hands back zero.
  UINTN  Token = 0;

  ASSERT_EQ (Pcd->GetNextToken (&mSpace, &Token), EFI_SUCCESS);
  EXPECT_EQ (Token, 0x30000002u);
  ASSERT_EQ (Pcd->GetNextToken (&mSpace, &Token), EFI_SUCCESS);
  EXPECT_EQ (Token, 0x30000017u);
  ASSERT_EQ (Pcd->GetNextToken (&mSpace, &Token), EFI_SUCCESS);
  EXPECT_EQ (Token, 0u);

  // This number lies between the two existing tokens. The walk must not skip ahead to 0x30000017
  // from a token that does not exist.
  Token = 0x30000003;
  EXPECT_EQ (Pcd->GetNextToken (&mSpace, &Token), EFI_NOT_FOUND);
  Token = 0;
  // Starting in a space without tokens is an error, unlike reaching the end of a walk, which is a
  // success with token zero.
  EXPECT_EQ (Pcd->GetNextToken (&mOther, &Token), EFI_NOT_FOUND);

  EXPECT_EQ (Pcd->Get64 (&mSpace, 0x30000017), 0x1122334455667788ULL);
  EXPECT_EQ (Pcd->GetSize (&mSpace, 0x30000017), 8u);
  EXPECT_EQ (Pcd->Set64 (&mSpace, 0x30000017, 5), EFI_SUCCESS);
  // The token is 64 bits wide, and a setter of another width is refused rather than converting the
  // value.
  EXPECT_EQ (Pcd->Set32 (&mSpace, 0x30000017, 5), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Pcd->Set64 (&mOther, 0x30000017, 5), EFI_NOT_FOUND);

  // Through the library, which asks for the token first; an unknown token is never read.
  EXPECT_EQ (LibPcdGetEx64 (&mSpace, 0x30000017), 5u);
  EXPECT_EQ (LibPcdGetEx64 (&mSpace, 0x30000018), 0u);
  EXPECT_EQ (LibPcdGetEx64 (&mOther, 0x30000017), 0u);
  // The direct reads above used existing tokens only, so a count other than zero would mean that
  // the library read one of the unknown ones.
  EXPECT_EQ (Emu::UnknownPcdReads (), 0u);

  // With its last token gone the space itself disappears, and the enumeration of spaces has
  // nothing left to start with.
  Emu::ErasePcd (mSpace, 0x30000002);
  Emu::ErasePcd (mSpace, 0x30000017);
  const EFI_GUID  *Space = nullptr;

  EXPECT_EQ (Pcd->GetNextTokenSpace (&Space), EFI_NOT_FOUND);
}

// Arguments a caller may pass wrongly are refused; none is read through.
TEST_F (EmulatedServicesTest, PcdRefusesWhatItCannotTake)
{
  auto  *Pcd = Locate<EFI_PCD_PROTOCOL> (gEfiPcdProtocolGuid);
  // The value 9 serves as a marker: the refused writes below carry 0 or 1, and the last check of
  // the test shows that neither got through.
  Emu::SetPcd64 (mSpace, 0x30000017, 9);

  UINTN  Zero = 0;
  UINTN  Token = 0;
  const EFI_GUID  *Space = nullptr;
  EXPECT_EQ (Pcd->Get64 (nullptr, 0x30000017), 0u);
  EXPECT_EQ (Pcd->GetSize (nullptr, 0x30000017), 0u);
  // A 64-bit token is not a buffer, so the pointer accessors refuse it even where the space and
  // token exist.
  EXPECT_EQ (Pcd->GetPtr (&mSpace, 0x30000017), nullptr);
  EXPECT_EQ (Pcd->SetPtr (&mSpace, 0x30000017, &Zero, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Pcd->SetPtr (&mSpace, 0x30000017, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // The same arguments as two calls earlier, but without a space. The answer changes to
  // EFI_NOT_FOUND, so the token look-up is decided before the buffer arguments are judged.
  EXPECT_EQ (Pcd->SetPtr (nullptr, 0x30000017, &Zero, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ (Pcd->Set64 (nullptr, 0x30000017, 1), EFI_NOT_FOUND);
  EXPECT_EQ (Pcd->GetNextToken (&mSpace, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Pcd->GetNextTokenSpace (nullptr), EFI_INVALID_PARAMETER);
  // Space is still nullptr here, which asks for the first token space; the token walk then runs on
  // the space handed back.
  ASSERT_EQ (Pcd->GetNextTokenSpace (&Space), EFI_SUCCESS);
  ASSERT_EQ (Pcd->GetNextToken (Space, &Token), EFI_SUCCESS);
  EXPECT_EQ (Token, 0x30000017u);
  EXPECT_EQ (Pcd->Get64 (&mSpace, 0x30000017), 9u);
}

// The SKU can be set through the emulator or through the PCD protocol. Both must show in the info
// protocol, as FlashMapGetSkuRegion's choice of store depends on it.
TEST_F (EmulatedServicesTest, PcdInfoReportsTheSku)
{
  auto  *Info = Locate<GET_PCD_INFO_PROTOCOL> (gGetPcdInfoProtocolGuid);
  auto  *Pcd  = Locate<EFI_PCD_PROTOCOL> (gEfiPcdProtocolGuid);

  EXPECT_EQ (Info->GetSku (), 0u);
  Emu::SetSku (3);
  EXPECT_EQ (Info->GetSku (), 3u);
  Pcd->SetSku (5);
  EXPECT_EQ (Info->GetSku (), 5u);

  PCD_INFO  Token;

  Emu::SetPcd64 (mSpace, 0x30000017, 1);
  ASSERT_EQ (Info->GetInfoEx (&mSpace, 0x30000017, &Token), EFI_SUCCESS);
  // Type and size both follow from SetPcd64: a 64-bit value is reported as 8 bytes.
  EXPECT_EQ (Token.PcdType, PCD_TYPE_64);
  EXPECT_EQ (Token.PcdSize, 8u);
  EXPECT_EQ (Info->GetInfoEx (&mSpace, 0x30000018, &Token), EFI_NOT_FOUND);
}

TEST_F (EmulatedServicesTest, SmmBaseProtocolAnswersWhereTheCodeRuns)
{
  auto                   *Base = Locate<EFI_SMM_BASE2_PROTOCOL> (gEfiSmmBase2ProtocolGuid);
  // Preset to the opposite of the expected answer, so that a call that succeeds without writing
  // the flag is noticed.
  BOOLEAN                InSmram = TRUE;
  EFI_SMM_SYSTEM_TABLE2  *Smst = nullptr;

  ASSERT_EQ (Base->InSmm (Base, &InSmram), EFI_SUCCESS);
  EXPECT_FALSE (InSmram);
  // Outside SMM there is no table to hand out, and the caller's pointer stays as it was.
  EXPECT_EQ (Base->GetSmstLocation (Base, &Smst), EFI_UNSUPPORTED);
  EXPECT_EQ (Smst, nullptr);

  // The same protocol instance now answers differently: the mode is looked up on each call and not
  // fixed when the protocol is located.
  Emu::SetSmm (true);
  ASSERT_EQ (Base->InSmm (Base, &InSmram), EFI_SUCCESS);
  EXPECT_TRUE (InSmram);
  ASSERT_EQ (Base->GetSmstLocation (Base, &Smst), EFI_SUCCESS);
  EXPECT_EQ (Smst, Emu::SmmSystemTable ());
  EXPECT_EQ (Smst->Hdr.Signature, SMM_SMST_SIGNATURE);
  // Asked while in SMM, where the call above succeeded, so the null pointer alone is the reason
  // for the refusal.
  EXPECT_EQ (Base->GetSmstLocation (Base, nullptr), EFI_INVALID_PARAMETER);
}

// A notification function's view: what it was called with, in order.
struct SEEN {
  EFI_GUID    Protocol;
  VOID        *Interface;
  EFI_HANDLE  Handle;
};

// Kept at namespace scope because a notification function gets no context argument. The test that
// uses it clears it first.
std::vector<SEEN>  mSeen;

EFI_STATUS EFIAPI
Record (const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle)
{
  // The GUID is copied by value, so the entry does not depend on how long the caller's pointer
  // stays valid.
  mSeen.push_back ({ *Protocol, Interface, Handle });
  return EFI_SUCCESS;
}

// Follows one handle through its life: registration, installation, look-up by key, by protocol and
// by handle, then withdrawal and uninstallation.
TEST_F (EmulatedServicesTest, SmmHandleDatabaseNotifiesAndLocates)
{
  EFI_SMM_SYSTEM_TABLE2  *Smst = Emu::SmmSystemTable ();
  // Only the addresses of these two matter, as interface pointers to compare; their values are
  // never read.
  int                    First = 1;
  int                    Second = 2;
  VOID                   *Registration = nullptr;
  VOID                   *Interface = nullptr;

  mSeen.clear ();
  EXPECT_EQ (Smst->SmmLocateProtocol (&mSpace, nullptr, &Interface), EFI_NOT_FOUND);
  ASSERT_EQ (Smst->SmmRegisterProtocolNotify (&mSpace, Record, &Registration), EFI_SUCCESS);
  ASSERT_NE (Registration, nullptr);

  // No handle is given, so a new one is created. The notification has already run when the call
  // returns, which is why mSeen can be checked at once.
  EFI_HANDLE  Handle = Emu::SmmInstallProtocol (mSpace, &First);

  ASSERT_NE (Handle, nullptr);
  ASSERT_EQ (mSeen.size (), 1u);
  EXPECT_EQ (mSeen[0].Interface, &First);
  EXPECT_EQ (mSeen[0].Handle, Handle);

  // Another protocol on the same handle does not concern this registration; the same one twice is refused.
  EXPECT_NE (Emu::SmmInstallProtocol (mOther, &Second, Handle), nullptr);
  // A refused installation returns nullptr, and the count below shows that it notified nobody.
  EXPECT_EQ (Emu::SmmInstallProtocol (mSpace, &Second, Handle), nullptr);
  EXPECT_EQ (mSeen.size (), 1u);

  // A look-up with the key hands out each new instance once.
  ASSERT_EQ (Smst->SmmLocateProtocol (&mSpace, Registration, &Interface), EFI_SUCCESS);
  EXPECT_EQ (Interface, &First);
  // The key's only new instance was consumed by the look-up above. The failed look-up also clears
  // Interface, so a stale pointer cannot be mistaken for a result.
  EXPECT_EQ (Smst->SmmLocateProtocol (&mSpace, Registration, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ (Interface, nullptr);
  ASSERT_EQ (Smst->SmmLocateProtocol (&mOther, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ (Interface, &Second);
  ASSERT_EQ (Smst->SmmHandleProtocol (Handle, &mOther, &Interface), EFI_SUCCESS);
  EXPECT_EQ (Interface, &Second);

  // Size probe of the handle search.
  UINTN       Size = 0;
  EFI_HANDLE  Found[2];

  // With no buffer and a size of zero the call reports the bytes needed, here one handle. The
  // second call passes that size on, although Found has room for two.
  EXPECT_EQ (Smst->SmmLocateHandle (ByProtocol, &mSpace, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Size, sizeof (EFI_HANDLE));
  ASSERT_EQ (Smst->SmmLocateHandle (ByProtocol, &mSpace, nullptr, &Size, Found), EFI_SUCCESS);
  EXPECT_EQ (Found[0], Handle);

  // Withdrawn: later installations go unnoticed; the interface goes with its uninstallation.
  EXPECT_EQ (Smst->SmmRegisterProtocolNotify (&mSpace, nullptr, &Registration), EFI_SUCCESS);
  // Second is on this handle, but under mOther. Protocol and interface must both match before
  // anything is removed.
  EXPECT_EQ (Smst->SmmUninstallProtocolInterface (Handle, &mSpace, &Second), EFI_NOT_FOUND);
  EXPECT_EQ (Smst->SmmUninstallProtocolInterface (Handle, &mSpace, &First), EFI_SUCCESS);
  // mOther keeps the handle alive, so the answer is that the handle lacks this protocol.
  EXPECT_EQ (Smst->SmmHandleProtocol (Handle, &mSpace, &Interface), EFI_UNSUPPORTED);
  // This installation would have raised the count to 2 had the registration still been in force.
  EXPECT_NE (Emu::SmmInstallProtocol (mSpace, &First), nullptr);
  EXPECT_EQ (mSeen.size (), 1u);
}

TEST_F (EmulatedServicesTest, SmmVariableProtocolWritesTheStore)
{
  // Has to come first: the look-up below finds what this call puts into the SMM handle database.
  ASSERT_NE (Emu::InstallSmmVariable (), nullptr);

  VOID  *Interface = nullptr;

  ASSERT_EQ (Emu::SmmSystemTable ()->SmmLocateProtocol (&gEfiSmmVariableProtocolGuid, nullptr, &Interface), EFI_SUCCESS);

  auto    *Variable = static_cast<EFI_SMM_VARIABLE_PROTOCOL *> (Interface);
  CHAR16  Name[]    = u"Probe";
  UINT8   Data[]    = { 9, 8, 7 };
  // Starts as zeros, none of which equals a byte of Data, so the comparison below passes only if
  // the read filled it.
  UINT8   Back[3]   = {};
  UINTN   Size      = sizeof (Back);

  ASSERT_EQ (Variable->SmmSetVariable (Name, &mSpace, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof (Data), Data), EFI_SUCCESS);
  ASSERT_EQ (Variable->SmmGetVariable (Name, &mSpace, nullptr, &Size, Back), EFI_SUCCESS);
  EXPECT_EQ (std::memcmp (Back, Data, sizeof (Data)), 0);
  // One entry after one write and one read: the log holds writes only.
  ASSERT_EQ (Emu::SmmVariableWrites ().size (), 1u);
  EXPECT_EQ (Emu::SmmVariableWrites ()[0].Name, u"Probe");

  // The store's own answers come back.
  Emu::WriteProtectStore (true);
  EXPECT_EQ (Variable->SmmSetVariable (Name, &mSpace, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof (Data), Data), EFI_WRITE_PROTECTED);
  // Refused writes are logged too, each with the status it was given, so a test must look at
  // Status before it counts an entry as stored.
  EXPECT_EQ (Emu::SmmVariableWrites ().back ().Status, EFI_WRITE_PROTECTED);
}

}  // namespace
