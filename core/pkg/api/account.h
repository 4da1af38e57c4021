// The account records of the service: key-derivation settings, login, the
// account and its quota, and feature settings, with their validators.
//
// The login flow sends `KdfRequest`, derives the keys with the returned
// `KdfSettings` (crypto), then sends `LoginRequest`; `LoginResponse` and
// `Account` carry the account's sealed keys. No member of these records is left
// out when empty. Plain values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/pkg/api/json_fields.h"
#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::api {

// The account's status as the service reports it; carried, not interpreted.
using AccountStatus = std::int32_t;

// True when `text` is one e-mail address in the syntax of RFC 5322 (addr-spec),
// optionally after a display name and in angle brackets.
bool IsValidEmailAddress(std::string_view text);

struct KdfRequest {
  std::string Email;
  // "email is required", "email is invalid".
  utils::Error Validate() const;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) { io.Field("email", r.Email); }
};

inline constexpr std::string_view kKdfAlgorithm = "PBKDF2-SHA512";

struct KdfSettings {
  std::string Algorithm;
  std::uint64_t Iterations = 0;
  // "invalid kdf algorithm", "invalid kdf iterations".
  utils::Error Validate() const;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Field("algorithm", r.Algorithm);
    io.Field("iterations", r.Iterations);
  }
};

struct LoginRequest {
  std::string Email;
  std::string AuthToken;  // standard Base64 of the 32-byte auth token
  std::string SecondFactor;
  // "email is invalid", "invalid auth token".
  utils::Error Validate() const;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Field("email", r.Email);
    io.Field("authToken", r.AuthToken);
    io.Field("secondFactor", r.SecondFactor);
  }
};

struct LoginResponse {
  ID Id = 0;
  std::string FirstName;
  std::string LastName;
  std::string Email;
  Bytes WrappedMainKey;
  ID DefaultCollection = 0;
  Bytes WrappedDefaultCollectionKey;
  std::string Language;
  AccountStatus Status = 0;
  std::optional<std::string> ApiKey;
  api::KdfSettings KdfSettings;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Id("id", r.Id);
    io.Field("firstName", r.FirstName);
    io.Field("lastName", r.LastName);
    io.Field("email", r.Email);
    io.Field("wrappedMainKey", r.WrappedMainKey);
    io.Id("defaultCollection", r.DefaultCollection);
    io.Field("wrappedDefaultCollectionKey", r.WrappedDefaultCollectionKey);
    io.Field("language", r.Language);
    io.Field("status", r.Status);
    io.Field("apiKey", r.ApiKey);
    io.Field("kdfSettings", r.KdfSettings);
  }
};

struct Quota {
  std::int64_t StorageUsed = 0;
  std::int64_t StorageAvailable = 0;
  std::int64_t StorageUsedByMe = 0;
  std::int32_t AccountsUsed = 0;
  std::int32_t AccountsAvailable = 0;
  bool IsOwner = false;
  std::string OwnerFirstName;
  std::string OwnerLastName;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Field("storageUsed", r.StorageUsed);
    io.Field("storageAvailable", r.StorageAvailable);
    io.Field("storageUsedByMe", r.StorageUsedByMe);
    io.Field("accountsUsed", r.AccountsUsed);
    io.Field("accountsAvailable", r.AccountsAvailable);
    io.Field("isOwner", r.IsOwner);
    io.Field("ownerFirstName", r.OwnerFirstName);
    io.Field("ownerLastName", r.OwnerLastName);
  }
};

using FeatureFlags = std::map<std::string, bool>;

struct Account {
  ID Id = 0;
  std::string FirstName;
  std::string LastName;
  std::string Language;
  std::string Email;
  std::string SupportToken;
  api::Quota Quota;
  AccountStatus Status = 0;
  Bytes WrappedDefaultCollectionKey;
  std::optional<utils::Time> CurrentPeriodEnd;
  std::optional<utils::Time> CancellationAt;
  bool CancellationByOwner = false;
  std::int64_t PhotoCount = 0;
  std::int64_t VideoCount = 0;
  std::int64_t LivePhotoCount = 0;
  bool NewsLetterEnabled = false;
  api::FeatureFlags FeatureFlags;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Id("id", r.Id);
    io.Field("firstName", r.FirstName);
    io.Field("lastName", r.LastName);
    io.Field("language", r.Language);
    io.Field("email", r.Email);
    io.Field("supportToken", r.SupportToken);
    io.Field("quota", r.Quota);
    io.Field("status", r.Status);
    io.Field("wrappedDefaultCollectionKey", r.WrappedDefaultCollectionKey);
    io.Field("currentPeriodEnd", r.CurrentPeriodEnd);
    io.Field("cancellationAt", r.CancellationAt);
    io.Field("cancellationByOwner", r.CancellationByOwner);
    io.Field("photoCount", r.PhotoCount);
    io.Field("videoCount", r.VideoCount);
    io.Field("livePhotoCount", r.LivePhotoCount);
    io.Field("newsLetterEnabled", r.NewsLetterEnabled);
    io.Field("featureFlags", r.FeatureFlags);
  }
};

struct ChangeFeatureSettingsRequest {
  api::FeatureFlags FeatureFlags;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) { io.Field("featureFlags", r.FeatureFlags); }
};

}  // namespace vantorelm::api
