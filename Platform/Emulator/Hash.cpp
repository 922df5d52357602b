// EFI_HASH_PROTOCOL on the emulated platform. The digests come from OpenSSL; the protocol's own rules
// (parameters, sizes, Extend) are ours.
#include "Platform/Emulator/Hash.h"

#include "Platform/Emulator/Emulator.h"

#include <Protocol/Hash.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace Emu {

namespace {

struct MD_CTX_FREE {
  void operator() (EVP_MD_CTX *Context) const { EVP_MD_CTX_free (Context); }
};

using MD_CONTEXT = std::unique_ptr<EVP_MD_CTX, MD_CTX_FREE>;

// State of the one emulated hash protocol. Protocol is the interface given to the handle database,
// so this object must stay alive while it is installed.
struct HASH_STATE {
  EFI_HASH_PROTOCOL       Protocol;
  std::vector<HASH_CALL>  Calls;
  // Zero means no override, and the real digest size is reported.
  UINTN                   Sha256SizeOverride;
  // The running hash that a call with Extend TRUE continues, and its algorithm.
  MD_CONTEXT              Running;
  const EVP_MD            *RunningAlgorithm;
};

std::unique_ptr<HASH_STATE>  mHash;

// Null means an unsupported algorithm. OpenSSL returns the same pointer for an algorithm each
// time, so the other functions can compare the results directly.
const EVP_MD *
Algorithm (const EFI_GUID *Guid)
{
  if (std::memcmp (Guid, &gEfiHashAlgorithmSha256Guid, sizeof (EFI_GUID)) == 0) {
    return EVP_sha256 ();
  }

  if (std::memcmp (Guid, &gEfiHashAlgorithmSha1Guid, sizeof (EFI_GUID)) == 0) {
    return EVP_sha1 ();
  }

  return nullptr;
}

// What GetHashSize answers for an algorithm.
UINTN
ReportedSize (const EVP_MD *Md)
{
  if ((Md == EVP_sha256 ()) && (mHash->Sha256SizeOverride != 0)) {
    return mHash->Sha256SizeOverride;
  }

  return static_cast<UINTN> (EVP_MD_get_size (Md));
}

EFI_STATUS EFIAPI
GetHashSize (const EFI_HASH_PROTOCOL *This, const EFI_GUID *HashAlgorithm, UINTN *HashSize)
{
  EFI_STATUS  Refusal;

  if (ServiceRefused ("GetHashSize", &Refusal)) {
    return Refusal;
  }

  if ((This == nullptr) || (HashAlgorithm == nullptr) || (HashSize == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  const EVP_MD  *Md = Algorithm (HashAlgorithm);

  if (Md == nullptr) {
    return EFI_UNSUPPORTED;
  }

  *HashSize = ReportedSize (Md);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
Hash (const EFI_HASH_PROTOCOL *This, const EFI_GUID *HashAlgorithm, BOOLEAN Extend, const UINT8 *Message, UINT64 MessageSize, EFI_HASH_OUTPUT *Output)
{
  EFI_STATUS  Refusal;

  if (ServiceRefused ("Hash", &Refusal)) {
    return Refusal;
  }

  if ((This == nullptr) || (HashAlgorithm == nullptr) || (Output == nullptr) || (Output->Sha256Hash == nullptr) ||
      ((Message == nullptr) && (MessageSize != 0)))
  {
    return EFI_INVALID_PARAMETER;
  }

  const EVP_MD  *Md = Algorithm (HashAlgorithm);

  if (Md == nullptr) {
    return EFI_UNSUPPORTED;
  }

  // Recorded before the Extend check, so an Extend call refused below still appears in the list.
  // The message is kept as address and size only, not as a copy.
  mHash->Calls.push_back ({ *HashAlgorithm, reinterpret_cast<UINT64> (Message), MessageSize, Extend != FALSE });

  if (Extend) {
    // Only a hash of the same algorithm can be extended.
    if ((mHash->Running == nullptr) || (mHash->RunningAlgorithm != Md)) {
      return EFI_INVALID_PARAMETER;
    }
  } else {
    // A call without Extend starts afresh and discards the previous running hash, whatever its
    // algorithm.
    mHash->Running.reset (EVP_MD_CTX_new ());
    mHash->RunningAlgorithm = Md;
    if ((mHash->Running == nullptr) || (EVP_DigestInit_ex (mHash->Running.get (), Md, nullptr) != 1)) {
      // Leaves no half-initialised context behind, so a following Extend is refused instead of
      // continuing it.
      mHash->Running.reset ();
      return EFI_DEVICE_ERROR;
    }
  }

  if ((MessageSize != 0) && (EVP_DigestUpdate (mHash->Running.get (), Message, static_cast<size_t> (MessageSize)) != 1)) {
    return EFI_DEVICE_ERROR;
  }

  // The digest of everything so far; the running context stays open for a later Extend.
  MD_CONTEXT    Copy (EVP_MD_CTX_new ());
  UINT8         Digest[EVP_MAX_MD_SIZE];
  unsigned int  Length = 0;

  // Finalising ends a context, so it is done on a copy. Hashing "ab" and then extending with "c"
  // gives the digest of "abc". The output is cut to the reported size: an override of 20 copies 20
  // of the 32 bytes, one of 64 still copies 32.
  if ((Copy == nullptr) || (EVP_MD_CTX_copy_ex (Copy.get (), mHash->Running.get ()) != 1) ||
      (EVP_DigestFinal_ex (Copy.get (), Digest, &Length) != 1))
  {
    return EFI_DEVICE_ERROR;
  }

  // Never more than the caller was told to provide.
  std::memcpy (*Output->Sha256Hash, Digest, std::min<UINTN> (Length, ReportedSize (Md)));
  return EFI_SUCCESS;
}

}  // namespace

// Independent of mHash: it leaves the running hash and the recorded calls alone and works before
// StartHash.
std::array<UINT8, 32>
Sha256 (const VOID *Data, UINTN Size)
{
  std::array<UINT8, 32>  Digest {};
  unsigned int           Length = 0;

  EVP_Digest (Data, Size, Digest.data (), &Length, EVP_sha256 (), nullptr);
  return Digest;
}

// Needs StartHash to have run. The reference is into mHash and ends with the next StartHash; a
// later Hash call may move the elements.
const std::vector<HASH_CALL> &
HashCalls ()
{
  return mHash->Calls;
}

// Changes both what GetHashSize reports and how many bytes Hash writes for SHA-256; SHA-1 is
// unaffected. Zero restores the real size.
void
SetSha256HashSize (UINTN Size)
{
  mHash->Sha256SizeOverride = Size;
}

void
StartHash ()
{
  // Clears the recorded calls, the override and any running hash. The functions are filled in
  // before InstallProtocol makes the interface visible.
  mHash                       = std::make_unique<HASH_STATE> ();
  mHash->Protocol.GetHashSize = GetHashSize;
  mHash->Protocol.Hash        = Hash;
  InstallProtocol (gEfiHashProtocolGuid, &mHash->Protocol);
}

}  // namespace Emu
