// Opening sealed blobs that arrive from the service: any bytes under any key
// length give plaintext or an error, never a read outside the blob; what is
// sealed under a valid key opens to the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/pkg/crypto/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantorelm::crypto;
  if (size == 0) return 0;
  // The first byte picks the key length (0..63, so also the refused ones); the
  // key's bytes come next, then the blob.
  size_t key_size = data[0] % 64;
  ByteView rest(data + 1, size - 1);
  if (rest.size() < key_size) return 0;
  ByteView key = rest.first(key_size);
  ByteView blob = rest.subspan(key_size);

  auto opened = Decrypt(blob, key);
  if (opened && opened->size() + kSealOverhead != blob.size()) __builtin_trap();

  auto sealed = Encrypt(blob, key);
  if (!sealed) return 0;
  if (sealed->size() != blob.size() + kSealOverhead) __builtin_trap();
  auto back = Decrypt(*sealed, key);
  if (!back || !std::equal(back->begin(), back->end(), blob.begin(), blob.end())) __builtin_trap();
  return 0;
}
