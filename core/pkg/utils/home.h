// The user's home folder, found the same way for every folder the program
// keeps below it (the default data folder, the sealing key's configuration
// folder). Safe for concurrent use.
#pragma once

#include <string>

namespace vantorelm::utils {

// $HOME when it holds an absolute path, else the home folder of the user's
// passwd entry; "" when neither names one.
std::string UserHomeFolder();

}  // namespace vantorelm::utils
