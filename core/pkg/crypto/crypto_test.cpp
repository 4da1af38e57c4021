#include "core/pkg/crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "core/pkg/crypto/test_util.h"

namespace vantorelm::crypto {
namespace {

using testing::FixedSource;
using testing::FromHex;
using testing::Sequence;
using testing::ToHex;

// Known answers below were produced once, outside this code, with Debian's
// python3-cryptography 38 (HKDF(SHA512, salt=None), PBKDF2HMAC(SHA512, 32),
// AESGCM(key).encrypt(nonce, data, None) prefixed with the nonce, hashlib for
// SHA-512/SHA-256, base64.b64encode); the HKDF and PBKDF2 values were checked
// again with `openssl kdf -keylen 32 -kdfopt digest:SHA512 -kdfopt hexkey:...
// -kdfopt info:indexKey HKDF` and `openssl kdf -keylen 32 -kdfopt digest:SHA512
// -kdfopt pass:... -kdfopt hexsalt:<sha512 of the e-mail> -kdfopt iter:1000000
// PBKDF2`.

constexpr std::string_view kEmail = "Alice@Example.com";
constexpr std::string_view kPassword = "correct horse battery staple";

TEST(Hkdf, MatchesKnownAnswers) {
  struct Case {
    ByteString base;
    std::string label;
    std::size_t length;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Sequence(0, 32), "indexKey", 32, "3b37ba53fc70da06b6529d6ea508ffe9e1887c7d81248321d4f5e99f52fc6504"},
      {Sequence(0, 32), "", 32, "f5def084b086c3aea7c1ea1693f66dc54d414765f65467e0ff0bf1e7fed491c9"},
      {Sequence(0, 40), "encryptionKey", 64,
       "804a6565c0790621e4cd3304b4c380168a44021b88cf413255d0d059fcd788fc"
       "e56efd1cfd572b016e56fbb6a88848db4e1b1b340ba689c93098bd5c147e2721"},
  };
  for (const Case& c : cases) {
    auto got = Hkdf(c.base, c.label, c.length);
    ASSERT_TRUE(got) << c.label << ": " << got.error().message();
    EXPECT_EQ(ToHex(*got), c.want) << c.label;
  }
}

TEST(Hkdf, ChecksBaseKeyAndOutputLength) {
  for (std::size_t size : {0u, 1u, 31u}) {
    auto got = Hkdf(Sequence(0, size), "indexKey", 32);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "invalid base key length: " + std::to_string(size));
  }
  auto empty = Hkdf(Sequence(0, 32), "indexKey", 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // HKDF-SHA512 expands to at most 255 blocks of 64 bytes.
  auto longest = Hkdf(Sequence(0, 32), "indexKey", 255 * 64);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 255u * 64);
  EXPECT_EQ(ToHex(ByteView(*longest).first(32)), "3b37ba53fc70da06b6529d6ea508ffe9e1887c7d81248321d4f5e99f52fc6504");
  EXPECT_FALSE(Hkdf(Sequence(0, 32), "indexKey", 255 * 64 + 1));
}

TEST(Seal, MatchesKnownAnswersWithInjectedNonce) {
  struct Case {
    ByteString key;
    std::string data;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Sequence(0, 32), "hello, sealed world",
       "000102030405060708090a0b2f67ba77aac9e268e820fbeed5c90f02f1bae38c04308d99ec37c98a325f56728dcc94"},
      {Sequence(0, 32), "*", "000102030405060708090a0b6df62884c451a4470ee591439039750995"},
      // A 16-byte key selects AES-128.
      {Sequence(0, 16), "hello, sealed world",
       "000102030405060708090a0bfb09cba20937d7272eb30def52830767c14a7e15a426d24b8b26f37c404cfce11d02ee"},
  };
  for (const Case& c : cases) {
    auto blob = Encrypt(AsBytes(c.data), c.key, FixedSource(Sequence(0, 12)));
    ASSERT_TRUE(blob) << blob.error().message();
    EXPECT_EQ(ToHex(*blob), c.want);
    EXPECT_EQ(blob->size(), c.data.size() + kSealOverhead);
    auto plain = Decrypt(FromHex(c.want), c.key);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(std::string(plain->begin(), plain->end()), c.data);
  }
}

