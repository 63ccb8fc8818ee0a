// The station's configuration records as a test found them, given back
// when the test ends: a fixture that changes settings holds one, so the
// next test of the process starts from the same records.
#pragma once

#include "storage/configuration.h"

namespace testing_support {

class KeptConfiguration {
 public:
  KeptConfiguration() : kept_(configuration_snapshot()) {}
  ~KeptConfiguration() {
    change_configuration_unsaved([this](ConfigRecords& records) { records = kept_; });
  }
  KeptConfiguration(const KeptConfiguration&) = delete;
  KeptConfiguration& operator=(const KeptConfiguration&) = delete;

 private:
  ConfigRecords kept_;
};

}  // namespace testing_support
