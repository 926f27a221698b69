#include "platform/redact.h"

#include <gtest/gtest.h>

namespace {

TEST(RedactSecret, ReplacesEveryWholeOccurrence) {
  struct Case {
    std::string text, secret, want;
  };
  for (const Case& c : {
           Case{"key sk-abcd rejected (sk-abcd)", "sk-abcd", "key [redacted] rejected ([redacted])"},
           Case{"aaaaa", "aaaa", "[redacted]a"},  // left to right, no overlap
           Case{"sk-abcdsk-abcd", "sk-abcd", "[redacted][redacted]"},
           Case{"abc in abc", "abc", "abc in abc"},  // too short to be told from ordinary text
           Case{"nothing here", "sk-abcd", "nothing here"},
           Case{"", "sk-abcd", ""},
           Case{"text", "", "text"},
       }) {
    EXPECT_EQ(platform::redact_secret(c.text, c.secret), c.want) << c.text;
  }
}

}  // namespace
