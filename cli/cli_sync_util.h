// Helpers of the black-box sync tests: fixture folders made with ImageMagick
// and ffmpeg, a program run that can be stopped at a chosen point, the
// library's media states, and what the fake stored, opened with the keys of
// its seeded account.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>

#include <map>
#include <set>
#include <span>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/cli_test_util.h"
#include "core/pkg/api/metadata_codec.h"
#include "core/pkg/crypto/crypto.h"

namespace vantorelm::cli::testing {

// The lines of `text` that contain `part`, in order.
inline std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Runs a shell line of fixture tools; false when it fails.
inline bool Make(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; }

// `count` small JPEGs of different colours, p00.jpg, p01.jpg, … in `dir`,
// made by one ImageMagick run.
inline bool MakePhotos(const fs::path& dir, int count) {
  fs::create_directories(dir);
  std::string line = "convert";
  for (int i = 0; i < count; ++i) {
    line += fmt::format(" -size 32x24 xc:'rgb({},{},{})'", (i * 53) % 256, (i * 97 + 40) % 256, (i * 29 + 200) % 256);
  }
  return Make(line + " +adjoin -quality 90 '" + (dir / "p%02d.jpg").string() + "'");
}

// A one-second test-pattern clip.
inline bool MakeClip(const fs::path& file) {
  return Make("ffmpeg -nostdin -y -f lavfi -i testsrc=size=64x48:rate=10 -t 1 -pix_fmt yuv420p '" + file.string() +
              "'");
}

// A program run in the background, its output going to files or, for stdout,
// to a small pipe the test reads (`WithStdoutPipe`): once the test stops
// reading, the program blocks at its next few kilobytes of output.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err, bool stdout_pipe = false) {
    if (stdout_pipe) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) return;
      fcntl(fds[1], F_SETPIPE_SZ, 4096);
      read_fd_ = fds[0];
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
      posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
      posix_spawn_file_actions_destroy(&fa);
      close(fds[1]);
      fcntl(read_fd_, F_SETFL, O_NONBLOCK);
    } else {
      pid_ = Spawn(argv, out, err);
    }
  }
  ~Child() {
    Kill();
    if (read_fd_ >= 0) close(read_fd_);
  }
  bool started() const { return pid_ > 0; }
  // The process id while it runs (not yet reaped), else -1.
  pid_t pid() const { return pid_; }
  // True while the program has not ended (it is reaped when it has).
  bool Running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = DecodeStatus(st);
      pid_ = -1;
      return false;
    }
    return true;
  }
  // Ends it with SIGKILL (no chance to clean up) and reaps it.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    status_ = WaitStatus(pid_);
    pid_ = -1;
  }
  int status() const { return status_; }
  // Reads the pipe until `text` has come, the pipe ends or `seconds` pass.
  bool ReadUntil(const std::string& text, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (read_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      pollfd p{read_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) < 0) return false;
      char buf[4096];
      const ssize_t n = read(read_fd_, buf, sizeof buf);
      if (n == 0) return read_.find(text) != std::string::npos;  // the program closed it
      if (n > 0) read_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& read_so_far() const { return read_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  int read_fd_ = -1;
  std::string read_;
};

// Waits until `done` holds; false once `failed` holds or `seconds` pass.
template <typename Done, typename Failed>
bool WaitUntil(Done done, Failed failed, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    if (failed()) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Number of media rows of the library in each state; {-99: n} when the
// library can't be read.
inline std::map<int, int> MediaStates(const fs::path& library) {
  std::map<int, int> states;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(library.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {{-99, 1}};
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT state, COUNT(*) FROM media GROUP BY state", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) states[sqlite3_column_int(st, 0)] = sqlite3_column_int(st, 1);
  } else {
    states[-99] = 1;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return states;
}

// The rows of a query on the library, each row's columns joined with "|";
// one row that says what went wrong when the library can't be read.
inline std::vector<std::string> Rows(const fs::path& library, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(library.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"cannot open " + library.string()};
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out.push_back(std::string("bad query: ") + sqlite3_errmsg(db));
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i > 0) row += "|";
        const unsigned char* text = sqlite3_column_text(st, i);
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out.push_back(row);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Runs statements on the library; a failure with the message when one fails.
inline ::testing::AssertionResult Exec(const fs::path& library, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(library.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return ::testing::AssertionFailure() << "cannot open " << library;
  }
  sqlite3_busy_timeout(db, 5000);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  if (rc != SQLITE_OK) return ::testing::AssertionFailure() << text << "\n" << sql;
  return ::testing::AssertionSuccess();
}

// One medium the fake keeps, opened with the seeded account's keys.
struct OpenedMedium {
  int64_t id = 0;
  bool confirmed = false;
  bool opened = false;  // key, metadata and every file opened
  std::string name;     // from the sealed metadata
  std::string problem;  // what did not open
  std::map<std::string, std::string> files;  // representation name to plain bytes
};

inline std::string UnHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Every medium of the fake on the LOCAL port; `state` is the fake's state
// folder (its account.json holds the default collection's key).
inline std::vector<OpenedMedium> OpenStoredMedia(const FakeProcess& fake, const fs::path& state) {
  std::vector<OpenedMedium> out;
  const auto account = nlohmann::json::parse(ReadFile(state / "account.json"), nullptr, false);
  const std::string collection_key = UnHex(account.value("default_collection_key", std::string()));
  const auto media = nlohmann::json::parse(fake.Get("/_fake/media"), nullptr, false);
  if (!media.is_array()) return out;
  auto bytes = [](const std::string& s) { return crypto::ByteString(s.begin(), s.end()); };
  for (const auto& m : media) {
    OpenedMedium o;
    o.id = m.value("id", int64_t{0});
    o.confirmed = m.value("confirmed", false);
    auto sealed_key = crypto::DecodeBase64(m.value("cryKey", std::string()));
    auto key = sealed_key ? crypto::Decrypt(*sealed_key, bytes(collection_key)) : sealed_key;
    if (!key) {
      o.problem = "the key does not open with the default collection's key";
      out.push_back(std::move(o));
      continue;
    }
    auto sealed_meta = crypto::DecodeBase64(m.value("cryMeta", std::string()));
    auto meta = sealed_meta ? crypto::Decrypt(*sealed_meta, *key) : sealed_meta;
    auto decoded = meta ? api::Codec().Decode(std::span<const uint8_t>(meta->data(), meta->size()))
                        : utils::Result<api::MediaMetaData>(utils::Unexpected(meta.error()));
    if (!decoded) {
      o.problem = "the metadata does not open with the medium's key";
      out.push_back(std::move(o));
      continue;
    }
    o.name = decoded->Name;
    o.opened = true;
    for (const auto& [name, size] : m["files"].items()) {
      std::string encoded;
      for (char c : name) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
      const std::string body = fake.Get(fmt::format("/_fake/file?id={}&name={}", o.id, encoded));
      auto plain = crypto::Decrypt(bytes(body), *key);
      if (!plain || static_cast<int64_t>(body.size()) != size.get<int64_t>()) {
        o.opened = false;
        o.problem += "file " + name + " does not open; ";
        continue;
      }
      o.files[name] = std::string(plain->begin(), plain->end());
    }
    out.push_back(std::move(o));
  }
  return out;
}

// The plain bytes of a video's original: its parts in order.
inline std::string JoinedOriginalParts(const OpenedMedium& m) {
  std::string joined;
  for (const auto& [name, plain] : m.files) {
    if (name.starts_with("chunks/orig/")) joined += plain;  // names sort by part number
  }
  return joined;
}

// The names of the confirmed media, each as often as the fake holds it.
inline std::multiset<std::string> ConfirmedNames(const std::vector<OpenedMedium>& media) {
  std::multiset<std::string> names;
  for (const auto& m : media) {
    if (m.confirmed) names.insert(m.name);
  }
  return names;
}

}  // namespace vantorelm::cli::testing
