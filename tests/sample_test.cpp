// The committed sample image is the one the generator makes.
#include "imagebuilder.h"
#include "sample.h"

#include <gtest/gtest.h>

namespace eos {
namespace {

TEST(SampleImage, CommittedImageMatchesTheGenerator) {
  const auto committed = fixtures::readFile(std::string(EOS_SOURCE_DIR) + "/sample/sample.dsk");
  const auto made = fixtures::sampleImage().bytes();
  ASSERT_EQ(committed.size(), 160u * 1024);
  EXPECT_TRUE(committed == made) << "regenerate it: make sample";
}

} // namespace
} // namespace eos
