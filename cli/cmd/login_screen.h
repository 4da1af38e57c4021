// The full-screen login form of the `login` command, on ncurses and its form
// library: "E-Mail", a masked "Password", "2FA Code" and the buttons "Login"
// and "Cancel", driven by keyboard (Tab, arrows, Enter) and mouse clicks.
// One thread at a time; it owns the terminal while it runs and gives it back
// before it returns.
#pragma once

#include <string>

#include "core/pkg/utils/error.h"

namespace vantorelm::cli {

struct LoginEntry {
  bool login = false;  // false: the user chose Cancel
  std::string email;
  std::string password;
  std::string code;
};

// Runs the form until Login or Cancel. Fails when there is no usable
// terminal. The password never enters the form's own buffers, which hold
// one "*" per typed character.
utils::Result<LoginEntry> RunLoginScreen(const std::string& username, const std::string& version_line);

}  // namespace vantorelm::cli
