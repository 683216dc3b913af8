// Profiles against the real KravCore: the core opens what the codec
// writes, overlapping first key loads make one key, a validation without
// answer is a failure.
#include "profiles_core_testing.hpp"
#include "profiles_testing.hpp"
#include "profiles/backup.hpp"

#include "foundation/json.hpp"

#include <thread>

namespace tarvix::profiles {
namespace {

using namespace testing;
namespace f = foundation;
namespace ts = krav::testsupport;

// The base does not start the core by itself; a test that needs it calls startCore.
class ProfilesCore : public ProfilesWorld {};

TEST_F(ProfilesCore, TheCoreOpensWhatTheAppWrites) {
  startCore();
  // The files lie below the core's home folder and are passed to it by their full path.
  const fs::path dir = fs::path(home()) / "profiles";
  fs::create_directories(dir);
  auto sealed = codec->encode(kDoc);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(writeFileAtomically((dir / "1.yaml").string(), *sealed));
  auto config = h.run(controller->getProfileConfig((dir / "1.yaml").string()));
  ASSERT_TRUE(config);
  ASSERT_EQ(config->type, f::ResultType::success) << config->message;
  const auto& obj = config->data->value().get_object();
  ASSERT_TRUE(obj.contains("proxies"));
  // The core's answer calls the list "rule", while a profile document calls it "rules".
  EXPECT_EQ(obj.at("rule").get_array().size(), 2u);
  // An empty text is the verdict for a valid document; anything else is the reason for refusing
  // it. A missing value would mean that no verdict came.
  EXPECT_EQ(valueOf(h.run(controller->validateConfig((dir / "1.yaml").string()))), "");

  // 33 bytes open to an empty document; 32 marked bytes do not open.
  auto empty = codec->encode("");
  // Sealing adds 33 bytes, so an empty document has exactly this size. One byte less still starts
  // with the mark but cannot be complete, and must be refused instead of being read as plain text.
  ASSERT_TRUE(empty && empty->size() == 33u);
  ASSERT_TRUE(writeFileAtomically((dir / "empty.yaml").string(), *empty));
  ASSERT_TRUE(writeFileAtomically((dir / "short.yaml").string(), empty->substr(0, 32)));
  EXPECT_EQ(valueOf(h.run(controller->validateConfig((dir / "empty.yaml").string()))), "");
  auto shortVerdict = valueOf(h.run(controller->validateConfig((dir / "short.yaml").string())));
  ASSERT_TRUE(shortVerdict);
  EXPECT_NE(*shortVerdict, "");

  // Another device key: neither the core nor the app opens it.
  DataCodec stranger([] {
    DataCodec::Key k{};
    k.fill(0x42);
    return std::optional(k);
  });
  auto foreign = stranger.encode(kDoc);
  ASSERT_TRUE(foreign);
  ASSERT_TRUE(writeFileAtomically((dir / "foreign.yaml").string(), *foreign));
  auto foreignVerdict = valueOf(h.run(controller->validateConfig((dir / "foreign.yaml").string())));
  ASSERT_TRUE(foreignVerdict);
  EXPECT_NE(*foreignVerdict, "");
  EXPECT_FALSE(codec->canReadProfileFile((dir / "foreign.yaml").string()));
  EXPECT_TRUE(codec->canReadProfileFile((dir / "1.yaml").string()));
}

TEST_F(ProfilesCore, OverlappingFirstKeyLoadsMakeOneKey) {
  // A store whose read is slow: both first loads are inside it at once.
  class SlowStore final : public state::SecretStore {
   public:
    krav::Result<std::optional<f::Secret>> read(std::string_view k) override {
      // The pause comes before the lookup, so both threads can be waiting here while the store is
      // still empty. Without a guard around the whole load, each would then make a key of its own.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return inner.read(k);
    }
    krav::Status write(std::string_view k, const f::Secret& v) override {
      ++writes;
      return inner.write(k, v);
    }
    krav::Status remove(std::string_view k) override { return inner.remove(k); }
    state::MemorySecretStore inner;
    // Atomic because both threads may write through the store.
    std::atomic<int> writes{0};
  } store;
  core::CoreServices services{h.container, h.logger, h.notices, h.errors, store, h.deviceKey, h.paths};
  core::CoreController c(services, serviceManager, realCoreOptions());
  DataCodec::Key a{}, b{};
  std::thread t1([&] { a = c.loadDeviceDataKey(); });
  std::thread t2([&] { b = c.loadDeviceDataKey(); });
  // Both threads write into locals of this test, so they must be joined before the keys are
  // compared.
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  // Equal keys alone do not show that the store was written once. A second write could replace a
  // key already in use, and files sealed with the old one would no longer open.
  EXPECT_EQ(store.writes.load(), 1);
}

}  // namespace
}  // namespace tarvix::profiles

namespace tarvix::profiles {
namespace {

TEST(ValidateWithoutAnswer, IsAFailureNotValid) {
  core::testing::Harness h;  // manual clock, no core connected
  core::FixedServiceManager services;
  core::CoreController c(h.services, services, core::testing::realCoreOptions());
  auto out = std::make_shared<std::optional<krav::Result<std::string>>>();
  // The task and the shared result are passed as parameters, so they live in the coroutine's own
  // frame. Captures would belong to the lambda object, which is gone after this statement while
  // the coroutine still waits.
  [](QCoro::Task<krav::Result<std::string>> t, auto o) -> QCoro::Task<void> { *o = co_await std::move(t); }(
      c.validateConfig("/nowhere.yaml"), out);
  // Moves the manual clock by up to 30 s in steps of one second and lets Qt handle its events
  // after each step, so the wait for an answer runs out without real waiting.
  for (int i = 0; i < 30 && !out->has_value(); ++i) {
    h.manual->advance(std::chrono::seconds(1));
    QCoreApplication::processEvents();
  }
  ASSERT_TRUE(out->has_value());
  // The task has ended and its result is an error. An empty text here would read as a valid
  // profile, so silence must not turn into one.
  ASSERT_FALSE(**out);
  EXPECT_NE((*out)->error().Message().find("core no response: validateConfig"), std::string::npos);
}

}  // namespace
}  // namespace tarvix::profiles
