// Points the process logger at a fresh file for one test and reads the entries back.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"
#include "util/log.h"

namespace quelby {

class LogCapture {
 public:
  explicit LogCapture(Level level = Level::Trace) : previous_(gLogger.level()) {
    if (const Status opened = gLogger.open(dir_.file("test.log")); !opened.ok()) {
      throw std::runtime_error(opened.message());
    }
    gLogger.setLevel(level);
  }
  ~LogCapture() { gLogger.setLevel(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every entry written so far, in order.
  std::vector<boost::json::object> entries() const {
    std::vector<boost::json::object> out;
    // Lines are written by the logger's own thread: the ones logged so far are waited for.
    if (!gLogger.flush(std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
      throw std::runtime_error("the log lines were not written in 10 s");
    }
    std::ifstream in(dir_.file("test.log"));
    for (std::string line; std::getline(in, line);) {
      out.push_back(boost::json::parse(line).as_object());
    }
    return out;
  }

  // The messages of all entries, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : entries()) out.emplace_back(e.at("msg").as_string());
    return out;
  }

 private:
  TempDir dir_;
  Level previous_;
};

}  // namespace quelby
