// Content hashes of media: SHA-1 (de-duplication and upload checksums) and 64-bit
// XXH3 (content and ciphertext checksums).
//
// Both stream their input through one fixed buffer and keep only the hash state,
// so originals of any size hash in bounded memory. Called by the sync engine and
// the media platform. Stateless and safe for concurrent use; the stream passed in
// must not be used by another thread meanwhile.
#pragma once

#include <istream>

#include "core/pkg/crypto/crypto.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::crypto {

inline constexpr std::size_t kSha1Size = 20;
inline constexpr std::size_t kXxHash3Size = 8;

// 20-byte SHA-1 of what the stream yields from its current position to its end.
// The stream is not closed; a stream that fails while reading (or is already
// failed) gives a failure instead.
utils::Result<ByteString> Sha1HashReader(std::istream& in);

// 64-bit XXH3 (seed 0, default secret) of what the stream yields, as 8 bytes,
// most significant first; read them back big-endian to get the number the
// library and the upload checksum keep. Read failures as for Sha1HashReader.
utils::Result<ByteString> XxHash3Reader(std::istream& in);

}  // namespace vantorelm::crypto
