/*
 * Tests closest and parseFlags on a made-up word list and a made-up command row, so the expected
 * results do not move when the real table gains or loses a command or flag.
 */
#include "commands.h"

#include <gtest/gtest.h>

namespace tovalin {
namespace {

TEST(Closest, OnlyOneCloseCandidateIsSuggested) {
  // "stats" and "--forge" stand one edit from "status" and "--force", which makes "statu" and
  // "--forke" ambiguous.
  const std::vector<std::string_view> words = {"apply",  "capture", "snapshot", "status",
                                               "setup",  "--url",   "--token",  "-m",
                                               "-n",     "stats",   "--force",  "--forge"};
  const std::pair<const char*, const char*> cases[] = {
      {"aply", "apply"},      {"snapshop", "snapshot"}, {"--urll", "--url"},
      {"catpure", "capture"}, {"-url", "--url"},        {"--tokn", "--token"},
      {"x", ""},              {"-x", ""},               {"", ""},
      {"statu", ""},  // status and stats
      {"--forke", ""},  // --force and --forge
      {"zzzzzzzz", ""},
  };
  for (const auto& [typed, want] : cases) {
    auto got = closest(typed, words);
    EXPECT_EQ(got.value_or(""), want) << typed;
  }
}

TEST(ParseFlags, OperandsOnlyForACommandThatTakesThem) {
  commandSpec spec{.name = "add",
                   .operands = "PATH...",
                   .flags = {{"--os", "", "NAME", "the system"},
                             {"--dry-run", "-n", "", "change nothing"}}};
  // After "--" the second "--os" is an operand, so it neither replaces "x" nor fails for want of a
  // value.
  auto got = parseFlags(spec, {"a", "-n", "--os", "x", "b", "--", "-c", "--os"});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->operands, (std::vector<std::string>{"a", "b", "-c", "--os"}));
  EXPECT_TRUE(got->has("--dry-run"));
  EXPECT_EQ(got->value("--os"), "x");

  spec.operands = "";
  // With one letter, "a" is too short for a suggestion, so the message ends after the quoted word.
  auto refused = parseFlags(spec, {"-n", "a"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unknown flag \"a\"");
  auto last = parseFlags(spec, {"--os", "a", "--os"});
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message, "--os needs a value");
}

}  // namespace
}  // namespace tovalin
