// A test fixture whose home directory is a fresh temporary folder, for code
// that resolves and checks paths against the home directory.
#pragma once

#include "common/path.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace krav::testsupport {

class TempHomeTest : public ::testing::Test {
 protected:
  explicit TempHomeTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    oldHome_ = homePaths().HomeDir();
    dir_ = std::filesystem::temp_directory_path() /
           (prefix_ + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    homePaths().SetHomeDir(std::filesystem::canonical(dir_).string());
  }
  void TearDown() override {
    homePaths().SetHomeDir(oldHome_);
    std::filesystem::remove_all(dir_);
  }
  // Replaced by a rename, as renewal tools and editors do.
  void Write(const std::string& name, const std::string& text) {
    auto tmp = dir_ / (name + ".tmp");
    std::ofstream(tmp, std::ios::binary) << text;
    std::filesystem::rename(tmp, dir_ / name);
  }
  template <class F>
  static bool WaitFor(F&& ready) {
    using namespace std::chrono_literals;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (ready()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string prefix_;
  std::string oldHome_;
  std::filesystem::path dir_;
};

}  // namespace krav::testsupport