TEST(Seal, UsesAFreshNonceEachTime) {
  auto key = NewKey();
  ASSERT_TRUE(key);
  const ByteString one = {0x2a};
  auto a = Encrypt(one, *key);
  auto b = Encrypt(one, *key);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 29u);
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(std::equal(a->begin(), a->begin() + 12, b->begin()));
  for (const auto& blob : {*a, *b}) {
    auto plain = Decrypt(blob, *key);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, one);
  }
}

TEST(Seal, RefusesBadInputInOrder) {
  struct Case {
    ByteString data;
    ByteString key;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, {}, "must not encrypt empty data"},
      {{}, Sequence(0, 5), "must not encrypt empty data"},
      {{1}, {}, "must not encrypt with empty key"},
      {{1}, Sequence(0, 5), "invalid AES key size: 5"},
      {{1}, Sequence(0, 33), "invalid AES key size: 33"},
  };
  for (const Case& c : cases) {
    auto got = Encrypt(c.data, c.key);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
    // The buffer-reusing form fails the same way and leaves its buffer empty.
    ByteString blob = {1, 2, 3};
    utils::Error err = EncryptInto(c.data, c.key, blob);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(blob.empty()) << c.want;
  }
  auto got = Encrypt(ByteString{1}, Sequence(0, 5));
  ASSERT_FALSE(got);
  const KeySizeError* detail = utils::As<KeySizeError>(got.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->size, 5u);
}

TEST(Seal, ReturnsTheRandomSourceFailure) {
  const utils::Error broken = utils::NewError("entropy pool gone");
  auto got = Encrypt(ByteString{1, 2, 3}, Sequence(0, 32), [&](std::span<std::uint8_t>) { return broken; });
  ASSERT_FALSE(got);
  EXPECT_TRUE(utils::Is(got.error(), broken));
}

TEST(Open, RefusesEveryTruncationAndEveryFlippedBit) {
  const ByteString key = Sequence(0, 32);
  auto blob = Encrypt(AsBytes("tamper me"), key);
  ASSERT_TRUE(blob);
  const ByteString& sealed = *blob;

  for (std::size_t n = 0; n < sealed.size(); ++n) {
    auto got = Decrypt(ByteView(sealed).first(n), key);
    ASSERT_FALSE(got) << "length " << n;
    if (n < kNonceSize) {
      EXPECT_EQ(got.error().message(), "invalid data to decrypt") << "length " << n;
    } else {
      EXPECT_TRUE(utils::Is(got.error(), kErrAuthentication)) << "length " << n;
    }
  }
  for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    ByteString flipped = sealed;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto got = Decrypt(flipped, key);
    ASSERT_FALSE(got) << "bit " << bit;
    EXPECT_TRUE(utils::Is(got.error(), kErrAuthentication)) << "bit " << bit;
  }
  ByteString longer = sealed;
  longer.push_back(0);
  EXPECT_TRUE(utils::Is(Decrypt(longer, key).error(), kErrAuthentication));
  // The untouched blob still opens, so the failures above are the tampering's.
  EXPECT_TRUE(Decrypt(sealed, key));
}

TEST(Open, ChecksTheKeyBeforeTheBlob) {
  const ByteString key = Sequence(0, 32);
  auto blob = Encrypt(AsBytes("secret"), key);
  ASSERT_TRUE(blob);

  auto wrong = Decrypt(*blob, Sequence(1, 32));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(utils::Is(wrong.error(), kErrAuthentication));

  // An empty key is a bad key size, even for a blob too short to open.
  for (const ByteString& data : {ByteString(11, 0), *blob}) {
    auto got = Decrypt(data, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "invalid AES key size: 0");
    ASSERT_NE(utils::As<KeySizeError>(got.error()), nullptr);
  }
  // A key of another AES size opens nothing sealed with a 32-byte key.
  EXPECT_TRUE(utils::Is(Decrypt(*blob, Sequence(0, 16)).error(), kErrAuthentication));
}

