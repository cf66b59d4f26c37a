// The order of the resume points an upload's server gives: the order in
// which the upload sends, so that "past" means the server holds more.

#include <gtest/gtest.h>

#include "transfer/engine/CTessaroResumePoint.h"

namespace {

TEST(ResumePointTest, PointsFollowTheOrderInWhichTheUploadSends) {
  struct Case {
    const char* name;
    CTessaroResumePoint before, after;
  } const cases[] = {
      {"more bytes of the same file", {1, u"", 100}, {1, u"", 101}},
      {"a later entry, whatever it holds", {1, u"/z/z", 900}, {2, u"", 0}},
      {"a later file of a folder", {1, u"a.txt", 900}, {1, u"b.txt", 0}},
      // A folder is walked before the next name: "a" before "a b", though
      // "/" sorts after " " as a character of the whole path.
      {"a folder's file before a later name", {1, u"/a/z", 5}, {1, u"a b", 0}},
      {"a file of a subfolder after the files before it", {1, u"/sub/a", 7}, {1, u"/sub/b", 0}},
      {"a leading separator names the same path", {1, u"/sub/b", 1}, {1, u"sub/b", 2}},
      // Listings sort by the bytes of the UTF-8 names: a name above the
      // surrogates sorts after one written with a pair of them in UTF-16.
      {"names in the byte order of their UTF-8 form", {1, u"\uFF21", 0}, {1, u"\U0001F600", 0}},
      {"the row's start before any file", {}, {1, u"a", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.after.IsPast(c.before));
    EXPECT_FALSE(c.before.IsPast(c.after));
    EXPECT_FALSE(c.after.IsPast(c.after));
  }
  EXPECT_FALSE(CTessaroResumePoint(1, u"", 0).IsPast(CTessaroResumePoint()));
}

}  // namespace
