// Frees a pool buffer when the guard leaves scope, unless the buffer was released to a new owner.
//   POOL_GUARD<CHAR16> Text (AllocateZeroPool (Size));
//   if (!Text) { return EFI_OUT_OF_RESOURCES; }
//   ...
//   *Result = Text.Release ();   // on success only
//   POOL_GUARD<> Decoded;  Status = Decode (Input, Decoded.Receive ());   // owned if written
#pragma once

#include <Library/MemoryAllocationLib.h>

template <typename T = VOID>
class POOL_GUARD {
public:
  constexpr POOL_GUARD () = default;
  explicit constexpr POOL_GUARD (VOID *Buffer) : mBuffer (static_cast<T *> (Buffer)) {}
  ~POOL_GUARD ()
  {
    if (mBuffer != nullptr) {
      FreePool (mBuffer);
    }
  }

  POOL_GUARD (const POOL_GUARD &)            = delete;
  POOL_GUARD &operator= (const POOL_GUARD &) = delete;
  POOL_GUARD (POOL_GUARD &&Other) : mBuffer (Other.Release ()) {}
  POOL_GUARD &operator= (POOL_GUARD &&Other)
  {
    if (this != &Other) {
      Reset (Other.Release ());
    }
    return *this;
  }

  T       *Get () const { return mBuffer; }
  T       *operator->() const { return mBuffer; }
  explicit operator bool () const { return mBuffer != nullptr; }

  // Hands the buffer over; the guard frees nothing afterwards.
  T *Release ()
  {
    T *Buffer = mBuffer;
    mBuffer   = nullptr;
    return Buffer;
  }

  // Where a callee that writes its buffer only on success puts it, for an empty guard: the guard
  // owns what was written, and stays empty on a failure.
  T **Receive () { return &mBuffer; }

  // Frees the buffer held (if any) and takes Buffer instead.
  void Reset (VOID *Buffer = nullptr)
  {
    T *Old  = mBuffer;
    mBuffer = static_cast<T *> (Buffer);
    if ((Old != nullptr) && (Old != mBuffer)) {
      FreePool (Old);
    }
  }

private:
  T *mBuffer = nullptr;
};