// Patterned plaintext of the larger known answers (the same pattern as the file
// tests' content).
ByteString Patterned(std::size_t n) {
  ByteString data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return data;
}

std::string Sha256Hex(ByteView bytes) {
  ByteString digest(32);
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return ToHex(digest);
}

// Larger blobs, on both sides of the pieces the sealing works in; SHA-256 of
// the blob that python3-cryptography's AESGCM seals with key 00..1f and nonce
// 00..0b. The buffer is reused from one case to the next: the largest comes
// first, then results that shrink it, and results that grow it again within
// its storage, which it keeps throughout.
TEST(SealInto, MatchesKnownAnswersAndReusesTheBuffer) {
  struct Case {
    std::size_t size;
    std::string want;
  };
  const std::vector<Case> cases = {
      {(1u << 20) + 3, "015e4f43f6f641734389cf5fab08fc540c2806077bcfbbff274a794b76697790"},
      {65'535, "3be1375970f7ed52d3eb4da35b245a6a57fbe03eb2449cd921b7753fe4722c1a"},
      {200'001, "f0b0414d9d8369c1826fa2269140b36a5a61b57243d35da01d05b36b3dc42ef4"},
      {65'536, "ef693c036582c6fcef87f9f873cec5d1d6fb25ba75d2760b6db29b16e9ab263a"},
      {65'537, "9afd007b9140df188c601a9dd96703eed2a26b5ec31cf7c41f58163cd019d105"},
  };
  const ByteString key = Sequence(0, 32);
  const RandomSource nonce = FixedSource(Sequence(0, 12));
  ByteString blob = {9, 9, 9};  // replaced, not appended to
  ByteString plain = {7, 7};
  const std::uint8_t* blob_storage = nullptr;
  const std::uint8_t* plain_storage = nullptr;
  for (const Case& c : cases) {
    const ByteString data = Patterned(c.size);
    ASSERT_FALSE(EncryptInto(data, key, blob, nonce)) << c.size;
    EXPECT_EQ(blob.size(), c.size + kSealOverhead);
    EXPECT_EQ(Sha256Hex(blob), c.want) << c.size;
    auto sealed = Encrypt(data, key, nonce);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, blob) << c.size;

    ASSERT_FALSE(DecryptInto(blob, key, plain)) << c.size;
    EXPECT_EQ(plain, data) << c.size;
    auto opened = Decrypt(blob, key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, data) << c.size;

    if (blob_storage == nullptr) {
      blob_storage = blob.data();
      plain_storage = plain.data();
    }
    EXPECT_EQ(blob.data(), blob_storage) << c.size;
    EXPECT_EQ(plain.data(), plain_storage) << c.size;
  }
  // The small known answer too.
  ASSERT_FALSE(EncryptInto(AsBytes("hello, sealed world"), key, blob, nonce));
  EXPECT_EQ(ToHex(blob), "000102030405060708090a0b2f67ba77aac9e268e820fbeed5c90f02f1bae38c04308d99ec37c98a325f56728dcc94");
}

TEST(SealInto, ReturnsTheRandomSourceFailureAndRefusesToSealItself) {
  const utils::Error broken = utils::NewError("entropy pool gone");
  ByteString blob = {1, 2, 3};
  EXPECT_TRUE(utils::Is(EncryptInto(ByteString{1}, Sequence(0, 32), blob, [&](std::span<std::uint8_t>) { return broken; }),
                        broken));
  EXPECT_TRUE(blob.empty());

  // Sealing a buffer into itself would overwrite the data while reading it.
  ByteString self = Patterned(100);
  utils::Error err = EncryptInto(ByteView(self).subspan(10, 50), Sequence(0, 32), self);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "encrypt: the output buffer overlaps the data");
}

// One opener, many blobs in a row: each result is what Decrypt gives for it,
// and a blob that fails (short, too short for a tag, sealed under another key,
// tampered) leaves the opener able to open the next one.
TEST(BlobOpener, OpensEachBlobAsDecryptDoesAndGoesOnAfterFailures) {
  const ByteString key = Sequence(0, 32);
  auto sealed = [&](const ByteString& data, const ByteString& with) {
    auto blob = Encrypt(data, with);
    EXPECT_TRUE(blob);
    return blob ? *blob : ByteString();
  };
  ByteString tampered = sealed(Patterned(50), key);
  tampered[20] ^= 1;
  const std::vector<ByteString> blobs = {
      sealed(Patterned(1), key),     sealed(Patterned(70'000), key), ByteString(11, 0),
      sealed(Patterned(40), key),    ByteString(27, 0),              sealed(Patterned(40), Sequence(1, 32)),
      sealed(Patterned(3), key),     tampered,                       sealed(Patterned(5000), key),
  };
  auto opener = BlobOpener::New(key);
  ASSERT_TRUE(opener) << opener.error().message();
  for (size_t i = 0; i < blobs.size(); ++i) {
    auto want = Decrypt(blobs[i], key);
    auto got = opener->Decrypt(blobs[i]);
    ASSERT_EQ(got.has_value(), want.has_value()) << "blob " << i;
    if (want) {
      EXPECT_EQ(*got, *want) << "blob " << i;
    } else {
      EXPECT_EQ(got.error().message(), want.error().message()) << "blob " << i;
    }
  }
  auto short_key = BlobOpener::New(Sequence(0, 5));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(), "invalid AES key size: 5");
}

TEST(OpenInto, FailsLikeDecryptAndWipesWhatItOpened) {
  const ByteString key = Sequence(0, 32);
  const ByteString data = Patterned(300'000);
  auto blob = Encrypt(data, key);
  ASSERT_TRUE(blob);
  ByteString bad_tag = *blob;
  bad_tag.back() ^= 1;

  struct Case {
    ByteString blob;
    ByteString key;
    std::string want;
  };
  const std::vector<Case> cases = {
      {*blob, {}, "invalid AES key size: 0"},
      {ByteString(11, 0), key, "invalid data to decrypt"},
      {ByteString(27, 0), key, kErrAuthentication.message()},
      {*blob, Sequence(1, 32), kErrAuthentication.message()},
      {bad_tag, key, kErrAuthentication.message()},
  };
  for (const Case& c : cases) {
    ByteString plain = {1, 2, 3};
    utils::Error err = DecryptInto(c.blob, c.key, plain);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(plain.empty()) << c.want;
  }

  // With only the tag changed the whole plaintext was opened before the tag
  // check failed; none of it may be left in the buffer's storage. (The bytes
  // beyond size() are plain unsigned chars the buffer still owns.)
  ByteString plain;
  plain.reserve(data.size());
  ASSERT_TRUE(utils::Is(DecryptInto(bad_tag, key, plain), kErrAuthentication));
  ASSERT_GE(plain.capacity(), data.size());
  std::size_t matching = 0;
  for (std::size_t i = 0; i < data.size(); ++i) matching += plain.data()[i] == data[i];
  EXPECT_LT(matching, data.size() / 64);  // chance agreement with wiped bytes only

  ByteString self = *blob;
  utils::Error err = DecryptInto(self, key, self);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "decrypt: the output buffer overlaps the blob");
}

TEST(DerivePreKeys, MatchesKnownAnswerAtTheMinimumIterations) {
  auto keys = DerivePreKeys(kEmail, kPassword, 1'000'000);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(ToHex(keys->stretched_key), "f23515e3a4f38ee6b1279847439fe20c5f23f6b150ac2215286f140c2d41c4d7");
  EXPECT_EQ(ToHex(keys->encryption_key), "a04dd27c340b132ec42ee616037b2026fac5726929da2cf30ae954202a62a90c");
  EXPECT_EQ(ToHex(keys->auth_token), "d094520ed21b92f7bd53d6fd8bd268d2e6e9fb2f0876cd3a505f11b56290d146");
  EXPECT_EQ(EncodeBase64(keys->auth_token), "0JRSDtIbkve9U9b9i9Jo0ubp+y8Ids06UF8RtWKQ0UY=");
}

TEST(DerivePreKeys, RefusesTooFewIterations) {
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1000}, std::uint64_t{999'999}}) {
    auto got = DerivePreKeys(kEmail, kPassword, n);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "not enough iterations: " + std::to_string(n));
  }
}

TEST(DerivePreKeys, UsesTheEmailExactlyAsPassed) {
  // Each derivation costs a million rounds; run them side by side.
  const std::vector<std::string> emails = {"alice@example.com", " Alice@Example.com", "Alice@Example.com "};
  std::vector<std::future<utils::Result<PreKeys>>> runs;
  for (const std::string& email : emails) {
    runs.push_back(std::async(std::launch::async, [&email] { return DerivePreKeys(email, kPassword, 1'000'000); }));
  }
  std::set<std::string> seen = {"a04dd27c340b132ec42ee616037b2026fac5726929da2cf30ae954202a62a90c"};
  for (auto& run : runs) {
    auto keys = run.get();
    ASSERT_TRUE(keys);
    EXPECT_NE(keys->stretched_key, keys->encryption_key);
    EXPECT_NE(keys->encryption_key, keys->auth_token);
    EXPECT_TRUE(seen.insert(ToHex(keys->encryption_key)).second);
  }
}

TEST(KeyHierarchy, OpensTheAccountKeysFromTheLoginAnswer) {
  // The encryption key of kEmail/kPassword above; main key bytes 0x40..0x5f
  // sealed under it with nonce a0..ab, default collection key 0x60..0x7f sealed
  // under the index key with nonce b0..bb (python3-cryptography, see the top).
  const ByteString encryption_key = FromHex("a04dd27c340b132ec42ee616037b2026fac5726929da2cf30ae954202a62a90c");
  const ByteString wrapped_main = FromHex(
      "a0a1a2a3a4a5a6a7a8a9aaab01248b96bf5ffc5c15ff331e862bc1905e9108eca6a48d1ecf07f6a040f854c929c76121e18a8d5f0d79d19041"
      "f02102");
  const ByteString wrapped_default = FromHex(
      "b0b1b2b3b4b5b6b7b8b9babbe3b42d453fedae0c224d02d1f5499e841943e2dae244a7de922451f1910f662f67aee16ce2a5cf411961fb75"
      "8a069e2c");
  auto keys = OpenAccountKeys(encryption_key, wrapped_main, wrapped_default);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->main_key, Sequence(0x40, 32));
  EXPECT_EQ(ToHex(keys->index_key), "e2e6725caf6a3fceaf6357a2e5683d5ba57cf064480981529b6fb75057c66e55");
  EXPECT_EQ(ToHex(keys->search_label_key), "6cc69d9b43f106f1d0b0cd914b7ba876aa8cab5a6de54de2b1c11337c3c57ef4");
  EXPECT_EQ(keys->default_collection_key, Sequence(0x60, 32));

  auto index_key = DeriveIndexKey(keys->main_key);
  auto label_key = index_key ? DeriveSearchLabelKey(*index_key) : index_key;
  ASSERT_TRUE(label_key);
  EXPECT_EQ(*index_key, keys->index_key);
  EXPECT_EQ(*label_key, keys->search_label_key);

  // Sealing the main key again with the same nonce gives the service's bytes.
  auto resealed = Encrypt(keys->main_key, encryption_key, FixedSource(Sequence(0xa0, 12)));
  ASSERT_TRUE(resealed);
  EXPECT_EQ(*resealed, wrapped_main);

  // A wrong password's encryption key: the failure says which key and stays an
  // authentication failure.
  auto wrong = OpenAccountKeys(Sequence(0, 32), wrapped_main, wrapped_default);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(utils::Is(wrong.error(), kErrAuthentication));
  EXPECT_EQ(wrong.error().message(), "could not open main key: cipher: message authentication failed");
  // The default collection key sealed with the main key instead of the index key.
  auto misplaced = OpenAccountKeys(encryption_key, wrapped_main, *Encrypt(Sequence(0x60, 32), keys->main_key));
  ASSERT_FALSE(misplaced);
  EXPECT_EQ(misplaced.error().message(),
            "could not open default collection key: cipher: message authentication failed");
}

