#ifndef TOLVEX_SERVER_SOFTHSM_TESTING_H_
#define TOLVEX_SERVER_SOFTHSM_TESTING_H_

// A SoftHSM2 token of the test's own (test code only): its configuration
// and token directory in a temporary directory, named by SOFTHSM2_CONF
// while the object lives, and an RSA key imported under a label.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testkit/testing.h"

namespace tolvex::server::testing {

inline constexpr char kSoftHsmModule[] = "/usr/lib/softhsm/libsofthsm2.so";
inline constexpr char kTokenLabel[] = "tolvex-test";
inline constexpr char kUserPin[] = "5678";
inline constexpr char kSoPin[] = "12345678";

inline bool HaveSoftHsm() {
  return ::access(kSoftHsmModule, R_OK) == 0 &&
         std::system("softhsm2-util --version >/dev/null 2>&1") == 0;
}

class SoftHsmToken {
 public:
  // dir holds softhsm2.conf and tokens/.
  explicit SoftHsmToken(const std::string& dir) : dir_(dir) {
    std::string conf = dir + "/softhsm2.conf";
    ::tolvex::testkit::WriteText(conf, "directories.tokendir = " + dir +
                                           "/tokens\nobjectstore.backend = "
                                           "file\nlog.level = ERROR\n");
    std::system(("mkdir -p '" + dir + "/tokens'").c_str());
    const char* old = std::getenv("SOFTHSM2_CONF");
    if (old != nullptr) saved_ = old;
    ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    Init();
  }
  ~SoftHsmToken() {
    if (saved_.empty()) {
      ::unsetenv("SOFTHSM2_CONF");
    } else {
      ::setenv("SOFTHSM2_CONF", saved_.c_str(), 1);
    }
  }

  // Initialises the token (again: its objects are gone afterwards).
  void Init() {
    std::string slot = initialised_ ? "--token " + std::string(kTokenLabel)
                                    : std::string("--free");
    Sh("softhsm2-util --init-token " + slot + " --label " + kTokenLabel +
       " --so-pin " + kSoPin + " --pin " + kUserPin);
    initialised_ = true;
  }
  // Imports the PKCS #8 PEM key at pem_path under label with id (hex).
  void Import(const std::string& pem_path, const std::string& label,
              const std::string& id) {
    Sh("softhsm2-util --import '" + pem_path + "' --token " + kTokenLabel +
       " --label " + label + " --id " + id + " --pin " + kUserPin);
  }

 private:
  static void Sh(const std::string& command) {
    int rc = std::system((command + " >/dev/null 2>&1").c_str());
    ASSERT_EQ(rc, 0) << command;
  }
  std::string dir_;
  std::string saved_;
  bool initialised_ = false;
};

}  // namespace tolvex::server::testing

#endif  // TOLVEX_SERVER_SOFTHSM_TESTING_H_
