#include "platform/errors/errors.h"

#include <gtest/gtest.h>

namespace botshelf::errors {
namespace {

inline const Error kNamed = New("named");

TEST(Errors, IdentityThroughWrapping) {
  Error wrapped = Wrap("adding co-owner 1", kNamed);
  EXPECT_EQ(wrapped.Message(), "adding co-owner 1: named");
  EXPECT_TRUE(Is(wrapped, kNamed));
  EXPECT_FALSE(Is(New("named"), kNamed)) << "same text, other identity";
  EXPECT_FALSE(Is(Error(), kNamed));
}

TEST(Errors, CodeIsFoundAlongTheChain) {
  Error coded = Error::WithCode("duplicate key", "23505");
  EXPECT_EQ(Wrap("insert", coded).Code(), "23505");
  EXPECT_EQ(kNamed.Code(), "");
}

}  // namespace
}  // namespace botshelf::errors