TEST(KeyHierarchy, NewKeysAreFreshAndThirtyTwoBytes) {
  auto a = NewKey();
  auto b = NewKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), kKeySize);
  EXPECT_NE(*a, *b);
  const utils::Error broken = utils::NewError("no entropy");
  auto failed = NewKey([&](std::span<std::uint8_t>) { return broken; });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(utils::Is(failed.error(), broken));
}

TEST(ShareKeys, MatchKnownAnswers) {
  EXPECT_EQ(ToHex(ShareSalt()), "180eadc1f566e2adbe1d42fa3f6cf7007309c91e836e9e0ad7bfd5f682b6a9c5");
  auto keys = DeriveShareKeys("s3cret-share", 1'000'000);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(ToHex(keys->access_key), "fa273c6a39bb993ac709bd223e36d32f76888ea5a140934bb4c8cf4802222091");
  EXPECT_EQ(ToHex(keys->share_index_key), "51dcad7660933a69b2ecbe819b09947530d73beff74b21f2aee56f1ff101ba3c");

  auto few = DeriveShareKeys("s3cret-share", 999'999);
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().message(), "not enough iterations: 999999");
}

TEST(NewTextSecret, DrawsThirtyAlphanumericsWithoutBias) {
  for (int i = 0; i < 50; ++i) {
    auto secret = NewTextSecret();
    ASSERT_TRUE(secret);
    ASSERT_EQ(secret->size(), 30u);
    for (char c : *secret) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << *secret;
  }
  // Bytes 248..255 would favour the first eight characters, so they are skipped;
  // the rest index the alphabet modulo 62 (0 and 62 give '0', 61 and 247 'Z').
  ByteString draws = Sequence(248, 8);
  for (std::uint8_t b : {0, 61, 62, 247}) draws.push_back(b);
  auto fixed = NewTextSecret(FixedSource(draws));
  ASSERT_TRUE(fixed);
  EXPECT_EQ(*fixed, "0Z0Z0Z0Z0Z0Z0Z0Z0Z0Z0Z0Z0Z0Z0Z");

  const utils::Error broken = utils::NewError("no entropy");
  auto failed = NewTextSecret([&](std::span<std::uint8_t>) { return broken; });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(utils::Is(failed.error(), broken));
}

TEST(Base64, RoundTripsAndRefusesMalformedText) {
  struct Case {
    std::string plain;
    std::string encoded;
  };
  const std::vector<Case> cases = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                                   {"\xfb\xff", "+/8="}};
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeBase64(AsBytes(c.plain)), c.encoded);
    auto back = DecodeBase64(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
  }
  for (std::string bad : {"Zg=", "Zg", "Z===", "Zm9v\n", "Zm-v", "Zg==Zg==", "=Zg="}) {
    auto got = DecodeBase64(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "illegal base64 data");
  }
}

}  // namespace
}  // namespace vantorelm::crypto
