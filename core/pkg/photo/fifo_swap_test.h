// A test helper for readers that must read the file they checked: puts a
// named pipe where a file was (the open file stays as it is), and runs a
// call that a blocking open of the pipe would hang with a bounded wait.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>

namespace vantorelm::photo::testing {

// Replaces the name `path` with a named pipe.
inline void SwapInFifo(const std::string& path) {
  const std::string fifo = path + ".fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::rename(fifo.c_str(), path.c_str()), 0);
}

// Runs `call` on its own thread; when it has not returned within 20 s (it
// waits for a writer of the pipe at `fifo`), a writer comes and goes so that
// it ends, and the test fails.
template <typename Call>
auto CallBounded(const std::string& fifo, Call call) {
  auto running = std::async(std::launch::async, std::move(call));
  if (running.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the call opened the pipe now at " << fifo;
    while (running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  return running.get();
}

}  // namespace vantorelm::photo::testing
