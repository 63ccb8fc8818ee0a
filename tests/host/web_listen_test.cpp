// Where the web console listens in the host build.
#include "host/web_listen.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(WebListen, TheHostBuildTakesTheAddressFromItsVariableElse8080) {
  const char* before = std::getenv(host::kWebListenVariable);
  // The old value is copied because setenv may invalidate the pointer getenv returned; it is put
  // back at the end so that later tests see the same environment. An empty value falls back to
  // 8080, as an unset variable does.
  std::string saved = before != nullptr ? before : "";
  setenv(host::kWebListenVariable, "127.0.0.1:0", 1);
  EXPECT_EQ(host::web_listen_address(), "127.0.0.1:0");
  setenv(host::kWebListenVariable, "", 1);
  EXPECT_EQ(host::web_listen_address(), "0.0.0.0:8080");
  unsetenv(host::kWebListenVariable);
  EXPECT_EQ(host::web_listen_address(), "0.0.0.0:8080");
  if (before != nullptr) setenv(host::kWebListenVariable, saved.c_str(), 1);
}
