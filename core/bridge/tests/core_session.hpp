// A KravCore session for the bridge's tests: started through the caller and
// initialised with a fresh home folder.
#pragma once

#include "caller/caller.hpp"
#include "testing/core_path.hpp"
#include "testing/files.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace krav::bridge::testing_session {

// The JSON text of v, as a JSON string (how requests carry records).
inline boost::json::value Json(const boost::json::value& v) {
  return boost::json::value(boost::json::serialize(v));
}

class CoreSession : public ::testing::Test {
 protected:
  void SetUp() override {
    caller::Options options;
    options.corePath = testsupport::CoreUnderTest();
    options.outputFile = (out_ / "core.log").string();
    options.env = {"SAFE_PATHS="};
    auto started = caller::Caller::Start(options);
    ASSERT_TRUE(started.ok()) << started.error().Message();
    core_ = std::move(*started);
    boost::json::object init{{"home-dir", home_.path().string()}, {"version", 1}, {"key", ""}};
    ASSERT_EQ(Call("initVorta", Json(init)).data, boost::json::value(true));
  }
  void TearDown() override {
    if (core_) {
      EXPECT_EQ(core_->Stop(std::chrono::seconds(10)), 0);
    }
    if (HasFailure()) std::fprintf(stderr, "core output:\n%s\n", testsupport::ReadFile(out_ / "core.log").c_str());
  }

  caller::Reply Call(std::string_view method, const boost::json::value& data = nullptr) {
    auto r = core_->Call(method, data, std::chrono::seconds(20));
    EXPECT_TRUE(r.ok()) << method << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? *r : caller::Reply{};
  }
  // The reply's text; the reply must have code 0.
  std::string Text(std::string_view method, const boost::json::value& data = nullptr) {
    caller::Reply r = Call(method, data);
    EXPECT_EQ(r.code, 0) << method << " " << boost::json::serialize(r.data);
    return r.Text();
  }
  // Writes config.yaml and applies it; the setup's reply text.
  std::string Setup(std::string_view yaml) {
    testsupport::WriteFile(home_ / "config.yaml", yaml);
    return Text("setupConfig", Json(boost::json::object{}));
  }

  testsupport::TempDir out_{"krav-session-out"};
  testsupport::TempDir home_{"krav-session-home"};
  std::unique_ptr<caller::Caller> core_;
};

}  // namespace krav::bridge::testing_session
