// The memory figures of a process from the system's process table.
#include "component/memory/memory.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

namespace krav::component::memory {
namespace {

TEST(Memory, OwnProcessHasResidentAndVirtualBytes) {
  auto before = GetMemoryInfo(static_cast<int32_t>(::getpid()));
  ASSERT_TRUE(before.ok()) << before.error().Message();
  EXPECT_GT(before->RSS, 0u);
  EXPECT_GE(before->VMS, before->RSS);
  EXPECT_EQ(before->RSS % static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)), 0u);

  // Touching 32 MiB makes them resident.
  std::vector<char> block(32 << 20, 1);
  auto after = GetMemoryInfo(static_cast<int32_t>(::getpid()));
  ASSERT_TRUE(after.ok());
  EXPECT_GE(after->RSS, before->RSS + (16u << 20));
  EXPECT_EQ(block[12345], 1);
}

TEST(Memory, MissingProcessIsAnError) {
  for (int32_t pid : {0, -1, 0x7ffffff0}) {
    auto r = GetMemoryInfo(pid);
    EXPECT_FALSE(r.ok()) << pid;
  }
}

}  // namespace
}  // namespace krav::component::memory
