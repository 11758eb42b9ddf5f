// An error keeps its kind on the way up, through every Result type and the macros.
#include "common/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

tv::Status refuse() {
  return tv::err(tv::ErrorKind::FileRefused, "bad file");
}
tv::Result<int> count(bool fail) {
  if (fail) return tv::err(tv::ErrorKind::Usb, "Pipe error");
  return 7;
}

// Two steps that can fail, one through each macro: the first passes on a bare Status, the second
// unwraps a value or returns its error as a Result of another type.
tv::Result<std::string> chain(bool refuse_first, bool fail_count) {
  if (refuse_first) TV_TRY(refuse());
  // On success n is declared in this scope, which is why the next line can use it.
  TV_ASSIGN_OR_RETURN(const int n, count(fail_count));
  return std::to_string(n);
}

TEST(Result, KindTravelsWithTheText) {
  // An error made from text alone gets the kind Other.
  EXPECT_EQ(tv::Status(tv::err("plain")).kind(), tv::ErrorKind::Other);
  const tv::Status s = refuse();
  EXPECT_EQ(s.kind(), tv::ErrorKind::FileRefused);
  EXPECT_EQ(s.error(), "bad file");
  // Status -> Result<T> -> Status keeps the kind.
  tv::Result<int> r = s.err();
  EXPECT_EQ(r.kind(), tv::ErrorKind::FileRefused);
  tv::Status back = r.err();
  EXPECT_EQ(back.kind(), tv::ErrorKind::FileRefused);
  EXPECT_EQ(back.error(), "bad file");
}

TEST(Result, MacrosReturnTheFirstErrorWithItsKind) {
  // Both steps are set to fail, so the kind shows which one returned: FileRefused means that count
  // was never reached.
  auto refused = chain(true, true);
  EXPECT_EQ(refused.kind(), tv::ErrorKind::FileRefused);
  auto failed = chain(false, true);
  EXPECT_EQ(failed.kind(), tv::ErrorKind::Usb);
  EXPECT_EQ(failed.error(), "Pipe error");
  auto ok = chain(false, false);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "7");
  EXPECT_STREQ(tv::kind_name(tv::ErrorKind::FileRefused), "file_refused");
}

}  // namespace
