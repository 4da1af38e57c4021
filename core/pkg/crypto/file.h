// Whole-file operations: sealing everything a stream yields into one blob, and
// the SHA-1 of a file on disk.
//
// A file is sealed as one blob (one nonce, one tag); the blob is built while the
// stream is read, so memory holds the blob and a few read buffers (3 MiB at
// most), never a second copy of the plaintext. A stream longer than one buffer
// is read ahead on a second thread while the previous buffer is sealed; the
// call returns only once that thread is done with the stream. Called by the
// sync engine (representations, video segments) and the media platform.
// Stateless and safe for concurrent use.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "core/pkg/crypto/crypto.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::crypto {

// Sealed blob of everything the stream yields (from its current position to its
// end), the same as Encrypt of those bytes. An empty stream fails with "must not
// encrypt empty data", then the key checks of Encrypt apply; a read failure is
// returned and no blob with it. The stream is not closed.
utils::Result<ByteString> EncryptReader(std::istream& in, ByteView key, const RandomSource& random = SecureRandom());

// The same sealed blob as EncryptReader, written to `out` while the stream is
// read, so memory holds the read buffers only, whatever the size of the input
// (videos, whole originals). Returns the number of bytes written. On failure `out` holds
// a partial blob that the caller must discard.
utils::Result<std::uint64_t> EncryptReaderTo(std::istream& in, ByteView key, std::ostream& out,
                                             const RandomSource& random = SecureRandom());

// 20-byte SHA-1 of the file's content. Failing to open fails with
// "open <path>: <reason>" (wrapping utils::kErrNotFound when the file does not
// exist); read failures are returned; the file is closed on every path.
utils::Result<ByteString> Sha1HashFile(const std::string& path);

}  // namespace vantorelm::crypto
