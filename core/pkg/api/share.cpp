/*
 * Checks a request to receive a share and decrypts a share's sealed members, turning an absent
 * member into an error before it is dereferenced. Opening goes in two steps: Key takes the share
 * index key, and the collection key it returns is what Name and Password need.
 */
#include "core/pkg/api/share.h"

namespace vantorelm::api {

utils::Error ReceiveShareRequest::Validate() const {
  if (Id == 0) return utils::NewError("invalid id");
  if (!AccessKey || AccessKey->empty() || AccessKey->size() > 1000) return utils::NewError("invalid access key");
  // Only presence and length are checked: 32 key bytes plus 28 of sealing. Whether the key opens
  // shows only on decryption.
  if (!CryKey || CryKey->size() != kSealedKeySize) return utils::NewError("invalid cry key");
  return {};
}

utils::Result<ByteString> Share::Key(crypto::ByteView key) const {
  if (!CryKey) return utils::Unexpected(utils::NewError("could not decrypt key because cryKey is nil"));
  return crypto::Decrypt(*CryKey, key);
}

utils::Result<std::string> Share::Name(crypto::ByteView key) const {
  if (!CryName) return utils::Unexpected(utils::NewError("could not decrypt name because cryName is nil"));
  auto plain = crypto::Decrypt(*CryName, key);
  if (!plain) return utils::Unexpected(plain.error());
  return std::string(plain->begin(), plain->end());
}

utils::Result<std::string> Share::Password(crypto::ByteView key) const {
  if (!CryPassword) return utils::Unexpected(utils::NewError("could not decrypt password because cryPassword is nil"));
  auto plain = crypto::Decrypt(*CryPassword, key);
  if (!plain) return utils::Unexpected(utils::Errorf("could not decrypt cryPassword: {}", plain.error()));
  return std::string(plain->begin(), plain->end());
}

}  // namespace vantorelm::api
