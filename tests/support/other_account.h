// Acting as another account, as a local attacker would: commands run as
// user and group 65534, without supplementary groups, through setpriv.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace testing_support {

constexpr uid_t otherAccount = 65534;

inline const std::vector<std::string> asOtherAccount{"/usr/bin/setpriv", "--reuid=65534",
                                                     "--regid=65534", "--clear-groups"};

// False where setpriv cannot change the user (the tests do not run as
// root, or setpriv is missing); the tests that need it then skip.
inline bool mayActAsOtherAccount() {
  return std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true >/dev/null 2>&1") ==
         0;
}

inline std::vector<std::string> joined(std::vector<std::string> first,
                                       const std::vector<std::string>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

}  // namespace testing_support
