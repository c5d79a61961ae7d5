// The name of a directory-resolution route, for tests run by every route.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "util/open_dir.h"

namespace quelby::testing {

inline std::string DirRouteName(const ::testing::TestParamInfo<DirResolve>& info) {
  switch (info.param) {
    case DirResolve::Best:
      return "Best";
    case DirResolve::Openat2:
      return "Openat2";
    case DirResolve::Walk:
      return "Walk";
  }
  return "Unknown";
}

}  // namespace quelby::testing
