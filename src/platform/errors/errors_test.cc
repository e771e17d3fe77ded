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

// No error is only ever no error; an error is one even when its text is empty.
TEST(Errors, NoErrorAndAnEmptyMessage) {
  const Error empty = New("");
  EXPECT_TRUE(empty);
  EXPECT_FALSE(Error());
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(kNamed, Error()));
  EXPECT_FALSE(Is(empty, Error()));
  EXPECT_TRUE(Is(Wrap("outer", empty), empty));
  EXPECT_EQ(Error().Message(), "");
  EXPECT_FALSE(Error().Cause());
}

TEST(Errors, CodeIsFoundAlongTheChain) {
  Error coded = Error::WithCode("duplicate key", "23505");
  EXPECT_EQ(Wrap("insert", coded).Code(), "23505");
  EXPECT_EQ(kNamed.Code(), "");
}

}  // namespace
}  // namespace botshelf::errors
